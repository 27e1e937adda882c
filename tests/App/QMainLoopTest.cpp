// The hand-off to the main thread over a real QApplication: MainLoop's static entry points
// with QMainLoop installed, QMainLoop's ids and cancellation, and the widgets' own
// runOnUIThread. Each test installs a fresh QMainLoop, so ids start at 1 again.
#include "App/QMainLoop.h"
#include "Common/MainLoop.h"
#include "Server/Foundation/FutureHolder.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"

#include "QtWait.h"

#include <Poco/Exception.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Future;
using Vantrell::Foundation::FutureHolder;
using Vantrell::Pelloro::MainLoop;
using Vantrell::Pelloro::QMainLoop;
using Vantrell::Pelloro::RunnerObject;

namespace {

// What a closure saw when it ran.
struct Record
{
    // Atomic because a closure that wrongly ran on another thread would change these while the
    // main thread reads them.
    std::atomic<int> runs{0};
    std::atomic<int> offMainRuns{0};

    // Each call makes a new closure over the same counters, so several closures of one record add
    // up. The closure holds a bare pointer to the record, which therefore has to outlive every
    // closure made from it.
    std::function<void()> closure()
    {
        return [this]() {
            ++runs;
            if (QThread::currentThread() != qApp->thread())
                ++offMainRuns;
        };
    }
};

class Target : public Vantrell::Foundation::RefCountedObjectWithDeleteEvent
{
};

// Joins before returning, so the work may capture the caller's locals by reference. The main
// thread is blocked meanwhile and processes no events, so whatever the work posted there is still
// waiting when this returns.
void onOtherThread(const std::function<void()>& work)
{
    std::thread thread(work);
    thread.join();
}

// Processes events (deferred deletions included) until the condition holds; false after
// the limit.
bool processUntil(const std::function<bool()>& condition, int milliseconds = 5000)
{
    return QTest::qWaitFor(condition, milliseconds);
}

class QMainLoopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The fixture does not delete the loop itself: it hands the pointer to MainLoop::set and
        // keeps a copy for calls such as pendingCount().
        _loop = new QMainLoop();
        MainLoop::set(_loop);
    }

    // Runs after the locals of the test body are destroyed. A test whose closures refer to its
    // locals must wait for them itself; this wait comes too late to protect them.
    void TearDown() override
    {
        // Everything scheduled has run or gone before the loop is replaced.
        EXPECT_TRUE(processUntil([this] { return _loop->pendingCount() == 0 && RunnerObject::liveCount() == 0; }));
        MainLoop::set(nullptr);
    }

    QMainLoop* _loop = nullptr;
};

} // namespace

TEST_F(QMainLoopTest, IdsCountFromOneAndAnOffThreadCancelTakesOneToo)
{
    Record first;
    Record second;
    EXPECT_EQ(_loop->schedulePerform(first.closure(), 0), 1u);
    EXPECT_EQ(_loop->schedulePerform(second.closure(), 0), 2u);

    // The withdrawal travels to the main thread behind the closure, which therefore runs.
    onOtherThread([this] { _loop->cancelPerform(2); });
    Record third;
    // Ids so far: 1 and 2 for the first two closures and 3 for the cancellation sent from the
    // other thread, which leaves 4 for this one.
    EXPECT_EQ(_loop->schedulePerform(third.closure(), 0), 4u);

    // The first two closures were posted earlier, also without delay, so both have had their turn
    // once the third has run.
    ASSERT_TRUE(processUntil([&] { return third.runs == 1; }));
    EXPECT_EQ(first.runs, 1);
    EXPECT_EQ(second.runs, 1);
}

