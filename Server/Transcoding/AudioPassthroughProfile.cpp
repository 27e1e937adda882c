#include "Server/Transcoding/AudioPassthroughProfile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::String;
using Model::MediaInfo;
using Model::Value;

AudioPassthroughProfile::AudioPassthroughProfile(const String& codec, int bitrate)
    : SimpleProfile(codec, bitrate, true)
{
}

Foundation::AutoPtr<AudioPassthroughProfile>
AudioPassthroughProfile::forStream(const Foundation::AutoPtr<MediaInfo::Stream>& stream)
{
    const int average = stream->property(MediaInfo::PROP_AVERAGE_BITRATE, Value::emptyValue()).intValue();
    const String mimeType = stream->property(MediaInfo::PROP_MIME_TYPE, Value::emptyValue()).string();

    String codec;
    if (mimeType == "audio/x-ac3")
        codec = "ac-3";
    else if (mimeType == "audio/mpeg")
        codec = stream->property(MediaInfo::PROP_MPEG_VERSION, Value::emptyValue()).intValue() == 1 ? "mp4a.40.34"
                                                                                                    : "mp4a.40.2";

    // Records analysed before average rates were kept non-negative may still hold a negative
    // one; a playlist must never announce that.
    return new AudioPassthroughProfile(codec, average >= 1 ? average : DEFAULT_BITRATE);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
