/*
 * Keeps a list of callbacks and runs those that are due, one after another, on the thread that
 * called the loop function. schedule puts an entry in the list and signals _wakeUp;
 * processInternal takes the first due entry and runs it, and otherwise sleeps until the next one
 * is due or a signal comes. Entries leave the list under _mutex but are cancelled after it is
 * released. requestStop sets _stop and can wait for _stopped, which the destruction of a running
 * loop depends on.
 */
#include "Server/Foundation/RunLoop.h"

#include "Server/Foundation/AsyncExecutor.h"

#include <Poco/Exception.h>
#include <Poco/ScopedUnlock.h>

#include <atomic>
#include <mutex>

namespace Vantrell {
namespace Foundation {

namespace {

// Upper bound of one sleep while entries are scheduled, in milliseconds.
const long MAX_WAIT = 10000;

std::atomic<RunLoop*> _defaultRunLoop{nullptr};
std::mutex defaultRunLoopMutex; // serialises initDefaultRunLoop and deinitDefaultRunLoop

} // namespace

RunLoop::RunLoop()
    : _stop(false)
    , _running(false)
    , _stopped(Poco::Event::EVENT_MANUALRESET)
    , _nextId(1)
{
}

RunLoop::~RunLoop()
{
    bool running = false;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        running = _running;
    }
    if (running)
        requestStop(true);

    List<EntryPtr> left;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        left.swap(_entries);
    }
    cancelAll(left);
}

Future<void> RunLoop::performAfterDelay(const Callback<void>& callback, std::uint32_t delay, std::uint64_t* id)
{
    Poco::Timestamp due;
    // Timestamps count microseconds, so 250 becomes 250000. The cast widens first; in 32 bits a
    // delay above 4294967 ms would wrap.
    due += static_cast<Poco::Timestamp::TimeDiff>(delay) * 1000;
    return schedule(callback, due, false, id);
}

// Called with _mutex held. On false, schedule cancels the entry once it has let go of the mutex.
bool RunLoop::insertLocked(const EntryPtr& entry, bool first)
{
    // A stopped loop would never run the entry; its caller must not wait for it forever.
    if (_stop)
        return false;
    if (first)
        _entries->push_front(entry);
    else
        _entries->push_back(entry);
    // Ends a sleep that was measured for the earlier entries, as the new one may be due sooner.
    _wakeUp.signal();
    return true;
}

bool RunLoop::cancelPerform(std::uint64_t id)
{
    EntryPtr entry;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        for (auto it = _entries->begin(); it != _entries->end(); ++it)
        {
            if ((*it)->id() == id)
            {
                entry = *it;
                _entries->erase(it);
                break;
            }
        }
    }
    if (!entry)
        return false;
    entry->cancel();
    return true;
}

void RunLoop::cancelAllScheduled()
{
    List<EntryPtr> cancelled;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        cancelled.swap(_entries);
    }
    cancelAll(cancelled);
}

void RunLoop::requestStop(bool wait)
{
    List<EntryPtr> cancelled;
    bool canWait = false;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        cancelled.swap(_entries);
        // Set in the same locked step as the swap, so no entry can slip in between and stay
        // uncancelled.
        _stop = true;
        _wakeUp.signal();
        canWait = _loopThread != std::this_thread::get_id();
    }
    // Outside the mutex, so continuations of the cancelled futures may use this loop.
    cancelAll(cancelled);

    if (wait && canWait)
    {
        _stopped.wait();
        List<EntryPtr> late;
        {
            // processInternal sets _stopped while it still holds _mutex; taking the mutex here
            // waits until it has let go, before a caller deletes the loop.
            Poco::FastMutex::ScopedLock lock(_mutex);
            late.swap(_entries);
        }
        cancelAll(late);
    }
}

void RunLoop::start()
{
    processInternal();
}

void RunLoop::processInternal()
{
    // The loop holds its pool thread until stopped; it must not take room from other work.
    AsyncExecutor::LongLivedScope longLived;

    Poco::FastMutex::ScopedLock lock(_mutex);
    _running = true;
    _loopThread = std::this_thread::get_id();
    while (!_stop)
    {
        // One clock reading serves both calls below: what is not due at now has a remaining time
        // of 0 or more.
        const Poco::Timestamp now;
        EntryPtr entry = takeDueEntry(now);
        if (entry)
        {
            entry->execute(_mutex);
            // The entry's last handle on its future may free a result: not under the mutex.
            Poco::ScopedUnlock<Poco::FastMutex> unlock(_mutex);
            entry.reset();
        }
        else if (_entries.empty())
        {
            _wakeUp.wait(_mutex);
        }
        else
        {
            const long wait = minimalWaitTime(now);
            // With under a millisecond left the wait is 0, and the loop reads the clock again
            // instead of sleeping.
            if (wait > 0)
                _wakeUp.tryWait(_mutex, wait);
        }
    }
    // The pool thread goes on to other work and must no longer count as the loop's thread.
    _loopThread = std::thread::id();
    _running = false;
    _stopped.set();
}

