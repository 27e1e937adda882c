// What the benchmarks of the transcoding engine share: the elements of ours, the default
// RunLoop and a GLib main loop on a thread of its own serving the pipelines' bus watches.
#pragma once

#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/Bootstrap.h"

#include <Poco/Exception.h>
#include <glib.h>

#include <thread>

namespace PelloroBench {

// Starts the default RunLoop unless one runs already.
inline void startRunLoop()
{
    try
    {
        Vantrell::Foundation::RunLoop::initDefaultRunLoop();
    }
    catch (const Poco::Exception&)
    {
        // Already running.
    }
}

// Stops the default RunLoop, cancelling what is still due, so nothing runs while the program
// ends.
inline void stopRunLoop()
{
    Vantrell::Foundation::RunLoop::deinitDefaultRunLoop();
}

// Registers every element of ours and starts the default RunLoop; GStreamer is initialised.
inline void startEngine()
{
    Bootstrap::registerComponents();
    startRunLoop();
}

// Runs a GLib main loop on the default context from construction to destruction.
class MainLoopThread
{
public:
    MainLoopThread()
        : _loop(g_main_loop_new(nullptr, FALSE))
        , _thread([loop = _loop] { g_main_loop_run(loop); })
    {
        // A quit that comes before the loop runs would be lost.
        while (!g_main_loop_is_running(_loop))
            std::this_thread::yield();
    }

    ~MainLoopThread()
    {
        g_main_loop_quit(_loop);
        _thread.join();
        g_main_loop_unref(_loop);
    }

    MainLoopThread(const MainLoopThread&) = delete;
    MainLoopThread& operator=(const MainLoopThread&) = delete;

private:
    GMainLoop* _loop;
    std::thread _thread;
};

} // namespace PelloroBench
