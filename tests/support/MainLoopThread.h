// A GLib main loop on the default context, run on a thread of its own between start() and
// stop(): the bus watches and timeouts of the code under test are served there while the test
// thread waits. A test may stop it and start it again.
#pragma once

#include <glib.h>

#include <thread>

namespace PelloroTest {

class MainLoopThread
{
public:
    // Returns once the loop runs, so a stop() that follows at once is not lost. No-op when running.
    void start();
    // Quits the loop and joins its thread. No-op when stopped.
    void stop();
    bool running() const { return _loop != nullptr; }
    ~MainLoopThread() { stop(); }

private:
    GMainLoop* _loop = nullptr;
    std::thread _thread;
};

} // namespace PelloroTest
