/*
 * Writes a subtitle style as ASS script text: a fixed Format line and a Style line whose values
 * are appended in the same column order. The two must change together, because values are matched
 * to columns by position.
 */
#include "Server/Subtitles/ASSStyle.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

using Foundation::String;

String colorToASS(const Color& color, uint8_t opacity, bool withAlpha)
{
    String text("&H");
    // ASS stores transparency, where 00 is opaque: black with opacity 192 becomes "&H3F000000", as
    // 255 - 192 is 63.
    if (withAlpha)
        text += String::numberHex(static_cast<unsigned int>(255 - opacity), 2);
    text += String::numberHex(static_cast<unsigned int>(color.blue), 2);
    text += String::numberHex(static_cast<unsigned int>(color.green), 2);
    text += String::numberHex(static_cast<unsigned int>(color.red), 2);
    return text;
}

String ASSStyle::getFormat()
{
    return "Format:Name,Fontname,Fontsize,PrimaryColour,OutlineColour,BackColour,Bold,Italic,BorderStyle,Outline,"
           "Shadow,Alignment,MarginL,MarginR,MarginV\n";
}

String ASSStyle::getStyle(const String& name) const
{
    String line("Style:");
    line += name;
    line += "," + fontName;
    line += "," + String::number(fontSize);
    // Text is always drawn opaque; only outline and box take an opacity.
    line += "," + colorToASS(primaryColour, 255, true);
    line += "," + colorToASS(outlineColour, outlineAlpha, true);
    line += "," + colorToASS(backColour, backAlpha, true);
    line += bold ? ",-1" : ",0";
    line += italic ? ",1" : ",0";
    // BorderStyle is fixed at 1, outline with shadow, and Alignment further down at 2, bottom
    // centre.
    line += ",1,";
    line += String::number(outlineWidth);
    line += ",";
    line += String::number(shadowDepth);
    line += ",2,";
    line += String::number(horizontalMargin);
    line += ",";
    line += String::number(horizontalMargin);
    line += ",";
    line += String::number(verticalMargin);
    line += "\n";
    return line;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
