// The user-interface thread as the engine sees it: engine code hands closures to MainLoop,
// which runs them there, at once or after a delay. The application installs the one
// implementation at start-up with set() and owns it through that call; the static helpers
// may then be used from any thread.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/WeakPtr.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

namespace Vantrell {
namespace Pelloro {

class MainLoop
{
public:
    // Copyable work without arguments or result; copied wherever it is kept.
    typedef std::function<void()> Closure;

    // Never a valid id: perform() returns it when the closure ran inline.
    static constexpr std::uint64_t NO_ID = ~std::uint64_t(0);

    // True exactly on the user-interface thread; cheap, callable from any thread.
    virtual bool isMainThread() const = 0;

    // Queues a copy of closure to run once on the user-interface thread, not before delay
    // milliseconds (0: at the next processing of events), never inside this call. Returns an
    // id unique for the life of the loop. Any thread.
    virtual std::uint64_t schedulePerform(const Closure& closure, std::int32_t delay) = 0;

    // Withdraws a queued closure. Unknown, finished or withdrawn ids (0 and NO_ID too) are
    // ignored. Off the user-interface thread the withdrawal itself is queued with delay 0, so
    // a closure falling due before it still runs: guard such closures with perform<T>.
    virtual void cancelPerform(std::uint64_t id) = 0;

    virtual ~MainLoop();

    // The installed loop; IllegalStateException "Main loop has not been set yet" when none.
    static MainLoop& get();

    // Installs loop (null leaves none), destroying the one installed before. Called on the
    // user-interface thread before any other thread can reach MainLoop.
    static void set(MainLoop* loop);

    // With delay -1 on the user-interface thread: runs closure now and returns NO_ID.
    // Otherwise schedules it (a negative delay counts as 0) and returns its id.
    static std::uint64_t perform(const Closure& closure, std::int32_t delay = -1);

    // As perform, but a scheduled closure runs only while target is alive, holding a strong
    // reference to it for the length of the call; it is dropped silently when target is gone.
    template <class T>
    static std::uint64_t perform(T* target, const Closure& closure, std::int32_t delay = -1);

    // Once future has an outcome (a value, a failure or a cancellation) closure goes through
    // perform with delay -1, on the thread that completes the future, or here and now when it
    // is complete already. Never blocks; the closure inspects the outcome itself.
    template <class T>
    static void wait(Foundation::Future<T> future, const Closure& closure);

private:
    static bool runsInline(MainLoop& loop, std::int32_t delay);
};

template <class T>
std::uint64_t MainLoop::perform(T* target, const Closure& closure, std::int32_t delay)
{
    static_assert(std::is_base_of<Foundation::RefCountedObjectWithDeleteEvent, T>::value,
                  "perform<T> needs a target observable through WeakPtr");
    MainLoop& loop = get();
    if (runsInline(loop, delay))
    {
        closure();
        return NO_ID;
    }
    // Shared, so copies of the guarded closure do not each register on the target.
    std::shared_ptr<const Foundation::WeakPtr<T>> weak = std::make_shared<const Foundation::WeakPtr<T>>(target);
    Closure guarded = [weak, closure]() {
        Foundation::AutoPtr<T> strong = weak->get();
        if (strong)
            closure();
    };
    return loop.schedulePerform(guarded, delay < 0 ? 0 : delay);
}

template <class T>
void MainLoop::wait(Foundation::Future<T> future, const Closure& closure)
{
    future.wait(std::function<void()>([closure]() { MainLoop::perform(closure, -1); }));
}

} // namespace Pelloro
} // namespace Vantrell
