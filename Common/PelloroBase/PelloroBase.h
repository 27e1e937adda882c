// The engine host: start() brings every engine service up in a fixed order on the calling
// thread, runs a GLib main loop on GLib's default context there until stop() quits it, and
// takes the services down again. One per process, owned by the program entry on its stack;
// start() runs on an executor thread, waitForStart() and stop() on the user-interface thread.
#pragma once

#include "Server/Core/Logging.h"

#include <Poco/Event.h>

#include <mutex>

typedef struct _GMainLoop GMainLoop;

namespace Vantrell {
namespace Pelloro {

class PelloroBase
{
    TAVR_DECLARE_LOGGING("pelloro.base")

public:
    static const char* const PRODUCT_NAME;    // "Pelloro"
    static const char* const PRODUCT_VERSION; // "1.0.0-beta7"
    static const double BUILD_NUMBER;         // 99.0097
    static const char* const ARCHITECTURE;    // ", x64"

    // Keeps references to the program's argument count and vector. IllegalStateException
    // "PelloroBase instance already exists!" while another instance lives.
    PelloroBase(int& argc, char**& argv);
    ~PelloroBase();

    PelloroBase(const PelloroBase&) = delete;
    PelloroBase& operator=(const PelloroBase&) = delete;

    // The engine thread's whole life: returns 0 after an orderly stop, -1 when bringing the
    // services up failed ("Unhandled exception: ..." on standard error and in the log). An
    // existing default run loop is not a start failure: its exception passes out. An orderly
    // stop leaves the default run loop stopped, what it still held dropped.
    int start();

    // Waits for the services to be up: without limit for 0, else at most milliseconds.
    // Consumes the signal, so one caller waits once.
    bool waitForStart(int milliseconds);

    // Quits the engine's loop (or, before start() has made it, keeps start() from running
    // it) and returns once start() has finished.
    void stop();

private:
    void runEngine();
    void runLoopUnlessStopped();
    void logFailure(const char* text);

    static PelloroBase* _instance; // written on the user-interface thread only

    int& _argc;
    char**& _argv;
    GMainLoop* _mainLoop; // guarded by _loopMutex; set while start() may run it
    Poco::Event _started; // auto-reset
    Poco::Event _stopped; // auto-reset
    std::mutex _loopMutex; // guards _mainLoop and _stopRequested
    bool _stopRequested;
};

} // namespace Pelloro
} // namespace Vantrell
