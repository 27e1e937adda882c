// One set of optional text attributes (font, size, style, weight, colours, underline …, after
// Pango markup's) with a mask of those that are set; an unset attribute means the renderer's
// default. A plain value owned by whoever holds it; any thread may use a set it owns.
#pragma once

#include "Server/Foundation/String.h"
#include "Server/Subtitles/Color.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class TextAttributes
{
public:
    // Each attribute's bit in setMask; the bit order is also the order of the debug text and
    // of the cue-buffer format.
    enum Attribute
    {
        FONT_DESCRIPTION = 1 << 0,
        FONT_FAMILY = 1 << 1,
        FONT_SIZE_RELATIVE = 1 << 2,
        FONT_SIZE_ABSOLUTE = 1 << 3,
        FONT_STYLE = 1 << 4,
        FONT_WEIGHT = 1 << 5,
        FONT_VARIANT = 1 << 6,
        FONT_STRETCH = 1 << 7,
        FOREGROUND_COLOR = 1 << 8,
        BACKGROUND_COLOR = 1 << 9,
        UNDERLINE = 1 << 10,
        UNDERLINE_COLOR = 1 << 11,
        RISE = 1 << 12,
        STRIKE_THROUGH = 1 << 13,
        STRIKE_THROUGH_COLOR = 1 << 14,
        FALLBACK = 1 << 15,
        LANGUAGE = 1 << 16,
        LETTER_SPACING = 1 << 17,
        GRAVITY = 1 << 18,
        GRAVITY_HINT = 1 << 19
    };

    static const int ATTRIBUTE_COUNT = 20;
    static const Poco::UInt32 ALL_ATTRIBUTES = (1u << ATTRIBUTE_COUNT) - 1;

    TextAttributes();

    // Whether the attribute has a value; read a field only when it has.
    bool isSet(Attribute attribute) const { return (setMask & attribute) != 0; }

    // Each writer stores the value and sets the attribute's bit.
    void setFontDescription(const Foundation::String& value);
    void setFontFamily(const Foundation::String& value);
    void setFontSizeRelative(Poco::Int32 value);
    void setFontSizeAbsolute(Poco::Int32 value);
    void setFontStyle(Poco::Int32 value);
    void setFontWeight(Poco::Int32 value);
    void setFontVariant(Poco::Int32 value);
    void setFontStretch(Poco::Int32 value);
    void setForegroundColor(const Color& value);
    void setBackgroundColor(const Color& value);
    void setUnderline(Poco::Int32 value);
    void setUnderlineColor(const Color& value);
    void setRise(Poco::Int32 value);
    void setStrikeThrough(bool value);
    void setStrikeThroughColor(const Color& value);
    void setFallback(bool value);
    void setLanguage(const Foundation::String& value);
    void setLetterSpacing(Poco::Int32 value);
    void setGravity(Poco::Int32 value);
    void setGravityHint(Poco::Int32 value);

    // Copies every attribute that is set in other into this set; unsets nothing.
    void applyTextAttributes(const TextAttributes& other);

    // "NAME: value" for each set attribute in bit order, joined by ", "; empty when none is set.
    Foundation::String toString() const;

    // Every field and the mask, set or not.
    bool operator==(const TextAttributes& other) const;
    bool operator!=(const TextAttributes& other) const { return !(*this == other); }

    // Word readers: case-insensitive, 0 for a word outside the reader's table.
    static Poco::Int32 fontSizeFromString(const Foundation::String& text);
    static Poco::Int32 fontStyleFromString(const Foundation::String& text);
    static Poco::Int32 fontVariantFromString(const Foundation::String& text);
    static Poco::Int32 fontStretchFromString(const Foundation::String& text);
    static Poco::Int32 gravityFromString(const Foundation::String& text);
    static Poco::Int32 gravityHintFromString(const Foundation::String& text);
    static Poco::Int32 underlineFromString(const Foundation::String& text);
    // A weight word, else a decimal number (400 when there is none) snapped to the scale.
    static Poco::Int32 fontWeightFromString(const Foundation::String& text);
    // Snaps any number to the nearest class of the weight scale 100 … 1000.
    static Poco::Int32 fontWeightFromInt(Poco::Int32 weight);

    Poco::UInt32 setMask;
    Foundation::String fontDescription;
    Foundation::String fontFamily;
    Poco::Int32 fontSizeRelative;
    Poco::Int32 fontSizeAbsolute;
    Poco::Int32 fontStyle;
    Poco::Int32 fontWeight;
    Poco::Int32 fontVariant;
    Poco::Int32 fontStretch;
    Color foregroundColor;
    Color backgroundColor;
    Poco::Int32 underline;
    Color underlineColor;
    Poco::Int32 rise;
    bool strikeThrough;
    Color strikeThroughColor;
    bool fallback;
    Foundation::String language;
    Poco::Int32 letterSpacing;
    Poco::Int32 gravity;
    Poco::Int32 gravityHint;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
