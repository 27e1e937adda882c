#include "Common/PelloroBase/PelloroBase.h"

#include "Common/PelloroBase/EngineSteps.h"
#include "Common/PelloroBase/MemoryTraceRequestHandlerFactory.h"
#include "Common/PelloroBase/PelloroServer.h"
#include "Server/Core/ErrorHandler.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/String.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>

#include <glib.h>

#include <csignal>
#include <cstdio>

namespace Vantrell {
namespace Pelloro {

using Foundation::AutoPtr;
using Halvern::Network::HTTPRequestHandlerFactory;

const char* const PelloroBase::PRODUCT_NAME = "Pelloro";
const char* const PelloroBase::PRODUCT_VERSION = "1.0.0-beta7";
const double PelloroBase::BUILD_NUMBER = 99.0097;
const char* const PelloroBase::ARCHITECTURE = ", x64";

PelloroBase* PelloroBase::_instance = nullptr;

namespace {

const char* const FAILURE_FORMAT = "Unhandled exception: %s\n";
// How long the shut-down waits, each time, for the engine's scheduled work to end.
const long SETTLE_MS = 10000;

gboolean quitLoop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

void registerIfPresent(const HTTPRequestHandlerFactory::Ptr& factory)
{
    if (factory)
        PelloroServer::instance()->registerFactory(factory);
}

// Signals an event when the scope ends, however it ends.
class ScopedSignal
{
public:
    explicit ScopedSignal(Poco::Event& event)
        : _event(event)
    {
    }
    ~ScopedSignal() { _event.set(); }

private:
    Poco::Event& _event;
};

// Puts the error handler that was in force back before the one installed here dies, so Poco
// never calls a destroyed handler.
class ScopedErrorHandler
{
public:
    explicit ScopedErrorHandler(Poco::ErrorHandler* handler)
        : _previous(Poco::ErrorHandler::set(handler))
    {
    }
    ~ScopedErrorHandler() { Poco::ErrorHandler::set(_previous); }

private:
    Poco::ErrorHandler* _previous;
};

} // namespace

PelloroBase::PelloroBase(int& argc, char**& argv)
    : _argc(argc)
    , _argv(argv)
    , _mainLoop(nullptr)
    , _started(Poco::Event::EVENT_AUTORESET)
    , _stopped(Poco::Event::EVENT_AUTORESET)
    , _stopRequested(false)
{
    if (_instance)
        throw Poco::IllegalStateException("PelloroBase instance already exists!");
    _instance = this;
}

PelloroBase::~PelloroBase()
{
    if (_instance == this)
        _instance = nullptr;
}

int PelloroBase::start()
{
    const ScopedSignal stopped(_stopped);
    Foundation::RunLoop::initDefaultRunLoop();

    Halvern::Network::ErrorHandler errorHandler;
    const ScopedErrorHandler installed(&errorHandler);
    try
    {
        runEngine();
    }
    catch (const Poco::Exception& exc)
    {
        logFailure(exc.displayText().c_str());
        return -1;
    }
    catch (const std::exception& exc)
    {
        logFailure(exc.what());
        return -1;
    }
    return 0;
}

void PelloroBase::runEngine()
{
    EngineSteps steps(_argc, _argv);
    steps.registerLoggingSink();
    steps.initializeNetworkSettings();
    steps.preInitMediaFramework();
    steps.loadLoggingProfiles();

    Halvern::Core::InfoUtil& info = Halvern::Core::InfoUtil::instance();
    TAVR_INFO("%s %s (%s%s) starting on %s %s", PRODUCT_NAME, PRODUCT_VERSION,
              Foundation::String::number(BUILD_NUMBER).c_str(), ARCHITECTURE, info.operatingSystemName().c_str(),
              info.operatingSystemVersion().c_str());

    steps.enableHardwareAccelerationByDefault();
    steps.initMediaFramework();

    // The server asks its factories in this order.
    registerIfPresent(steps.newTranscodingRequestHandlerFactory());
    registerIfPresent(steps.newItemRequestHandlerFactory());
    PelloroServer::instance()->registerFactory(new MemoryTraceRequestHandlerFactory());
    PelloroServer::instance()->startServer();

    // A receiver that drops its connection must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    runLoopUnlessStopped();

    steps.quitEncoderClient();
    PelloroServer::instance()->stopServer();
    EngineSteps::closeAllTranscodingSessions();
    // The sessions end on pool threads, and the default loop still holds work due later (a
    // stopped playback's session hold, a segment's sent notice): all of it must be done or
    // dropped while the services it calls exist, not on a pool thread while the process exits.
    if (!Foundation::RunLoop::stopDefaultRunLoopAndSettle(SETTLE_MS))
        TAVR_WARNING("Engine work still running after %li ms at shut-down", SETTLE_MS);
    PelloroServer::releaseInstance();
    steps.uninitializeNetworkSettings();
    steps.deinitMediaFramework();
}

void PelloroBase::runLoopUnlessStopped()
{
    GMainLoop* loop = nullptr;
    {
        std::lock_guard<std::mutex> lock(_loopMutex);
        if (_stopRequested)
        {
            TAVR_INFO("Stopped before the engine loop ran");
            return;
        }
        loop = g_main_loop_new(nullptr, FALSE);
        _mainLoop = loop;
    }
    _started.set();
    g_main_loop_run(loop);
    {
        std::lock_guard<std::mutex> lock(_loopMutex);
        _mainLoop = nullptr;
    }
    g_main_loop_unref(loop);
}

void PelloroBase::logFailure(const char* text)
{
    std::fprintf(stderr, FAILURE_FORMAT, text);
    std::fflush(stderr);
    TAVR_ERROR(FAILURE_FORMAT, text);
}

bool PelloroBase::waitForStart(int milliseconds)
{
    if (milliseconds == 0)
    {
        _started.wait();
        return true;
    }
    return _started.tryWait(milliseconds);
}

void PelloroBase::stop()
{
    {
        std::lock_guard<std::mutex> lock(_loopMutex);
        _stopRequested = true;
        if (_mainLoop)
        {
            // Not g_main_loop_quit alone: a quit made before the loop runs is forgotten when it
            // starts. A source on the loop's context is dispatched once the loop runs.
            GSource* source = g_idle_source_new();
            g_source_set_priority(source, G_PRIORITY_HIGH);
            g_source_set_callback(source, quitLoop, g_main_loop_ref(_mainLoop),
                                  reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
            g_source_attach(source, g_main_loop_get_context(_mainLoop));
            g_source_unref(source);
        }
    }
    _stopped.wait();
}

} // namespace Pelloro
} // namespace Vantrell