TEST_F(QMainLoopTest, ClosuresRunInlineOnlyWithDelayMinusOneOnTheMainThread)
{
    enum Entry
    {
        PERFORM,
        SCHEDULE_PERFORM,
        PERFORM_GUARDED,
        RUN_ON_UI_THREAD
    };
    struct Case
    {
        const char* name;
        Entry entry;
        int delay;
        bool onMainThread;
        bool runsInline;
    };
    // The delay -1 is the only one that runs inline, and only on the main thread. Another negative
    // delay such as -7 is posted like 0, and schedulePerform posts even with -1.
    const Case cases[] = {
        {"perform, -1, main thread", PERFORM, -1, true, true},
        {"perform, 0, main thread", PERFORM, 0, true, false},
        {"perform, -7, main thread", PERFORM, -7, true, false},
        {"perform, -1, other thread", PERFORM, -1, false, false},
        {"perform, 0, other thread", PERFORM, 0, false, false},
        {"schedulePerform, -1, main thread", SCHEDULE_PERFORM, -1, true, false},
        {"schedulePerform, 0, main thread", SCHEDULE_PERFORM, 0, true, false},
        {"perform<T>, -1, main thread", PERFORM_GUARDED, -1, true, true},
        {"perform<T>, 0, main thread", PERFORM_GUARDED, 0, true, false},
        {"perform<T>, -1, other thread", PERFORM_GUARDED, -1, false, false},
        {"runOnUIThread, -1, main thread", RUN_ON_UI_THREAD, -1, true, true},
        {"runOnUIThread, 0, main thread", RUN_ON_UI_THREAD, 0, true, false},
        {"runOnUIThread, -1, other thread", RUN_ON_UI_THREAD, -1, false, false},
    };

    // Target and owner outlive every case, so neither guard can drop a closure here.
    AutoPtr<Target> target(new Target());
    QObject owner;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Record record;
        std::uint64_t id = 0;
        // Starts at -1, a value no case expects, so a call that never got to its end fails the
        // comparison below.
        int runsAtReturn = -1;
        const std::function<void()> call = [&] {
            switch (c.entry)
            {
            case PERFORM:
                id = MainLoop::perform(record.closure(), c.delay);
                break;
            case SCHEDULE_PERFORM:
                id = MainLoop::get().schedulePerform(record.closure(), c.delay);
                break;
            case PERFORM_GUARDED:
                id = MainLoop::perform(target.get(), record.closure(), c.delay);
                break;
            case RUN_ON_UI_THREAD:
                // Gives no id to compare, so id stays 0 and the id check below leaves this entry
                // point out.
                Vantrell::Pelloro::runOnUIThread(&owner, record.closure(), c.delay);
                break;
            }
            // Read on the calling thread straight after the call. In the other-thread cases the
            // main thread is still blocked in the join, so a posted closure cannot have run yet
            // and the count must be 0.
            runsAtReturn = record.runs;
        };
        if (c.onMainThread)
            call();
        else
            onOtherThread(call);

        EXPECT_EQ(runsAtReturn, c.runsInline ? 1 : 0);
        if (c.entry != RUN_ON_UI_THREAD)
        {
            // An inline run leaves nothing to cancel and reports NO_ID; a posted closure must get
            // a real id, which is neither NO_ID nor 0.
            if (c.runsInline)
                EXPECT_EQ(id, MainLoop::NO_ID);
            else
                EXPECT_TRUE(id != MainLoop::NO_ID && id != 0) << id;
        }
        EXPECT_TRUE(processUntil([&] { return record.runs >= 1; }));
        // Leaves time for a wrong second run to show up before the count is checked.
        QTest::qWait(20);
        EXPECT_EQ(record.runs, 1);
        EXPECT_EQ(record.offMainRuns, 0);
    }
}

