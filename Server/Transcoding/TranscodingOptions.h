// The per-playback options a transcoder hands to each branch segment it creates. A plain value:
// filled by whoever starts a transcoding, copied into the transcoder, passed by reference to
// the segment constructors.
#pragma once

#include "Server/Foundation/String.h"

#include <cstdint>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

struct TranscodingOptions
{
    // Minus (the media's initial timestamp less 0.1 s) when that timestamp is above 0.1 s,
    // else 0; nanoseconds.
    std::int64_t timeOffset = 0;
    // The user's audio delay in nanoseconds; 0 for none.
    std::int64_t audioDelay = 0;
    // The user's audio boost.
    double audioGain = 0.0;
    // The user's subtitle delay in nanoseconds.
    std::int64_t subtitleDelay = 0;
    // The pixel aspect ratio to force; applies only when both terms are positive.
    struct Fraction
    {
        std::int32_t numerator = 0;
        std::int32_t denominator = 0;
    } pixelAspectRatio;
    // Size factor of burned-in subtitles; applies when positive.
    float subtitleScale = 1.0f;
    // A colour name or "#" and hexadecimal digits.
    Foundation::String subtitleColor;
    // 0 none, 1 "TV Content (Auto)", 2 "TV Content (Forced)", 3 "Movie (Telecine)".
    std::int32_t deinterlaceMode = 0;
    // Seconds of the media where a live pipeline was placed last; 0 until then.
    double position = 0.0;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
