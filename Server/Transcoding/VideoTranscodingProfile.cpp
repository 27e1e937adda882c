#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <algorithm>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;
using Model::MediaInfo;

const char* const VideoTranscodingProfile::CODEC = "avc1.42001f";

namespace {

struct Preset
{
    const char* name;
    int value;
    // Kbit/s at the small and at the large end of the picture-size range.
    int lowRate;
    int highRate;
};

const Preset PRESETS[] = {
    {"variable-low", -1, 245, 450},         {"variable-med", -2, 400, 630},
    {"variable-high-sd", -3, 600, 970},     {"variable-high-hd", -4, 660, 1700},
    {"variable-576p", -5, 1000, 10000},     {"variable-720p", -6, 1000, 10000},
    {"variable-1080p", -7, 1000, 10000},    {"variable-1080p-hq", -8, 1000, 10000},
};

// Picture sizes (pixels) at which the presets reach their low and their high rate.
const double SMALL_PICTURE = 243200;
const double LARGE_PICTURE = 768000;

} // namespace

VideoTranscodingProfile::VideoTranscodingProfile(int target, int bitrate)
    : SimpleProfile(CODEC, bitrate, false)
    , targetBitrate(target)
{
}

AutoPtr<VideoTranscodingProfile> VideoTranscodingProfile::forNameAndStream(const String& name,
                                                                           const AutoPtr<MediaInfo::Stream>& stream)
{
    for (const Preset& preset : PRESETS)
    {
        if (name == preset.name)
            return new VideoTranscodingProfile(preset.value,
                                               guessAverageBitrateForVariableBitrate(preset.value, stream));
    }

    const int kilobits = name.toInt(0);
    if (kilobits == 0)
    {
        TAVR_STATIC_WARNING("Unknown video profile '%s', using default (1024kbit/s)", name.c_str());
        return new VideoTranscodingProfile(DEFAULT_BITRATE, DEFAULT_BITRATE);
    }
    const int target = kilobitsToBits(kilobits);
    if (kilobits > 0)
        return new VideoTranscodingProfile(target, target);
    return new VideoTranscodingProfile(target, guessAverageBitrateForVariableBitrate(target, stream));
}

int VideoTranscodingProfile::guessAverageBitrateForVariableBitrate(int preset, const AutoPtr<MediaInfo::Stream>& stream)
{
    const double width = stream->property(MediaInfo::PROP_WIDTH, Model::Value::emptyValue()).number();
    const double height = stream->property(MediaInfo::PROP_HEIGHT, Model::Value::emptyValue()).number();
    const double pixels = std::min(std::max(width * height, SMALL_PICTURE), LARGE_PICTURE);
    const double position = (pixels - SMALL_PICTURE) / (LARGE_PICTURE - SMALL_PICTURE);

    for (const Preset& entry : PRESETS)
    {
        if (entry.value == preset)
            return static_cast<int>(((entry.highRate - entry.lowRate) * position + entry.lowRate) * 1000);
    }
    return 0;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