// Takes the first due entry in list order, not the one due earliest; null when none is due.
RunLoop::EntryPtr RunLoop::takeDueEntry(const Poco::Timestamp& now)
{
    for (auto it = _entries->begin(); it != _entries->end(); ++it)
    {
        if ((*it)->due() <= now)
        {
            EntryPtr entry = *it;
            _entries->erase(it);
            return entry;
        }
    }
    return EntryPtr();
}

long RunLoop::minimalWaitTime(const Poco::Timestamp& now) const
{
    long wait = MAX_WAIT;
    for (const EntryPtr& entry : _entries)
    {
        // Microseconds to whole milliseconds, rounded down: 2500 gives 2, 400 gives 0.
        const Poco::Timestamp::TimeDiff untilDue = (entry->due() - now) / 1000;
        if (untilDue < wait)
            wait = static_cast<long>(untilDue);
    }
    return wait;
}

void RunLoop::futureAboutToWait(const AbstractFuture& future)
{
    bool onLoopThread = false;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        onLoopThread = _loopThread == std::this_thread::get_id();
    }
    if (onLoopThread)
        fireCallbackWithFuture(future);
}

// Runs the awaited entry out of turn, even before its due time. Without a matching entry it
// returns and the caller goes on to wait.
void RunLoop::fireCallbackWithFuture(const AbstractFuture& future)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    for (auto it = _entries->begin(); it != _entries->end(); ++it)
    {
        if ((*it)->hasFuture(future))
        {
            EntryPtr entry = *it;
            _entries->erase(it);
            entry->execute(_mutex);
            Poco::ScopedUnlock<Poco::FastMutex> unlock(_mutex);
            entry.reset();
            return;
        }
    }
}

void RunLoop::cancelAll(List<EntryPtr>& entries)
{
    for (EntryPtr& entry : entries)
        entry->cancel();
    entries->clear();
}

RunLoop& RunLoop::defaultRunLoop()
{
    RunLoop* loop = _defaultRunLoop.load(std::memory_order_acquire);
    if (!loop)
        throw Poco::IllegalStateException("Runloop not initialized");
    return *loop;
}

void RunLoop::initDefaultRunLoop()
{
    std::lock_guard<std::mutex> lock(defaultRunLoopMutex);
    if (_defaultRunLoop.load(std::memory_order_acquire))
        throw Poco::IllegalStateException("Runloop already initialized");
    RunLoop* loop = new RunLoop();
    _defaultRunLoop.store(loop, std::memory_order_release);
    // The callback holds no reference on the loop, so deinitDefaultRunLoop must wait for start()
    // to return before it deletes.
    AsyncExecutor::defaultExecutor().run(Callback<void>(loop, &RunLoop::start, DoNothingOwnershipPolicy<RunLoop>()));
}

void RunLoop::deinitDefaultRunLoop()
{
    std::lock_guard<std::mutex> lock(defaultRunLoopMutex);
    RunLoop* loop = _defaultRunLoop.exchange(nullptr, std::memory_order_acq_rel);
    if (!loop)
        return;
    loop->requestStop(true);
    delete loop;
}

bool RunLoop::stopDefaultRunLoopAndSettle(long settleMs)
{
    // Work running on the pool may still wait for the loop, and the loop's last callbacks and
    // the cancelled entries' releases may give the pool more: pool, loop, pool.
    AsyncExecutor& executor = AsyncExecutor::defaultExecutor();
    const bool before = executor.waitUntilIdle(settleMs);
    if (RunLoop* loop = _defaultRunLoop.load(std::memory_order_acquire))
        loop->requestStop(true);
    // Both waits run whatever the first returned, so a settleMs of 500 allows the pool up to 1000
    // ms in all.
    const bool after = executor.waitUntilIdle(settleMs);
    return before && after;
}

} // namespace Foundation
} // namespace Vantrell
