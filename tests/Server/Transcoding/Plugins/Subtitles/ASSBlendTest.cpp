// The eight blending routines of "assrenderer" on hand-made libass image lists: byte orders,
// coverage and transparency weights, 4:2:0 chroma weighting and clipping at the frame edges.
// Expected values are worked out by hand from the blending formulas.
#include "Server/Transcoding/Plugins/Subtitles/ASSSubRenderer.h"
#include "support/GstTest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// One single-colour image with a uniform coverage.
struct Image
{
    // Position and size in pixels. The image may reach past the frame edge or start beyond it; the
    // clipping test relies on both.
    int x, y, w, h;
    // Red, green and blue from the top byte down, with transparency rather than opacity in the
    // lowest byte: 0xC8643200 is 200, 100, 50 and fully opaque.
    uint32_t color;
    unsigned char coverage;
};

// Owns a zeroed buffer that stays mapped read-write from constructor to destructor, so pixels can
// be written, blended over and read back without mapping again. Zero means black for the packed
// formats; the planar test fills its planes itself to get video-range black.
class Frame
{
public:
    // GStreamer has to be initialised before the first buffer call. A failed mapping is only
    // recorded with EXPECT, because gtest's ASSERT macros return from the function and do not
    // compile in a constructor.
    Frame(GstVideoFormat format, int width, int height)
    {
        PelloroTest::ensureGstInit();
        gst_video_info_set_format(&info, format, width, height);
        buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        gst_buffer_memset(buffer, 0, 0, GST_VIDEO_INFO_SIZE(&info));
        EXPECT_TRUE(gst_video_frame_map(&frame, &info, buffer, GST_MAP_READWRITE));
    }

    // The mapping refers to the buffer's memory, so it ends before the reference is dropped.
    ~Frame()
    {
        gst_video_frame_unmap(&frame);
        gst_buffer_unref(buffer);
    }

    // Draws the images, chained in order, with the format's routine.
    void draw(const std::vector<Image>& images)
    {
        // Sized up front so that the address of list[i + 1], stored in next below, stays valid
        // while the list is filled.
        std::vector<ASS_Image> list(images.size());
        for (size_t i = 0; i < images.size(); ++i)
        {
            const Image& image = images[i];
            // The bytes must outlive the blit call, so the member keeps them. When the outer
            // vector grows it moves the inner ones, which keep their storage, and pointers already
            // put into the list stay good.
            bitmaps.emplace_back(size_t(image.w * image.h), image.coverage);
            list[i] = {};
            list[i].w = image.w;
            list[i].h = image.h;
            // The bitmap has no row padding, so its stride is its width.
            list[i].stride = image.w;
            list[i].bitmap = bitmaps.back().data();
            list[i].color = image.color;
            list[i].dst_x = image.x;
            list[i].dst_y = image.y;
            list[i].next = i + 1 < images.size() ? &list[i + 1] : nullptr;
        }
        ASSBlitFunction blit = ass_renderer_blit_function_for_format(GST_VIDEO_INFO_FORMAT(&info));
        ASSERT_TRUE(blit);
        // An empty vector becomes a null list head. The nodes are local and are gone once draw
        // returns.
        blit(list.empty() ? nullptr : list.data(), &frame);
    }

    // Coordinates count in samples of the given plane: in a 4 x 4 frame of a 4:2:0 format the
    // chroma planes take x and y from 0 to 1. The default of one byte suits planar formats; packed
    // ones pass 3 or 4.
    guint8* pixel(int plane, int x, int y, int bytes = 1)
    {
        return static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane)) +
               y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane) + x * bytes;
    }

    void fillPlane(int plane, guint8 value)
    {
        // The macro expects a component, not a plane. In YV12 these differ for U and V, but both
        // have the same height, so a 4-row frame gives 2 rows either way.
        const int rows = GST_VIDEO_FORMAT_INFO_SCALE_HEIGHT(info.finfo, plane, GST_VIDEO_INFO_HEIGHT(&info));
        for (int y = 0; y < rows; ++y)
            memset(pixel(plane, 0, y), value, GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane));
    }

    GstVideoInfo info;
    GstBuffer* buffer = nullptr;
    GstVideoFrame frame;
    // Grows with every draw and is freed with the frame.
    std::vector<std::vector<unsigned char>> bitmaps;
};

struct PackedFormat
{
    GstVideoFormat format;
    int bytes;
    int red, green, blue; // byte offsets within a pixel
};

