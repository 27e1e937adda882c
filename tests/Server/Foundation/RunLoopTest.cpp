/*
 * Drives RunLoop through the futures it returns. A test schedules entries with perform or
 * performAfterDelay, a loop function on another thread runs them, and the Future tells whether
 * each one ran, failed or was cancelled. Most tests use a fixture with its own loop and thread;
 * the DefaultRunLoop tests share one process-wide loop, so each must deinitialise it before the
 * next can start. Waits with a limit of 10000 milliseconds turn a hang into a failed check.
 */
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Foundation;
using Clock = std::chrono::steady_clock;

namespace {

// A loop whose loop function runs on a plain thread the test starts (not a Poco thread).
struct RunLoopTest : testing::Test
{
    void startLoop()
    {
        thread = std::thread([this] { loop.start(); });
    }

    void TearDown() override
    {
        // Also runs after a failed ASSERT. The loop has to be asked to stop before the join,
        // because start does not return by itself, and destroying a std::thread that is still
        // joinable would terminate the program. Tests that joined the thread themselves skip this.
        if (thread.joinable())
        {
            loop.requestStop(true);
            thread.join();
        }
    }

    RunLoop loop;
    std::thread thread;
};

// Records what ran, in order, from whichever thread.
struct Trace
{
    void add(const std::string& step)
    {
        std::lock_guard<std::mutex> lock(mutex);
        steps.push_back(step);
    }

    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // adding.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return steps;
    }

    std::mutex mutex;
    std::vector<std::string> steps;
};

// An object whose deletion is held back, so a test can leave it dying for a while.
class Target : public RefCountedObject
{
public:
    explicit Target(bool deferDeletion) : _deferDeletion(deferDeletion) {}

    void touch()
    {
        ++touched;
        // Taken inside the call, so it shows whether the caller holds a reference of its own while
        // the method runs.
        countDuringCall = referenceCount();
    }

    void deleteInstance() override
    {
        // Set before the delete, since the member no longer exists after it.
        dying = true;
        if (!_deferDeletion)
            delete this;
    }

    std::atomic<int> touched{0};
    std::atomic<int> countDuringCall{0};
    std::atomic<bool> dying{false};

private:
    const bool _deferDeletion;
};

// Counts whatever reaches Poco's process-wide handler, through any of its three overloads. The
// counter is atomic because the handler is called on the thread where the exception surfaced.
struct RecordingErrorHandler : Poco::ErrorHandler
{
    void exception(const Poco::Exception&) override { ++calls; }
    void exception(const std::exception&) override { ++calls; }
    void exception() override { ++calls; }
    std::atomic<int> calls{0};
};

} // namespace

TEST_F(RunLoopTest, IdsCountUpFromOneAcrossPerformAndDelay)
{
    // Sized up front because the calls below receive pointers to its elements. The loop function
    // is not started in this test, so the futures stay unfinished.
    std::vector<std::uint64_t> ids(4, 0);
    std::vector<Future<void>> futures;
    futures.push_back(loop.perform(Callback<void>([] {}), false, &ids[0]));
    futures.push_back(loop.performAfterDelay([] {}, 1000, &ids[1]));
    // Asking for the front of the list changes the running order but not the numbering, so this
    // entry still gets 3.
    futures.push_back(loop.perform(Callback<void>([] {}), true, &ids[2]));
    Future<int> withValue = loop.perform([] { return 1; }, false, &ids[3]);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4}));

    // Ids start at 1, so 0 matches no entry.
    EXPECT_FALSE(loop.cancelPerform(0));
    for (const Future<void>& f : futures)
        EXPECT_FALSE(f.available());
    EXPECT_FALSE(withValue.available());
}

TEST_F(RunLoopTest, CancelPerformOnlyCancelsScheduledEntries)
{
    std::uint64_t ranId = 0;
    std::uint64_t pendingId = 0;
    startLoop();
    Future<void> ran = loop.perform(Callback<void>([] {}), false, &ranId);
    // The first entry must have finished before the table below is built, or its id could still
    // count as scheduled.
    ASSERT_TRUE(ran.tryWait(10000));
    Future<void> pending = loop.performAfterDelay([] {}, 3600000, &pendingId);

    struct Case
    {
        const char* name;
        std::uint64_t id;
        bool result;
    };
    // The order of the rows matters: the fourth cancels pendingId, which is why the fifth, with
    // the same id, expects false.
    const std::vector<Case> cases = {
        {"never given", 999, false},
        {"zero", 0, false},
        {"already ran", ranId, false},
        {"scheduled", pendingId, true},
        {"already cancelled", pendingId, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loop.cancelPerform(c.id), c.result);
    }
    // Cancelling completes the future, so somebody waiting on it is released instead of hanging
    // for the full hour.
    EXPECT_TRUE(pending.available());
    EXPECT_TRUE(pending.cancelled());
    EXPECT_FALSE(ran.failed());
}

