// yv12converter: a crafted YV12 frame with an odd height in a GstHarness, I420 passing
// untouched, and videotestsrc frames through the launcher against stock videoconvert.
#include "RepairElements.h"
#include "support/Launcher.h"
#include "support/TempDir.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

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

TEST_F(YV12ConverterTest, Yv12FrameLeavesAsI420WithItsChromaPlanesExchanged)
{
    gst_harness_set_src_caps_str(h, "video/x-raw,format=YV12,width=6,height=5,framerate=25/1");
    GstBuffer* in = frame(GST_VIDEO_FORMAT_YV12, 6, 5);
    const std::vector<uint8_t> before = bytesOf(in);
    ASSERT_EQ(gst_harness_push(h, in), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h);

    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    EXPECT_EQ(formatOf(caps), "I420");
    gst_caps_unref(caps);

    // Both layouts put Y first and the two 3x3 chroma planes after it: the byte of plane 1 row r
    // now holds what plane 2 row r held, the last (odd) row included.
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
    gst_buffer_unref(out);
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

// What a user sees: the visible pixels of every plane equal stock videoconvert's I420 (the
// padding at the end of each row may differ).
TEST(YV12ConverterLauncher, VisiblePixelsMatchVideoconvert)
{
    TempDir dir;
    const std::string source = "videotestsrc num-buffers=3 pattern=smpte ! "
                               "video/x-raw,format=YV12,width=321,height=241,framerate=25/1 ! ";
    const std::string ours = dir.file("ours.yuv"), stock = dir.file("stock.yuv");
    CommandResult a = runLauncher(source + "yv12converter ! video/x-raw,format=I420 ! filesink location=" +
                                  shellQuote(ours));
    ASSERT_EQ(a.exitCode, 0) << a.output;
    CommandResult b = runLauncher(source + "videoconvert ! video/x-raw,format=I420 ! filesink location=" +
                                  shellQuote(stock));
    ASSERT_EQ(b.exitCode, 0) << b.output;

    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::vector<uint8_t> x = read(ours), y = read(stock);
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, 321, 241);
    const size_t frameSize = GST_VIDEO_INFO_SIZE(&info);
    ASSERT_EQ(x.size(), 3 * frameSize);
    ASSERT_EQ(y.size(), 3 * frameSize);
    for (size_t f = 0; f < 3; f++)
        for (guint plane = 0; plane < 3; plane++) {
            const size_t offset = f * frameSize + GST_VIDEO_INFO_PLANE_OFFSET(&info, plane);
            const size_t stride = size_t(GST_VIDEO_INFO_PLANE_STRIDE(&info, plane));
            const size_t width = size_t(GST_VIDEO_INFO_COMP_WIDTH(&info, plane));
            for (size_t row = 0; row < size_t(GST_VIDEO_INFO_COMP_HEIGHT(&info, plane)); row++) {
                const size_t at = offset + row * stride;
                ASSERT_TRUE(std::equal(x.begin() + long(at), x.begin() + long(at + width), y.begin() + long(at)))
                    << "frame " << f << " plane " << plane << " row " << row;
            }
        }
}
