// The strevane element against a stand-in program that reads every frame but never answers, so
// no frame is ever accepted; the stand-in records the bytes it got.
#include "ElementFixture.h"

#include "support/TempDir.h"
#include "support/Wait.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace {

class StrevaneWithSilentProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static PelloroTest::TempDir resources;
        static const std::string data = [] {
            ::mkdir((resources.path() + "/bin").c_str(), 0700);
            const std::string program = resources.path() + "/bin/Strevane";
            // The second argument is the program's cache folder: a place of its own to write to.
            std::ofstream(program) << "#!/bin/sh\nmkdir -p \"$2\"\nexec cat > \"$2/received\"\n";
            ::chmod(program.c_str(), 0700);
            return StrevaneTest::registerOnce(resources.path()) + "/../Data/Cache/Strevane/received";
        }();
        _received = data;
    }

    std::string received() { return StrevaneTest::readFile(_received); }

    // The atom types of the frames received so far, in order.
    std::vector<std::uint32_t> receivedTypes()
    {
        const std::string bytes = received();
        std::vector<std::uint32_t> types;
        for (std::size_t at = 0; at + 8 <= bytes.size();)
        {
            auto u32 = [&](std::size_t p) {
                return std::uint32_t(std::uint8_t(bytes[p])) | std::uint32_t(std::uint8_t(bytes[p + 1])) << 8 |
                       std::uint32_t(std::uint8_t(bytes[p + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[p + 3])) << 24;
            };
            const std::uint32_t length = u32(at);
            types.push_back(u32(at + 4));
            if (length < 8)
                break;
            at += length;
        }
        return types;
    }

    static GstHarness* harness()
    {
        GstHarness* h = gst_harness_new("strevane");
        gst_harness_set_src_caps_str(h, "video/x-raw,format=I420,width=64,height=48,framerate=30/1");
        return h;
    }

    static GstBuffer* frame() { return gst_buffer_new_allocate(nullptr, 64 * 48 * 3 / 2, nullptr); }

    std::string _received;
};

} // namespace

TEST_F(StrevaneWithSilentProgram, SeventhFrameBlocksUntilAFlushStartThenReturnsOk)
{
    GstHarness* h = harness();
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(gst_harness_push(h, frame()), GST_FLOW_OK);

    std::atomic<int> seventh{-100};
    std::atomic<pid_t> streamingTid{0};
    std::thread streaming([&] {
        streamingTid = PelloroTest::currentThreadId();
        seventh = gst_harness_push(h, frame());
    });
    // A flush that comes before the push would refuse it: wait until the push sleeps (its one
    // blocking point is the full window).
    EXPECT_TRUE(PelloroTest::waitUntil([&] { return streamingTid != 0 && PelloroTest::threadSleeps(streamingTid); },
                                       10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(seventh, -100) << "the seventh frame must wait for an acceptance";

    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_start()));
    streaming.join();
    EXPECT_EQ(seventh, GST_FLOW_OK);
    gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
    gst_harness_teardown(h);
}

TEST_F(StrevaneWithSilentProgram, ForceKeyUnitBeforeTheFirstFrameIsDropped)
{
    const std::size_t before = receivedTypes().size();
    GstHarness* h = harness();
    gst_harness_push_upstream_event(h, gst_video_event_new_upstream_force_key_unit(0, TRUE, 1));
    ASSERT_EQ(gst_harness_push(h, frame()), GST_FLOW_OK);
    gst_harness_push_upstream_event(h, gst_video_event_new_upstream_force_key_unit(0, TRUE, 1));

    std::vector<std::uint32_t> types;
    for (int i = 0; i < 100 && (types = receivedTypes()).size() < before + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(types.size(), before + 2);
    // The first request found no stream; the frame opened it, and the second one followed.
    EXPECT_EQ(types[before], 10u);
    EXPECT_EQ(types[before + 1], 12u);
    gst_harness_teardown(h);
}
