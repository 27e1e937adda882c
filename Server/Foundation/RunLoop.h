// A scheduler that runs callbacks one at a time on one thread, now or after a delay, and
// returns a Future for each. It has no thread of its own: its loop function (start() or
// processInternal()) is handed to the worker pool and holds one pool thread until stopped.
// The engine keeps one default loop; components may own private ones. Every entry point except
// start() and processInternal() may be called from any thread.
#pragma once

#include "Server/Foundation/AbstractFuture.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/FutureCallbackPairImpl.h"
#include "Server/Foundation/FutureHolder.h"
#include "Server/Foundation/List.h"

#include <Poco/Condition.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timestamp.h>

#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>

namespace Vantrell {
namespace Foundation {

class RunLoop
{
public:
    // The shared state of a loop's futures. Before a thread waits, it lets the loop run the
    // awaited entry inline when the waiter is the loop's own thread, which would otherwise
    // wait for itself forever.
    template <class T>
    class EventLoopFutureHolder;

    RunLoop();

    // Cancels whatever is still scheduled. If the loop function is still running, stops it and
    // waits for it first.
    ~RunLoop();

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Runs the callback as soon as the loop is free: after everything scheduled, or with first
    // set ahead of it. id, when given, receives the entry's id (1, 2, 3, ... per loop).
    template <class T>
    Future<T> perform(const Callback<T>& callback, bool first = false, std::uint64_t* id = nullptr)
    {
        return schedule(callback, Poco::Timestamp(0), first, id);
    }

    template <class F,
              class = typename std::enable_if<
                  !std::is_base_of<Private::CallbackInfo, typename std::decay<F>::type>::value>::type>
    auto perform(F&& callable, bool first = false, std::uint64_t* id = nullptr)
        -> Future<typename std::invoke_result<typename std::decay<F>::type&>::type>
    {
        typedef typename std::invoke_result<typename std::decay<F>::type&>::type R;
        return perform(Callback<R>(std::forward<F>(callable)), first, id);
    }

    // Runs the callback no earlier than delay milliseconds from now, after everything
    // scheduled before it that is due by then.
    Future<void> performAfterDelay(const Callback<void>& callback, std::uint32_t delay, std::uint64_t* id = nullptr);

    // Cancels the scheduled entry with that id; false when none is scheduled any more (never
    // given, 0, already running or done, or cancelled).
    bool cancelPerform(std::uint64_t id);

    void cancelAllScheduled();

    // Cancels everything scheduled and makes the loop function leave; later entries are
    // cancelled as they are scheduled. With wait, returns once the loop function has left
    // (at once when called from the loop's own thread, which cannot wait for itself).
    void requestStop(bool wait);

    // The loop function: returns only after a stop.
    void start();
    void processInternal();

    // Called by this loop's future holders before a thread waits on them.
    void futureAboutToWait(const AbstractFuture& future);

    // The process-wide loop; IllegalStateException "Runloop not initialized" before
    // initDefaultRunLoop().
    static RunLoop& defaultRunLoop();
    // Creates the default loop and hands its loop function to the default executor;
    // IllegalStateException "Runloop already initialized" when called twice.
    static void initDefaultRunLoop();
    // Stops the default loop (waiting), destroys it and forgets it.
    static void deinitDefaultRunLoop();
    // Brings scheduled work to rest before the services it calls go away with the process:
    // lets the default executor finish what it runs, stops the default loop (what is scheduled
    // is cancelled, a running callback ends first), then lets the executor finish what that
    // left it. The loop object stays, so later scheduling on it gets cancelled futures. False
    // when the executor was still busy after settleMs, either time.
    static bool stopDefaultRunLoopAndSettle(long settleMs);

private:
    typedef Poco::SharedPtr<Private::FutureCallbackPair> EntryPtr;

    template <class T>
    Future<T> schedule(const Callback<T>& callback, const Poco::Timestamp& due, bool first, std::uint64_t* id);

    bool insertLocked(const EntryPtr& entry, bool first);
    EntryPtr takeDueEntry(const Poco::Timestamp& now);
    long minimalWaitTime(const Poco::Timestamp& now) const;
    void fireCallbackWithFuture(const AbstractFuture& future);
    static void cancelAll(List<EntryPtr>& entries);

    bool _stop;
    bool _running;                // the loop function is inside processInternal()
    List<EntryPtr> _entries;      // in scheduling order
    mutable Poco::FastMutex _mutex; // guards every field above and below, except _stopped
    Poco::Event _stopped;         // set, for good, when the loop function has left
    std::thread::id _loopThread;  // the thread running the loop function; none when not running
    std::uint64_t _nextId;
    Poco::Condition _wakeUp;
};

template <class T>
class RunLoop::EventLoopFutureHolder : public FutureHolder<T>
{
public:
    explicit EventLoopFutureHolder(RunLoop* loop)
        : _loop(loop)
    {
    }

    using FutureHolder<T>::wait;

    void wait() override
    {
        aboutToWait();
        FutureHolder<T>::wait();
    }

    bool tryWait(long milliseconds) override
    {
        aboutToWait();
        return FutureHolder<T>::tryWait(milliseconds);
    }

    void wait(long milliseconds) override
    {
        aboutToWait();
        FutureHolder<T>::wait(milliseconds);
    }

private:
    void aboutToWait()
    {
        // A completed entry needs no help, and its loop may no longer exist.
        if (this->isFinished())
            return;
        this->retain();
        const Future<T> self(this);
        _loop->futureAboutToWait(self);
    }

    RunLoop* _loop; // not owned; completes this holder
};

template <class T>
Future<T> RunLoop::schedule(const Callback<T>& callback, const Poco::Timestamp& due, bool first, std::uint64_t* id)
{
    const Future<T> future(new EventLoopFutureHolder<T>(this));
    EntryPtr entry;
    bool inserted = false;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        entry = new Private::FutureCallbackPairImpl<T>(future, callback, due, _nextId++);
        if (id)
            *id = entry->id();
        inserted = insertLocked(entry, first);
    }
    if (!inserted)
        entry->cancel();
    return future;
}

} // namespace Foundation
} // namespace Vantrell