TEST_F(QMainLoopTest, ClosuresWithoutDelayRunInTheOrderPosted)
{
    // Needs no lock: the closures append on the main thread, which also reads the vector.
    std::vector<int> order;
    // Even numbers are posted with -3 and odd ones with 0, so both kinds must share one queue. The
    // delay -1 would not do here, as it would run the closure inline.
    for (int i = 0; i < 20; ++i)
        MainLoop::perform([&order, i] { order.push_back(i); }, i % 2 ? 0 : -3);
    // Off the main thread -1 posts too, so 20 to 39 must line up behind the 20 closures already
    // waiting.
    onOtherThread([&order] {
        for (int i = 20; i < 40; ++i)
            MainLoop::perform([&order, i] { order.push_back(i); }, -1);
    });
    ASSERT_TRUE(processUntil([&] { return order.size() == 40; }));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(order[i], i);
}

TEST_F(QMainLoopTest, DelayCountsFromTheEventAndNoneRunsEarly)
{
    QElapsedTimer clock;
    // Started before the closure is scheduled, as earliestCoarseTimeout requires; a later start
    // could make a correct timer look early.
    clock.start();
    // -1 stands for "not run yet", since 0 would be a possible reading of the clock.
    qint64 ranAt = -1;
    MainLoop::perform([&] { ranAt = clock.elapsed(); }, 200);
    ASSERT_TRUE(processUntil([&] { return ranAt >= 0; }));
    // For 200 ms the bound is 200 - 10 - 1 = 189 ms. There is no upper bound, because a busy
    // machine may run the closure late.
    EXPECT_GE(ranAt, PelloroTest::earliestCoarseTimeout(200));
}

TEST_F(QMainLoopTest, DelayedClosureCancelledBeforeItIsDueNeverRunsAndItsRunnerGoes)
{
    // Due far enough ahead that a busy machine still cancels it first; the wait lets its timer
    // start.
    const int delay = 2000;
    QElapsedTimer clock;
    clock.start();
    Record record;
    const std::uint64_t id = MainLoop::perform(record.closure(), delay);
    QTest::qWait(100);
    // Had the machine stalled past the due time, the closure might already have run and the checks
    // below would mean nothing.
    ASSERT_LT(clock.elapsed(), delay);
    EXPECT_EQ(_loop->pendingCount(), 1);
    EXPECT_EQ(RunnerObject::liveCount(), 1);

    _loop->cancelPerform(id);
    // Cancelling on the main thread takes effect within the call, so the count is checked without
    // processing events. The runner object goes later, which is why the next line waits for it.
    EXPECT_EQ(_loop->pendingCount(), 0);
    EXPECT_TRUE(processUntil([] { return RunnerObject::liveCount() == 0; }));
    // Quiet until well past the time it was due.
    QTest::qWait(std::max<qint64>(0, delay + 100 - clock.elapsed()));
    EXPECT_EQ(record.runs, 0);
}

TEST_F(QMainLoopTest, CancellingUnknownIdsChangesNothing)
{
    Record record;
    const std::uint64_t id = MainLoop::perform(record.closure(), 0);
    // The closure has id 1 in a fresh loop, so id + 100 is 101. The three cancellations from the
    // other thread use up only a few ids, so 101 is never given out during the test.
    for (std::uint64_t unknown : {std::uint64_t(0), MainLoop::NO_ID, id + 100})
    {
        _loop->cancelPerform(unknown);
        onOtherThread([this, unknown] { _loop->cancelPerform(unknown); });
    }
    ASSERT_TRUE(processUntil([&] { return record.runs == 1; }));
    // The same id is now cancelled after its closure has run, first on the main thread and then
    // from another one; neither may run it again or fail.
    _loop->cancelPerform(id); // already ran
    onOtherThread([this, id] { _loop->cancelPerform(id); });
    QTest::qWait(20);
    EXPECT_EQ(record.runs, 1);
}

TEST_F(QMainLoopTest, ClosureCancellingItsOwnIdStillCompletes)
{
    std::uint64_t id = 0;
    bool finished = false;
    // The delay 0 matters: the closure reads id by reference, and only a posted closure runs after
    // the assignment. With -1 it would run inside perform and still see 0.
    id = MainLoop::perform(
        [&] {
            MainLoop::get().cancelPerform(id);
            // Reached only if the closure and its captures survive the cancellation made from
            // inside it.
            finished = true;
        },
        0);
    ASSERT_TRUE(processUntil([&] { return finished; }));
}

