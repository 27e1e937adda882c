/*
 * Turns runs of attributed text into ASS dialogue by comparing each run's attributes with those of
 * the run before and writing override codes for the difference. The header defines the Default
 * style that every block refers to. The same style member supplies the font, size and colour that
 * codes fall back to, so it should not change once the header has been handed out.
 */
#include "Server/Subtitles/ASSExporter.h"

#include "Server/Subtitles/TextAttributesDelta.h"

#include <Poco/String.h>

#include <cmath>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

using Foundation::String;

namespace {

const double SIZE_STEP = 1.2;

// The font size a relative step gives, as a whole number.
int relativeSize(float base, int step)
{
    // At most one of the loops runs, depending on the sign of step. From a base of 38, step 1
    // gives 45.6 and so 46, step -1 gives 31.67 and so 32, and step 0 keeps 38.
    double size = base;
    for (int i = 0; i < step; ++i)
        size *= SIZE_STEP;
    for (int i = 0; i > step; --i)
        size /= SIZE_STEP;
    return static_cast<int>(std::floor(static_cast<float>(size) + 0.5f));
}

} // namespace

String ASSExporter::getPrefix() const
{
    String prefix("[Script Info]\n"
                  "ScriptType: v4.00\n"
                  "PlayResX: 800\n"
                  "\n"
                  "[V4+ Styles]\n");
    prefix += ASSStyle::getFormat();
    prefix += style.getStyle("Default");
    prefix += "\n";
    return prefix;
}

String ASSExporter::getBlockData(const AttributedText& text)
{
    const int32_t number = blockCounter++;
    String block = String::number(number);
    // Layer, name and effect stay empty, so number 0 with the text Hi gives
    // "0,,Default,,0000,0000,0000,,Hi". The text has to come last because it may contain commas
    // itself.
    block += ",,Default,,0000,0000,0000,,";
    block += attributedTextToString(text);
    return block;
}

String ASSExporter::encodeAttributes(const TextAttributes& added, const TextAttributes& removed,
                                     const ASSStyle& style) const
{
    String codes;
    if (added.isSet(TextAttributes::FONT_WEIGHT))
        codes += "\\b" + String::number(added.fontWeight > 900 ? 900 : added.fontWeight);
    if (removed.isSet(TextAttributes::FONT_WEIGHT))
        codes += "\\b0";
    if (added.isSet(TextAttributes::FONT_STYLE))
        codes += added.fontStyle != 0 ? "\\i1" : "\\i0";
    if (removed.isSet(TextAttributes::FONT_STYLE))
        codes += "\\i0";
    if (added.isSet(TextAttributes::UNDERLINE))
        codes += added.underline != 0 ? "\\u1" : "\\u0";
    if (removed.isSet(TextAttributes::UNDERLINE))
        codes += "\\u0";
    if (added.isSet(TextAttributes::STRIKE_THROUGH))
        codes += added.strikeThrough ? "\\s1" : "\\s0";
    if (removed.isSet(TextAttributes::STRIKE_THROUGH))
        codes += "\\s0";
    if (added.isSet(TextAttributes::FONT_FAMILY))
        codes += "\\fn" + added.fontFamily;
    if (removed.isSet(TextAttributes::FONT_FAMILY))
        codes += "\\fn" + style.fontName;
    if (added.isSet(TextAttributes::FONT_SIZE_ABSOLUTE))
        codes += "\\fs" + String::number(added.fontSizeAbsolute);
    // Steps count from the style's size, not from the size of the run before.
    if (added.isSet(TextAttributes::FONT_SIZE_RELATIVE))
        codes += "\\fs" + String::number(relativeSize(style.fontSize, added.fontSizeRelative));
    if (removed.isSet(TextAttributes::FONT_SIZE_ABSOLUTE) || removed.isSet(TextAttributes::FONT_SIZE_RELATIVE))
        codes += "\\fs" + String::number(style.fontSize);
    // colorToASS leaves the closing ampersand to its caller: pure red becomes "\c&H0000FF&".
    if (added.isSet(TextAttributes::FOREGROUND_COLOR))
        codes += "\\c" + colorToASS(added.foregroundColor, 255, false) + "&";
    if (removed.isSet(TextAttributes::FOREGROUND_COLOR))
        codes += "\\c" + colorToASS(style.primaryColour, 255, false) + "&";
    if (codes.empty())
        return String();
    return "{" + codes + "}";
}

String ASSExporter::attributedTextToString(const AttributedText& text) const
{
    std::string result;
    TextAttributes previous;
    for (const AttributedText::Run& run : text)
    {
        // The first run is compared with default-constructed attributes. Nothing is written after
        // the last run, since overrides end with their block.
        const TextAttributesDelta delta(previous, run.attributes);
        previous = run.attributes;
        result += encodeAttributes(delta.added, delta.removed, style).str();
        result += run.text.str();
    }
    // Runs over the joined string, because an event must stay on one line whichever run a line
    // feed came from.
    Poco::replaceInPlace(result, std::string("\n"), std::string("\\N"));
    return String(std::move(result));
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
