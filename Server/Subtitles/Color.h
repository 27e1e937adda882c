// An 8-bit red, green, blue colour without alpha (an opacity travels beside it where a format
// needs one). A plain value: any thread may use a colour it owns.
#pragma once

#include "Server/Foundation/String.h"

#include <cstdint>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

struct Color
{
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;

    Color() {}
    Color(uint8_t r, uint8_t g, uint8_t b) : red(r), green(g), blue(b) {}

    // Reads an X11 colour name (any ASCII letter case, not trimmed) or "#" followed by 3, 6,
    // 9 or 12 hexadecimal digits. False, with the colour unchanged, for anything else.
    bool parse(const Foundation::String& text);

    // "#RRGGBB" in upper-case hexadecimal.
    Foundation::String toString() const;

    bool operator==(const Color& other) const
    {
        return red == other.red && green == other.green && blue == other.blue;
    }
    bool operator!=(const Color& other) const { return !(*this == other); }
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
