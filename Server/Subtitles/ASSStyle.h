// The one ASS style every rendered or exported subtitle uses: font, colours with their
// opacities, outline, shadow and margins, and its "Format:" and "Style:" script lines. A plain
// value; the subtitle transformer keeps its own copy.
#pragma once

#include "Server/Foundation/String.h"
#include "Server/Subtitles/Color.h"

#include <cstdint>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class ASSStyle
{
public:
    // The columns getStyle writes, as an ASS "Format:" line with its newline.
    static Foundation::String getFormat();

    // The "Style:" line of this style under name, with its newline.
    Foundation::String getStyle(const Foundation::String& name) const;

    Foundation::String fontName = "Arial";
    float fontSize = 38.0f;
    bool bold = true;
    bool italic = false;
    Color primaryColour = Color(255, 255, 255);
    Color outlineColour = Color(0, 0, 0);
    uint8_t outlineAlpha = 192;
    float outlineWidth = 2.5f;
    Color backColour = Color(0, 0, 0);
    uint8_t backAlpha = 128;
    float shadowDepth = 0.0f;
    int32_t horizontalMargin = 20;
    int32_t verticalMargin = 20;
};

// "&H", the transparency (255 - opacity) when withAlpha, then blue, green and red, each as two
// upper-case hexadecimal digits.
Foundation::String colorToASS(const Color& color, uint8_t opacity, bool withAlpha);

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
