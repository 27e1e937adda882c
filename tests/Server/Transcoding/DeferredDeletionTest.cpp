// The shared end of life of pipeline owners: their sources leave the default main context
// without racing the loop that dispatches them, whether a loop runs or not.
#include "Server/Transcoding/DeferredDeletion.h"
#include "support/MainLoopThread.h"
#include "support/Wait.h"

#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using Vantrell::Halvern::Transcoding::DeferredDeletion;

namespace {

// A watch of an owner: counts its dispatches and, while `hold` is set, blocks inside one.
struct Watch
{
    std::atomic<int> dispatched{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> hold{false};
    gboolean answer = G_SOURCE_CONTINUE;
};

gboolean dispatchWatch(gpointer data)
{
    Watch* watch = static_cast<Watch*>(data);
    watch->inside = true;
    while (watch->hold)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++watch->dispatched;
    watch->inside = false;
    return watch->answer;
}

guint attachIdle(Watch& watch)
{
    return g_idle_add(&dispatchWatch, &watch);
}

} // namespace

TEST(DeferredDeletion, RemovalWaitsForADispatchInProgressAndNothingRunsAfterIt)
{
    PelloroTest::MainLoopThread loop;
    loop.start();
    Watch watch;
    watch.hold = true;
    attachIdle(watch);
    ASSERT_TRUE(PelloroTest::waitUntil([&] { return watch.inside.load(); }, 10000));

    std::future<void> removal = std::async(std::launch::async, [&] { DeferredDeletion::removeSources(&watch); });
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "removed while the loop was inside the source's dispatch";
    watch.hold = false;
    ASSERT_EQ(removal.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    removal.get();

    const int seen = watch.dispatched;
    DeferredDeletion::waitForMainLoopPass();
    DeferredDeletion::waitForMainLoopPass();
    EXPECT_EQ(watch.dispatched, seen) << "dispatched after its removal";
    EXPECT_EQ(g_main_context_find_source_by_user_data(nullptr, &watch), nullptr);
    loop.stop();
}

// A watch that ends itself (answers FALSE) is freed by the loop at once; a removal looking for
// it at that moment must neither touch the freed source nor complain about it.
TEST(DeferredDeletion, SourcesEndingThemselvesDuringRemovalAreLeftAlone)
{
    PelloroTest::MainLoopThread loop;
    loop.start();
    for (int round = 0; round < 300; ++round)
    {
        Watch watch;
        watch.answer = G_SOURCE_REMOVE;
        attachIdle(watch);
        // A varying head start, so the removal meets the dispatch at every stage.
        for (int i = 0; i < round % 50; ++i)
            std::this_thread::yield();
        DeferredDeletion::removeSources(&watch);
        ASSERT_EQ(g_main_context_find_source_by_user_data(nullptr, &watch), nullptr) << round;
        ASSERT_LE(watch.dispatched, 1) << round;
    }
    loop.stop();
}

TEST(DeferredDeletion, WithoutALoopSourcesAreRemovedOnTheCallingThread)
{
    Watch first;
    Watch second;
    attachIdle(first);
    attachIdle(first);
    attachIdle(second);
    DeferredDeletion::removeSources(&first);
    EXPECT_EQ(g_main_context_find_source_by_user_data(nullptr, &first), nullptr);
    EXPECT_NE(g_main_context_find_source_by_user_data(nullptr, &second), nullptr) << "another owner's source";
    DeferredDeletion::removeSources(&second);
    EXPECT_EQ(first.dispatched + second.dispatched, 0);
}
