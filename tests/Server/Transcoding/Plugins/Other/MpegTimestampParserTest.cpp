// mpegtimestampparser: crafted MPEG-2 pictures through a GstHarness for the worked example, the
// durations and the DISCONT, EOS and FLUSH_STOP cases (real streams: MpegFixupPipelineTest).
#include "MpegTestStreams.h"
#include "RepairElements.h"

#include <gtest/gtest.h>

#include <functional>

using namespace PelloroTest;

namespace {

const GstClockTime NONE = GST_CLOCK_TIME_NONE;
const GstClockTime D = 40 * GST_MSECOND; // one frame at 25 fps
const GstClockTime T = GST_SECOND;

// The values go unchanged into the 3-bit coding type field of the picture header, so they must not
// be renumbered.
enum Picture
{
    I = 1,
    P = 2,
    B = 3,
    DC = 4 // D picture
};

struct PictureOptions
{
    // The first picture of a stream needs this: the frame rate, and so every counted time and
    // duration, comes from the sequence header.
    bool sequence = false;            // sequence header and extension in front
    bool progressiveSequence = false; // of that extension
    bool topFieldFirst = true;
    bool repeatFirstField = false;
    bool progressiveFrame = true;
};

// Builds one picture as a single buffer. The temporal reference stays 0 in every picture, so the
// headers give no display position; the expected times follow from coding types, timestamps and
// picture counts alone.
GstBuffer* picture(int type, GstClockTime pts, GstClockTime dts = NONE, const PictureOptions& o = PictureOptions())
{
    MpegBytes bytes;
    if (o.sequence)
        bytes = mpegSequenceHeader() + mpegSequenceExtension(o.progressiveSequence);
    bytes = bytes + mpegPictureHeader(unsigned(type)) +
            mpegPictureCodingExtension(o.topFieldFirst, o.repeatFirstField, o.progressiveFrame) + mpegSlice();
    GstBuffer* buf = bufferOf(bytes, pts);
    GST_BUFFER_DTS(buf) = dts;
    if (type != I)
        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    return buf;
}

// Starts a stream with a decode time equal to the PTS, so an expected DTS of NONE shows that the
// parser removed it rather than that none came in.
GstBuffer* first(GstClockTime pts)
{
    PictureOptions o;
    o.sequence = true;
    return picture(I, pts, pts, o);
}

struct Out
{
    GstClockTime pts;
    GstClockTime dts;
    GstClockTime duration;
};

// Holds one harness around one parser. A new harness means a new parser, with no held picture,
// queue or frame rate left from before.
class MpegTimestampParserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerRepairElements();
        h = gst_harness_new("mpegtimestampparser");
        // Setting the caps also makes the harness send a TIME segment, so tests can push buffers
        // straight away.
        gst_harness_set_src_caps_str(h, "video/mpeg,mpegversion=2,systemstream=false,parsed=true");
    }
    void TearDown() override { gst_harness_teardown(h); }

    std::vector<Out> pulled()
    {
        std::vector<Out> out;
        // Does not wait: it returns null once the queue is empty, so a picture the parser still
        // holds is simply absent from the result.
        while (GstBuffer* buf = gst_harness_try_pull(h)) {
            out.push_back({GST_BUFFER_PTS(buf), GST_BUFFER_DTS(buf), GST_BUFFER_DURATION(buf)});
            gst_buffer_unref(buf);
        }
        return out;
    }

    GstHarness* h = nullptr;
};

void expectOutput(const std::vector<Out>& got, const std::vector<Out>& expected)
{
    // A size mismatch returns from this helper before the loop can index past the end of expected;
    // the calling test still goes on to its next case.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].pts, expected[i].pts) << "PTS of output " << i;
        EXPECT_EQ(got[i].dts, expected[i].dts) << "DTS of output " << i;
        EXPECT_EQ(got[i].duration, expected[i].duration) << "duration of output " << i;
    }
}

} // namespace

