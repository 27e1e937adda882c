// The decoders' arithmetic without VLC: Xiph header packing, time stamps both ways, output frame
// rates, plane copies with VLC's pitch and RealVideo's time stamp spreading.
#include "Server/Transcoding/Plugins/VLC/DecoderUtil.h"
#include "support/GstTest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vantrell::VLC;

namespace {

// A buffer of one repeated byte, owned by the caller. Giving each header its own value lets a test
// tell from a single byte which header it has landed in.
GstBuffer* filled(size_t size, guint8 value)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_memset(buffer, 0, value, size);
    return buffer;
}

} // namespace

// Packs three headers into one block with their sizes in front, then reads the same headers back
// through caps in the forms that extraData handles.
TEST(VlcDecoderUtil, XiphPackingOfHeaders)
{
    PelloroTest::ensureGstInit();
    // The sizes cover the cases: 30 fits in one size byte, 300 needs a second, and 3000 is last,
    // so its size is not written.
    std::vector<GstBuffer*> headers = {filled(30, 1), filled(300, 2), filled(3000, 3)};
    const std::vector<guint8> packed = DecoderUtil::xiphPack(headers);
    // Count less one, 30, 300 as 255 + 45; the last size is implied.
    const std::vector<guint8> head = {0x02, 30, 255, 45};
    ASSERT_EQ(packed.size(), head.size() + 3330);
    EXPECT_EQ(std::vector<guint8>(packed.begin(), packed.begin() + 4), head);
    // The data starts after the 4 size bytes, so the second header begins at 34 and the third at
    // 334. Checking these places shows that none is shifted or overlaps.
    EXPECT_EQ(packed[4], 1);
    EXPECT_EQ(packed[4 + 30], 2);
    EXPECT_EQ(packed[4 + 330], 3);
    EXPECT_EQ(packed.back(), 3);
    // No headers give an empty result, not a lone count byte.
    EXPECT_TRUE(DecoderUtil::xiphPack({}).empty());

    // In caps: three headers are packed; two give the first one's bytes; codec data alone counts.
    GstStructure* structure = gst_structure_new_empty("audio/x-vorbis");
    GValue array = G_VALUE_INIT;
    gst_value_array_init(&array, 3);
    for (GstBuffer* header : headers)
    {
        GValue value = G_VALUE_INIT;
        g_value_init(&value, GST_TYPE_BUFFER);
        gst_value_set_buffer(&value, header);
        // Moves the value into the array, so it needs no unset. The value holds its own buffer
        // reference, and the header list keeps the one released at the end.
        gst_value_array_append_and_take_value(&array, &value);
    }
    // The structure takes a copy, which is why both arrays are still unset below.
    gst_structure_set_value(structure, "streamheader", &array);
    EXPECT_EQ(DecoderUtil::extraData(structure), packed);

    GValue two = G_VALUE_INIT;
    gst_value_array_init(&two, 2);
    for (size_t i = 0; i < 2; ++i)
    {
        GValue value = G_VALUE_INIT;
        g_value_init(&value, GST_TYPE_BUFFER);
        gst_value_set_buffer(&value, headers[i]);
        gst_value_array_append_and_take_value(&two, &value);
    }
    gst_structure_set_value(structure, "streamheader", &two);
    EXPECT_EQ(DecoderUtil::extraData(structure), std::vector<guint8>(30, 1));

    // With the stream headers gone, the bytes have to come from codec_data.
    gst_structure_remove_field(structure, "streamheader");
    gst_structure_set(structure, "codec_data", GST_TYPE_BUFFER, headers[1], nullptr);
    EXPECT_EQ(DecoderUtil::extraData(structure), std::vector<guint8>(300, 2));
    g_value_unset(&array);
    g_value_unset(&two);
    gst_structure_free(structure);
    for (GstBuffer* header : headers)
        gst_buffer_unref(header);
}

