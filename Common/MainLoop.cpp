/*
 * Keeps the process's main loop and runs closures on it, either at once or through its scheduler.
 */
#include "Common/MainLoop.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace Pelloro {

namespace {

// Written once at start-up, before other threads exist; read without a lock after.
MainLoop* _currentMainLoop = nullptr;

} // namespace

MainLoop::~MainLoop() {}

MainLoop& MainLoop::get()
{
    if (!_currentMainLoop)
        throw Poco::IllegalStateException("Main loop has not been set yet");
    return *_currentMainLoop;
}

void MainLoop::set(MainLoop* loop)
{
    MainLoop* previous = _currentMainLoop;
    // Replaced before the old loop is deleted, so get() never returns a loop under destruction.
    // Setting the same loop again deletes nothing.
    _currentMainLoop = loop;
    if (previous != loop)
        delete previous;
}

bool MainLoop::runsInline(MainLoop& loop, std::int32_t delay)
{
    return delay == -1 && loop.isMainThread();
}

std::uint64_t MainLoop::perform(const Closure& closure, std::int32_t delay)
{
    MainLoop& loop = get();
    if (runsInline(loop, delay))
    {
        closure();
        return NO_ID;
    }
    // A delay of -1 from another thread becomes 0; so does -5 on the main thread, as only -1 runs
    // inline.
    return loop.schedulePerform(closure, delay < 0 ? 0 : delay);
}

} // namespace Pelloro
} // namespace Vantrell
