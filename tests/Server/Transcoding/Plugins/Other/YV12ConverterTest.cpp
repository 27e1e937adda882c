// yv12converter: a crafted YV12 frame with an odd height in a GstHarness, owned and shared, and
// I420 passing untouched (against videoconvert: MpegFixupPipelineTest).
#include "RepairElements.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>


using namespace PelloroTest;

namespace {

std::string formatOf(GstCaps* caps)
{
    const gchar* format = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
    return format ? format : "";
}

class YV12ConverterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerRepairElements();
        h = gst_harness_new("yv12converter");
    }
    void TearDown() override { gst_harness_teardown(h); }

    // A frame whose every plane byte says its plane (high nibble) and row (low nibble).
    GstBuffer* frame(GstVideoFormat format, int width, int height)
    {
        gst_video_info_set_format(&info, format, guint(width), guint(height));
        GstBuffer* buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        GstVideoFrame f;
        gst_video_frame_map(&f, &info, buf, GST_MAP_WRITE);
        for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&f); plane++) {
            guint8* data = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&f, plane));
            for (int row = 0; row < GST_VIDEO_FRAME_COMP_HEIGHT(&f, plane); row++)
                memset(data + row * GST_VIDEO_FRAME_PLANE_STRIDE(&f, plane), int((plane + 1) << 4 | row),
                       size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&f, plane)));
        }
        gst_video_frame_unmap(&f);
        return buf;
    }

    GstVideoInfo info;
    GstHarness* h = nullptr;
};

} // namespace

// Owned frames change in place; a frame still shared with its source is copied and the source
// keeps its own planes.
TEST_F(YV12ConverterTest, Yv12FrameLeavesAsI420WithItsChromaPlanesExchanged)
{
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared frame" : "owned frame");
        TearDown();
        SetUp();
        gst_harness_set_src_caps_str(h, "video/x-raw,format=YV12,width=6,height=5,framerate=25/1");
        GstBuffer* in = frame(GST_VIDEO_FORMAT_YV12, 6, 5);
        const std::vector<uint8_t> before = bytesOf(in);
        if (shared)
            gst_buffer_ref(in);
        ASSERT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(h);

        GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
        EXPECT_EQ(formatOf(caps), "I420");
        gst_caps_unref(caps);

        // Both layouts put Y first and the two 3x3 chroma planes after it: the bytes of plane 1
        // row r now hold what plane 2 row r held, the last (odd) row included.
        const std::vector<uint8_t> after = bytesOf(out);
        ASSERT_EQ(after.size(), before.size());
        GstVideoInfo i420;
        gst_video_info_set_format(&i420, GST_VIDEO_FORMAT_I420, 6, 5);
        const size_t u = GST_VIDEO_INFO_PLANE_OFFSET(&i420, 1), v = GST_VIDEO_INFO_PLANE_OFFSET(&i420, 2);
        const size_t stride = size_t(GST_VIDEO_INFO_PLANE_STRIDE(&i420, 1));
        for (size_t row = 0; row < 3; row++)
            for (size_t x = 0; x < 3; x++) {
                EXPECT_EQ(after[u + row * stride + x], 0x30 | row) << "U row " << row;
                EXPECT_EQ(after[v + row * stride + x], 0x20 | row) << "V row " << row;
            }
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + long(u), before.begin())) << "Y untouched";
        if (shared) {
            EXPECT_NE(out, in);
            EXPECT_EQ(bytesOf(in), before) << "the source's frame is left alone";
            gst_buffer_unref(in);
        }
        gst_buffer_unref(out);
    }
}

TEST_F(YV12ConverterTest, I420PassesUntouchedAlsoAfterYv12Caps)
{
    for (bool afterYv12 : {false, true}) {
        SCOPED_TRACE(afterYv12 ? "after YV12 caps" : "from the start");
        TearDown();
        SetUp();
        if (afterYv12) {
            gst_harness_set_src_caps_str(h, "video/x-raw,format=YV12,width=6,height=5,framerate=25/1");
            gst_buffer_unref(gst_harness_push_and_pull(h, frame(GST_VIDEO_FORMAT_YV12, 6, 5)));
        }
        gst_harness_set_src_caps_str(h, "video/x-raw,format=I420,width=6,height=5,framerate=25/1");
        GstBuffer* in = frame(GST_VIDEO_FORMAT_I420, 6, 5);
        const std::vector<uint8_t> before = bytesOf(in);
        GstBuffer* out = gst_harness_push_and_pull(h, in);
        EXPECT_EQ(bytesOf(out), before);
        gst_buffer_unref(out);
        GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
        EXPECT_EQ(formatOf(caps), "I420");
        gst_caps_unref(caps);
    }
}
