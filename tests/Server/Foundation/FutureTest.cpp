/*
 * Follows a future from creation to completion. Handles share one holder: a producer stores a
 * value or an error through any of them and then calls notify, which completes the future, wakes
 * blocked threads and runs the waiting continuations. Until notify the outcome can still be
 * replaced; afterwards it is fixed. The first tests check this on one thread, the later ones with
 * waiters, producers and continuations on several threads.
 */
#include "Server/Foundation/Future.h"
#include "Server/Foundation/OperationCancelledException.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Foundation;

namespace {

// The handle takes over the new holder without adding a second reference, so onlyInstance is true
// for the result.
template <class T>
Future<T> makeFuture()
{
    return Future<T>(new FutureHolder<T>());
}

} // namespace

TEST(Future, HandleFromNullHolderThrows)
{
    try
    {
        Future<void> f(nullptr);
        FAIL() << "a null holder must be refused";
    }
    catch (const Poco::NullPointerException& e)
    {
        EXPECT_EQ(e.message(), "holder");
    }
}

TEST(Future, CopiesShareOneStateAndKeepItAlive)
{
    Future<void> a = makeFuture<void>();
    EXPECT_TRUE(a.onlyInstance());
    {
        Future<void> b = a;
        EXPECT_FALSE(a.onlyInstance());
        b.notify();
    }
    EXPECT_TRUE(a.onlyInstance());
    EXPECT_TRUE(a.available());

    Future<void> c = makeFuture<void>();
    c = a;
    // Assignment lets go of the holder c was created with and shares a's, including its completed
    // state.
    EXPECT_EQ(&c.holder(), &a.holder());
    EXPECT_FALSE(a.onlyInstance());
}

