/*
 * Keeps two flags in the Qt settings to learn at start-up how the last run ended, and wraps event
 * delivery in a catch-all. The constructor reads the old flags before it overwrites them, and the
 * end of the event loop sets the second one.
 */
#include "App/Application.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>

#include <QSettings>

#include <exception>

namespace Vantrell {
namespace Pelloro {

namespace {

const char* const RUNNING_KEY = "running";
const char* const QUIT_REQUESTED_KEY = "quitRequested";

} // namespace

Application::Application(int& argc, char** argv)
    : QApplication(argc, argv)
    , _lastRunEndedCleanly(true)
{
    QSettings settings;
    const bool wasRunning = settings.value(RUNNING_KEY, false).toBool();
    const bool quitWasRequested = settings.value(QUIT_REQUESTED_KEY, false).toBool();
    settings.setValue(RUNNING_KEY, true);
    settings.setValue(QUIT_REQUESTED_KEY, false);
    // Written now: a run that dies early must still be seen as unclean by the next one.
    settings.sync();
    // A first run finds no flags and counts as clean. Nothing in this class clears "running", so
    // later runs depend on "quitRequested": a run that dies before aboutToQuit leaves it false,
    // and the next one gets false here.
    _lastRunEndedCleanly = quitWasRequested || !wasRunning;

    connect(
        this, &QCoreApplication::aboutToQuit, this,
        []() {
            QSettings quitting;
            quitting.setValue(QUIT_REQUESTED_KEY, true);
            quitting.sync();
        },
        Qt::DirectConnection);
}

Application::~Application() {}

bool Application::notify(QObject* receiver, QEvent* event)
{
    // Poco::Exception derives from std::exception, so its handler has to come first. An event
    // whose handler threw is reported as not handled.
    try
    {
        return QApplication::notify(receiver, event);
    }
    catch (const Poco::Exception& exc)
    {
        Poco::ErrorHandler::handle(exc);
    }
    catch (const std::exception& exc)
    {
        Poco::ErrorHandler::handle(exc);
    }
    catch (...)
    {
        Poco::ErrorHandler::handle();
    }
    return false;
}

} // namespace Pelloro
} // namespace Vantrell
