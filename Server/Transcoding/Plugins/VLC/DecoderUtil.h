// The arithmetic the VLC decoders share with no VLC object behind it: header packing, time
// stamps between GStreamer and VLC, frame rates, plane copies and the spreading of RealVideo's
// repeated time stamps. Pure functions; safe from any thread.
#pragma once

#include <gst/video/video.h>

#include <vector>

namespace Vantrell {
namespace VLC {

class DecoderUtil
{
public:
    // Headers in Xiph lacing: their count less one, the sizes of all but the last, then all bytes.
    static std::vector<guint8> xiphPack(const std::vector<GstBuffer*>& headers);

    // The codec data, or the stream headers that replace it: three are Xiph-packed, otherwise
    // the first one counts.
    static std::vector<guint8> extraData(const GstStructure* structure);

    // An audio block's time in microseconds; VLC reads 0 as no time, so 0 becomes 1.
    static gint64 audioPtsToVlc(GstClockTime pts);

    // A video block's time in microseconds: NONE gives 0 (no time), below 1 µs gives 1.
    static gint64 videoTimeToVlc(GstClockTime time);

    // A picture's date as a PTS: 0 gives NONE, 1 gives 0.
    static GstClockTime pictureDateToPts(gint64 date);

    // The output frame rate for VLC's rate numerator / denominator: 0/1 outside 1 to 100
    // frames per second; a field rate above 40 of interlaced pictures halved; RealVideo's
    // rounded NTSC rates made exact.
    static void outputFrameRate(guint numerator, guint denominator, bool progressive, bool realVideo,
                                gint& outNumerator, gint& outDenominator);

    // Copies rows of a plane: the narrower of the two strides per row, in one piece when the
    // strides are equal.
    static void copyPlane(guint8* destination, gint destinationStride, const guint8* source, gint sourcePitch,
                          gint rows);

    // RealVideo's time stamp check: keeps pts when it is more than 2 ms after the last one given
    // out, else NONE; lastAssigned becomes pts either way.
    static GstClockTime checkRealVideoPts(GstClockTime pts, GstClockTime& lastAssigned);

    // Spreads the time stamps of waiting frames evenly from start to the last one's PTS, which
    // must be valid; the last keeps its own.
    static void spreadTimestamps(std::vector<GstClockTime>& pts, GstClockTime start);

    // The GStreamer format of a VLC chroma; GST_VIDEO_FORMAT_UNKNOWN (logged unless 'RGB8')
    // for any other.
    static GstVideoFormat videoFormatFromVLC(guint32 chroma);

private:
    DecoderUtil() = delete;
};

} // namespace VLC
} // namespace Vantrell
