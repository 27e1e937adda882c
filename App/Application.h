// The program's Qt application object: remembers in the Qt settings whether the previous run
// reached the end of its event loop, and hands exceptions that escape event handlers to
// Poco's error handler instead of ending the program. One per process, on the main thread.
#pragma once

#include <QApplication>

namespace Vantrell {
namespace Pelloro {

class Application : public QApplication
{
public:
    // The organisation and application names decide where the settings live: set them first.
    Application(int& argc, char** argv);
    ~Application() override;

    // True when the previous run reached the end of its event loop, or when there was none.
    bool lastRunEndedCleanly() const { return _lastRunEndedCleanly; }

    bool notify(QObject* receiver, QEvent* event) override;

private:
    bool _lastRunEndedCleanly;
};

} // namespace Pelloro
} // namespace Vantrell
