// Audio helpers shared by the VLC audio decoder and encoder: VLC sample formats as GStreamer
// formats, VLC channel masks as GStreamer positions, and the channel orders VLC's encoders take.
// Constant tables; safe from any thread.
#pragma once

#include <gst/audio/audio.h>

#include <vector>

namespace Vantrell {
namespace VLC {

class AudioUtil
{
public:
    // The GStreamer format of a VLC sample-format fourcc; GST_AUDIO_FORMAT_UNKNOWN for any other.
    static GstAudioFormat getAudioFormatFromCodec(guint32 codec);

    // The positions of the channels set in mask, in VLC's interleaving order; a count that
    // doesn't match the mask is logged, and 1 or 2 channels then get mono or stereo.
    static std::vector<GstAudioChannelPosition> channelConfigurationFromVLC(guint32 mask, gint32 channels);

    // A copy in GStreamer's valid order.
    static std::vector<GstAudioChannelPosition> getValidChannelConfiguration(
        const std::vector<GstAudioChannelPosition>& positions);

    // The order in which FFmpeg-based VLC encoders take interleaved samples; empty outside 1 to 8.
    static std::vector<GstAudioChannelPosition> getEncodeChannelConfigurationLibAV(gint32 channels);

    // The VLC channel mask for 1 to 8 channels; 0 for any other count.
    static guint32 channelMaskForCount(gint32 channels);

private:
    AudioUtil() = delete;
};

} // namespace VLC
} // namespace Vantrell
