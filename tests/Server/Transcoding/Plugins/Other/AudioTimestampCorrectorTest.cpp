/*
 * Pushes audio buffers with chosen timestamps into the audiotimestampcorrector element and checks
 * the timestamps that leave. The first buffer sets the output time, and later ones are expected at
 * the previous output time plus its duration, despite small errors in their own timestamps. A
 * lasting shift leads to a resync, which also logs a warning, while a new segment or a buffer
 * without a duration makes the next output start from its input. The fixture builds a new harness
 * for each test and gathers the element's warnings in a list shared by the whole process.
 */
#include "RepairElements.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace PelloroTest;

namespace {

const GstClockTime FRAME = 21333333; // 1024 samples at 48 kHz

std::mutex logMutex; // guards loggedWarnings
std::vector<std::string> loggedWarnings;

void collectWarnings(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                     GstDebugMessage* message, gpointer)
{
    if (level != GST_LEVEL_WARNING || g_strcmp0(gst_debug_category_get_name(category), "audiotimestampcorrector"))
        return;
    std::lock_guard<std::mutex> lock(logMutex);
    loggedWarnings.push_back(gst_debug_message_get(message));
}

class AudioTimestampCorrectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerRepairElements();
        static std::once_flag once;
        // Log functions stay installed for the process, so adding this one per test would record a
        // warning several times. The threshold must let warnings through, or they are not reported
        // to it.
        std::call_once(once, [] {
            gst_debug_add_log_function(collectWarnings, nullptr, nullptr);
            gst_debug_set_threshold_for_name("audiotimestampcorrector", GST_LEVEL_WARNING);
        });
        {
            std::lock_guard<std::mutex> lock(logMutex);
            loggedWarnings.clear();
        }
        h = gst_harness_new("audiotimestampcorrector");
        gst_harness_set_src_caps_str(h, "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved");
    }
    void TearDown() override { gst_harness_teardown(h); }

    GstClockTime push(GstClockTime pts, GstClockTime duration = FRAME)
    {
        gst_harness_push(h, bufferOf({0, 0, 0, 0}, pts, duration));
        GstBuffer* out = gst_harness_pull(h);
        GstClockTime result = GST_BUFFER_PTS(out);
        EXPECT_EQ(GST_BUFFER_DURATION(out), duration);
        gst_buffer_unref(out);
        return result;
    }

    std::vector<std::string> warnings()
    {
        std::lock_guard<std::mutex> lock(logMutex);
        return loggedWarnings;
    }

    GstHarness* h = nullptr;
};

} // namespace

TEST_F(AudioTimestampCorrectorTest, JitterNeverReachesTheOutput)
{
    for (int i = 0; i < 400; i++) {
        GstClockTime ideal = 1 * GST_SECOND + i * FRAME;
        // Every third buffer is off by 5 ms, late when i is odd and early when it is even: +5 at
        // 3, -5 at 6, +5 at 9. The errors cancel, so their mean stays small. Buffer 0 has none
        // because it sets the output time.
        GstClockTime jitter = i == 0 ? 0 : (i % 3 == 0 ? 5 * GST_MSECOND : 0);
        GstClockTime in = i % 2 ? ideal + jitter : ideal - jitter;
        ASSERT_EQ(push(in), ideal) << "buffer " << i;
    }
    EXPECT_TRUE(warnings().empty());
}

