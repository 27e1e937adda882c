// The main window as the GUI tests make it: over an empty play-queue file, shown on the test's
// screen, with its widgets found by their object names.
#pragma once

#include "App/MainWindow.h"
#include "Common/PlayQueue.h"
#include "QtWait.h"

#include "Server/Core/PathManager.h"

#include <QApplication>
#include <QTableView>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <memory>

namespace PelloroTest {

// Forgets the queue a test before left in "PlayQueue.prefs".
inline void forgetStoredQueue()
{
    using Vantrell::Halvern::PathManager;
    std::remove(PathManager::instance()
                    .getPath(PathManager::ApplicationSupportPath, Vantrell::Pelloro::PlayQueue::PREFERENCES_FILE, false)
                    .c_str());
}

// Closes every pop-up menu that opens while it lives: a first file dropped into the empty
// queue starts playing it, and with no receiver chosen the window opens the receiver menu.
class PopupCloser
{
public:
    PopupCloser()
    {
        QObject::connect(&_timer, &QTimer::timeout, []() {
            if (QWidget* popup = QApplication::activePopupWidget())
                popup->close();
        });
        _timer.start(20);
    }

private:
    QTimer _timer;
};

class ShownMainWindow
{
public:
    ShownMainWindow()
    {
        forgetStoredQueue();
        window.reset(new Vantrell::Pelloro::MainWindow());
        // The stored queue is restored just after the first show: the table is ready once
        // that has happened.
        bool restored = false;
        QObject::connect(table()->model(), &QAbstractItemModel::layoutChanged, window.get(),
                         [&restored]() { restored = true; });
        window->show();
        processUntil([&]() { return restored && window->isVisible() && window->windowHandle()->isExposed(); });
        QObject::disconnect(table()->model(), &QAbstractItemModel::layoutChanged, window.get(), nullptr);
    }

    template <class T>
    T* child(const char* name) const
    {
        return window->findChild<T*>(QString::fromLatin1(name));
    }

    QTableView* table() const { return child<QTableView>("playQueue"); }

    std::unique_ptr<Vantrell::Pelloro::MainWindow> window;
};

} // namespace PelloroTest
