/*
 * Translates VLC's audio descriptions into GStreamer's by looking them up in constant tables.
 * Sample formats are matched by fourcc; channel masks are walked bit by bit in VLC's interleaving
 * order, giving a list of positions. To reorder samples, a caller gets a mask from the channel
 * count, turns it into VLC's order, and derives GStreamer's order from that same list, so both
 * lists hold the same positions. An unknown format gives GST_AUDIO_FORMAT_UNKNOWN and an
 * unsupported channel count an empty list or a zero mask.
 */
#include "AudioUtil.h"

#include "CodecTable.h"
#include "Log.h"

namespace Vantrell {
namespace VLC {

namespace {

#define FOURCC VN_VLC_FOURCC

// VLC's channel bits in the order it interleaves samples, and their GStreamer positions.
const guint32 vlcChannelOrder[] = {0x2, 0x4, 0x100, 0x200, 0x20, 0x40, 0x10, 0x1, 0x1000};
// Runs parallel to vlcChannelOrder: bit 0x100, at index 2, is the side left position at index 2
// here. An entry added to or moved in one table needs the same change in the other.
const GstAudioChannelPosition gstPositions[] = {
    GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT,  GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT,   GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_REAR_LEFT,   GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT,
    GST_AUDIO_CHANNEL_POSITION_REAR_CENTER, GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER,
    GST_AUDIO_CHANNEL_POSITION_LFE1,
};

// Eight channels: centre, left, right, middle left and right, rear left and right, LFE.
const guint32 channelLayouts[] = {0x1, 0x6, 0x7, 0x66, 0x67, 0x1067, 0x1077, 0x1367};

struct FormatRow
{
    guint32 codec;
    GstAudioFormat format;
};

// The last letter of the multi-byte codes gives the byte order, l for little-endian and b for
// big-endian, so each width needs a row for both.
const FormatRow formats[] = {
    {FOURCC('s', '8', ' ', ' '), GST_AUDIO_FORMAT_S8},     {FOURCC('u', '8', ' ', ' '), GST_AUDIO_FORMAT_U8},
    {FOURCC('s', '1', '6', 'l'), GST_AUDIO_FORMAT_S16LE},  {FOURCC('s', '1', '6', 'b'), GST_AUDIO_FORMAT_S16BE},
    {FOURCC('u', '1', '6', 'l'), GST_AUDIO_FORMAT_U16LE},  {FOURCC('u', '1', '6', 'b'), GST_AUDIO_FORMAT_U16BE},
    {FOURCC('s', '2', '4', 'l'), GST_AUDIO_FORMAT_S24LE},  {FOURCC('s', '2', '4', 'b'), GST_AUDIO_FORMAT_S24BE},
    {FOURCC('u', '2', '4', 'l'), GST_AUDIO_FORMAT_U24LE},  {FOURCC('u', '2', '4', 'b'), GST_AUDIO_FORMAT_U24BE},
    {FOURCC('s', '3', '2', 'l'), GST_AUDIO_FORMAT_S32LE},  {FOURCC('s', '3', '2', 'b'), GST_AUDIO_FORMAT_S32BE},
    {FOURCC('u', '3', '2', 'l'), GST_AUDIO_FORMAT_U32LE},  {FOURCC('u', '3', '2', 'b'), GST_AUDIO_FORMAT_U32BE},
    {FOURCC('f', '3', '2', 'l'), GST_AUDIO_FORMAT_F32LE},  {FOURCC('f', '3', '2', 'b'), GST_AUDIO_FORMAT_F32BE},
    {FOURCC('f', '6', '4', 'l'), GST_AUDIO_FORMAT_F64LE},  {FOURCC('f', '6', '4', 'b'), GST_AUDIO_FORMAT_F64BE},
};

} // namespace

GstAudioFormat AudioUtil::getAudioFormatFromCodec(guint32 codec)
{
    for (const FormatRow& row : formats)
    {
        if (row.codec == codec)
            return row.format;
    }
    return GST_AUDIO_FORMAT_UNKNOWN;
}

std::vector<GstAudioChannelPosition> AudioUtil::channelConfigurationFromVLC(guint32 mask, gint32 channels)
{
    std::vector<GstAudioChannelPosition> positions;
    // The table's order decides the result, not the bits' numeric order: mask 0x67 gives front
    // left, front right, rear left, rear right, front centre, though the centre is the lowest bit.
    for (size_t channel = 0; channel < G_N_ELEMENTS(vlcChannelOrder); ++channel)
    {
        if (mask & vlcChannelOrder[channel])
            positions.push_back(gstPositions[channel]);
    }
    // A lone left or right channel is really mono: mask 0x2 gives MONO. A lone centre, mask 0x1,
    // stays FRONT_CENTER.
    if (positions.size() == 1 && (positions[0] == GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT ||
                                  positions[0] == GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT))
        positions[0] = GST_AUDIO_CHANNEL_POSITION_MONO;
    // For more than two channels the mask's positions are returned despite the mismatch: mask 0x6
    // with 6 channels gives two positions. A caller must therefore compare the list's size with
    // its channel count before using it to reorder samples.
    if (static_cast<gint32>(positions.size()) != channels)
    {
        VLC_LOG_WARNING("Channel count (%i) doesn't match channel layout (%x)", channels, mask);
        if (channels == 2)
            positions = {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT};
        else if (channels == 1)
            positions = {GST_AUDIO_CHANNEL_POSITION_MONO};
    }
    return positions;
}

std::vector<GstAudioChannelPosition> AudioUtil::getValidChannelConfiguration(
    const std::vector<GstAudioChannelPosition>& positions)
{
    std::vector<GstAudioChannelPosition> valid(positions);
    // Only the order changes, never the set of positions, which is what lets the result pair with
    // the input in a reorder call. An empty list has no data to pass on.
    if (!valid.empty())
        gst_audio_channel_positions_to_valid_order(valid.data(), static_cast<gint>(valid.size()));
    return valid;
}

std::vector<GstAudioChannelPosition> AudioUtil::getEncodeChannelConfigurationLibAV(gint32 channels)
{
    // Shared start of the layouts for six, seven and eight channels. Here centre and LFE come
    // before the surround pair, unlike the order channelConfigurationFromVLC gives.
    const GstAudioChannelPosition sixChannels[] = {
        GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
        GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_LFE1,
        GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT, GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT,
    };
    switch (channels)
    {
    case 1:
        return {GST_AUDIO_CHANNEL_POSITION_MONO};
    case 2:
        return {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT};
    case 3:
        return {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
                GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER};
    case 4:
        return {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
                GST_AUDIO_CHANNEL_POSITION_REAR_LEFT, GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT};
    case 5:
        return {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
                GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT,
                GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT};
    case 6:
        return std::vector<GstAudioChannelPosition>(sixChannels, sixChannels + 6);
    case 7:
    {
        // Seven channels add a rear centre after the common six; eight add a rear pair instead.
        std::vector<GstAudioChannelPosition> positions(sixChannels, sixChannels + 6);
        positions.push_back(GST_AUDIO_CHANNEL_POSITION_REAR_CENTER);
        return positions;
    }
    case 8:
    {
        std::vector<GstAudioChannelPosition> positions(sixChannels, sixChannels + 6);
        positions.push_back(GST_AUDIO_CHANNEL_POSITION_REAR_LEFT);
        positions.push_back(GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT);
        return positions;
    }
    default:
        return {};
    }
}

guint32 AudioUtil::channelMaskForCount(gint32 channels)
{
    if (channels < 1 || channels > static_cast<gint32>(G_N_ELEMENTS(channelLayouts)))
        return 0;
    // The entry at index n - 1 has exactly n bits set, so channelConfigurationFromVLC finds no
    // mismatch when given the same count: 6 channels give 0x1067, which is six positions.
    return channelLayouts[channels - 1];
}

} // namespace VLC
} // namespace Vantrell
