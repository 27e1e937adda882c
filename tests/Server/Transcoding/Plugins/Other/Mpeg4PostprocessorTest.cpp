// mpeg4postprocessor in a GstHarness: DivX 4/5 caps relabelled as MPEG-4 video with their
// fields kept, DivX 3 refused with its error line, buffers passed unchanged.
#include "RepairElements.h"
#include "support/GstLogCapture.h"

#include <gtest/gtest.h>

using namespace PelloroTest;

namespace {

// Passed as hex text inside the caps strings, so the same bytes can be given to the element and
// looked for in what it sends on.
const char* const CODEC_DATA = "000001b0f5000001b509000001000000012000845d4c285020f0a21f";

// Every test works on a harness of its own around one element. SetUp sends only the stream-start,
// because caps differ from test to test and have to follow stream-start and precede the segment.
class Mpeg4PostprocessorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerRepairElements();
        h = gst_harness_new("mpeg4postprocessor");
        gst_harness_push_event(h, gst_event_new_stream_start("divx"));
    }
    void TearDown() override { gst_harness_teardown(h); }

    bool pushCaps(const std::string& caps)
    {
        return gst_harness_push_event(h, gst_event_new_caps(gst_caps_from_string(caps.c_str())));
    }

    GstHarness* h = nullptr;
};

} // namespace

TEST_F(Mpeg4PostprocessorTest, DivX5BecomesMpeg4VideoWithItsFieldsKept)
{
    for (const char* input : {"video/x-divx,divxversion=5", "video/x-divx,divxversion=4",
                              "video/mpeg,mpegversion=4,systemstream=true"}) {
        SCOPED_TRACE(input);
        // Each input gets a fresh element, so caps from the previous round can't hide a failure.
        // The first round discards the harness the framework made, and the framework's own
        // TearDown frees the last one.
        TearDown();
        SetUp();
        ASSERT_TRUE(pushCaps(std::string(input) + ",width=176,height=144,framerate=25/1,codec_data=(buffer)" +
                             CODEC_DATA));
        GstCaps* out = gst_pad_get_current_caps(h->sinkpad);
        ASSERT_NE(out, nullptr);
        GstCaps* expected = gst_caps_from_string(
            (std::string("video/mpeg,mpegversion=4,systemstream=false,width=176,height=144,framerate=25/1,"
                         "codec_data=(buffer)") +
             CODEC_DATA)
                .c_str());
        // Strict equality also fails on an extra or missing field. For the third input it shows
        // that systemstream=true has turned into false.
        EXPECT_TRUE(gst_caps_is_strictly_equal(out, expected)) << gst_caps_to_string(out);
        EXPECT_FALSE(gst_structure_has_field(gst_caps_get_structure(out, 0), "divxversion"));
        gst_caps_unref(expected);
        gst_caps_unref(out);
    }
}

TEST_F(Mpeg4PostprocessorTest, DivX3CapsAreRefusedWithAnError)
{
    GstLogCapture errors("mpeg4postprocessor", GST_LEVEL_ERROR);
    // The element's own answer; the harness's pad keeps sticky events whatever the answer.
    GstPad* sink = gst_element_get_static_pad(h->element, "sink");
    EXPECT_FALSE(gst_pad_send_event(
        sink, gst_event_new_caps(gst_caps_from_string("video/x-divx,divxversion=3,width=176,height=144"))));
    gst_object_unref(sink);
    EXPECT_EQ(gst_pad_get_current_caps(h->sinkpad), nullptr) << "nothing went downstream";
    EXPECT_EQ(errors.lines(), std::vector<std::string>{"DivX 3 can not be remuxed in an MP4 file"});
}

TEST_F(Mpeg4PostprocessorTest, BuffersPassUnchanged)
{
    ASSERT_TRUE(pushCaps("video/x-divx,divxversion=5,width=176,height=144"));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h, gst_event_new_segment(&segment));
    GstBuffer* in = bufferOf({0, 0, 1, 0xB6, 0x10, 0x20}, 40 * GST_MSECOND, 40 * GST_MSECOND);
    // The decode time is set to 0 while the PTS is 40 ms, so an element that copied one over the
    // other would be caught.
    GST_BUFFER_DTS(in) = 0;
    GST_BUFFER_FLAG_SET(in, GST_BUFFER_FLAG_DELTA_UNIT);
    // gst_harness_push takes one reference; this second one keeps the buffer alive for the pointer
    // comparison. It also makes the buffer non-writable, so an element that asked for a writable
    // buffer would get a copy and fail that check.
    gst_buffer_ref(in);
    ASSERT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h);
    EXPECT_EQ(out, in) << "the very buffer";
    EXPECT_EQ(bytesOf(out), (std::vector<uint8_t>{0, 0, 1, 0xB6, 0x10, 0x20}));
    EXPECT_EQ(GST_BUFFER_PTS(out), 40 * GST_MSECOND);
    EXPECT_EQ(GST_BUFFER_DTS(out), 0u);
    EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT));
    gst_buffer_unref(out);
    gst_buffer_unref(in);
}