TEST_F(RunLoopTest, EntriesRunInListOrder)
{
    Trace trace;
    // Scheduled before the loop function starts, so all are due when it looks.
    loop.perform(Callback<void>([&] { trace.add("a"); }));
    loop.perform(Callback<void>([&] { trace.add("b"); }));
    // The second argument puts this entry at the head of the list, ahead of a and b, although it
    // was scheduled after them.
    loop.perform(Callback<void>([&] { trace.add("first"); }), true);
    loop.performAfterDelay([&] { trace.add("delayed"); }, 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The delayed entry is due by now and ahead of this one in the list.
    Future<void> last = loop.perform(Callback<void>([&] { trace.add("later"); }));

    startLoop();
    ASSERT_TRUE(last.tryWait(10000));
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"first", "a", "b", "delayed", "later"}));
}

TEST_F(RunLoopTest, DelayedEntryRunsNoEarlierThanItsDelay)
{
    startLoop();
    Clock::time_point ranAt;
    // Read before scheduling, so the measured gap can only be longer than the entry's real delay,
    // and a steady clock does not jump when the system time is changed.
    const Clock::time_point scheduledAt = Clock::now();
    Future<void> f = loop.performAfterDelay([&] { ranAt = Clock::now(); }, 200);
    ASSERT_TRUE(f.tryWait(10000));
    EXPECT_GE(ranAt - scheduledAt, std::chrono::milliseconds(200));

    // A delay of 0 runs as soon as the loop is free.
    Future<void> now = loop.performAfterDelay([] {}, 0);
    EXPECT_TRUE(now.tryWait(10000));
}

