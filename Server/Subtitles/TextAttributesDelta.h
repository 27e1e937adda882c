// What changed between two attribute sets: the attributes the new set adds or changes, with
// their new values, and those it drops, with their old values. The ASS and WebVTT writers
// emit opening codes for the first and closing codes for the second. A plain value.
#pragma once

#include "Server/Subtitles/TextAttributes.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class TextAttributesDelta
{
public:
    TextAttributesDelta(const TextAttributes& oldAttributes, const TextAttributes& newAttributes);

    // Set in the new set and unset or different in the old one.
    TextAttributes added;
    // Set in the old set and unset in the new one.
    TextAttributes removed;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
