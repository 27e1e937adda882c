/*
 * Turns a profile name and an analysed stream into a profile that can be announced before any
 * encoder exists. The name gives a preset code or a bit rate; for presets an average rate is
 * estimated from the picture size. When a stream is present, the orientation is stored first, then
 * VideoSettings is run as for a live software encode to fill in size, level and codec string.
 */
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include "Server/Transcoding/H264Codec.h"
#include "Server/Transcoding/VideoSettings.h"

#include <algorithm>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;
using Model::MediaInfo;

const char* const VideoTranscodingProfile::CODEC = "avc1.42001f";

namespace {

// The value is the negative code that VideoSettings reads as the nominal bit rate; the two rates
// serve only the estimate of the average.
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

// The target may be a preset code, while bitrate is the rate handed to the base class. Level 0
// means that none is planned yet, and CODEC stands until planOutput replaces it.
VideoTranscodingProfile::VideoTranscodingProfile(int target, int bitrate)
    : SimpleProfile(CODEC, bitrate, false)
    , targetBitrate(target)
    , h264Level(0)
{
}

AutoPtr<VideoTranscodingProfile> VideoTranscodingProfile::forNameAndStream(const String& name,
                                                                           const AutoPtr<MediaInfo::Stream>& stream)
{
    AutoPtr<VideoTranscodingProfile> profile;
    for (const Preset& preset : PRESETS)
    {
        if (name == preset.name)
            profile = new VideoTranscodingProfile(preset.value,
                                                  guessAverageBitrateForVariableBitrate(preset.value, stream));
    }

    if (!profile)
    {
        const int kilobits = name.toInt(0);
        // Both a name that is not a number and the number 0 end here.
        if (kilobits == 0)
        {
            TAVR_STATIC_WARNING("Unknown video profile '%s', using default (1024kbit/s)", name.c_str());
            profile = new VideoTranscodingProfile(DEFAULT_BITRATE, DEFAULT_BITRATE);
        }
        else
        {
            const int target = kilobitsToBits(kilobits);
            profile = kilobits > 0 ? new VideoTranscodingProfile(target, target)
                                   : new VideoTranscodingProfile(target, guessAverageBitrateForVariableBitrate(target, stream));
        }
    }
    if (stream)
    {
        // Must precede planOutput, which turns the source size by this orientation.
        profile->orientation = VideoOrientation::ofStream(stream);
        planOutput(profile, stream);
    }
    return profile;
}

void VideoTranscodingProfile::planOutput(AutoPtr<VideoTranscodingProfile> profile,
                                         const AutoPtr<MediaInfo::Stream>& stream)
{
    int sourceWidth = stream->property(MediaInfo::PROP_WIDTH, Model::Value::emptyValue()).intValue();
    int sourceHeight = stream->property(MediaInfo::PROP_HEIGHT, Model::Value::emptyValue()).intValue();
    profile->orientation.turnSize(sourceWidth, sourceHeight);
    // Without a usable size the profile keeps its general codec string and level 0.
    if (sourceWidth <= 0 || sourceHeight <= 0)
        return;
    const Model::Value& rate = stream->property(MediaInfo::PROP_FRAMERATE, Model::Value::emptyValue());
    double framesPerSecond = 0;
    // Any other value type or a zero part leaves the rate at 0, which means unknown.
    if (rate.type() == Model::Value::eTypeFraction && rate.fraction().numerator > 0 && rate.fraction().denominator > 0)
        framesPerSecond = double(rate.fraction().numerator) / double(rate.fraction().denominator);
    // As the live segmented topology encodes it with the software encoder, which at the speeds
    // set writes High profile (8x8 transforms, CABAC).
    const VideoSettings settings(sourceWidth, sourceHeight, framesPerSecond, profile, true, false, false,
                                 TranscodingQuirks());
    profile->width = settings.scaledWidth();
    profile->height = settings.scaledHeight();
    // The profile's level is still 0 when this is computed, so it cannot raise the result. Later
    // VideoSettings objects use the stored level as their lower bound, and the codec string below
    // needs it to be set.
    profile->h264Level = settings.h264Level();
    profile->_codec = H264Codec::codecString(H264Codec::PROFILE_HIGH, 0, profile->h264Level);
}

int VideoTranscodingProfile::guessAverageBitrateForVariableBitrate(int preset, const AutoPtr<MediaInfo::Stream>& stream)
{
    const double width = stream->property(MediaInfo::PROP_WIDTH, Model::Value::emptyValue()).number();
    const double height = stream->property(MediaInfo::PROP_HEIGHT, Model::Value::emptyValue()).number();
    // Clamping keeps position between 0 and 1, so a size of 0 counts as the smallest picture and
    // 1280 x 720 already as the largest.
    const double pixels = std::min(std::max(width * height, SMALL_PICTURE), LARGE_PICTURE);
    const double position = (pixels - SMALL_PICTURE) / (LARGE_PICTURE - SMALL_PICTURE);

    for (const Preset& entry : PRESETS)
    {
        // For "variable-med" at 640 x 480, position is 64000 / 524800 = 0.122, which gives 428
        // kbit/s, returned as 428048 bit/s.
        if (entry.value == preset)
            return static_cast<int>(((entry.highRate - entry.lowRate) * position + entry.lowRate) * 1000);
    }
    return 0;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
