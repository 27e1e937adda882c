// Starts and stops GStreamer for the whole engine: bridges its logging into the engine's,
// keeps its registry cache in the application's data folder (thrown away whenever the
// executable changes), and registers every built-in element. Static functions only, called
// on the engine thread at start-up and shut-down, before and after every other GStreamer use.
#pragma once

namespace Vantrell {
namespace Halvern {
namespace Logging {
class LoggingProfilesSink;
} // namespace Logging
} // namespace Halvern
} // namespace Vantrell

class Bootstrap
{
public:
    // Prepares the environment (registry cache, plug-in paths) and initialises GStreamer with
    // the process arguments. Runs once, before any other GStreamer call of the process.
    static void preInit(Vantrell::Halvern::Logging::LoggingProfilesSink* sink, int argc, char** argv);

    // Opens the encoder-client log and registers the built-in elements. The arguments are
    // not used.
    static void init(int argc, char** argv);

    // Stops what registration started (the encoder-program client).
    static void deinit();

    // The static registrations of the built-in elements, in their fixed order. Registers
    // each element once per process, however often it is called.
    static void registerComponents();

    // The same as deinit.
    static void unregisterComponents();
};
