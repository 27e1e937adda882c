// The engine services the engine host brings up and takes down, one call per step, in the
// order PelloroBase::start makes them. A service this program does not have yet is a step
// that says so once in the log and otherwise does what the host needs of it to run without
// it. Made on the engine thread by start() and used there only.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"
#include "Server/Core/Logging.h"
#include "Server/Core/PocoLoggingProfilesSink.h"
#include "Server/Foundation/AutoPtr.h"

namespace Vantrell {
namespace Pelloro {

class EngineSteps
{
    TAVR_DECLARE_LOGGING("pelloro.base")

public:
    // The program's argument count and vector, handed on to the media framework.
    EngineSteps(int& argc, char**& argv);

    EngineSteps(const EngineSteps&) = delete;
    EngineSteps& operator=(const EngineSteps&) = delete;

    // --- Bringing up

    // Creates the logging-profiles sink and registers it with the category manager.
    void registerLoggingSink();
    // Client sessions and the TLS client context; no server TLS context.
    void initializeNetworkSettings();
    // GStreamer's first stage (its logging bridge, registry cache and gst_init), given the
    // logging sink and the arguments.
    void preInitMediaFramework();
    // Reads the default logging profiles into the sink and lets go of the step's own
    // reference to it (the category manager keeps it).
    void loadLoggingProfiles();
    void enableHardwareAccelerationByDefault();
    // Registers the built-in elements.
    void initMediaFramework();
    // The live-transcoding and direct item stream endpoints; empty while a service is missing.
    Halvern::Network::HTTPRequestHandlerFactory::Ptr newTranscodingRequestHandlerFactory();
    Halvern::Network::HTTPRequestHandlerFactory::Ptr newItemRequestHandlerFactory();

    // --- Taking down

    // Keeps the encoder program from being restarted once it ends.
    void quitEncoderClient();
    // Any thread: the server calls it too whenever it stops.
    static void closeAllTranscodingSessions();
    void uninitializeNetworkSettings();
    void deinitMediaFramework();

private:
    // Logs "<service>: not built yet" the first time a step of that service runs.
    static void notBuiltYet(const char* service);

    int& _argc;
    char**& _argv;
    Foundation::AutoPtr<Halvern::Logging::PocoLoggingProfilesSink> _loggingSink; // between its two steps
};

} // namespace Pelloro
} // namespace Vantrell
