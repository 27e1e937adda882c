#include "Common/PelloroBase/EngineSteps.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Transcoding/Bootstrap.h"

#include <mutex>
#include <set>
#include <string>

namespace Vantrell {
namespace Pelloro {

using Halvern::Network::HTTPRequestHandlerFactory;

namespace {

const char* const NETWORK_SETTINGS = "network settings";
const char* const TRANSCODING_PREFERENCES = "transcoding preferences";
const char* const LIVE_TRANSCODING = "live transcoding";
const char* const DIRECT_ITEM_STREAM = "direct item stream";
const char* const ENCODER_CLIENT = "encoder client";

} // namespace

EngineSteps::EngineSteps(int& argc, char**& argv)
    : _argc(argc)
    , _argv(argv)
{
}

void EngineSteps::notBuiltYet(const char* service)
{
    static std::mutex mutex;            // guards reported
    static std::set<std::string> reported;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!reported.insert(service).second)
            return;
    }
    TAVR_STATIC_INFO("%s: not built yet", service);
}

void EngineSteps::registerLoggingSink()
{
    _loggingSink = new Halvern::Logging::PocoLoggingProfilesSink();
    Halvern::Logging::CategoryManager::instance().registerSink(_loggingSink.get());
}

void EngineSteps::initializeNetworkSettings()
{
    notBuiltYet(NETWORK_SETTINGS);
    // What the settings would decide without a server TLS context: the server speaks plain HTTP.
    Halvern::Core::InfoUtil::instance().setAreSecureConnectionsSupported(false);
}

void EngineSteps::preInitMediaFramework()
{
    Bootstrap::preInit(_loggingSink.get(), _argc, _argv);
}

void EngineSteps::loadLoggingProfiles()
{
    _loggingSink->reloadProfiles(Foundation::String(), false);
    _loggingSink = nullptr;
}

void EngineSteps::enableHardwareAccelerationByDefault()
{
    notBuiltYet(TRANSCODING_PREFERENCES);
}

void EngineSteps::initMediaFramework()
{
    Bootstrap::init(_argc, _argv);
}

HTTPRequestHandlerFactory::Ptr EngineSteps::newTranscodingRequestHandlerFactory()
{
    notBuiltYet(LIVE_TRANSCODING);
    return HTTPRequestHandlerFactory::Ptr();
}

HTTPRequestHandlerFactory::Ptr EngineSteps::newItemRequestHandlerFactory()
{
    notBuiltYet(DIRECT_ITEM_STREAM);
    return HTTPRequestHandlerFactory::Ptr();
}

void EngineSteps::quitEncoderClient()
{
    notBuiltYet(ENCODER_CLIENT);
}

void EngineSteps::closeAllTranscodingSessions()
{
    notBuiltYet(LIVE_TRANSCODING);
}

void EngineSteps::uninitializeNetworkSettings()
{
    notBuiltYet(NETWORK_SETTINGS);
}

void EngineSteps::deinitMediaFramework()
{
    Bootstrap::deinit();
}

} // namespace Pelloro
} // namespace Vantrell