TEST_F(AudioTimestampCorrectorTest, JumpIsFollowedInTwoResyncs)
{
    const GstClockTime jump = 500 * GST_MSECOND;
    const int jumpAt = 200; // the window is full of zero differences by then
    for (int i = 0; i < jumpAt; i++)
        ASSERT_EQ(push(i * FRAME), i * FRAME);

    // Six differences of -500 ms bring the mean to -23.4375 ms.
    for (int i = jumpAt; i < jumpAt + 5; i++)
        ASSERT_EQ(push(i * FRAME + jump), i * FRAME) << "buffer " << i;
    // Over a window of 128, five differences give 5 * 500 / 128 = 19.53 ms, which is let pass; the
    // sixth gives 23.4375 ms and sets off the correction.
    ASSERT_EQ(push((jumpAt + 5) * FRAME + jump), (jumpAt + 5) * FRAME + 23437500);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find("Resyncing audio timestamps by 0.023438s"), std::string::npos) << warnings()[0];

    // 128 buffers later the remaining 476.5625 ms follow.
    for (int i = jumpAt + 6; i < jumpAt + 5 + 128; i++)
        ASSERT_EQ(push(i * FRAME + jump), i * FRAME + 23437500) << "buffer " << i;
    // Seven of the remaining differences over 128 would already give 26.06 ms, so the 127
    // unchanged buffers before this one show that the window starts over after a resync and is
    // judged once it is full.
    int i = jumpAt + 5 + 128;
    EXPECT_EQ(push(i * FRAME + jump), i * FRAME + jump);
    EXPECT_EQ(warnings().size(), 2u);
    EXPECT_EQ(push((i + 1) * FRAME + jump), (i + 1) * FRAME + jump);
}

TEST_F(AudioTimestampCorrectorTest, BufferWithoutDurationRestartsFromTheInput)
{
    EXPECT_EQ(push(0), 0u);
    EXPECT_EQ(push(FRAME + GST_MSECOND, GST_CLOCK_TIME_NONE), FRAME);
    // Without a duration the end of the previous buffer is unknown, so this one keeps its own
    // timestamp, and the next is counted on from it.
    EXPECT_EQ(push(2 * FRAME + 3 * GST_MSECOND), 2 * FRAME + 3 * GST_MSECOND);
    EXPECT_EQ(push(3 * FRAME), 3 * FRAME + 3 * GST_MSECOND);
}

TEST_F(AudioTimestampCorrectorTest, SegmentRestartsFromTheInput)
{
    EXPECT_EQ(push(0), 0u);
    EXPECT_EQ(push(FRAME + GST_MSECOND), FRAME);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h, gst_event_new_segment(&segment));
    EXPECT_EQ(push(7 * FRAME + GST_MSECOND), 7 * FRAME + GST_MSECOND);
}

TEST_F(AudioTimestampCorrectorTest, GapsFollowTheOutputOffset)
{
    struct Case
    {
        const char* name;
        GstClockTime firstPts;
        GstClockTime secondPts; // leaves at firstPts + 1 s
        GstClockTime expectedGap;
    };
    // The offset is output minus input of the second buffer. In the first case it is 11 - 14 = -3
    // s, which would put the 2 s gap below zero, so the gap keeps its time. In the second it is
    // 1000 - 960 = 40 ms, and 2 s becomes 2.04 s.
    const Case cases[] = {
        {"offset -3 s leaves an early gap alone", 10 * GST_SECOND, 14 * GST_SECOND, 2 * GST_SECOND},
        {"offset +40 ms moves the gap", 0, 960 * GST_MSECOND, 2040 * GST_MSECOND},
    };
    for (const Case& c : cases) {
        // The cases share one harness, so a new segment ends the timing left by the case before.
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_harness_push_event(h, gst_event_new_segment(&segment));
        push(c.firstPts, GST_SECOND);
        push(c.secondPts, GST_SECOND);
        pullEvents(h, GST_EVENT_GAP);
        gst_harness_push_event(h, gst_event_new_gap(2 * GST_SECOND, 100 * GST_MSECOND));
        std::vector<GstEvent*> gaps = pullEvents(h, GST_EVENT_GAP);
        ASSERT_EQ(gaps.size(), 1u) << c.name;
        GstClockTime ts, duration;
        gst_event_parse_gap(gaps[0], &ts, &duration);
        EXPECT_EQ(ts, c.expectedGap) << c.name;
        EXPECT_EQ(duration, 100 * GST_MSECOND) << c.name;
        gst_event_unref(gaps[0]);
    }
}
