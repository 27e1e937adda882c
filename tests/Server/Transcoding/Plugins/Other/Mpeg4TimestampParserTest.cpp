// mpeg4timestampparser: crafted MPEG-4 Part 2 frames through a GstHarness for the reordering,
// not-coded VOPs, caps and the start gate (real files: MpegFixupPipelineTest).
#include "MpegTestStreams.h"
#include "RepairElements.h"
#include "support/GstLogCapture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace PelloroTest;

namespace {

const GstClockTime NONE = GST_CLOCK_TIME_NONE;
const GstClockTime MS = GST_MSECOND;

// Times of one output buffer in nanoseconds, used both for what was pulled and for what a test
// expects.
struct Frame
{
    GstClockTime pts;
    GstClockTime dts;
    GstClockTime duration;
};

// A coded frame: the layer header first when `withLayer`.
GstBuffer* frame(Vop type, GstClockTime pts, GstClockTime dts = NONE, bool withLayer = false)
{
    MpegBytes bytes = mpeg4Vop(type);
    if (withLayer)
        bytes = mpeg4VideoObjectLayer() + bytes;
    GstBuffer* buf = bufferOf(bytes, pts);
    // Written even when it is NONE, so a test decides explicitly whether the element sees a decode
    // time.
    GST_BUFFER_DTS(buf) = dts;
    // The harness has no parser in front of the element, so the mark that tells delta frames from
    // key frames is set by hand.
    if (type != Vop::I)
        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    return buf;
}

// Builds a P VOP marked as not coded, with PTS and DTS equal. The duration defaults to one frame
// at 25 fps; a caller passes another value when it wants to see whose duration ends up on the
// output.
GstBuffer* notCoded(GstClockTime pts, GstClockTime duration = 40 * MS)
{
    GstBuffer* buf = bufferOf(mpeg4Vop(Vop::P, false), pts, duration);
    GST_BUFFER_DTS(buf) = pts;
    GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    return buf;
}

// Holds one harness per test. Its caps say 25 fps, which is where the 40 ms durations in the
// expected lists come from.
class Mpeg4TimestampParserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerRepairElements();
        h = gst_harness_new("mpeg4timestampparser");
        // This also pushes a time segment after the caps, so the tests can push buffers right
        // away.
        gst_harness_set_src_caps_str(h, "video/mpeg,mpegversion=4,systemstream=false,parsed=true,width=176,"
                                        "height=144,framerate=25/1");
    }
    void TearDown() override { gst_harness_teardown(h); }

    // Every buffer that has come out so far.
    std::vector<Frame> pulled()
    {
        std::vector<Frame> frames;
        // try_pull returns null at once when the queue is empty, which ends the loop without a
        // wait. The queue is drained, so a second call in the same test reports only what came out
        // since the first.
        while (GstBuffer* out = gst_harness_try_pull(h)) {
            frames.push_back({GST_BUFFER_PTS(out), GST_BUFFER_DTS(out), GST_BUFFER_DURATION(out)});
            gst_buffer_unref(out);
        }
        return frames;
    }

    GstHarness* h = nullptr;
};

// The size is asserted first because the loop indexes both lists by the same i. A failed assertion
// leaves only this function, so the table test still goes on to its next row.
void expectFrames(const std::vector<Frame>& got, const std::vector<Frame>& expected)
{
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].pts, expected[i].pts) << "PTS of output " << i;
        EXPECT_EQ(got[i].dts, expected[i].dts) << "DTS of output " << i;
        // NONE as an expected duration means it isn't compared. For PTS and DTS, NONE is compared
        // like any value and demands that the buffer has no such time.
        if (expected[i].duration != NONE) {
            EXPECT_EQ(got[i].duration, expected[i].duration) << "duration of output " << i;
        }
    }
}

} // namespace