TEST_F(RunLoopTest, FailuresEndInTheFutureOnlyAndTheLoopGoesOn)
{
    RecordingErrorHandler handler;
    // The handler is global and this one lives on the stack, so the previous handler is kept and
    // put back at the end.
    Poco::ErrorHandler* previous = Poco::ErrorHandler::set(&handler);
    startLoop();

    struct Case
    {
        const char* name;
        std::function<void()> body;
        std::string error;
    };
    // The expected texts show the three sources of an error message: Poco exceptions give their
    // display text with the class prefix, standard ones their what(), and anything else a fixed
    // text.
    const std::vector<Case> cases = {
        {"poco", [] { throw Poco::IOException("read failed"); }, "I/O error: read failed"},
        {"std", [] { throw std::runtime_error("bad state"); }, "bad state"},
        {"other", [] { throw 3; }, "unknown exception"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Future<void> f = loop.perform(Callback<void>(c.body));
        ASSERT_TRUE(f.tryWait(10000));
        EXPECT_EQ(f.error().str(), c.error);
        EXPECT_FALSE(f.cancelled());
    }
    // A value coming back after three failed entries shows that the loop function survived them.
    Future<int> after = loop.perform([] { return 5; });
    ASSERT_TRUE(after.tryWait(10000));
    EXPECT_EQ(after.data(), 5);
    EXPECT_EQ(handler.calls, 0);

    Poco::ErrorHandler::set(previous);
}

TEST_F(RunLoopTest, StopWithWaitCancelsPendingFuturesAndLaterOnes)
{
    startLoop();
    // Holds the first callback inside the loop function, so the stop request below meets a busy
    // loop.
    Poco::Event gate(Poco::Event::EVENT_MANUALRESET);
    std::atomic<bool> started{false};
    Future<void> running = loop.perform(Callback<void>([&] {
        started = true;
        gate.wait();
    }));
    std::vector<Future<void>> pending;
    pending.push_back(loop.perform(Callback<void>([] {})));
    pending.push_back(loop.performAfterDelay([] {}, 3600000));
    // The first entry must really be running before the stop is requested, otherwise it could be
    // cancelled along with the pending ones.
    while (!started)
        std::this_thread::yield();

    // A continuation of a cancelled future may use the loop again.
    Future<void> fromContinuation = pending[0];
    // The continuation runs when pending[0] is cancelled and then schedules on the same loop. This
    // would deadlock if the loop completed its futures while holding a non-recursive lock that
    // perform also needs.
    pending[0].wait([&] { fromContinuation = loop.perform(Callback<void>([] {})); });

    std::atomic<bool> stopReturned{false};
    // A separate thread is needed because requestStop(true) blocks until the loop function has
    // left, and that cannot happen before this thread opens the gate.
    std::thread stopper([&] {
        loop.requestStop(true);
        stopReturned = true;
    });
    // These complete while the gate is still closed, so pending entries are cancelled without
    // waiting for the running callback.
    for (const Future<void>& f : pending)
    {
        EXPECT_TRUE(f.tryWait(10000));
        EXPECT_TRUE(f.cancelled());
    }
    // The loop function is still inside the running callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stopReturned);

    gate.set();
    stopper.join();
    // The callback that was already running is allowed to finish normally; stopping does not mark
    // it as cancelled or failed.
    EXPECT_TRUE(running.available());
    EXPECT_FALSE(running.failed());
    thread.join();

    // Nothing scheduled on a stopped loop is left waiting.
    Future<void> late = loop.perform(Callback<void>([] {}));
    EXPECT_TRUE(late.available());
    EXPECT_TRUE(late.cancelled());
    EXPECT_TRUE(fromContinuation.available());
    EXPECT_TRUE(fromContinuation.cancelled());

    // Stopping again does not wait for a loop function that has left for good.
    loop.requestStop(true);
}

TEST_F(RunLoopTest, StopRequestedBeforeTheLoopFunctionRunsIsNotLost)
{
    Future<void> pending = loop.perform(Callback<void>([] {}));
    std::thread stopper([&] { loop.requestStop(true); });
    // No loop function exists yet, so the cancellation must come from the stop request itself,
    // while the stopper goes on waiting.
    EXPECT_TRUE(pending.tryWait(10000));
    EXPECT_TRUE(pending.cancelled());
    startLoop(); // sees the stop at once and leaves, releasing the waiting stopper
    stopper.join();
    thread.join();
}

TEST_F(RunLoopTest, WaitingFromTheLoopOnAnotherEntryRunsItInline)
{
    startLoop();
    std::thread::id delayedRanOn;
    Future<void> delayed = loop.performAfterDelay([&] { delayedRanOn = std::this_thread::get_id(); }, 3600000);
    Future<bool> waiter = loop.perform([delayed] {
        // This blocks the one thread that could run the delayed entry. The wait therefore has to
        // run it on the spot, ignoring the hour that is left, or the loop would wait for itself.
        delayed.wait();
        return delayed.available() && !delayed.failed();
    });
    ASSERT_TRUE(waiter.tryWait(10000));
    EXPECT_TRUE(waiter.data());
    EXPECT_EQ(delayedRanOn, thread.get_id());
}

TEST_F(RunLoopTest, WaitFromAnotherForeignThreadDoesNotRunTheEntry)
{
    startLoop();
    std::thread::id ranOn;
    Clock::time_point ranAt;
    const Clock::time_point scheduledAt = Clock::now();
    Future<void> delayed = loop.performAfterDelay(
        [&] {
            ranOn = std::this_thread::get_id();
            ranAt = Clock::now();
        },
        200);

    // Neither this thread nor the loop's is a Poco thread; they must still tell each other apart.
    std::thread waiter([delayed] { delayed.wait(); });
    waiter.join();
    // Had the waiter been mistaken for the loop's thread, it would have run the entry inline and
    // at once. Both checks would then fail: the wrong thread, and less than 200 milliseconds.
    EXPECT_EQ(ranOn, thread.get_id());
    EXPECT_GE(ranAt - scheduledAt, std::chrono::milliseconds(200));
}

TEST_F(RunLoopTest, EntryWhoseTargetDiedCompletesCancelled)
{
    // Deferred deletion keeps the memory valid after the last release, so the test can still read
    // the counters and must delete the object itself.
    Target* target = new Target(true);
    Future<void> delayed = loop.performAfterDelay(Callback<void>(target, &Target::touch), 100);
    Future<void> immediate = loop.perform(Callback<void>(target, &Target::touch));
    // The scheduled callbacks hold no reference to their target, so this release is the last one
    // and dying is set at once.
    target->release();
    ASSERT_TRUE(target->dying);

    startLoop();
    // Both would stay unfinished for ever if a skipped entry were simply dropped.
    EXPECT_TRUE(immediate.tryWait(10000));
    // The delayed entry must also complete at its time, although its target died long before, or
    // this wait would not return.
    delayed.wait();
    EXPECT_TRUE(delayed.cancelled());
    EXPECT_TRUE(immediate.cancelled());
    EXPECT_EQ(target->touched, 0);
    delete target;
}

TEST_F(RunLoopTest, MemberCallbackOnLiveTargetRunsAndHoldsItDuringTheCall)
{
    AutoPtr<Target> target(new Target(false));
    startLoop();
    Future<void> touched = loop.perform(Callback<void>(target.get(), &Target::touch));
    ASSERT_TRUE(touched.tryWait(10000));
    EXPECT_FALSE(touched.failed());
    EXPECT_EQ(target->touched, 1);
    // One reference belongs to the AutoPtr and the other is held for the duration of the call.
    EXPECT_EQ(target->countDuringCall, 2);
    // The reference held for the call must be given back before the future completes, or this
    // could still read 2.
    EXPECT_EQ(target->referenceCount(), 1);
}

TEST(RunLoopOnExecutor, LoopDoesNotStarveTheExecutorItRunsOn)
{
    // Minimum and maximum capacity are both 1, so a loop that simply occupied the pool's thread
    // would leave none for other work.
    std::unique_ptr<Poco::ThreadPool> pool(new Poco::ThreadPool("Loop Pool", 1, 1, 60, 0));
    std::unique_ptr<AsyncExecutor> executor(new AsyncExecutor(*pool));
    RunLoop loop;
    // The loop is a local of this test, so the callback gets a policy that takes no part in its
    // lifetime.
    Future<void> loopFunction = executor->run(Callback<void>(&loop, &RunLoop::start, DoNothingOwnershipPolicy<RunLoop>()));

    Future<std::thread::id> onLoop = loop.perform([] { return std::this_thread::get_id(); });
    ASSERT_TRUE(onLoop.tryWait(10000));
    EXPECT_EQ(executor->longLivedCount(), 1);

    // The pool's only ordinary thread is the loop's; other work still runs beside it.
    Future<std::thread::id> other = executor->run([] { return std::this_thread::get_id(); });
    ASSERT_TRUE(other.tryWait(10000));
    EXPECT_NE(other.data(), onLoop.data());

    // The order of the shutdown matters: the loop function has to leave before the executor goes,
    // and the executor works on the pool, so it is destroyed before it.
    loop.requestStop(true);
    EXPECT_TRUE(loopFunction.tryWait(10000));
    EXPECT_FALSE(loopFunction.failed());
    executor.reset();
    pool.reset();
}

TEST(DefaultRunLoop, LifeCycle)
{
    try
    {
        RunLoop::defaultRunLoop();
        FAIL() << "not initialised yet";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ(e.message(), "Runloop not initialized");
    }

    RunLoop::initDefaultRunLoop();
    try
    {
        RunLoop::initDefaultRunLoop();
        FAIL() << "initialised twice";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ(e.message(), "Runloop already initialized");
    }

    Future<std::string> name = RunLoop::defaultRunLoop().perform([] { return Poco::Thread::current()->name(); });
    ASSERT_TRUE(name.tryWait(10000));
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // It shows that the default loop runs on a thread of the default executor.
    EXPECT_EQ(name.data().rfind("Async Executor", 0), 0u) << name.data();
    EXPECT_GE(AsyncExecutor::defaultExecutor().longLivedCount(), 1);

    Future<void> pending = RunLoop::defaultRunLoop().performAfterDelay([] {}, 3600000);
    RunLoop::deinitDefaultRunLoop();
    EXPECT_TRUE(pending.cancelled());
    // After deinitialising, access raises again as it did at the start, which also lets the next
    // test initialise a fresh loop.
    EXPECT_THROW(RunLoop::defaultRunLoop(), Poco::IllegalStateException);
}

// What a program's shut-down relies on before it returns from main: nothing the default loop
// had scheduled runs afterwards, what its last callback left the pool has finished, and later
// scheduling is answered at once with a cancelled future.
TEST(DefaultRunLoop, StopAndSettleLeavesNothingToRunAfterwards)
{
    RunLoop::initDefaultRunLoop();
    RunLoop& loop = RunLoop::defaultRunLoop();

    std::atomic<bool> lateRan{false};
    Future<void> late = loop.performAfterDelay([&] { lateRan = true; }, 500);
    std::atomic<bool> handedOnFinished{false};
    Poco::Event running(Poco::Event::EVENT_MANUALRESET);
    Future<void> current = loop.perform([&] {
        running.set();
        // Keeps the callback busy while the stop is requested. The work it then hands to the
        // executor takes another 200 milliseconds, so settling has to wait for both, about 400 in
        // total.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        AsyncExecutor::defaultExecutor().run([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            handedOnFinished = true;
        });
    });
    ASSERT_TRUE(running.tryWait(10000));

    EXPECT_TRUE(RunLoop::stopDefaultRunLoopAndSettle(10000));
    EXPECT_TRUE(current.available());
    EXPECT_FALSE(current.cancelled());
    EXPECT_TRUE(handedOnFinished);
    EXPECT_TRUE(late.cancelled());
    // The reference is still usable because stopping and settling does not destroy the loop; that
    // is left to deinitDefaultRunLoop.
    Future<void> after = loop.perform([] {});
    EXPECT_TRUE(after.cancelled());

    // The late entry was due 500 milliseconds after it was scheduled, so another 600 from here
    // lies beyond the moment it would have run.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(lateRan);
    RunLoop::deinitDefaultRunLoop();
}
