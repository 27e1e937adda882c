/*
 * Carries out the bring-up and take-down steps that PelloroBase::runEngine calls, each a thin call
 * into the service concerned. What ties the steps together is _loggingSink: registerLoggingSink
 * creates it, preInitMediaFramework lends it to the media framework, and loadLoggingProfiles fills
 * it and lets it go. Those three must therefore run in that order. The other steps keep no state
 * here.
 */
#include "Common/PelloroBase/EngineSteps.h"

#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "Server/Core/ItemRequestHandlerFactory.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/Plugins/External/Strevane.h"
#include "Server/Transcoding/TranscodingManager.h"
#include "Server/Transcoding/TranscodingPreferences.h"
#include "Server/Transcoding/TranscodingRequestHandler.h"

#include <mutex>
#include <set>
#include <string>

namespace Vantrell {
namespace Pelloro {

using Halvern::Network::HTTPRequestHandlerFactory;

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
    // Kept in _loggingSink as well as registered, because the two later steps still need the sink.
    _loggingSink = new Halvern::Logging::PocoLoggingProfilesSink();
    Halvern::Logging::CategoryManager::instance().registerSink(_loggingSink.get());
}

void EngineSteps::initializeNetworkSettings()
{
    Halvern::Network::NetworkSettingsInitializer::instance().initialize(false);
}

void EngineSteps::preInitMediaFramework()
{
    Bootstrap::preInit(_loggingSink.get(), _argc, _argv);
}

void EngineSteps::loadLoggingProfiles()
{
    _loggingSink->reloadProfiles(Foundation::String(), false);
    // Ends the step's use of the sink. From here _loggingSink is null, so this step cannot run
    // twice and preInitMediaFramework cannot follow it.
    _loggingSink = nullptr;
}

void EngineSteps::enableHardwareAccelerationByDefault()
{
    Halvern::Transcoding::TranscodingPreferences::setHardwareAccelerationEnabledByDefault(true);
}

void EngineSteps::initMediaFramework()
{
    Bootstrap::init(_argc, _argv);
}

HTTPRequestHandlerFactory::Ptr EngineSteps::newTranscodingRequestHandlerFactory()
{
    return new Halvern::Transcoding::TranscodingRequestHandler::Factory();
}

HTTPRequestHandlerFactory::Ptr EngineSteps::newItemRequestHandlerFactory()
{
    return new Halvern::Network::ItemRequestHandlerFactory();
}

void EngineSteps::quitEncoderClient()
{
    strevane_quit();
}

void EngineSteps::closeAllTranscodingSessions()
{
    // Reached more than once in a shut-down: PelloroServer::onServerStopped calls it, and
    // runEngine calls it again after stopServer.
    Halvern::Transcoding::TranscodingManager::instance().closeAllSessions();
}

void EngineSteps::uninitializeNetworkSettings()
{
    Halvern::Network::NetworkSettingsInitializer::instance().uninitialize();
}

void EngineSteps::deinitMediaFramework()
{
    Bootstrap::deinit();
}

} // namespace Pelloro
} // namespace Vantrell
