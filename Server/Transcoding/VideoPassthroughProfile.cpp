/*
 * Builds the profile of a copied video branch from the properties the analysis left on the stream.
 * The constructor is private, so forStream() is the way in: it settles the bitrate first, then
 * replaces the default codec if the stream's own can be derived, then fills in the size.
 */
#include "Server/Transcoding/VideoPassthroughProfile.h"

#include "Server/Transcoding/H264Codec.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::String;
using Model::MediaInfo;

const char* const VideoPassthroughProfile::CODEC = "avc1.4d001f";

VideoPassthroughProfile::VideoPassthroughProfile(int bitrate)
    : SimpleProfile(CODEC, bitrate, true)
{
}

Foundation::AutoPtr<VideoPassthroughProfile>
VideoPassthroughProfile::forStream(const Foundation::AutoPtr<MediaInfo::Stream>& stream)
{
    const int average = stream->property(MediaInfo::PROP_AVERAGE_BITRATE, Model::Value::emptyValue()).intValue();
    // An average of 0 or below counts as unknown and gives 204800.
    Foundation::AutoPtr<VideoPassthroughProfile> profile = new VideoPassthroughProfile(average >= 1 ? average : DEFAULT_BITRATE);
    // Players pick their decoder by the announced profile and level: those of the stream itself,
    // where its analysis tells them.
    String codec = H264Codec::codecFromCaps(stream->property(MediaInfo::PROP_CAPS, Model::Value::emptyValue()).string());
    // The profile and level names are consulted only when the caps yield no codec.
    if (codec.empty())
        codec = H264Codec::codecFromNames(
            stream->property(MediaInfo::PROP_H264_PROFILE, Model::Value::emptyValue()).string(),
            stream->property(MediaInfo::PROP_H264_LEVEL, Model::Value::emptyValue()).string());
    // With neither source, the CODEC set by the constructor stands.
    if (!codec.empty())
        profile->_codec = codec;
    // The size as stored; no turn for orientation is applied here.
    profile->width = stream->property(MediaInfo::PROP_WIDTH, Model::Value::emptyValue()).intValue();
    profile->height = stream->property(MediaInfo::PROP_HEIGHT, Model::Value::emptyValue()).intValue();
    return profile;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
