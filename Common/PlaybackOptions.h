// The fixed lists the playback settings offer: subtitle text encodings, aspect ratios,
// conversion qualities, subtitle sizes and the ids of the subtitle menu. A stored choice is an
// index into these lists, so their order is part of "Playback.prefs". Each table is built
// whole on first use and never changes; read from any thread.
#pragma once

#include "Server/Core/Fraction.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Vantrell {
namespace Pelloro {

struct SubtitleEncoding
{
    SubtitleEncoding(const Foundation::String& name, const Foundation::String& encoding);

    static const Foundation::Vector<SubtitleEncoding>& allEncodings();

    Foundation::String name;
    // The character set handed to the subtitle loader; empty for detection.
    Foundation::String encoding;
};

struct AspectRatio
{
    AspectRatio(const Foundation::String& name, const Halvern::Model::Fraction& ratio);

    // Stored by value, not by index: this order may change.
    static const Foundation::Vector<AspectRatio>& allRatios();

    Foundation::String name;
    // Unreduced as listed; 0/0 for no override.
    Halvern::Model::Fraction ratio;
};

struct QualityOption
{
    QualityOption(const Foundation::String& name, const Foundation::String& profile);

    static const Foundation::Vector<QualityOption>& allOptions();

    Foundation::String name;
    // The video profile of the transcoding request.
    Foundation::String profile;
};

// The subtitle sizes in percent, 50 to 200; index 4 (100) is the default.
const Foundation::Vector<int>& subtitleScaleAdjustments();

// Ids of the subtitle menu. 0 to 0x7FFF name the item's subtitle streams; the custom flag
// (bit 15) plus n names the n-th subtitle file the user loaded.
const int SUBTITLE_OPTION_CUSTOM = 0x8000;
const int SUBTITLE_OPTION_UNSET = 0x100000;
const int SUBTITLE_OPTION_NONE = 0x100001;
const int SUBTITLE_OPTION_SEPARATOR = 0x100002;
const int SUBTITLE_OPTION_LOAD_EXTERNAL = 0x100003;
const int SUBTITLE_OPTION_SEARCH_ONLINE = 0x100004;

} // namespace Pelloro
} // namespace Vantrell
