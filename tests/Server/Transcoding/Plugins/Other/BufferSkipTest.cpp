/*
 * Drives the bufferskip element through a GstHarness and compares what leaves it with tables of
 * expected buffers, caps and events. The fixture's start() creates and configures the element and
 * sends stream-start and caps; run() then plays a list of steps and collects the output, so
 * start() has to come first. Three parameterized suites build on this, one each for buffers, caps
 * and events. Input buffers carry their position in the offset field, which is how an output is
 * traced back to its input. Tests that need an unlinked or flushing pad set up a harness of their
 * own.
 */
#include "Server/Transcoding/Plugins/Other/BufferSkip.h"
#include "support/GstTest.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr GstClockTime NONE = GST_CLOCK_TIME_NONE;
constexpr GstClockTime MS = GST_MSECOND;
constexpr GstClockTime S = GST_SECOND;

// One step fed into the element: a buffer, a segment, EOS or a flush.
struct Step {
    // Decides which fields run() reads: a buffer uses pts, duration, dts and expectedFlow, a
    // segment uses start, stop and time, and EOS and flush use none.
    enum Kind { Buffer, Segment, Eos, Flush } kind;
    GstClockTime pts = NONE;
    GstClockTime duration = NONE;
    GstClockTime dts = NONE;
    GstClockTime start = 0; // segment
    GstClockTime stop = NONE;
    GstClockTime time = 0;
    GstFlowReturn expectedFlow = GST_FLOW_OK; // buffers only
};

Step buf(GstClockTime pts, GstClockTime duration = NONE, GstClockTime dts = NONE, GstFlowReturn flow = GST_FLOW_OK)
{
    // Only the kind is given here; the other members keep the defaults from the struct.
    Step s {Step::Buffer};
    s.pts = pts;
    s.duration = duration;
    s.dts = dts;
    s.expectedFlow = flow;
    return s;
}

Step seg(GstClockTime start, GstClockTime time = NONE, GstClockTime stop = NONE)
{
    Step s {Step::Segment};
    s.start = start;
    // Without a time, stream time equals the timestamps. seg(100 * S, 20 * S) instead says that
    // timestamp 100 s is shown at stream time 20 s.
    s.time = time == NONE ? start : time;
    s.stop = stop;
    return s;
}

Step eos()
{
    return Step {Step::Eos};
}
Step flush()
{
    return Step {Step::Flush};
}

// What leaves the element; `id` is the position of the input buffer it came from.
struct Out {
    guint64 id;
    GstClockTime pts;
    GstClockTime duration;
    // Defaults to unset, so an expected row with three values also demands that the output has no
    // DTS.
    GstClockTime dts = NONE;
};

GstSegment timeSegment(GstClockTime start, GstClockTime time, GstClockTime stop)
{
    GstSegment segment;
    // The init fills in rate, base and the other fields with their neutral values, so only the
    // four below differ between segments.
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.start = start;
    segment.position = start;
    segment.time = time;
    segment.stop = stop;
    return segment;
}

class BufferSkipTest : public testing::Test {
protected:
    void SetUp() override
    {
        PelloroTest::ensureGstInit();
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against an
        // unregistered element.
        ASSERT_TRUE(gst_buffer_skip_register());
    }

    void TearDown() override
    {
        // Tests that create their own harness, or none, leave `h` null.
        if (h)
            gst_harness_teardown(h);
    }

    // Prepares `h` up to the caps event. No segment is sent, because each case brings its own as
    // its first step or event.
    void start(const std::function<void(GstElement*)>& configure, const char* caps = "video/x-raw")
    {
        h = gst_harness_new("bufferskip");
        ASSERT_NE(h, nullptr);
        // The properties are set before the caps event goes in, so that event already meets the
        // configured element. The caps tests depend on this order.
        if (configure)
            configure(h->element);
        gst_harness_play(h);
        gst_harness_push_event(h, gst_event_new_stream_start("bufferskip-test"));
        // The event takes its own reference to the caps, so the temporary pointer may drop its one
        // at the end of the statement.
        gst_harness_push_event(h, gst_event_new_caps(GstCapsPtr(gst_caps_from_string(caps)).get()));
    }

