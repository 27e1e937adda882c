/*
 * Exercises an executor that runs callbacks on a Poco thread pool and reports their results
 * through futures. Many tests occupy the threads with callbacks that block on an event, poll until
 * the executor has reached a known state, check it and then open the event, so the outcome depends
 * on the order of events rather than on fixed delays. Failures are followed along two routes: into
 * a future that someone holds, or to the process-wide Poco error handler when nobody does. Fixture
 * tests own their pool and executor, while one test uses the shared default executor.
 */
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/OperationCancelledException.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Thread.h>
#include <Poco/ThreadLocal.h>
#include <Poco/ThreadPool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Foundation;

namespace {

// Polls until done() holds or a generous deadline passes.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    // The steady clock is not moved by changes to the system time, so the limit holds.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        // The condition is tested before the deadline, so it is tried at least once and gets
        // another chance after the last sleep.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A test-owned executor on its own pool. The executor goes first: its destructor cancels what
// is queued and waits for running work; the pool then joins its threads.
struct ExecutorFixture : testing::Test
{
    void makeExecutor(int minThreads, int maxThreads)
    {
        // The last two arguments are the idle time in seconds and the stack size, where 0 leaves
        // the size to the system.
        pool.reset(new Poco::ThreadPool("Test Executor", minThreads, maxThreads, 60, 0));
        executor.reset(new AsyncExecutor(*pool));
    }

    void TearDown() override
    {
        executor.reset();
        pool.reset();
    }

    // Declared before the executor, so destruction of the members, which runs in reverse order,
    // also takes the executor first.
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<AsyncExecutor> executor;
};

// Poco calls the handler on the thread where the failure happened, so access to the list is
// locked. The prefixes tell which of the three overloads was chosen.
struct RecordingErrorHandler : Poco::ErrorHandler
{
    void exception(const Poco::Exception& e) override { record("poco: " + e.displayText()); }
    void exception(const std::exception& e) override { record(std::string("std: ") + e.what()); }
    void exception() override { record("unknown"); }

    void record(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(text);
    }

    // Returns a copy made under the lock, so a test can poll and compare while other threads still
    // record.
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

    std::mutex mutex;
    std::vector<std::string> seen;
};

// Installs a recording handler for one test and puts the previous one back.
struct ScopedErrorHandler
{
    // set() returns the handler that was installed before.
    ScopedErrorHandler() : previous(Poco::ErrorHandler::set(&handler)) {}
    ~ScopedErrorHandler() { Poco::ErrorHandler::set(previous); }

    // Has to stay declared before previous: members are initialised in declaration order, and
    // initialising previous already installs this handler for other threads to call.
    RecordingErrorHandler handler;
    Poco::ErrorHandler* previous;
};

} // namespace

using AsyncExecutorTest = ExecutorFixture;

TEST_F(AsyncExecutorTest, WorkBeyondSixteenBusyThreadsRunsInCallOrder)
{
    makeExecutor(2, 16);

    // Each busy callback holds its thread until its own gate opens.
    std::vector<std::unique_ptr<Poco::Event>> gates;
    std::atomic<int> busy{0};
    std::vector<Future<void>> busyFutures;
    for (int i = 0; i < 16; ++i)
    {
        // A manual-reset event stays open once set, so a callback that starts to wait later still
        // gets through.
        gates.emplace_back(new Poco::Event(Poco::Event::EVENT_MANUALRESET));
        // The vector may move its unique_ptrs as it grows, but the events stay where they are, so
        // this pointer remains valid.
        Poco::Event* gate = gates.back().get();
        busyFutures.push_back(executor->run([gate, &busy] {
            ++busy;
            gate->wait();
        }));
    }
    // Without this wait a thread might still be free, and part of the work below would start at
    // once instead of being queued.
    ASSERT_TRUE(eventually([&] { return busy == 16; }));

    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::thread::id> ranOn;
    std::vector<Future<void>> queued;
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
    {
        queued.push_back(executor->run([i, &orderMutex, &order, &ranOn] {
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back(i);
            ranOn.push_back(std::this_thread::get_id());
        }));
    }
    // Scheduling does not block while every thread is busy: the work waits in the queue.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(executor->queuedCount(), 20);
    for (const Future<void>& f : queued)
        EXPECT_FALSE(f.available());

    // One thread finishes its work and drains the queue alone, so the order it runs the queued
    // callbacks in is the order of the calls.
    gates[0]->set();
    for (const Future<void>& f : queued)
        EXPECT_TRUE(f.tryWait(10000));
    {
        std::lock_guard<std::mutex> lock(orderMutex);
        ASSERT_EQ(order.size(), 20u);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(order[i], i);
        // The other fifteen threads are still blocked, so one thread must have run the whole
        // queue.
        for (const std::thread::id& id : ranOn)
            EXPECT_EQ(id, ranOn[0]);
    }
    EXPECT_EQ(executor->queuedCount(), 0);

    // Setting the first gate again has no effect. The others must open here, or their callbacks
    // would hold the threads for good.
    for (auto& gate : gates)
        gate->set();
    for (const Future<void>& f : busyFutures)
        EXPECT_TRUE(f.tryWait(10000));
}

