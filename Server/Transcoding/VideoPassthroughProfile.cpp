#include "Server/Transcoding/VideoPassthroughProfile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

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
    return new VideoPassthroughProfile(average >= 1 ? average : DEFAULT_BITRATE);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
