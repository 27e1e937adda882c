/*
 * Converts stream descriptions between GStreamer and VLC: codec headers, timestamps, frame rates,
 * picture planes and pixel formats. The functions keep no changing state of their own; the
 * RealVideo timestamp check keeps its memory in a variable the caller passes in again for each
 * picture. VLC reserves time 0 for "no time", so a real zero is sent to VLC as 1 and turned back
 * into 0 on the way out.
 */
#include "DecoderUtil.h"

#include "CodecTable.h"
#include "Log.h"

#include <cstring>

namespace Vantrell {
namespace VLC {

// Xiph lacing: a byte with the header count minus one, the sizes of all headers but the last, then
// the headers themselves. Sizes 30, 300 and 4000 give 2, 30, 255, 45 and then the data. The
// buffers must not be null.
std::vector<guint8> DecoderUtil::xiphPack(const std::vector<GstBuffer*>& headers)
{
    std::vector<guint8> packed;
    if (headers.empty())
        return packed;
    packed.push_back(guint8(headers.size() - 1));
    // The last size is left out because a reader gets it from the bytes that remain.
    for (size_t i = 0; i + 1 < headers.size(); ++i)
    {
        gsize remaining = gst_buffer_get_size(headers[i]);
        // A size is a run of 255s closed by a smaller byte, so exactly 255 is written as 255, 0;
        // without the closing 0 the next size would be read as part of this one.
        while (remaining > 254)
        {
            packed.push_back(255);
            remaining -= 255;
        }
        packed.push_back(guint8(remaining));
    }
    for (GstBuffer* header : headers)
    {
        const gsize size = gst_buffer_get_size(header);
        const size_t offset = packed.size();
        packed.resize(offset + size);
        gst_buffer_extract(header, 0, packed.data() + offset, size);
    }
    return packed;
}

std::vector<guint8> DecoderUtil::extraData(const GstStructure* structure)
{
    std::vector<guint8> extra;
    const GValue* codecData = gst_structure_get_value(structure, "codec_data");
    if (codecData && GST_VALUE_HOLDS_BUFFER(codecData))
    {
        GstBuffer* buffer = gst_value_get_buffer(codecData);
        extra.resize(gst_buffer_get_size(buffer));
        gst_buffer_extract(buffer, 0, extra.data(), extra.size());
    }
    // A usable streamheader replaces what codec_data gave; one that is empty or starts with
    // something other than a buffer leaves it in place.
    const GValue* headers = gst_structure_get_value(structure, "streamheader");
    if (headers && GST_VALUE_HOLDS_ARRAY(headers))
    {
        std::vector<GstBuffer*> buffers;
        for (guint i = 0; i < gst_value_array_get_size(headers); ++i)
        {
            const GValue* header = gst_value_array_get_value(headers, i);
            // Non-buffers are kept as null, so that they still count and the headers keep their
            // places.
            buffers.push_back(GST_VALUE_HOLDS_BUFFER(header) ? gst_value_get_buffer(header) : nullptr);
        }
        // Exactly three buffers are taken for a Xiph header set and laced together. For other
        // counts only the first header is used.
        if (buffers.size() == 3 && buffers[0] && buffers[1] && buffers[2])
        {
            extra = xiphPack(buffers);
        }
        else if (!buffers.empty() && buffers[0])
        {
            extra.resize(gst_buffer_get_size(buffers[0]));
            gst_buffer_extract(buffers[0], 0, extra.data(), extra.size());
        }
    }
    return extra;
}

gint64 DecoderUtil::audioPtsToVlc(GstClockTime pts)
{
    // An invalid time and times under one microsecond all become 1, so audio blocks always carry a
    // date VLC counts as valid.
    const gint64 microseconds = GST_CLOCK_TIME_IS_VALID(pts) ? gint64(pts / 1000) : 0;
    return microseconds == 0 ? 1 : microseconds;
}

gint64 DecoderUtil::videoTimeToVlc(GstClockTime time)
{
    // Unlike the audio version, this passes a missing time on as 0, VLC's "no time", and keeps 1
    // for real times below a microsecond.
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return 0;
    if (time < 1000)
        return 1;
    return gint64(time / 1000);
}

GstClockTime DecoderUtil::pictureDateToPts(gint64 date)
{
    if (date == 0)
        return GST_CLOCK_TIME_NONE;
    // Undoes the shift made by videoTimeToVlc, so a stream that starts at zero gets zero back.
    if (date == 1)
        return 0;
    return GstClockTime(date) * 1000;
}

void DecoderUtil::outputFrameRate(guint numerator, guint denominator, bool progressive, bool realVideo,
                                  gint& outNumerator, gint& outDenominator)
{
    // 0/1 is GStreamer's way of saying the rate is unknown or variable; it stands when the input
    // is zero or outside 1 to 100 frames per second.
    outNumerator = 0;
    outDenominator = 1;
    if (numerator == 0 || denominator == 0)
        return;
    const double rate = double(numerator) / denominator;
    if (rate < 1 || rate > 100)
        return;
    outNumerator = gint(numerator);
    outDenominator = gint(denominator);
    // A high rate on interlaced video is taken as fields, two to a frame: 50/1 becomes 50/2, which
    // is 25 frames. Progressive 50/1 stays.
    if (rate > 40 && !progressive)
        outDenominator *= 2;
    // RealVideo's whole-number 29 and 23 stand for the NTSC rates 30000/1001 and 24000/1001, about
    // 29.97 and 23.98.
    if (realVideo && outNumerator == 29 && outDenominator == 1)
    {
        outNumerator = 30000;
        outDenominator = 1001;
    }
    else if (realVideo && outNumerator == 23 && outDenominator == 1)
    {
        outNumerator = 24000;
        outDenominator = 1001;
    }
}

void DecoderUtil::copyPlane(guint8* destination, gint destinationStride, const guint8* source, gint sourcePitch,
                            gint rows)
{
    if (rows <= 0)
        return;
    // The smaller of the two strides keeps each row's copy inside both planes.
    const gint bytes = std::min(destinationStride, sourcePitch);
    // With equal strides the rows lie alike in both planes, so one copy covers them, padding
    // included.
    if (destinationStride == sourcePitch)
    {
        std::memcpy(destination, source, size_t(rows) * size_t(bytes));
        return;
    }
    for (gint row = 0; row < rows; ++row)
        std::memcpy(destination + size_t(row) * destinationStride, source + size_t(row) * sourcePitch, size_t(bytes));
}

GstClockTime DecoderUtil::checkRealVideoPts(GstClockTime pts, GstClockTime& lastAssigned)
{
    const GstClockTime last = lastAssigned;
    // Stored before the checks, so a rejected time still becomes the next reference. After 100 ms,
    // 102 ms is refused as only 2 ms later, but 105 ms then passes, being 3 ms after 102.
    lastAssigned = pts;
    if (!GST_CLOCK_TIME_IS_VALID(last))
        return pts;
    // The order test comes before the subtraction, which is unsigned and would wrap to a huge gap
    // for a time that runs backwards.
    if (GST_CLOCK_TIME_IS_VALID(pts) && pts >= last && pts - last > 2 * GST_MSECOND)
        return pts;
    return GST_CLOCK_TIME_NONE;
}

void DecoderUtil::spreadTimestamps(std::vector<GstClockTime>& pts, GstClockTime start)
{
    const guint64 n = pts.size();
    if (n < 2)
        return;
    // The last entry must be valid and not before start, as the subtraction is unsigned.
    const guint64 span = pts.back() - start;
    // Spaces the earlier entries evenly up to the last, which stays as it is: three entries ending
    // at 90 with start 0 become 30, 60, 90. Multiplying before dividing keeps rounding errors from
    // adding up.
    for (guint64 i = 0; i + 1 < n; ++i)
        pts[i] = start + (i + 1) * span / n;
}

GstVideoFormat DecoderUtil::videoFormatFromVLC(guint32 chroma)
{
    struct Row
    {
        guint32 chroma;
        GstVideoFormat format;
    };
#define FOURCC VN_VLC_FOURCC
    static const Row rows[] = {
        {FOURCC('I', '4', '2', '0'), GST_VIDEO_FORMAT_I420},      {FOURCC('J', '4', '2', '0'), GST_VIDEO_FORMAT_I420},
        {FOURCC('Y', 'V', '1', '2'), GST_VIDEO_FORMAT_YV12},      {FOURCC('N', 'V', '1', '2'), GST_VIDEO_FORMAT_NV12},
        {FOURCC('N', 'V', '2', '1'), GST_VIDEO_FORMAT_NV21},      {FOURCC('I', '4', '2', '2'), GST_VIDEO_FORMAT_Y42B},
        {FOURCC('J', '4', '2', '2'), GST_VIDEO_FORMAT_Y42B},      {FOURCC('I', '4', '4', '4'), GST_VIDEO_FORMAT_Y444},
        {FOURCC('J', '4', '4', '4'), GST_VIDEO_FORMAT_Y444},      {FOURCC('I', '4', '1', '1'), GST_VIDEO_FORMAT_Y41B},
        {FOURCC('I', '4', '1', '0'), GST_VIDEO_FORMAT_YUV9},      {FOURCC('Y', 'V', 'U', '9'), GST_VIDEO_FORMAT_YVU9},
        {FOURCC('Y', 'U', 'Y', '2'), GST_VIDEO_FORMAT_YUY2},      {FOURCC('U', 'Y', 'V', 'Y'), GST_VIDEO_FORMAT_UYVY},
        {FOURCC('Y', '2', '1', '1'), GST_VIDEO_FORMAT_UYVY},      {FOURCC('Y', 'V', 'Y', 'U'), GST_VIDEO_FORMAT_YVYU},
        {FOURCC('v', '2', '1', '0'), GST_VIDEO_FORMAT_v210},      {FOURCC('G', 'R', 'E', 'Y'), GST_VIDEO_FORMAT_GRAY8},
        {FOURCC('R', 'V', '3', '2'), GST_VIDEO_FORMAT_RGBx},      {FOURCC('R', 'V', '2', '4'), GST_VIDEO_FORMAT_RGB},
        {FOURCC('R', 'V', '1', '6'), GST_VIDEO_FORMAT_RGB16},     {FOURCC('R', 'V', '1', '5'), GST_VIDEO_FORMAT_RGB15},
        {FOURCC('R', 'G', 'B', 'P'), GST_VIDEO_FORMAT_RGB8P},     {FOURCC('R', 'G', 'B', '8'), GST_VIDEO_FORMAT_UNKNOWN},
        {FOURCC('I', '0', 'A', 'L'), GST_VIDEO_FORMAT_I420_10LE}, {FOURCC('I', '0', 'A', 'B'), GST_VIDEO_FORMAT_I420_10BE},
        {FOURCC('I', '2', 'A', 'L'), GST_VIDEO_FORMAT_I422_10LE}, {FOURCC('I', '2', 'A', 'B'), GST_VIDEO_FORMAT_I422_10BE},
        {FOURCC('I', '4', 'A', 'L'), GST_VIDEO_FORMAT_Y444_10LE}, {FOURCC('I', '4', 'A', 'B'), GST_VIDEO_FORMAT_Y444_10BE},
    };
#undef FOURCC
    for (const Row& row : rows)
    {
        if (row.chroma == chroma)
            return row.format;
    }
    // The fourcc's first character is in the lowest byte, hence the shifts upwards.
    VLC_LOG_ERROR("Unsupported pixel format %c%c%c%c\n", char(chroma & 0xff), char((chroma >> 8) & 0xff),
                  char((chroma >> 16) & 0xff), char(chroma >> 24));
    return GST_VIDEO_FORMAT_UNKNOWN;
}

} // namespace VLC
} // namespace Vantrell