// One row per behaviour: what goes in, then every buffer that has come out by the end.
TEST_F(Mpeg4TimestampParserTest, ReordersTimesDropsNotCodedVopsAndGatesTheStart)
{
    // Arrival slots one frame apart. Frames are pushed in decode order with rising times, so an
    // expected PTS out of slot order shows the reordering at work.
    const GstClockTime t[] = {0, 40 * MS, 80 * MS, 120 * MS, 160 * MS};
    const GstClockTime FRAME = 40 * MS;
    // The feed function takes the harness as an argument because each row runs on a new one, made
    // after this table was built.
    struct Case
    {
        const char* what;
        std::function<void(GstHarness*)> feed;
        std::vector<Frame> expected;
    };
    const Case cases[] = {
        {"I P B B P: B frames and the held frame share the times in order, decode times ascend",
         [&](GstHarness* h) {
             gst_harness_push(h, frame(Vop::I, t[0], NONE, true));
             gst_harness_push(h, frame(Vop::P, t[1]));
             gst_harness_push(h, frame(Vop::B, t[2]));
             gst_harness_push(h, frame(Vop::B, t[3]));
             // This P releases the P before it and both B frames, then is held itself, hence four
             // outputs from five inputs. The group's times 40, 80 and 120 ms are dealt out again:
             // the B frames get 40 and 80, the earlier P gets 120, and decode times stay in
             // arrival order.
             gst_harness_push(h, frame(Vop::P, t[4]));
         },
         {{t[0], t[0], FRAME}, {t[3], t[1], FRAME}, {t[1], t[2], FRAME}, {t[2], t[3], FRAME}}},
        {"EOS pushes the held frame and its B frames before the event",
         [&](GstHarness* h) {
             gst_harness_push(h, frame(Vop::I, t[0], NONE, true));
             gst_harness_push(h, frame(Vop::P, t[1]));
             gst_harness_push(h, frame(Vop::B, t[2]));
             gst_harness_push_event(h, gst_event_new_eos());
         },
         {{t[0], t[0], FRAME}, {t[2], t[1], FRAME}, {t[1], t[2], FRAME}}},
        {"a not-coded VOP 5 ms behind its predecessor's frame hands its times to that frame",
         [&](GstHarness* h) {
             gst_harness_push(h, frame(Vop::I, t[0], NONE, true));
             gst_harness_push(h, frame(Vop::P, 5 * MS));
             gst_harness_push(h, notCoded(t[2], 20 * MS));
             gst_harness_push_event(h, gst_event_new_eos());
         },
         {{t[0], t[0], FRAME}, {t[2], t[2], 20 * MS}}},
        {"a not-coded VOP behind a frame 40 ms after its predecessor is only dropped",
         [&](GstHarness* h) {
             gst_harness_push(h, frame(Vop::I, t[0], NONE, true));
             gst_harness_push(h, frame(Vop::P, t[1]));
             // The counterpart of the row above: the P already sits a full frame after the I, so
             // it keeps 40 ms and nothing comes out for the 80 ms slot.
             gst_harness_push(h, notCoded(t[2]));
             gst_harness_push_event(h, gst_event_new_eos());
         },
         {{t[0], t[0], FRAME}, {t[1], t[1], FRAME}}},
        {"a not-coded VOP behind a frame without times hands them over",
         [&](GstHarness* h) {
             gst_harness_push(h, frame(Vop::I, t[0], NONE, true));
             gst_harness_push(h, frame(Vop::P, NONE));
             gst_harness_push(h, notCoded(t[2]));
             gst_harness_push_event(h, gst_event_new_eos());
         },
         {{t[0], t[0], FRAME}, {t[2], t[2], FRAME}}},
        {"a B frame with nothing held (after a segment) leaves at once with its own times",
         [&](GstHarness* h) {
             gst_harness_push(h, frame(Vop::I, t[0], NONE, true));
             GstSegment segment;
             gst_segment_init(&segment, GST_FORMAT_TIME);
             gst_harness_push_event(h, gst_event_new_segment(&segment));
             // PTS 120 ms and DTS 80 ms differ, so a rewritten time would be visible in the
             // result.
             gst_harness_push(h, frame(Vop::B, t[3], t[2]));
         },
         {{t[0], t[0], FRAME}, {t[3], t[2], NONE}}},
        {"frames before the first layer header leave at once, untouched",
         [&](GstHarness* h) {
             // No layer header is sent and the harness caps carry no codec_data. The missing
             // decode time has to stay missing, which shows that nothing was filled in.
             gst_harness_push(h, frame(Vop::I, t[0]));
             gst_harness_push(h, frame(Vop::P, t[3], t[1]));
             gst_harness_push(h, frame(Vop::B, t[1], t[2]));
         },
         {{t[0], NONE, NONE}, {t[3], t[1], NONE}, {t[1], t[2], NONE}}},
        {"delta frames without PTS take their decode time when no delta frame was stamped",
         [&](GstHarness* h) {
             gst_harness_push(h, frame(Vop::I, t[0], t[0], true));
             // The decode times 40, 80 and 120 ms stand in for the missing PTS and are then shared
             // out as in the first row: the P ends at 120 ms, the B frames at 40 and 80 ms.
             gst_harness_push(h, frame(Vop::P, NONE, t[1]));
             gst_harness_push(h, frame(Vop::B, NONE, t[2]));
             gst_harness_push(h, frame(Vop::B, NONE, t[3]));
             gst_harness_push(h, frame(Vop::P, NONE, t[4]));
         },
         {{t[0], t[0], FRAME}, {t[3], t[1], FRAME}, {t[1], t[2], FRAME}, {t[2], t[3], FRAME}}},
        {"the first 100 leading delta frames are dropped, the 101st passes",
         [&](GstHarness* h) {
             // The loop index runs from 0 to 100, so the one survivor has index 100 and a PTS of
             // 4000 ms. Without a layer header it passes with its decode time still unset.
             for (int i = 0; i < 101; i++)
                 gst_harness_push(h, frame(Vop::P, i * FRAME));
         },
         {{100 * FRAME, NONE, NONE}}},
        {"a key frame ends the start gate",
         [&](GstHarness* h) {
             gst_harness_push(h, frame(Vop::P, t[0]));
             gst_harness_push(h, frame(Vop::P, t[1]));
             // The two P frames before this one are dropped, well short of the limit of 100; the P
             // after it passes because the gate has ended.
             gst_harness_push(h, frame(Vop::I, t[2]));
             gst_harness_push(h, frame(Vop::P, t[3]));
         },
         {{t[2], NONE, NONE}, {t[3], NONE, NONE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // State such as the held frame or the start gate must not leak from row to row, so each
        // one gets a new element. The harness is handed to the feed function only after SetUp has
        // replaced it.
        TearDown();
        SetUp();
        c.feed(h);
        expectFrames(pulled(), c.expected);
    }
}

// The B frame at the start of a segment is pushed at once, not after the next reference frame;
// frames before the layer header are not held either.
TEST_F(Mpeg4TimestampParserTest, ReferenceFramesWaitForTheNextOne)
{
    gst_harness_push(h, frame(Vop::I, 0, NONE, true));
    EXPECT_EQ(pulled().size(), 0u) << "the key frame is held";
    gst_harness_push(h, frame(Vop::P, 40 * MS));
    EXPECT_EQ(pulled().size(), 1u);
    gst_harness_push(h, frame(Vop::P, 80 * MS));
    std::vector<Frame> out = pulled();
    ASSERT_EQ(out.size(), 1u) << "a stream without B frames stays one frame late";
    EXPECT_EQ(out[0].pts, 40 * MS);
}

// The first caps go downstream; later ones are swallowed but set the frame rate of the durations.
TEST_F(Mpeg4TimestampParserTest, LaterCapsAreSwallowedButTheirFrameRateCounts)
{
    gst_harness_push_event(h, gst_event_new_caps(gst_caps_from_string(
                                  "video/mpeg,mpegversion=4,systemstream=false,parsed=true,width=176,height=144,"
                                  "framerate=50/1")));
    gst_harness_push(h, frame(Vop::I, 0, NONE, true));
    gst_harness_push(h, frame(Vop::P, 20 * MS));
    gst_harness_push_event(h, gst_event_new_eos());
    std::vector<Frame> out = pulled();
    ASSERT_EQ(out.size(), 2u);
    // One frame at 50 fps lasts 20 ms; the 25 fps of the first caps would have given 40 ms.
    EXPECT_EQ(out[0].duration, 20 * MS);
    EXPECT_EQ(out[1].duration, 20 * MS);

    std::vector<GstEvent*> caps = pullEvents(h, GST_EVENT_CAPS);
    ASSERT_EQ(caps.size(), 1u);
    GstCaps* first;
    // The parsed caps still belong to the event, so the events are released only after the frame
    // rate has been read from them.
    gst_event_parse_caps(caps[0], &first);
    gint n = 0, d = 0;
    gst_structure_get_fraction(gst_caps_get_structure(first, 0), "framerate", &n, &d);
    EXPECT_EQ(n, 25) << "the first caps went downstream";
    for (GstEvent* event : caps)
        gst_event_unref(event);
}

// FLUSH_STOP drops what is held and runs the start gate again.
TEST_F(Mpeg4TimestampParserTest, FlushStopDropsHeldFramesAndGatesAgain)
{
    gst_harness_push(h, frame(Vop::I, 0, NONE, true));
    gst_harness_push(h, frame(Vop::P, 40 * MS));
    EXPECT_EQ(pulled().size(), 1u);
    gst_harness_push_event(h, gst_event_new_flush_start());
    gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // A flush clears the segment, so a new one has to come before the next buffers.
    gst_harness_push_event(h, gst_event_new_segment(&segment));
    gst_harness_push(h, frame(Vop::P, 80 * MS));
    gst_harness_push(h, frame(Vop::I, 120 * MS));
    // EOS pushes out whatever is still held, so a P that had survived the flush would show up in
    // the count below.
    gst_harness_push_event(h, gst_event_new_eos());
    std::vector<Frame> out = pulled();
    ASSERT_EQ(out.size(), 1u) << "the held P is gone and the delta frame after the flush is gated";
    EXPECT_EQ(out[0].pts, 120 * MS);
}

// A VOP header from the file with a broken marker bit is logged as a warning, not a critical
// (which would abort under G_DEBUG=fatal-criticals); the VOP counts as coded.
TEST_F(Mpeg4TimestampParserTest, BrokenMarkerBitIsAWarningAndTheVopStays)
{
    GstLogCapture warnings("mpeg4timestampparser", GST_LEVEL_WARNING);
    // Makes a critical abort the process from here on, which turns a wrong log level into a
    // failure that can't be missed. The previous mask is kept and put back after the pushes, so
    // that later tests run as before.
    const GLogLevelFlags before = g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    gst_harness_push(h, frame(Vop::I, 0, NONE, true));
    MpegBytes broken = mpeg4Vop(Vop::P, true, 3, true);
    ASSERT_EQ(broken.size(), 9u);
    GstBuffer* buf = bufferOf(broken, 40 * MS);
    GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_harness_push(h, buf);
    gst_harness_push_event(h, gst_event_new_eos());
    g_log_set_always_fatal(before);

    std::vector<Frame> out = pulled();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].pts, 40 * MS);
    bool logged = false;
    // Looks for the phrase in any captured line, so other warnings and extra text around it don't
    // matter.
    for (const std::string& line : warnings.lines())
        logged = logged || line.find("Malformed VOP header") != std::string::npos;
    EXPECT_TRUE(logged);
}