TEST_F(MpegTimestampParserTest, GivesPicturesTheirTimesInDecodeOrder)
{
    struct Case
    {
        const char* what;
        std::function<void(GstHarness*)> feed;
        std::vector<Out> expected;
    };
    // A reference picture without a PTS cannot be timed until the number of B pictures shown
    // before it is known. It is held, with those B pictures queued behind it, until something such
    // as the next reference or EOS settles the count. In the worked example I0 is at 1000 ms and
    // two B pictures follow the first P: they get 1040 and 1080 ms and P gets 1120 ms, yet P
    // leaves first because the output stays in decode order.
    const Case cases[] = {
        {"worked example: times only on I0",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             gst_harness_push(h, picture(P, NONE));
             gst_harness_push(h, picture(B, NONE));
             gst_harness_push(h, picture(B, NONE));
             gst_harness_push(h, picture(P, NONE));
             gst_harness_push(h, picture(B, NONE));
             gst_harness_push(h, picture(B, NONE));
             gst_harness_push_event(h, gst_event_new_eos());
         },
         {{T, NONE, D},
          {T + 3 * D, NONE, D},
          {T + D, NONE, D},
          {T + 2 * D, NONE, D},
          {T + 6 * D, NONE, D},
          {T + 4 * D, NONE, D},
          {T + 5 * D, NONE, D}}},
        {"times on every picture: references keep theirs, B pictures are counted on",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             // A reference with its own PTS need not wait, hence six outputs without an EOS. The
             // PTS values 7 and T + 9 * D on the B pictures are ignored in favour of the count
             // from the earlier reference. The last B follows the reference at T + 6 * D, so it
             // counts from T + 3 * D and gets T + 4 * D.
             gst_harness_push(h, picture(P, T + 3 * D, T));
             gst_harness_push(h, picture(B, 7, T + D));
             gst_harness_push(h, picture(B, T + 9 * D, T + 2 * D));
             gst_harness_push(h, picture(P, T + 6 * D, T + 3 * D));
             gst_harness_push(h, picture(B, NONE));
         },
         {{T, NONE, D}, {T + 3 * D, NONE, D}, {T + D, NONE, D}, {T + 2 * D, NONE, D}, {T + 6 * D, NONE, D},
          {T + 4 * D, NONE, D}}},
        {"DISCONT pushes what is held and counts afresh",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             gst_harness_push(h, picture(P, NONE));
             gst_harness_push(h, picture(B, NONE));
             GstBuffer* jump = picture(I, 5 * T);
             GST_BUFFER_FLAG_SET(jump, GST_BUFFER_FLAG_DISCONT);
             gst_harness_push(h, jump);
             gst_harness_push(h, picture(B, NONE));
         },
         {{T, NONE, D}, {T + 2 * D, NONE, D}, {T + D, NONE, D}, {5 * T, NONE, D}, {5 * T + D, NONE, D}}},
        {"EOS pushes the held picture and its queue",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             gst_harness_push(h, picture(P, NONE));
             gst_harness_push(h, picture(B, NONE));
             EXPECT_EQ(gst_harness_buffers_in_queue(h), 1u) << "P and B wait";
             gst_harness_push_event(h, gst_event_new_eos());
         },
         {{T, NONE, D}, {T + 2 * D, NONE, D}, {T + D, NONE, D}}},
        {"FLUSH_STOP drops the held picture and its queue",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             gst_harness_push(h, picture(P, NONE));
             gst_harness_push(h, picture(B, NONE));
             gst_harness_push_event(h, gst_event_new_flush_start());
             gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
             GstSegment segment;
             gst_segment_init(&segment, GST_FORMAT_TIME);
             // A flush clears the segment from the pads, and buffers may not flow again until a
             // new one is sent.
             gst_harness_push_event(h, gst_event_new_segment(&segment));
             gst_harness_push(h, picture(I, 2 * T));
             gst_harness_push_event(h, gst_event_new_eos());
         },
         {{T, NONE, D}, {2 * T, NONE, D}}},
        {"D pictures keep their times, decode time included",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             gst_harness_push(h, picture(DC, T + D, T + D));
         },
         {{T, NONE, D}, {T + D, T + D, D}}},
        {"a buffer without a picture header flushes and is timed like the first B picture after it",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             gst_harness_push(h, picture(P, NONE));
             gst_harness_push(h, bufferOf(mpegSlice(), 9 * T));
         },
         {{T, NONE, D}, {T + D, NONE, D}, {T + D, NONE, D}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture has already run SetUp() and will run TearDown() after the body, so tearing
        // down first keeps the pairs balanced and gives each case a fresh parser.
        TearDown();
        SetUp();
        c.feed(h);
        expectOutput(pulled(), c.expected);
    }
}

// Duration = frame period × (fields shown) / 2, from the picture coding extension.
TEST_F(MpegTimestampParserTest, RepeatFirstFieldStretchesTheDuration)
{
    struct Case
    {
        const char* what;
        bool progressiveSequence, topFieldFirst, repeatFirstField, progressiveFrame;
        GstClockTime duration;
    };
    // With a 40 ms frame, three fields last 60 ms. In a progressive sequence the repeat adds whole
    // frames: two more with top field first (120 ms), one more without (80 ms).
    const Case cases[] = {
        {"progressive, repeated twice", true, true, true, true, 3 * D},
        {"progressive, repeated once", true, false, true, true, 2 * D},
        {"progressive, not repeated", true, true, false, true, D},
        {"interlaced, progressive frame with three fields", false, true, true, true, D + D / 2},
        {"interlaced, interlaced frame ignores the flag", false, true, true, false, D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        PictureOptions o;
        o.sequence = true;
        o.progressiveSequence = c.progressiveSequence;
        o.topFieldFirst = c.topFieldFirst;
        o.repeatFirstField = c.repeatFirstField;
        o.progressiveFrame = c.progressiveFrame;
        // The PTS lets the picture through at once, so no EOS is needed before pulling.
        gst_harness_push(h, picture(I, T, NONE, o));
        std::vector<Out> out = pulled();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].duration, c.duration);
    }
}