    // Feeds the steps, checking each buffer's flow result, and returns what came out.
    std::vector<Out> run(const std::vector<Step>& steps)
    {
        // Counts input buffers, dropped ones included. If the first two of four are dropped, the
        // survivors still come out as 2 and 3.
        guint64 id = 0;
        for (const Step& step : steps) {
            switch (step.kind) {
            case Step::Buffer: {
                GstBuffer* b = gst_buffer_new_allocate(nullptr, 16, nullptr);
                GST_BUFFER_PTS(b) = step.pts;
                GST_BUFFER_DURATION(b) = step.duration;
                GST_BUFFER_DTS(b) = step.dts;
                GST_BUFFER_OFFSET(b) = id;
                // The push takes over the buffer. A buffer the element drops is still expected to
                // return GST_FLOW_OK, so drops are seen in the output list and not in the flow
                // result.
                EXPECT_EQ(gst_harness_push(h, b), step.expectedFlow) << "buffer " << id;
                ++id;
                break;
            }
            case Step::Segment: {
                GstSegment segment = timeSegment(step.start, step.time, step.stop);
                gst_harness_push_event(h, gst_event_new_segment(&segment));
                break;
            }
            case Step::Eos:
                gst_harness_push_event(h, gst_event_new_eos());
                break;
            case Step::Flush:
                gst_harness_push_event(h, gst_event_new_flush_start());
                // TRUE also resets the running time. The flush removes the segment from the pads,
                // so a case has to send a new one before its next buffer.
                gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
                break;
            }
        }
        std::vector<Out> out;
        // Output is collected after the last step, so buffers held back until EOS are included.
        // try_pull returns null at once on an empty queue, where gst_harness_pull would wait for a
        // buffer.
        while (GstBuffer* b = gst_harness_try_pull(h)) {
            out.push_back({GST_BUFFER_OFFSET(b), GST_BUFFER_PTS(b), GST_BUFFER_DURATION(b), GST_BUFFER_DTS(b)});
            gst_buffer_unref(b);
        }
        return out;
    }

    // Events that reached the harness's sink since the last call, in order.
    std::vector<GstEvent*> pullEvents()
    {
        // The caller owns the returned events and has to release them, through unrefAll() or
        // describe().
        std::vector<GstEvent*> events;
        while (GstEvent* e = gst_harness_try_pull_event(h))
            events.push_back(e);
        return events;
    }

    static void unrefAll(std::vector<GstEvent*>& events)
    {
        for (GstEvent* e : events)
            gst_event_unref(e);
        // Emptied as well, so no released pointer stays in the caller's vector.
        events.clear();
    }

    struct CapsDeleter {
        void operator()(GstCaps* c) const { gst_caps_unref(c); }
    };
    using GstCapsPtr = std::unique_ptr<GstCaps, CapsDeleter>;
    struct StringDeleter {
        void operator()(gchar* s) const { g_free(s); }
    };
    using GstStringPtr = std::unique_ptr<gchar, StringDeleter>;

    // Created by start() and torn down in TearDown(); null until then.
    GstHarness* h = nullptr;
};

struct ChainCase {
    const char* name;
    // Null leaves the element at its default property values.
    std::function<void(GstElement*)> configure;
    // The clip cases depend on the media type. For a segment starting at 5 s, a 21 ms buffer at
    // 4990 ms is expected to vanish as audio/mpeg, but to be cut to 5 s with 11 ms left as
    // audio/x-raw.
    const char* caps;
    // A flow result other than OK is stored with the step itself: with `pass` at 3, the third
    // buffer still comes out although its push already returns EOS, and the later ones return EOS
    // without coming out.
    std::vector<Step> steps;
    // In the overlap case, buffers cover 0-20, 15-40, 30-35 and 40-45 ms. The second is cut to
    // 20-40, the third lies wholly inside what was already sent and goes, and the fourth passes
    // untouched, which leaves ids 0, 1 and 3.
    std::vector<Out> expected;
};

// GoogleTest finds this by argument type and shows the case name; without it a failure would print
// the parameter's raw bytes.
void PrintTo(const ChainCase& c, std::ostream* os)
{
    *os << c.name;
}

// Needed by EXPECT_EQ on the two vectors. An unset time matches only another unset time, so a
// timestamp that appears or disappears is a mismatch.
bool operator==(const Out& a, const Out& b)
{
    return a.id == b.id && a.pts == b.pts && a.duration == b.duration && a.dts == b.dts;
}