TEST_F(QMainLoopTest, GuardedClosureOfAReleasedTargetIsDropped)
{
    Record dropped;
    Record kept;
    int countDuringCall = 0;
    AutoPtr<Target> gone(new Target());
    AutoPtr<Target> alive(new Target());
    MainLoop::perform(gone.get(), dropped.closure(), 0);
    // The delay -1 from another thread posts the closure instead of running it, so it too is still
    // waiting when the target is released.
    onOtherThread([&] { MainLoop::perform(gone.get(), dropped.closure(), -1); });
    MainLoop::perform(alive.get(), [&] { countDuringCall = alive->referenceCount(); }, 0);
    // The 30 ms delay puts this closure behind the others, so that once it has run, the dropped
    // ones have had their chance.
    MainLoop::perform(alive.get(), kept.closure(), 30);
    // Releases the only reference the test holds. The two waiting closures must not keep the
    // target alive themselves.
    gone = nullptr;

    ASSERT_TRUE(processUntil([&] { return kept.runs == 1; }));
    EXPECT_EQ(dropped.runs, 0);
    // The closure holds the target for the length of its call.
    EXPECT_EQ(countDuringCall, 2);
}

TEST_F(QMainLoopTest, OwnerDeletedBeforeTheEventDropsTheClosure)
{
    Record record;
    QObject* owner = new QObject();
    Vantrell::Pelloro::runOnUIThread(owner, record.closure(), 0);
    // No event has been processed since the closure was posted, so it is certain to be still
    // waiting when its owner goes.
    delete owner;
    QTest::qWait(30);
    EXPECT_EQ(record.runs, 0);
}

