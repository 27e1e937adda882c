/*
 * Turns a profile name into the codec and bit rate of an audio encode: one exact name selects
 * AC-3, and other names are read as a number of kbit/s for AAC.
 */
#include "Server/Transcoding/AudioTranscodingProfile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::String;

const char* const AudioTranscodingProfile::NAME_AC3 = "ac-3";
const char* const AudioTranscodingProfile::CODEC_AAC = "mp4a.40.2";
const char* const AudioTranscodingProfile::CODEC_AC3 = "ac-3";

AudioTranscodingProfile::AudioTranscodingProfile(const String& codec, int bitrate)
    : SimpleProfile(codec, bitrate, false)
{
}

Foundation::AutoPtr<AudioTranscodingProfile> AudioTranscodingProfile::forName(const String& name)
{
    if (name == NAME_AC3)
        return new AudioTranscodingProfile(CODEC_AC3, AC3_BITRATE);

    int kilobits = name.toInt(0);
    // A name of "0" lands here too, since zero stands for "no number".
    if (kilobits == 0)
    {
        TAVR_STATIC_WARNING("Unknown audio profile '%s', using default (128kbit/s)", name.c_str());
        kilobits = DEFAULT_KILOBITS;
    }
    return new AudioTranscodingProfile(CODEC_AAC, kilobitsToBits(kilobits));
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