// GStreamer counts in nanoseconds, VLC in microseconds, and VLC 3 takes 0 as no time at all. A
// real time of 0 therefore becomes 1, and so does 999 ns, which is less than a microsecond. A
// missing time gives 1 for audio but 0 for video.
TEST(VlcDecoderUtil, TimeStampsBetweenGStreamerAndVlc)
{
    struct Case
    {
        GstClockTime time;
        gint64 audio;
        gint64 video;
    };
    const Case cases[] = {
        {0, 1, 1},
        {GST_CLOCK_TIME_NONE, 1, 0},
        {999, 1, 1},
        {2500000, 2500, 2500},
        {GST_SECOND, 1000000, 1000000},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(DecoderUtil::audioPtsToVlc(c.time), c.audio) << c.time;
        EXPECT_EQ(DecoderUtil::videoTimeToVlc(c.time), c.video) << c.time;
    }
    // The way back undoes the special values: 1 is the start again and 0 is no time stamp. Other
    // dates are multiplied by 1000.
    EXPECT_EQ(DecoderUtil::pictureDateToPts(1), 0u);
    EXPECT_EQ(DecoderUtil::pictureDateToPts(0), GST_CLOCK_TIME_NONE);
    EXPECT_EQ(DecoderUtil::pictureDateToPts(40000), 40 * GST_MSECOND);
}

TEST(VlcDecoderUtil, OutputFrameRates)
{
    struct Case
    {
        guint n, d;
        bool progressive, realVideo;
        gint outN, outD;
    };
    // Not progressive, 50/1 becomes 50/2, left unreduced, while 25/1 stays. 120/1, 1/2, a zero
    // numerator and a zero denominator give 0/1, GStreamer's mark for a variable rate. Only with
    // the RealVideo flag do 29 and 23 become 30000/1001 and 24000/1001.
    const Case cases[] = {
        {50, 1, false, false, 50, 2},     {50, 1, true, false, 50, 1},   {25, 1, false, false, 25, 1},
        {120, 1, true, false, 0, 1},      {1, 2, true, false, 0, 1},     {0, 1, true, false, 0, 1},
        {25, 0, true, false, 0, 1},       {29, 1, true, true, 30000, 1001}, {23, 1, true, true, 24000, 1001},
        {29, 1, true, false, 29, 1},      {30000, 1001, true, false, 30000, 1001},
    };
    for (const Case& c : cases)
    {
        // Starting from -1 shows that both results are written, even when the rate is 0/1.
        gint n = -1, d = -1;
        DecoderUtil::outputFrameRate(c.n, c.d, c.progressive, c.realVideo, n, d);
        EXPECT_EQ(n, c.outN) << c.n << "/" << c.d << " progressive " << c.progressive;
        EXPECT_EQ(d, c.outD) << c.n << "/" << c.d << " progressive " << c.progressive;
    }
}

TEST(VlcDecoderUtil, PlaneCopyTakesTheNarrowerStride)
{
    const gint rows = 4;
    // One source pitch equals the destination's stride and one has 128 bytes of padding per row,
    // which must not be copied.
    for (gint pitch : {1920, 2048})
    {
        std::vector<guint8> source(size_t(pitch) * rows);
        // 251 divides neither pitch, so each row starts with a different value: row 1 with 163 at
        // pitch 1920 and with 40 at 2048. A copy using the wrong stride cannot match by chance.
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = guint8(i % 251);
        std::vector<guint8> destination(size_t(1920) * rows, 0xee);
        DecoderUtil::copyPlane(destination.data(), 1920, source.data(), pitch, rows);
        for (gint row = 0; row < rows; ++row)
            EXPECT_EQ(std::vector<guint8>(destination.begin() + row * 1920, destination.begin() + (row + 1) * 1920),
                      std::vector<guint8>(source.begin() + row * pitch, source.begin() + row * pitch + 1920))
                << "pitch " << pitch << " row " << row;
    }
    // A wider destination keeps its padding.
    std::vector<guint8> source(size_t(8) * 2, 7);
    std::vector<guint8> destination(size_t(12) * 2, 0);
    // Only 8 bytes per row are copied, the narrower of the two strides, so the last 4 of each 12
    // keep their zeros.
    DecoderUtil::copyPlane(destination.data(), 12, source.data(), 8, 2);
    EXPECT_EQ(destination, (std::vector<guint8>{7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 0, 0, 7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 0, 0}));
}

