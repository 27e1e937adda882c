// Answering modal dialogs in GUI tests: the action runs from a timer inside the dialog's own
// event loop, once for each dialog of the type that opens while the driver lives.
#pragma once

#include <QApplication>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace PelloroTest {

// Runs action on each modal dialog of type T that opens while it lives.
template <class T>
class ModalDriver
{
public:
    explicit ModalDriver(std::function<void(T*)> action)
    {
        QObject::connect(&_timer, &QTimer::timeout, [this, action] {
            if (T* dialog = qobject_cast<T*>(QApplication::activeModalWidget()))
            {
                if (dialog->isVisible() && !_handled.contains(dialog))
                {
                    _handled.append(dialog);
                    ++seen;
                    action(dialog);
                }
            }
        });
        _timer.start(20);
    }

    int seen = 0;

private:
    QTimer _timer;
    QList<QPointer<T>> _handled;
};

} // namespace PelloroTest
