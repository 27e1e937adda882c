// The program's entry: PelloroApp::main starts Qt, the hand-off to the main thread and the
// engine, shows the window, runs the event loop and takes everything down in order.
#include "App/Application.h"
#include "App/EventFilter.h"
#include "App/MainWindow.h"
#include "App/QMainLoop.h"
#include "App/Style.h"
#include "App/TerminationSignals.h"
#include "App/Updater.h"
#include "Common/MainLoop.h"
#include "Common/PelloroBase/PelloroBase.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/Logging.h"
#include "Server/Core/PathManager.h"
#include "Server/Foundation/AsyncExecutor.h"

#include <Poco/File.h>
#include <Poco/Net/SSLManager.h>

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <memory>

using Vantrell::Foundation::String;
using Vantrell::Halvern::PathManager;

class PelloroApp
{
    TAVR_DECLARE_LOGGING("pelloro.main")

public:
    int main(int& argc, char**& argv);

    // Points Qt at the plug-ins shipped in the resources, when there are any.
    static void initializeQtPluginsPath();

private:
    static String resource(const char* subPath);
    // The end a termination signal asks for: as the window's close after the person confirmed
    // it. Open popups and dialogs are dismissed first, each turn of the loop one, as each runs
    // a loop of its own; then the window closes and the event loop quits.
    static void endOnSignal(QPointer<Vantrell::Pelloro::MainWindow> window, int turnsLeft);
};

namespace {

const char* const PRODUCT_NAME = "Pelloro";
const char* const ORGANIZATION_NAME = "Vantrell";
const char* const ORGANIZATION_DOMAIN = "vantrell.com";
const char* const UPDATE_FEED_URL = "https://vantrell.com/pelloro/appcast.xml";
const char* const QT_PLUGINS_FOLDER = "plugins/qt/";
const int ENGINE_START_WAIT_MS = 15000;
const qint64 DRAIN_MICROSECONDS = 999999;
// Popups and dialogs dismissed before the window closes all the same.
const int SIGNAL_DISMISS_TURNS = 20;

} // namespace

String PelloroApp::resource(const char* subPath)
{
    return PathManager::instance().getPath(PathManager::ResourcesPath, subPath, false);
}

void PelloroApp::initializeQtPluginsPath()
{
    const String path = resource(QT_PLUGINS_FOLDER);
    if (!Poco::File(path.str()).exists())
        return;
    // putenv keeps the string itself: it stays allocated for the life of the process.
    const std::string assignment = "QT_PLUGIN_PATH=" + path.str();
    char* kept = strdup(assignment.c_str());
    putenv(kept);
}

void PelloroApp::endOnSignal(QPointer<Vantrell::Pelloro::MainWindow> window, int turnsLeft)
{
    QWidget* open = QApplication::activePopupWidget();
    if (!open)
        open = QApplication::activeModalWidget();
    if (open && turnsLeft > 0)
    {
        QDialog* dialog = qobject_cast<QDialog*>(open);
        if (dialog)
            dialog->reject();
        else
            open->close();
        QTimer::singleShot(0, [window, turnsLeft]() { endOnSignal(window, turnsLeft - 1); });
        return;
    }
    if (window)
        window->closeWithoutAsking();
    QCoreApplication::quit();
}

int PelloroApp::main(int& argc, char**& argv)
{
    using namespace Vantrell::Pelloro;

    initializeQtPluginsPath();
    Vantrell::Halvern::Core::InfoUtil::instance().setApplicationName(PRODUCT_NAME);
    Vantrell::Halvern::Core::InfoUtil::instance().setShortApplicationName(PRODUCT_NAME);
    QDir::addSearchPath("qss", QString::fromStdString(resource("qss").str()));
    QDir::addSearchPath("images", QString::fromStdString(resource("images").str()));
    QCoreApplication::setOrganizationName(ORGANIZATION_NAME);
    QCoreApplication::setOrganizationDomain(ORGANIZATION_DOMAIN);
    QCoreApplication::setApplicationName(PRODUCT_NAME);

    // The engine thread runs GLib's default main context for the media framework; Qt's GLib
    // dispatcher would claim the same context on this thread, so Qt uses its own.
    qputenv("QT_NO_GLIB", "1");

    std::unique_ptr<Application> application(new Application(argc, argv));
    // From here on a termination signal is noted; it is acted on once the window is up.
    std::unique_ptr<TerminationSignals> terminationSignals(new TerminationSignals());
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setStyle(Style::defaultStyle());

    MainLoop::set(new QMainLoop());

    std::unique_ptr<EventFilter> eventFilter(new EventFilter());
    application->installEventFilter(eventFilter.get());

    std::unique_ptr<PelloroBase> base(new PelloroBase(argc, argv));
    PelloroBase* engine = base.get();
    Vantrell::Foundation::AsyncExecutor::defaultExecutor().run([engine]() { engine->start(); });

    const bool started = base->waitForStart(ENGINE_START_WAIT_MS);
    if (!started)
        TAVR_WARNING("PelloroBase did no get initialized in time.");

    std::unique_ptr<MainWindow> window(new MainWindow());
    window->show();

    initUpdater(UPDATE_FEED_URL);

    QPointer<MainWindow> shown(window.get());
    terminationSignals->setEndAction([this, shown](int signal) {
        TAVR_INFO("Ending on signal %d (%s)", signal, strsignal(signal));
        endOnSignal(shown, SIGNAL_DISMISS_TURNS);
    });

    const int exitCode = QApplication::exec();

    // Work posted during the quit still runs: one second of events.
    QElapsedTimer drain;
    drain.start();
    while (drain.nsecsElapsed() / 1000 <= DRAIN_MICROSECONDS)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(1);
    }

    window.reset();
    base->stop();
    uninitUpdater();
    Poco::Net::SSLManager::instance().shutdown();

    base.reset();
    eventFilter.reset();
    terminationSignals.reset();
    application.reset();
    return exitCode;
}

int main(int argc, char** argv)
{
    PelloroApp app;
    return app.main(argc, argv);
}