// The three-byte formats come last and have no padding byte, which is why the test looks at bytes
// before checking it.
const PackedFormat PACKED[] = {
    {GST_VIDEO_FORMAT_RGBx, 4, 0, 1, 2}, {GST_VIDEO_FORMAT_BGRx, 4, 2, 1, 0}, {GST_VIDEO_FORMAT_xRGB, 4, 1, 2, 3},
    {GST_VIDEO_FORMAT_xBGR, 4, 3, 2, 1}, {GST_VIDEO_FORMAT_RGB, 3, 0, 1, 2},  {GST_VIDEO_FORMAT_BGR, 3, 2, 1, 0},
};

} // namespace

// One pixel at (1, 2) is drawn on black, so each result is the component times its weight:
// transparency 0x80 leaves 255 - 128 = 127, and coverage 128 leaves 128.
TEST(ASSBlend, PackedFormatsTakeTheColourInTheirByteOrder)
{
    struct Case
    {
        const char* what;
        uint32_t color;
        unsigned char coverage;
        guint8 red, green, blue;
    };
    const Case cases[] = {
        {"white opaque, full coverage", 0xFFFFFF00, 255, 255, 255, 255},
        {"white opaque, coverage 128", 0xFFFFFF00, 128, 128, 128, 128},
        {"white half transparent", 0xFFFFFF80, 255, 127, 127, 127},
        {"three distinct components", 0xC8643200, 255, 200, 100, 50},
    };
    for (const PackedFormat& f : PACKED)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(gst_video_format_to_string(f.format)) + ": " + c.what);
            Frame frame(f.format, 4, 4);
            frame.draw({{1, 2, 1, 1, c.color, c.coverage}});
            const guint8* p = frame.pixel(0, 1, 2, f.bytes);
            EXPECT_EQ(p[f.red], c.red);
            EXPECT_EQ(p[f.green], c.green);
            EXPECT_EQ(p[f.blue], c.blue);
            if (f.bytes == 4)
            {
                // The four offsets of a pixel add up to 0 + 1 + 2 + 3 = 6, so subtracting the
                // three colour offsets leaves the padding byte: 3 for RGBx, 0 for xRGB.
                EXPECT_EQ(p[6 - f.red - f.green - f.blue], 0) << "the padding byte is left alone";
            }
            // neighbours untouched
            for (int b = 0; b < f.bytes; ++b)
            {
                EXPECT_EQ(frame.pixel(0, 0, 2, f.bytes)[b], 0);
                EXPECT_EQ(frame.pixel(0, 2, 2, f.bytes)[b], 0);
                EXPECT_EQ(frame.pixel(0, 1, 1, f.bytes)[b], 0);
            }
        }
    }
}

TEST(ASSBlend, ImagesAreCutAtTheFrameEdgeAndSkippedBeyondIt)
{
    const GstVideoFormat formats[] = {GST_VIDEO_FORMAT_RGBx, GST_VIDEO_FORMAT_RGB, GST_VIDEO_FORMAT_I420,
                                      GST_VIDEO_FORMAT_YV12};
    for (GstVideoFormat format : formats)
    {
        SCOPED_TRACE(gst_video_format_to_string(format));
        const bool planar = format == GST_VIDEO_FORMAT_I420 || format == GST_VIDEO_FORMAT_YV12;
        // Packed formats step by the pixel stride of component 0, 4 for RGBx and 3 for RGB; for
        // planar ones only the luma plane is read.
        const int bytes = planar ? 1 : GST_VIDEO_FORMAT_INFO_PSTRIDE(gst_video_format_get_info(format), 0);
        // 3 x 3 at (2, 2) in a 4 x 4 frame; the others start on or beyond the edge
        Frame frame(format, 4, 4);
        // Of the first image only columns and rows 2 and 3 fit. The others start at the right
        // edge, below the bottom and past both, and must leave no mark.
        frame.draw({{2, 2, 3, 3, 0xFFFFFF00, 255}, {4, 0, 2, 2, 0xFFFFFF00, 255}, {0, 5, 2, 2, 0xFFFFFF00, 255},
                    {9, 9, 2, 2, 0xFFFFFF00, 255}});
        const int white = planar ? 254 : 255; // the routine's fixed-point luma of white
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(frame.pixel(0, x, y, bytes)[0], x >= 2 && y >= 2 ? white : 0) << x << "," << y;
    }
}