TEST(Future, OutcomesReportFailedCancelledAndErrorText)
{
    struct Case
    {
        const char* name;
        std::function<void(const Future<void>&)> produce;
        bool failed;
        bool cancelled;
        std::string error;
    };
    // Each entry only sets an outcome; the loop below completes the future. Cancelling counts as a
    // failure whose text is the exception's name, and a later setError replaces it together with
    // the cancelled flag.
    const std::vector<Case> cases = {
        {"success", [](const Future<void>&) {}, false, false, ""},
        {"text", [](const Future<void>& f) { f.setError(String("disk full")); }, true, false, "disk full"},
        {"cancelled", [](const Future<void>& f) { f.setCancelled(); }, true, true, "OperationCancelledException"},
        {"poco exception", [](const Future<void>& f) { f.setError(Poco::IOException("read failed")); }, true,
         false, "I/O error: read failed"},
        {"last error wins",
         [](const Future<void>& f) {
             f.setCancelled();
             f.setError(String("second"));
         },
         true, false, "second"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Future<void> f = makeFuture<void>();
        c.produce(f);
        f.notify();
        EXPECT_TRUE(f.available());
        EXPECT_EQ(f.failed(), c.failed);
        EXPECT_EQ(f.cancelled(), c.cancelled);
        EXPECT_EQ(f.error().str(), c.error);
        EXPECT_EQ(f.exception() != nullptr, c.failed);
    }
}

TEST(Future, NothingChangesAfterCompletion)
{
    Future<int> f = makeFuture<int>();
    f.setData(new int(1));
    int continuationRuns = 0;
    f.wait([&] { ++continuationRuns; });
    f.notify();
    EXPECT_EQ(continuationRuns, 1);

    f.setError(String("too late"));
    f.setCancelled();
    f.setData(new int(2)); // freed, not stored
    f.notify();

    // The second notify does not run the continuation again, and the refused calls leave the first
    // value in place.
    EXPECT_EQ(continuationRuns, 1);
    EXPECT_FALSE(f.failed());
    EXPECT_TRUE(f.error().str().empty());
    ASSERT_TRUE(f.hasData());
    EXPECT_EQ(f.data(), 1);
}

TEST(Future, ValueIsReplacedBeforeCompletionAndMissingOnFailure)
{
    Future<std::string> f = makeFuture<std::string>();
    f.setData(new std::string("first"));
    f.setData(new std::string("second"));
    f.notify();
    EXPECT_EQ(f.data(), "second");

    // A failed future has no value, so data throws instead of returning something empty.
    Future<std::string> failed = makeFuture<std::string>();
    failed.setCancelled();
    failed.notify();
    EXPECT_FALSE(failed.hasData());
    try
    {
        failed.data();
        FAIL() << "no value is stored";
    }
    catch (const Poco::NullPointerException& e)
    {
        EXPECT_EQ(e.message(), "_data");
    }
}

TEST(Future, ContinuationsRunInOrderInsideCompletion)
{
    Future<int> f = makeFuture<int>();
    std::vector<int> order;
    f.wait([&] { order.push_back(1); });
    f.wait([&] {
        // The lock is recursive: the same future can be read from a continuation.
        order.push_back(f.failed() ? -1 : f.data());
    });
    // Storing continuations runs nothing; they wait for notify.
    EXPECT_TRUE(order.empty());
    f.setData(new int(2));
    f.notify();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Added after completion: runs at once, before wait returns.
    f.wait([&] { order.push_back(3); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

namespace {

// The counter is atomic because Poco may call the handler from whichever thread reports an error.
struct RecordingErrorHandler : Poco::ErrorHandler
{
    std::atomic<int> calls{0};
    void exception(const Poco::Exception&) override { ++calls; }
    void exception(const std::exception&) override { ++calls; }
    void exception() override { ++calls; }
};

} // namespace

TEST(Future, ThrowingContinuationDoesNotStopTheOthers)
{
    RecordingErrorHandler handler;
    // The handler is shared by the whole process, so the previous one is put back before this
    // local object goes away.
    Poco::ErrorHandler* previous = Poco::ErrorHandler::set(&handler);

    Future<void> f = makeFuture<void>();
    bool laterRan = false;
    f.wait([] { throw Poco::IOException("continuation failed"); });
    f.wait([&] { laterRan = true; });
    EXPECT_NO_THROW(f.notify());
    EXPECT_TRUE(laterRan);
    // The exception goes to the error handler once instead of leaving notify, which is why the
    // second continuation still runs.
    EXPECT_EQ(handler.calls, 1);

    Poco::ErrorHandler::set(previous);
}

TEST(Future, TimedWaitsOnUnfinishedFuture)
{
    Future<void> f = makeFuture<void>();
    // On a timeout tryWait returns false, while wait with a limit throws. A limit of 0 only asks
    // for the current state.
    EXPECT_FALSE(f.tryWait(0));
    EXPECT_THROW(f.wait(0L), Poco::TimeoutException);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.tryWait(50));
    // Only the lower bound is checked, since a busy machine may wake the thread much later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    try
    {
        f.wait(10L);
        FAIL() << "must time out";
    }
    catch (const Poco::TimeoutException& e)
    {
        EXPECT_EQ(e.code(), 0);
        EXPECT_TRUE(e.message().empty());
    }
    // A timeout leaves the future able to complete later.
    f.notify();
    EXPECT_NO_THROW(f.wait(0L));
}

TEST(Future, WaitersOnOtherThreadsWakeOnCompletion)
{
    Future<int> f = makeFuture<int>();
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
    {
        // Every thread gets its own handle, so the shared state stays alive for as long as a
        // waiter needs it.
        Future<int> copy = f;
        waiters.emplace_back([copy, &woke] {
            copy.wait();
            if (copy.hasData() && copy.data() == 7)
                ++woke;
        });
    }
    std::thread timed([f, &woke] {
        if (f.tryWait(10000))
            ++woke;
    });
    // The pause gives the threads time to block. The check after it holds however far they got,
    // because nothing has completed the future yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woke, 0);

    std::thread producer([f] {
        f.setData(new int(7));
        f.notify();
    });
    producer.join();
    for (auto& t : waiters)
        t.join();
    timed.join();
    // Four untimed waiters and the timed one make five. The ten-second limit matters only if a
    // wake-up is lost.
    EXPECT_EQ(woke, 5);
}

TEST(Future, CompletionRacingContinuationRegistrationRunsEachOnce)
{
    // Continuations added before notify are run by it, later ones run at once in wait, so each
    // round must count ten. Many rounds give the two threads different interleavings. Both are
    // joined before the count is read, since either may run continuations.
    for (int round = 0; round < 200; ++round)
    {
        Future<void> f = makeFuture<void>();
        std::atomic<int> runs{0};
        std::thread adder([f, &runs] {
            for (int i = 0; i < 10; ++i)
                f.wait([&runs] { ++runs; });
        });
        std::thread completer([f] { f.notify(); });
        adder.join();
        completer.join();
        ASSERT_EQ(runs, 10);
    }
}

TEST(OperationCancelledException, FollowsPocoExceptionPattern)
{
    OperationCancelledException e("stopped", 3);
    EXPECT_STREQ(e.name(), "OperationCancelledException");
    EXPECT_EQ(e.code(), 3);
    EXPECT_EQ(e.displayText(), "OperationCancelledException: stopped");
    EXPECT_NE(dynamic_cast<Poco::RuntimeException*>(&e), nullptr);

    // The caller owns the clone. Rethrowing through the base pointer must still raise the derived
    // type, or handlers for cancellation would miss it.
    std::unique_ptr<Poco::Exception> copy(e.clone());
    EXPECT_NE(dynamic_cast<OperationCancelledException*>(copy.get()), nullptr);
    EXPECT_THROW(copy->rethrow(), OperationCancelledException);
    EXPECT_EQ(OperationCancelledException().code(), 0);
}