TEST_F(AsyncExecutorTest, UncollectedFailureReachesTheInstalledErrorHandler)
{
    makeExecutor(2, 4);
    ScopedErrorHandler errors;

    Poco::Event gate(Poco::Event::EVENT_MANUALRESET);
    std::atomic<bool> started{false};
    // The gate keeps the callback from throwing until the returned future is gone. That future is
    // a temporary, destroyed at the end of this statement, so at the time of the throw nobody is
    // left to collect the failure.
    executor->run([&] {
        started = true;
        gate.wait();
        throw Poco::IOException("nobody listens");
    }); // the future is dropped here
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    gate.set();

    ASSERT_TRUE(eventually([&] { return !errors.handler.snapshot().empty(); }));
    // The prefix shows that the overload for Poco exceptions was used; "I/O error" is the name
    // that Poco::IOException puts in front of its message.
    EXPECT_EQ(errors.handler.snapshot(), std::vector<std::string>{"poco: I/O error: nobody listens"});
}

TEST_F(AsyncExecutorTest, CollectedFailureStaysInTheFuture)
{
    makeExecutor(2, 4);
    ScopedErrorHandler errors;

    struct Case
    {
        const char* name;
        std::function<void()> body;
        std::string error;
    };
    // The third body throws an int, which has no message to pass on, so the future supplies a
    // fixed text.
    const std::vector<Case> cases = {
        {"poco", [] { throw Poco::IOException("read failed"); }, "I/O error: read failed"},
        {"std", [] { throw std::runtime_error("bad state"); }, "bad state"},
        {"other", [] { throw 42; }, "unknown exception"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Keeping the future while the callback fails is what makes the failure count as
        // collected.
        Future<void> f = executor->run(Callback<void>(c.body));
        ASSERT_TRUE(f.tryWait(10000));
        EXPECT_TRUE(f.failed());
        EXPECT_FALSE(f.cancelled());
        EXPECT_EQ(f.error().str(), c.error);
    }
    // Each future went out of scope at the end of its pass, so this also covers letting go of a
    // future that already holds a failure.
    EXPECT_TRUE(errors.handler.snapshot().empty());
}

TEST_F(AsyncExecutorTest, UncollectedStdAndUnknownFailuresUseTheirHandlerForms)
{
    makeExecutor(2, 4);
    ScopedErrorHandler errors;

    Poco::Event gate(Poco::Event::EVENT_MANUALRESET);
    std::atomic<int> started{0};
    executor->run([&] {
        ++started;
        gate.wait();
        throw std::runtime_error("std failure");
    });
    executor->run([&] {
        ++started;
        gate.wait();
        throw 7;
    });
    // Both callbacks must be running, and so both futures dropped, before the gate lets them
    // throw.
    ASSERT_TRUE(eventually([&] { return started == 2; }));
    gate.set();
    ASSERT_TRUE(eventually([&] { return errors.handler.snapshot().size() == 2; }));
    std::vector<std::string> seen = errors.handler.snapshot();
    // The two threads may report in either order; sorting makes the comparison independent of it.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"std: std failure", "unknown"}));
}

TEST_F(AsyncExecutorTest, ResultsAndEmptyCallbacks)
{
    makeExecutor(2, 4);

    Future<int> sum = executor->run([] { return 40 + 2; });
    ASSERT_TRUE(sum.tryWait(10000));
    ASSERT_TRUE(sum.hasData());
    EXPECT_EQ(sum.data(), 42);

    Future<bool> flag = executor->run(Callback<bool>([] { return true; }));
    ASSERT_TRUE(flag.tryWait(10000));
    EXPECT_TRUE(flag.data());

    // An empty callback does not make run() itself throw. The error arrives through the future,
    // like any failure of the work.
    Future<int> empty = executor->run(Callback<int>());
    ASSERT_TRUE(empty.tryWait(10000));
    EXPECT_TRUE(empty.failed());
    EXPECT_NE(dynamic_cast<const Poco::NullPointerException*>(empty.exception()), nullptr);
    EXPECT_FALSE(empty.hasData());
}

TEST_F(AsyncExecutorTest, ClearQueueCancelsQueuedWorkAndRunsItsContinuations)
{
    // With a single thread, whatever is scheduled behind the busy callback has to queue.
    makeExecutor(1, 1);

    Poco::Event gate(Poco::Event::EVENT_MANUALRESET);
    std::atomic<bool> started{false};
    Future<void> busy = executor->run([&] {
        started = true;
        gate.wait();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));

    std::atomic<int> ran{0};
    std::vector<Future<void>> queued;
    for (int i = 0; i < 3; ++i)
        queued.push_back(executor->run([&ran] { ++ran; }));
    bool continuationRan = false;
    // Registers a continuation instead of blocking. It notes the state it finds, so the check
    // below also shows that the future was already cancelled when the continuation ran.
    queued[1].wait([&] { continuationRan = queued[1].cancelled(); });
    ASSERT_EQ(executor->queuedCount(), 3);

    executor->clearQueue();
    // Checked without waiting, so the continuation must have run by the time clearQueue()
    // returned.
    EXPECT_TRUE(continuationRan);
    for (const Future<void>& f : queued)
    {
        EXPECT_TRUE(f.available());
        EXPECT_TRUE(f.cancelled());
        // The text is just the exception's name, with no message behind it.
        EXPECT_EQ(f.error().str(), "OperationCancelledException");
    }
    EXPECT_EQ(executor->queuedCount(), 0);

    gate.set();
    ASSERT_TRUE(busy.tryWait(10000));
    // Clearing the queue does not reach work that has already started: the busy callback ends
    // normally.
    EXPECT_FALSE(busy.failed());
    // The thread has been free since the gate opened, and the cancelled callbacks still have not
    // run.
    EXPECT_EQ(ran, 0);
}

// Work queued behind a busy thread runs on that thread once it is free; each piece is a task
// of its own, so thread-local state (the listing cache of FileInfoProvider) does not carry over.
TEST_F(AsyncExecutorTest, QueuedWorkOnTheSameThreadStartsWithoutThreadLocalState)
{
    makeExecutor(1, 1);
    Poco::ThreadLocal<int> local;
    Poco::Event gate(Poco::Event::EVENT_MANUALRESET);
    std::atomic<bool> started{false};
    std::thread::id firstThread;
    Future<void> first = executor->run([&] {
        firstThread = std::this_thread::get_id();
        local.get() = 5;
        started = true;
        gate.wait();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::thread::id secondThread;
    // Starts at -1 so that the expected 0, the fresh value of a thread-local int, can only come
    // from the second callback.
    int seen = -1;
    Future<void> second = executor->run([&] {
        secondThread = std::this_thread::get_id();
        seen = local.get();
    });
    ASSERT_EQ(executor->queuedCount(), 1);
    gate.set();
    ASSERT_TRUE(second.tryWait(10000));
    // Makes the check below meaningful: on another thread the value would be 0 in any case.
    EXPECT_EQ(secondThread, firstThread);
    EXPECT_EQ(seen, 0);
}

TEST_F(AsyncExecutorTest, DestroyingTheExecutorCancelsQueuedWork)
{
    makeExecutor(1, 1);
    Poco::Event gate(Poco::Event::EVENT_MANUALRESET);
    std::atomic<bool> started{false};
    executor->run([&] {
        started = true;
        gate.wait();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    Future<void> queued = executor->run([] {});
    // The cancellation releases the running callback, which the destructor then waits for.
    queued.wait([&] { gate.set(); });

    // The gate opens only through the continuation of the queued future. A destructor that waited
    // for running work before cancelling the queue would not return.
    executor.reset();
    EXPECT_TRUE(queued.available());
    EXPECT_TRUE(queued.cancelled());
}

TEST_F(AsyncExecutorTest, LongLivedLoopsDoNotTakeRoomFromOtherWork)
{
    makeExecutor(1, 4);

    std::atomic<bool> stopLoops{false};
    std::atomic<int> loopsRunning{0};
    std::vector<Future<void>> loops;
    for (int i = 0; i < 4; ++i)
    {
        loops.push_back(executor->run([&] {
            // Marks the running callback as long-lived for as long as the scope exists, so the
            // executor no longer counts it against the room for ordinary work.
            AsyncExecutor::LongLivedScope scope;
            ++loopsRunning;
            while (!stopLoops)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }));
    }
    ASSERT_TRUE(eventually([&] { return loopsRunning == 4; }));
    EXPECT_EQ(executor->longLivedCount(), 4);

    // Four ordinary callbacks still find four threads: each waits until all four run at once.
    std::atomic<int> together{0};
    // The loops already occupy as many threads as the pool was created with, so this work depends
    // on room being made beyond that number.
    std::vector<Future<bool>> work;
    for (int i = 0; i < 4; ++i)
    {
        work.push_back(executor->run([&together] {
            ++together;
            // Gives up after five seconds and returns false. That is less than the ten seconds
            // allowed below, so a lack of threads shows as a wrong result rather than a wait that
            // runs out.
            return eventually([&] { return together == 4; }, std::chrono::milliseconds(5000));
        }));
    }
    for (const Future<bool>& f : work)
    {
        ASSERT_TRUE(f.tryWait(10000));
        EXPECT_TRUE(f.data());
    }

    // The loops read this flag by reference and end only through it, so they must be over before
    // the test's locals go out of scope.
    stopLoops = true;
    for (const Future<void>& f : loops)
        EXPECT_TRUE(f.tryWait(10000));
    EXPECT_TRUE(eventually([&] { return executor->longLivedCount() == 0; }));
}

TEST_F(AsyncExecutorTest, WorkQueuedBeforeALoopStartsIsServedWhenItDoes)
{
    makeExecutor(1, 1);

    // Keeps the first callback an ordinary one until the second is in the queue, so that entering
    // the scope is what has to get the queued work served.
    Poco::Event enterLoop(Poco::Event::EVENT_MANUALRESET);
    std::atomic<bool> stopLoop{false};
    Future<void> loop = executor->run([&] {
        enterLoop.wait();
        AsyncExecutor::LongLivedScope scope;
        while (!stopLoop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    Future<int> queued = executor->run([] { return 1; });
    ASSERT_TRUE(eventually([&] { return executor->queuedCount() == 1; }));

    // The only thread becomes a loop for good: the queued work gets a thread of its own.
    enterLoop.set();
    // The loop still holds its thread here, because stopLoop is set only afterwards. The result
    // must therefore come from a second thread, although the pool was created with one.
    ASSERT_TRUE(queued.tryWait(10000));
    EXPECT_EQ(queued.data(), 1);

    stopLoop = true;
    EXPECT_TRUE(loop.tryWait(10000));
}

TEST(AsyncExecutorDefault, ConcurrentFirstCallsShareOnePoolAndExecutor)
{
    // Sized in advance so that each thread writes to a slot of its own without a lock; the joins
    // below make the slots readable here.
    std::vector<AsyncExecutor*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &AsyncExecutor::defaultExecutor(); });
    for (auto& t : threads)
        t.join();
    for (AsyncExecutor* e : seen)
        EXPECT_EQ(e, seen[0]);

    Future<std::string> name = AsyncExecutor::defaultExecutor().run([] { return Poco::Thread::current()->name(); });
    ASSERT_TRUE(name.tryWait(10000));
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix and
    // accepts whatever the pool appends to its name.
    EXPECT_EQ(name.data().rfind("Async Executor", 0), 0u) << name.data();
}

TEST_F(AsyncExecutorTest, WaitUntilIdleWaitsForRunningAndQueuedWorkOnly)
{
    makeExecutor(1, 2);

    // Four pieces on two threads: two run, two wait in the queue. Each ends once released.
    Poco::Event release(Poco::Event::EVENT_MANUALRESET);
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i)
    {
        executor->run([&] {
            release.wait();
            ++finished;
        });
    }
    // Two pieces left in the queue mean that the other two have been taken by threads.
    ASSERT_TRUE(eventually([&] { return executor->queuedCount() == 2; }));
    // The event is still closed, so the wait has to run out after 50 milliseconds and report
    // false.
    EXPECT_FALSE(executor->waitUntilIdle(50));

    // A loop that holds its thread for good is not waited for.
    std::atomic<bool> stopLoop{false};
    std::atomic<bool> looping{false};
    // Scheduled while both threads are blocked, so it starts only after the release below.
    Future<void> loop = executor->run([&] {
        // Marked before the scope: the executor may count this piece idle the moment the scope begins.
        looping = true;
        AsyncExecutor::LongLivedScope scope;
        while (!stopLoop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    release.set();
    // Comes back true while the loop is still spinning, since stopLoop has not been set yet.
    EXPECT_TRUE(executor->waitUntilIdle(10000));
    EXPECT_EQ(finished, 4);
    EXPECT_TRUE(looping);

    // Work that waits for the executor to be idle does not wait for itself.
    Future<bool> fromInside = executor->run([&] { return executor->waitUntilIdle(10000); });
    ASSERT_TRUE(fromInside.tryWait(10000));
    EXPECT_TRUE(fromInside.data());

    stopLoop = true;
    EXPECT_TRUE(loop.tryWait(10000));
}