TEST_F(QMainLoopTest, WaitRunsTheClosureForEveryOutcome)
{
    enum Outcome
    {
        VALUE,
        FAILURE,
        CANCELLATION
    };
    struct Case
    {
        const char* name;
        Outcome outcome;
        bool finishedBefore; // else finished later by another thread
    };
    const Case cases[] = {
        {"value, finished", VALUE, true},         {"failure, finished", FAILURE, true},
        {"cancelled, finished", CANCELLATION, true}, {"value, later", VALUE, false},
        {"failure, later", FAILURE, false},       {"cancelled, later", CANCELLATION, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Future<int> future(new FutureHolder<int>());
        // Sets the outcome first and notifies last, so whoever is woken finds the future complete.
        // It captures by reference, which is fine on the other thread because onOtherThread joins
        // before this round ends.
        const auto finish = [&future, &c] {
            if (c.outcome == VALUE)
                future.setData(new int(7));
            else if (c.outcome == FAILURE)
                future.setError(Poco::IOException("refused"));
            else
                future.setCancelled();
            future.notify();
        };
        if (c.finishedBefore)
            finish();

        Record record;
        std::string seen;
        MainLoop::wait(future, [&, future] {
            record.closure()();
            seen = future.hasData() ? "value" : future.cancelled() ? "cancelled" : future.failed() ? "failed" : "none";
        });
        // A future that is already finished runs the closure inside wait, on the calling thread;
        // an unfinished one must leave it untouched.
        EXPECT_EQ(record.runs, c.finishedBefore ? 1 : 0);
        if (!c.finishedBefore)
        {
            onOtherThread(finish);
            EXPECT_EQ(record.runs, 0); // posted, not run on the finishing thread
            EXPECT_TRUE(processUntil([&] { return record.runs == 1; }));
        }
        EXPECT_EQ(record.offMainRuns, 0);
        EXPECT_EQ(seen, c.outcome == VALUE ? "value" : c.outcome == FAILURE ? "failed" : "cancelled");
    }
}

TEST_F(QMainLoopTest, EveryEntryPointRefusesWithoutALoop)
{
    MainLoop::set(nullptr);
    AutoPtr<Target> target(new Target());
    // Already finished, so wait has nothing to wait for and must refuse at once like the other
    // calls.
    Future<void> finished(new FutureHolder<void>());
    finished.notify();
    const std::function<void()> calls[] = {
        [] { MainLoop::get(); },
        [] { MainLoop::perform([] {}, -1); },
        [&target] { MainLoop::perform(target.get(), [] {}, 0); },
        [&finished] { MainLoop::wait(finished, [] {}); },
    };
    for (const auto& call : calls)
    {
        try
        {
            call();
            ADD_FAILURE() << "no exception";
        }
        catch (const Poco::IllegalStateException& exc)
        {
            EXPECT_EQ(exc.message(), "Main loop has not been set yet");
        }
    }
    // TearDown asks _loop for its pending count, so the test has to leave a live loop installed
    // again.
    _loop = new QMainLoop();
    MainLoop::set(_loop);
}

// Many threads scheduling and withdrawing at once: every closure not withdrawn runs exactly
// once, and every closure runs on the main thread.
TEST_F(QMainLoopTest, ClosuresFromManyThreadsRunOnceOnTheMainThread)
{
    const int THREADS = 8;
    const int PER_THREAD = 10000;
    // Atomics can be neither copied nor moved, so each thread's counters sit in an array of their
    // own that stays put while the vector grows.
    std::vector<std::unique_ptr<std::atomic<int>[]>> runs;
    for (int t = 0; t < THREADS; ++t)
    {
        runs.emplace_back(new std::atomic<int>[PER_THREAD]);
        // Before C++20 a default-constructed atomic has no defined value, so each counter is set
        // explicitly.
        for (int i = 0; i < PER_THREAD; ++i)
            runs[t][i] = 0;
    }
    std::atomic<int> offMain{0};
    std::atomic<int> threadsDone{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i)
            {
                std::atomic<int>* counter = &runs[t][i];
                // Every third closure gets a 1 ms delay and the rest none, which mixes timed and
                // immediate closures in the same run.
                const std::uint64_t id = MainLoop::perform(
                    [counter, &offMain] {
                        counter->fetch_add(1);
                        if (!Vantrell::Pelloro::isUIThread())
                            ++offMain;
                    },
                    i % 3 == 0 ? 1 : 0);
                // The cancellation races with the closure on the main thread, so an odd-numbered
                // closure may run once or not at all. Only a second run would be wrong.
                if (i % 2 == 1)
                    MainLoop::get().cancelPerform(id);
            }
            ++threadsDone;
        });
    }
    // Processes events while the threads are still posting. Joining first would block the main
    // thread and let up to 80,000 closures pile up.
    EXPECT_TRUE(processUntil([&] { return threadsDone == THREADS; }, 120000));
    for (std::thread& thread : threads)
        thread.join();
    // Waits here with a longer limit, since TearDown's five seconds may be too short for this many
    // closures. The counters must also still exist when the last closure runs.
    EXPECT_TRUE(processUntil([this] { return _loop->pendingCount() == 0; }, 60000));

    // Failures are tallied and checked once, so a broken loop does not print thousands of
    // messages.
    int notRunOnce = 0;
    int cancelledRunTwice = 0;
    for (int t = 0; t < THREADS; ++t)
    {
        for (int i = 0; i < PER_THREAD; ++i)
        {
            if (i % 2 == 0)
                notRunOnce += runs[t][i] == 1 ? 0 : 1;
            else
                cancelledRunTwice += runs[t][i] > 1 ? 1 : 0;
        }
    }
    EXPECT_EQ(notRunOnce, 0);
    EXPECT_EQ(cancelledRunTwice, 0);
    EXPECT_EQ(offMain, 0);
}