std::ostream& operator<<(std::ostream& os, const Out& o)
{
    // An unset time would otherwise print as 18446744073709551615.
    auto t = [](GstClockTime v) { return v == NONE ? std::string("NONE") : std::to_string(v); };
    return os << "{#" << o.id << " pts " << t(o.pts) << " dur " << t(o.duration) << " dts " << t(o.dts) << "}";
}

// Combines the fixture with the case table, so every row runs with a fresh harness.
class BufferSkipChain : public BufferSkipTest, public testing::WithParamInterface<ChainCase> { };

TEST_P(BufferSkipChain, ProducesExpectedBuffers)
{
    const ChainCase& c = GetParam();
    start(c.configure, c.caps);
    std::vector<Out> out = run(c.steps);
    EXPECT_EQ(out, c.expected);
}

// The value travels through the variable arguments of g_object_set, which does not convert it. T
// therefore has to have the width of the property, which is why 64-bit values are cast to guint64
// or gint64 in the tables.
template <typename T> std::function<void(GstElement*)> set(const char* property, T value)
{
    return [=](GstElement* e) { g_object_set(e, property, value, nullptr); };
}

// A fraction goes in as text such as "4/3", which GStreamer parses into the property's own type;
// that spares building a GValue.
std::function<void(GstElement*)> setFraction(const char* property, int n, int d)
{
    return [=](GstElement* e) {
        gst_util_set_object_arg(G_OBJECT(e), property, (std::to_string(n) + "/" + std::to_string(d)).c_str());
    };
}

// 1024 samples / 48000 Hz = 21 333 333 ns. With a `duration` of 50 ms, two frames use up about
// 42.7 ms and the third crosses the limit. That third one is expected to be dropped whole, so the
// output starts with id 3.
const GstClockTime T213 = 21333333; // one AAC frame at 48 kHz