// Chroma moves by the share of its 2 x 2 block that is covered, rounded down. One red pixel of
// four takes U from 128 towards 85 by 43 / 4, giving 117, and V towards 255 by 127 / 4, giving
// 159. White at coverage 128 takes luma from 16 to 16 + 238 * 128 / 255, about 135.
TEST(ASSBlend, PlanarFormatsBlendLumaPerPixelAndChromaPerBlock)
{
    // Black in video range; red FF0000 is Y 76, U 85, V 255 in the routine's conversion, white
    // Y 254, U 128, V 129.
    struct Case
    {
        const char* what;
        Image image;
        guint8 luma[4][4];
        guint8 u[2][2];
        guint8 v[2][2];
    };
    const Case cases[] = {
        {"a whole 2 x 2 block",
         {2, 2, 2, 2, 0xFF000000, 255},
         {{16, 16, 16, 16}, {16, 16, 16, 16}, {16, 16, 76, 76}, {16, 16, 76, 76}},
         {{128, 128}, {128, 85}},
         {{128, 128}, {128, 255}}},
        {"one pixel at an odd x weighs a quarter of its block",
         {3, 2, 1, 1, 0xFF000000, 255},
         {{16, 16, 16, 16}, {16, 16, 16, 16}, {16, 16, 16, 76}, {16, 16, 16, 16}},
         {{128, 128}, {128, 117}},
         {{128, 128}, {128, 159}}},
        {"an odd start touches two blocks",
         {1, 0, 2, 2, 0xFF000000, 255},
         {{16, 76, 76, 16}, {16, 76, 76, 16}, {16, 16, 16, 16}, {16, 16, 16, 16}},
         {{106, 106}, {128, 128}}, // two pixels of four: k = 128
         {{191, 191}, {128, 128}}},
        {"white at coverage 128",
         {0, 0, 2, 2, 0xFFFFFF00, 128},
         {{135, 135, 16, 16}, {135, 135, 16, 16}, {16, 16, 16, 16}, {16, 16, 16, 16}},
         {{128, 128}, {128, 128}},
         {{128, 128}, {128, 128}}},
    };
    for (GstVideoFormat format : {GST_VIDEO_FORMAT_I420, GST_VIDEO_FORMAT_YV12})
    {
        // I420 stores U then V; YV12 V then U.
        const int uPlane = format == GST_VIDEO_FORMAT_I420 ? 1 : 2;
        const int vPlane = format == GST_VIDEO_FORMAT_I420 ? 2 : 1;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(gst_video_format_to_string(format)) + ": " + c.what);
            Frame frame(format, 4, 4);
            // 16 and 128 are black in video range; a zeroed frame would have strongly coloured
            // chroma and the expected values would not hold.
            frame.fillPlane(0, 16);
            frame.fillPlane(1, 128);
            frame.fillPlane(2, 128);
            frame.draw({c.image});
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x)
                    EXPECT_EQ(*frame.pixel(0, x, y), c.luma[y][x]) << "luma " << x << "," << y;
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 2; ++x)
                {
                    EXPECT_EQ(*frame.pixel(uPlane, x, y), c.u[y][x]) << "U " << x << "," << y;
                    EXPECT_EQ(*frame.pixel(vPlane, x, y), c.v[y][x]) << "V " << x << "," << y;
                }
        }
    }
}

// RGBA has the byte layout of RGBx and NV12 the chroma resolution of I420, yet neither may get a
// routine: near matches must yield null, as an unknown format does.
TEST(ASSBlend, OnlyTheEightFormatsHaveARoutine)
{
    for (const PackedFormat& f : PACKED)
        EXPECT_TRUE(ass_renderer_blit_function_for_format(f.format)) << gst_video_format_to_string(f.format);
    EXPECT_TRUE(ass_renderer_blit_function_for_format(GST_VIDEO_FORMAT_I420));
    EXPECT_TRUE(ass_renderer_blit_function_for_format(GST_VIDEO_FORMAT_YV12));
    for (GstVideoFormat other : {GST_VIDEO_FORMAT_RGBA, GST_VIDEO_FORMAT_NV12, GST_VIDEO_FORMAT_YUY2,
                                 GST_VIDEO_FORMAT_UNKNOWN})
        EXPECT_FALSE(ass_renderer_blit_function_for_format(other)) << gst_video_format_to_string(other);
}