TEST(VlcDecoderUtil, RealVideoRepeatedTimeStampsAreSpread)
{
    // 0, 40, 40, 40, 160 ms: the repeated ones lose their PTS, wait, and get 80 and 120 ms.
    const GstClockTime ms = GST_MSECOND;
    const GstClockTime input[] = {0, 40 * ms, 40 * ms, 40 * ms, 160 * ms};
    // Neither value is known at first, so the first time stamp has nothing to repeat and is
    // accepted.
    GstClockTime lastAssigned = GST_CLOCK_TIME_NONE;
    GstClockTime lastOutput = GST_CLOCK_TIME_NONE;
    std::vector<GstClockTime> waiting;
    std::vector<GstClockTime> output;
    for (GstClockTime pts : input)
    {
        // The check also updates lastAssigned, so the calls must follow the order of the input.
        waiting.push_back(DecoderUtil::checkRealVideoPts(pts, lastAssigned));
        if (!GST_CLOCK_TIME_IS_VALID(waiting.back()))
            continue;
        // A valid time stamp closes the run. With 40 ms last put out and none, none, 160 waiting,
        // the gap of 120 ms is split into three steps of 40, giving 80, 120 and 160.
        DecoderUtil::spreadTimestamps(waiting, GST_CLOCK_TIME_IS_VALID(lastOutput) ? lastOutput : 0);
        output.insert(output.end(), waiting.begin(), waiting.end());
        lastOutput = output.back();
        waiting.clear();
    }
    EXPECT_EQ(output, (std::vector<GstClockTime>{0, 40 * ms, 80 * ms, 120 * ms, 160 * ms}));

    // Within 2 ms of the last one, or before it, is a repeat too.
    GstClockTime last = 100 * ms;
    EXPECT_EQ(DecoderUtil::checkRealVideoPts(102 * ms, last), GST_CLOCK_TIME_NONE);
    EXPECT_EQ(DecoderUtil::checkRealVideoPts(90 * ms, last), GST_CLOCK_TIME_NONE);
    // A time stamp that jumps back is refused but still becomes the new reference for the next
    // one.
    EXPECT_EQ(last, 90 * ms);
}

// J420 and I420 share a plane layout and so map to the same format. A chroma without a mapping,
// here RGB8 or the made-up XXXX, gives UNKNOWN.
TEST(VlcDecoderUtil, VideoFormatsFromVlcChromas)
{
    PelloroTest::ensureGstInit();
    const std::pair<const char*, GstVideoFormat> cases[] = {
        {"I420", GST_VIDEO_FORMAT_I420}, {"J420", GST_VIDEO_FORMAT_I420}, {"NV12", GST_VIDEO_FORMAT_NV12},
        {"I422", GST_VIDEO_FORMAT_Y42B}, {"GREY", GST_VIDEO_FORMAT_GRAY8}, {"I0AL", GST_VIDEO_FORMAT_I420_10LE},
        {"RGB8", GST_VIDEO_FORMAT_UNKNOWN}, {"XXXX", GST_VIDEO_FORMAT_UNKNOWN},
    };
    for (const auto& c : cases)
    {
        const guint32 chroma = GST_MAKE_FOURCC(c.first[0], c.first[1], c.first[2], c.first[3]);
        EXPECT_EQ(DecoderUtil::videoFormatFromVLC(chroma), c.second) << c.first;
    }
}