INSTANTIATE_TEST_SUITE_P(Cases, BufferSkipChain,
    testing::Values(ChainCase {"DefaultsPassUnchanged", nullptr, "video/x-raw",
                        {seg(0), buf(0, 40 * MS, 0), buf(40 * MS, 40 * MS, 40 * MS), buf(NONE)},
                        {{0, 0, 40 * MS, 0}, {1, 40 * MS, 40 * MS, 40 * MS}, {2, NONE, NONE}}},
        ChainCase {"PassThreeEndsStreamAtThird", set("pass", 3), "video/x-raw",
            {seg(0), buf(0), buf(1 * MS), buf(2 * MS, NONE, NONE, GST_FLOW_EOS), buf(3 * MS, NONE, NONE, GST_FLOW_EOS),
                buf(4 * MS, NONE, NONE, GST_FLOW_EOS)},
            {{0, 0, NONE}, {1, 1 * MS, NONE}, {2, 2 * MS, NONE}}},
        ChainCase {"PassZeroHasNoLimit", set("pass", 0), "video/x-raw", {seg(0), buf(0), buf(1 * MS), buf(2 * MS)},
            {{0, 0, NONE}, {1, 1 * MS, NONE}, {2, 2 * MS, NONE}}},
        ChainCase {"AmountDropsFirstBuffers", set("amount", 2), "video/x-raw",
            {seg(0), buf(0), buf(1 * MS), buf(2 * MS), seg(0), buf(3 * MS)}, {{2, 2 * MS, NONE}, {3, 3 * MS, NONE}}},
        ChainCase {"DurationDropsUntilUsedUpIncludingLastPartialBuffer", set("duration", (guint64)(50 * MS)),
            "audio/mpeg", {seg(0), buf(0, T213), buf(T213, T213), buf(2 * T213, T213), buf(3 * T213, T213)},
            {{3, 3 * T213, T213}}},
        ChainCase {"DurationEndsAtBufferWithoutDuration", set("duration", (guint64)(50 * MS)), "video/x-raw",
            {seg(0), buf(0), buf(1 * MS)}, {{1, 1 * MS, NONE}}},
        ChainCase {"NegativeDelayDropsBufferEndingBeforeZero", set("delay", (gint64)(-100 * (gint64)MS)), "audio/x-raw",
            {seg(0), buf(40 * MS, 30 * MS, 40 * MS), buf(40 * MS, 150 * MS, 40 * MS), buf(200 * MS, 10 * MS, 200 * MS)},
            {{1, 0, 50 * MS, NONE}, {2, 100 * MS, 10 * MS, 100 * MS}}},
        ChainCase {"PositiveDelayShiftsPtsAndDts", set("delay", (gint64)(2 * S)), "audio/x-raw",
            {seg(0), buf(0, 10 * MS, 0), buf(NONE, 10 * MS)}, {{0, 2 * S, 10 * MS, 2 * S}, {1, NONE, 10 * MS}}},
        ChainCase {"MonotoneTrimsOverlapAndDropsCoveredBuffer", set("force-monotone-timestamps", TRUE), "audio/x-raw",
            {seg(0), buf(0, 20 * MS), buf(15 * MS, 25 * MS), buf(30 * MS, 5 * MS), buf(40 * MS, 5 * MS)},
            {{0, 0, 20 * MS}, {1, 20 * MS, 20 * MS}, {3, 40 * MS, 5 * MS}}},
        ChainCase {"MonotoneStartsAfreshAfterFlush", set("force-monotone-timestamps", TRUE), "audio/x-raw",
            {seg(0), buf(10 * S, 1 * S), flush(), seg(0), buf(0, 20 * MS), buf(10 * MS, 20 * MS)},
            {{0, 10 * S, 1 * S}, {1, 0, 20 * MS}, {2, 20 * MS, 10 * MS}}},
        ChainCase {"AlignKeepsLastEarlyBufferStampedAtSegmentStart", set("align-first-buffer", TRUE), "video/x-raw",
            {seg(10 * S), buf(9 * S), buf(9500 * MS), buf(10200 * MS), buf(10300 * MS)},
            {{1, 10 * S, NONE}, {2, 10200 * MS, NONE}, {3, 10300 * MS, NONE}}},
        ChainCase {"AlignDropsBufferEndingBeforeSegmentStart", set("align-first-buffer", TRUE), "video/x-raw",
            {seg(10 * S), buf(9 * S, 40 * MS), eos()}, {}},
        ChainCase {"AlignPushesHeldBufferAtEos", set("align-first-buffer", TRUE), "video/x-raw",
            {seg(10 * S), buf(10400 * MS, 40 * MS), eos()}, {{0, 10 * S, 440 * MS}}},
        ChainCase {"AlignAgainAfterNewSegment", set("align-first-buffer", TRUE), "video/x-raw",
            {seg(0), buf(0, 40 * MS), buf(40 * MS, 40 * MS), seg(5 * S), buf(4990 * MS, 40 * MS),
                buf(5030 * MS, 40 * MS)},
            {{0, 0, 40 * MS}, {1, 40 * MS, 40 * MS}, {2, 5 * S, 30 * MS}, {3, 5030 * MS, 40 * MS}}},
        ChainCase {"ClipDropsCompressedAudioStartingBeforeSegment", set("clip", TRUE), "audio/mpeg",
            {seg(5 * S), buf(4990 * MS, 21 * MS), buf(5011 * MS, 21 * MS)}, {{1, 5011 * MS, 21 * MS}}},
        ChainCase {"ClipCutsRawAudioToSegmentStart", set("clip", TRUE), "audio/x-raw",
            {seg(5 * S), buf(4990 * MS, 21 * MS), buf(4980 * MS, 20 * MS)}, {{0, 5 * S, 11 * MS}}},
        ChainCase {"ClipCutsVideoAndSegmentStop", set("clip", TRUE), "video/x-raw",
            {seg(5 * S, 5 * S, 6 * S), buf(4990 * MS, 21 * MS), buf(5990 * MS, 40 * MS), buf(6 * S, 40 * MS),
                buf(5500 * MS)},
            {{0, 5 * S, 11 * MS}, {1, 5990 * MS, 10 * MS}, {3, 5500 * MS, 500 * MS}}},
        ChainCase {"KeepOriginalSegmentRestampsLaterSegments", set("keep-original-segment", TRUE), "audio/x-raw",
            {seg(0, 0), buf(1 * S, 0, 1 * S), seg(100 * S, 20 * S), buf(100 * S, 10 * MS, 100 * S), buf(50 * S)},
            {{0, 1 * S, 0, 1 * S}, {1, 20 * S, 10 * MS, 20 * S}, {2, 0, NONE}}},
        ChainCase {"KeepOriginalSegmentForgetsFirstOnFlush", set("keep-original-segment", TRUE), "audio/x-raw",
            {seg(0, 0), flush(), seg(100 * S, 20 * S), buf(100 * S)}, {{0, 100 * S, NONE}}}),
    [](const testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

// A 49th of a second is about 20.4 ms, so the test times sit on both sides of it: 20 ms after the
// last passed buffer is a duplicate, 21 ms is not.
TEST_F(BufferSkipTest, DuplicateFramesSharingMemoryWithin49thOfSecondAreDropped)
{
    start(set("filter-duplicate-frames", TRUE));
    GstSegment segment = timeSegment(0, 0, NONE);
    gst_harness_push_event(h, gst_event_new_segment(&segment));

    GstBuffer* original = gst_buffer_new_allocate(nullptr, 16, nullptr);
    auto pushShared = [&](GstClockTime pts) {
        GstBuffer* copy = gst_buffer_copy(original); // shares the memory blocks
        GST_BUFFER_PTS(copy) = pts;
        return gst_harness_push(h, copy);
    };
    GST_BUFFER_PTS(original) = 0;
    // An extra reference is pushed, because the push consumes one and `original` is still needed
    // as the source of the copies.
    EXPECT_EQ(gst_harness_push(h, gst_buffer_ref(original)), GST_FLOW_OK);
    EXPECT_EQ(pushShared(0), GST_FLOW_OK); // same PTS, same memory: dropped
    EXPECT_EQ(pushShared(20 * MS), GST_FLOW_OK); // 20 ms later: dropped
    EXPECT_EQ(pushShared(21 * MS), GST_FLOW_OK); // 21 ms later: passes
    // 41 - 21 = 20 ms, inside the limit. Measured from the first buffer it would be 41 ms and
    // would pass.
    EXPECT_EQ(pushShared(41 * MS), GST_FLOW_OK); // measured from the last that passed: dropped

    GstBuffer* other = gst_buffer_new_allocate(nullptr, 16, nullptr);
    GST_BUFFER_PTS(other) = 50 * MS; // own memory: passes
    EXPECT_EQ(gst_harness_push(h, other), GST_FLOW_OK);
    gst_buffer_unref(original);

    std::vector<GstClockTime> pts;
    while (GstBuffer* b = gst_harness_try_pull(h)) {
        pts.push_back(GST_BUFFER_PTS(b));
        gst_buffer_unref(b);
    }
    EXPECT_EQ(pts, (std::vector<GstClockTime> {0, 21 * MS, 50 * MS}));
}

TEST_F(BufferSkipTest, NotLinkedIsReportedUnlessDisallowed)
{
    // In C++ TRUE is a bool and FALSE an int, so without the casts the braces would hold two types
    // and the loop would not compile.
    for (gboolean allow : {gboolean(TRUE), gboolean(FALSE)}) {
        // A null source pad name leaves the element's output unconnected, so a buffer sent on has
        // nowhere to go.
        GstHarness* unlinked = gst_harness_new_with_padnames("bufferskip", "sink", nullptr);
        g_object_set(unlinked->element, "allow-not-linked-result", allow, nullptr);
        gst_harness_play(unlinked);
        gst_harness_push_event(unlinked, gst_event_new_stream_start("s"));
        GstSegment segment = timeSegment(0, 0, NONE);
        gst_harness_push_event(unlinked, gst_event_new_segment(&segment));
        EXPECT_EQ(gst_harness_push(unlinked, gst_buffer_new()), allow ? GST_FLOW_NOT_LINKED : GST_FLOW_OK);
        gst_harness_teardown(unlinked);
    }
}

// A seek's flush passes the element while the streaming thread still carries a sticky event
// through it: with the output already flushing, the event cannot go out. Upstream must hear
// "flushing" (a demuxer waits that out), not an error (a demuxer stops the stream on it).
TEST_F(BufferSkipTest, StickyEventOvertakenByAFlushReportsFlushingNotAnError)
{
    GstHarness* harness = gst_harness_new("bufferskip");
    gst_harness_play(harness);
    gst_harness_push_event(harness, gst_event_new_stream_start("s"));
    GstSegment segment = timeSegment(0, 0, NONE);
    gst_harness_push_event(harness, gst_event_new_segment(&segment));
    // One buffer goes through first, which shows that the path works and that the later result
    // comes from the flushing pad.
    ASSERT_EQ(gst_harness_push(harness, gst_buffer_new()), GST_FLOW_OK);

    GstPad* out = gst_element_get_static_pad(harness->element, "src");
    // The pad's flags are guarded by its object lock. Only the output is marked as flushing; the
    // input side still accepts data, which is the moment in between that the test needs.
    GST_OBJECT_LOCK(out);
    GST_PAD_SET_FLUSHING(out);
    GST_OBJECT_UNLOCK(out);
    // A tag event is sticky, so the pad stores it and tries again to deliver it with the next
    // buffer. The check is on that buffer's flow result.
    gst_harness_push_event(harness, gst_event_new_tag(gst_tag_list_new(GST_TAG_TITLE, "t", nullptr)));
    EXPECT_EQ(gst_harness_push(harness, gst_buffer_new()), GST_FLOW_FLUSHING);
    gst_object_unref(out);
    gst_harness_teardown(harness);
}

struct CapsCase {
    const char* name;
    std::function<void(GstElement*)> configure;
    const char* in;
    // The complete caps expected at the output, since the comparison is strict.
    const char* out;
};

void PrintTo(const CapsCase& c, std::ostream* os)
{
    *os << c.name;
}

class BufferSkipCaps : public BufferSkipTest, public testing::WithParamInterface<CapsCase> { };

TEST_P(BufferSkipCaps, RewritesCaps)
{
    const CapsCase& c = GetParam();
    start(c.configure, c.in);
    // The caps event reaches the sink without a segment or a buffer, so start() alone is enough
    // for this test.
    std::vector<GstEvent*> events = pullEvents();
    // Parsing hands out a pointer that still belongs to the event. The events are therefore
    // released after the comparison, not inside the loop.
    GstCaps* seen = nullptr;
    for (GstEvent* e : events) {
        if (GST_EVENT_TYPE(e) == GST_EVENT_CAPS)
            gst_event_parse_caps(e, &seen);
    }
    ASSERT_NE(seen, nullptr);
    GstCapsPtr expected(gst_caps_from_string(c.out));
    // Strict equality also catches fields that were added or lost, where a mere compatibility
    // check between caps could succeed.
    EXPECT_TRUE(gst_caps_is_strictly_equal(seen, expected.get()))
        << GstStringPtr(gst_caps_to_string(seen)).get() << " != " << c.out;
    unrefAll(events);
}

// The near-square 21845/21836 (about 1.0004) and the invalid 0/1 both have to become 1/1, while
// 64/45 stays. 5000/1 is expected as 625/1: the numerator is halved three times and the
// denominator stays at 1 instead of reaching 0. For the frame rate, -1/1 means no override,
// whereas 0/1 is a real value that replaces 30000/1001.
INSTANTIATE_TEST_SUITE_P(Cases, BufferSkipCaps,
    testing::Values(CapsCase {"DefaultsLeaveCapsAlone", nullptr,
                        "video/x-raw, pixel-aspect-ratio=(fraction)21845/21836, "
                        "framerate=(fraction)25/1",
                        "video/x-raw, pixel-aspect-ratio=(fraction)21845/21836, "
                        "framerate=(fraction)25/1"},
        CapsCase {"FixNearSquareRatio", set("fix-pixel-aspect-ratio", TRUE),
            "video/x-raw, pixel-aspect-ratio=(fraction)21845/21836", "video/x-raw, pixel-aspect-ratio=(fraction)1/1"},
        CapsCase {"FixZeroRatio", set("fix-pixel-aspect-ratio", TRUE), "video/x-raw, pixel-aspect-ratio=(fraction)0/1",
            "video/x-raw, pixel-aspect-ratio=(fraction)1/1"},
        CapsCase {"FixHalvesLargeTerms", set("fix-pixel-aspect-ratio", TRUE),
            "video/x-raw, pixel-aspect-ratio=(fraction)4000/3000", "video/x-raw, pixel-aspect-ratio=(fraction)4/3"},
        CapsCase {"FixKeepsOrdinaryRatio", set("fix-pixel-aspect-ratio", TRUE),
            "video/x-raw, pixel-aspect-ratio=(fraction)64/45", "video/x-raw, pixel-aspect-ratio=(fraction)64/45"},
        CapsCase {"FixNeverMakesZeroDenominator", set("fix-pixel-aspect-ratio", TRUE),
            "video/x-raw, pixel-aspect-ratio=(fraction)5000/1", "video/x-raw, pixel-aspect-ratio=(fraction)625/1"},
        CapsCase {"ParOverrideWins", setFraction("pixel-aspect-ratio-override", 4, 3),
            "video/x-raw, pixel-aspect-ratio=(fraction)1/1", "video/x-raw, pixel-aspect-ratio=(fraction)4/3"},
        CapsCase {"FramerateOverrideZero", setFraction("framerate-override", 0, 1),
            "video/x-raw, framerate=(fraction)30000/1001", "video/x-raw, framerate=(fraction)0/1"},
        CapsCase {"FramerateOverrideDefaultLeavesRate", setFraction("framerate-override", -1, 1),
            "video/x-raw, framerate=(fraction)30000/1001", "video/x-raw, framerate=(fraction)30000/1001"}),
    [](const testing::TestParamInfo<CapsCase>& info) { return std::string(info.param.name); });

// The segments and gaps forwarded after start(), as text, stream-start and caps left out.
std::vector<std::string> describe(std::vector<GstEvent*> events)
{
    // Takes over the events and releases each one, so a caller can pass the result of pullEvents()
    // directly and must not use those events again.
    std::vector<std::string> out;
    for (GstEvent* e : events) {
        switch (GST_EVENT_TYPE(e)) {
        case GST_EVENT_SEGMENT: {
            const GstSegment* s = nullptr;
            gst_event_parse_segment(e, &s);
            // The unset value is tested before the division, which would turn it into an
            // ordinary-looking number. Whole milliseconds are kept, so smaller differences do not
            // show.
            auto t = [](guint64 v) { return v == NONE ? std::string("NONE") : std::to_string(v / MS); };
            out.push_back("segment " + t(s->start) + " " + t(s->time) + " " + t(s->stop));
            break;
        }
        case GST_EVENT_GAP: {
            GstClockTime ts, d;
            gst_event_parse_gap(e, &ts, &d);
            out.push_back("gap " + std::to_string(ts / MS) + " " + (d == NONE ? "NONE" : std::to_string(d / MS)));
            break;
        }
        case GST_EVENT_CUSTOM_DOWNSTREAM_STICKY:
            out.push_back(std::string("sticky ") + gst_structure_get_name(gst_event_get_structure(e)));
            break;
        case GST_EVENT_STREAM_START:
        case GST_EVENT_CAPS:
            break;
        default:
            // Any other event type lands in the list by name, so an unexpected event makes the
            // comparison fail instead of going unnoticed.
            out.push_back(GST_EVENT_TYPE_NAME(e));
        }
        // Released last, because the segment and structure pointers read above belong to the
        // event.
        gst_event_unref(e);
    }
    return out;
}

struct EventCase {
    const char* name;
    std::function<void(GstElement*)> configure;
    // A function and not a ready list: the cases are built before any SetUp() has initialised
    // GStreamer, and a push consumes its event, so the events are made inside the running test.
    std::vector<GstEvent*> (*events)();
    std::vector<std::string> expected; // times in milliseconds
};

void PrintTo(const EventCase& c, std::ostream* os)
{
    *os << c.name;
}

class BufferSkipEvents : public BufferSkipTest, public testing::WithParamInterface<EventCase> { };

TEST_P(BufferSkipEvents, ForwardsEvents)
{
    const EventCase& c = GetParam();
    start(c.configure);
    // Clears out what start() caused, so the list below holds just the reaction to the case's own
    // events.
    std::vector<GstEvent*> before = pullEvents();
    unrefAll(before);
    for (GstEvent* e : c.events())
        gst_harness_push_event(h, e);
    EXPECT_EQ(describe(pullEvents()), c.expected);
}

GstEvent* segmentEvent(GstClockTime start, GstClockTime time, GstClockTime stop)
{
    GstSegment segment = timeSegment(start, time, stop);
    // The event copies the segment, so the local may go out of scope.
    return gst_event_new_segment(&segment);
}

// With a minimal stream time of 30 s, a segment at 25 s keeps its start but gets time 30 s, and
// one at 40 s is unchanged. In the last case a gap at 100 s maps to 20 s through the second
// segment, plus 1 ms of delay gives 20001. The gap at 10 s would map to about -70 s, so it is held
// at 0 and keeps its length of 1000 ms.
INSTANTIATE_TEST_SUITE_P(Cases, BufferSkipEvents,
    testing::Values(
        EventCase {"DefaultsForwardSegmentAndGapUnchanged", nullptr,
            [] {
                return std::vector<GstEvent*> {segmentEvent(2 * S, 1 * S, 9 * S), gst_event_new_gap(3 * S, 40 * MS)};
            },
            {"segment 2000 1000 9000", "gap 3000 40"}},
        EventCase {"DummyEventFollowsEverySegment", set("dummy-event-after-segment", TRUE),
            [] {
                return std::vector<GstEvent*> {segmentEvent(0, 0, NONE), segmentEvent(1 * S, 1 * S, NONE)};
            },
            {"segment 0 0 NONE", "sticky dummy-event", "segment 1000 1000 NONE", "sticky dummy-event"}},
        EventCase {"MinimalStreamTimeRaisesSegmentTime", set("minimal-stream-time", (guint64)(30 * S)),
            [] {
                return std::vector<GstEvent*> {segmentEvent(25 * S, 25 * S, NONE), segmentEvent(40 * S, 40 * S, NONE)};
            },
            {"segment 25000 30000 NONE", "segment 40000 40000 NONE"}},
        EventCase {"ResetSegmentStop", set("reset-segment-stop", TRUE),
            [] { return std::vector<GstEvent*> {segmentEvent(0, 0, 10 * S)}; }, {"segment 0 0 NONE"}},
        EventCase {"KeepOriginalSegmentSwallowsLaterSegments", set("keep-original-segment", TRUE),
            [] {
                return std::vector<GstEvent*> {segmentEvent(0, 0, 10 * S), segmentEvent(100 * S, 20 * S, NONE)};
            },
            {"segment 0 0 NONE"}},
        EventCase {"GapDelayed", set("delay", (gint64)(500 * MS)),
            [] {
                return std::vector<GstEvent*> {segmentEvent(0, 0, NONE), gst_event_new_gap(1 * S, 100 * MS)};
            },
            {"segment 0 0 NONE", "gap 1500 100"}},
        EventCase {"GapBeforeZeroSwallowedOrCut", set("delay", -(gint64)(1500 * MS)),
            [] {
                return std::vector<GstEvent*> {segmentEvent(0, 0, NONE), gst_event_new_gap(1 * S, 100 * MS),
                    gst_event_new_gap(1 * S, 2 * S), gst_event_new_gap(3 * S, NONE)};
            },
            {"segment 0 0 NONE", "gap 0 500", "gap 1500 NONE"}},
        EventCase {"GapRestampedAgainstFirstSegment",
            [](GstElement* e) { g_object_set(e, "keep-original-segment", TRUE, "delay", (gint64)(1 * MS), nullptr); },
            [] {
                return std::vector<GstEvent*> {segmentEvent(0, 0, NONE), segmentEvent(100 * S, 20 * S, NONE),
                    gst_event_new_gap(100 * S, 1 * S), gst_event_new_gap(10 * S, 1 * S)};
            },
            {"segment 0 0 NONE", "gap 20001 1000", "gap 0 1000"}}),
    [](const testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

// Rank NONE keeps automatic element selection from picking bufferskip; a pipeline has to name it.
TEST_F(BufferSkipTest, IsRegisteredAsStaticPluginWithoutRank)
{
    GstElementFactory* factory = gst_element_factory_find("bufferskip");
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), (guint)GST_RANK_NONE);
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME), "BufferSkip");
    // The registry itself is borrowed, while the factory and the plugin come with references that
    // are released below.
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "bufferskip");
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(gst_plugin_get_description(plugin), "Skips n buffers");
    EXPECT_STREQ(gst_plugin_get_license(plugin), "Proprietary");
    gst_object_unref(plugin);
    gst_object_unref(factory);
    EXPECT_TRUE(gst_buffer_skip_register()); // a second call is harmless
}

} // namespace
