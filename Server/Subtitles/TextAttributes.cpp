/*
 * Keeps a set of text attributes in which a mask records the ones given explicitly. Each setter
 * stores a value and raises its bit; merging and printing visit only raised bits, through the
 * shared field table. The conversions at the end turn attribute words into the numbers the setters
 * take, and touch no object.
 */
#include "Server/Subtitles/TextAttributes.h"

#include "Server/Subtitles/TextAttributeFields.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

// The word must be in lower case, since the searches lower-case only the text they are given.
struct Word
{
    const char* word;
    Poco::Int32 value;
};

// The table size is deduced from the array, so a table can grow without further changes. "Italic"
// in FONT_STYLES gives 2; an unknown word gives 0, which callers cannot tell from a listed word
// whose value is 0.
template <std::size_t N>
Poco::Int32 lookUp(const Word (&table)[N], const Foundation::String& text)
{
    const Foundation::String lower = text.toLowerCase();
    for (const Word& entry : table)
    {
        if (lower == entry.word)
            return entry.value;
    }
    return 0;
}

// Steps away from medium, each accepted with or without hyphens: "X-Large" and "xlarge" both give
// 2.
const Word FONT_SIZES[] = {
    {"xx-small", -3}, {"xxsmall", -3}, {"x-small", -2}, {"xsmall", -2}, {"small", -1}, {"medium", 0},
    {"large", 1},     {"x-large", 2},  {"xlarge", 2},   {"xx-large", 3}, {"xxlarge", 3},
};

// "normal" needs no entry here, as a word that is not found already gives 0.
const Word FONT_STYLES[] = {{"oblique", 1}, {"italic", 2}};

const Word FONT_VARIANTS[] = {{"smallcaps", 1}, {"small-caps", 1}};

const Word FONT_STRETCHES[] = {
    {"ultracondensed", -4}, {"ultra-condensed", -4}, {"extracondensed", -3}, {"extra-condensed", -3},
    {"condensed", -2},      {"semicondensed", -1},   {"semi-condensed", -1}, {"normal", 0},
    {"semiexpanded", 1},    {"semi-expanded", 1},    {"expanded", 2},        {"extraexpanded", 3},
    {"extra-expanded", 3},  {"ultraexpanded", 4},    {"ultra-expanded", 4},
};

const Word GRAVITIES[] = {{"auto", 0}, {"south", 1}, {"east", 2}, {"north", 3}, {"west", 4}};

const Word GRAVITY_HINTS[] = {{"natural", 0}, {"strong", 1}, {"line", 2}};

const Word UNDERLINES[] = {{"none", 0}, {"single", 1}, {"double", 2}, {"low", 3}, {"error", 4}};

// Searched by fontWeightFromString itself rather than by lookUp, because a miss there must go on
// to try a number instead of giving 0.
const Word FONT_WEIGHTS[] = {{"ultralight", 200}, {"light", 300},     {"normal", 400},
                             {"bold", 700},       {"ultrabold", 800}, {"heavy", 900}};

// Whether the text, after leading blanks and an optional sign, starts with a digit: only then
// does it give a number rather than the default.
bool startsWithNumber(const std::string& text)
{
    // Skips the space and the characters from tab to carriage return, then one sign. " +700"
    // passes; "- 5", "w700" and an empty text do not.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

} // namespace

// No bit is raised, but the values still matter because operator== compares unset fields as well.
// Weight and fallback start at 400 and true rather than at zero.
TextAttributes::TextAttributes()
    : setMask(0)
    , fontSizeRelative(0)
    , fontSizeAbsolute(0)
    , fontStyle(0)
    , fontWeight(400)
    , fontVariant(0)
    , fontStretch(0)
    , underline(0)
    , rise(0)
    , strikeThrough(false)
    , fallback(true)
    , letterSpacing(0)
    , gravity(0)
    , gravityHint(0)
{
}

// As in every setter here, the value and its bit change together. Writing the field directly would
// leave the bit clear, and applyTextAttributes and toString would pass over the value.
void TextAttributes::setFontDescription(const Foundation::String& value)
{
    fontDescription = value;
    setMask |= FONT_DESCRIPTION;
}

void TextAttributes::setFontFamily(const Foundation::String& value)
{
    fontFamily = value;
    setMask |= FONT_FAMILY;
}

void TextAttributes::setFontSizeRelative(Poco::Int32 value)
{
    fontSizeRelative = value;
    setMask |= FONT_SIZE_RELATIVE;
}

// Independent of the relative size: setting one neither clears the other nor lowers its bit, so
// both can be raised at once.
void TextAttributes::setFontSizeAbsolute(Poco::Int32 value)
{
    fontSizeAbsolute = value;
    setMask |= FONT_SIZE_ABSOLUTE;
}

void TextAttributes::setFontStyle(Poco::Int32 value)
{
    fontStyle = value;
    setMask |= FONT_STYLE;
}

// The value is stored as given, without the rounding of fontWeightFromInt. Setting the default 400
// still raises the bit, so in a merge it replaces an earlier 700.
void TextAttributes::setFontWeight(Poco::Int32 value)
{
    fontWeight = value;
    setMask |= FONT_WEIGHT;
}

void TextAttributes::setFontVariant(Poco::Int32 value)
{
    fontVariant = value;
    setMask |= FONT_VARIANT;
}

void TextAttributes::setFontStretch(Poco::Int32 value)
{
    fontStretch = value;
    setMask |= FONT_STRETCH;
}

void TextAttributes::setForegroundColor(const Color& value)
{
    foregroundColor = value;
    setMask |= FOREGROUND_COLOR;
}

void TextAttributes::setBackgroundColor(const Color& value)
{
    backgroundColor = value;
    setMask |= BACKGROUND_COLOR;
}

void TextAttributes::setUnderline(Poco::Int32 value)
{
    underline = value;
    setMask |= UNDERLINE;
}

void TextAttributes::setUnderlineColor(const Color& value)
{
    underlineColor = value;
    setMask |= UNDERLINE_COLOR;
}

void TextAttributes::setRise(Poco::Int32 value)
{
    rise = value;
    setMask |= RISE;
}

void TextAttributes::setStrikeThrough(bool value)
{
    strikeThrough = value;
    setMask |= STRIKE_THROUGH;
}

void TextAttributes::setStrikeThroughColor(const Color& value)
{
    strikeThroughColor = value;
    setMask |= STRIKE_THROUGH_COLOR;
}

// Passing the default, true, is not the same as leaving it unset: the raised bit makes the two
// sets unequal.
void TextAttributes::setFallback(bool value)
{
    fallback = value;
    setMask |= FALLBACK;
}

void TextAttributes::setLanguage(const Foundation::String& value)
{
    language = value;
    setMask |= LANGUAGE;
}

void TextAttributes::setLetterSpacing(Poco::Int32 value)
{
    letterSpacing = value;
    setMask |= LETTER_SPACING;
}

void TextAttributes::setGravity(Poco::Int32 value)
{
    gravity = value;
    setMask |= GRAVITY;
}

void TextAttributes::setGravityHint(Poco::Int32 value)
{
    gravityHint = value;
    setMask |= GRAVITY_HINT;
}

// The other set wins wherever its bit is raised, and the rest stays. If this set has weight 700
// and style 2 and the other has only weight 400, the result is weight 400 and style 2.
void TextAttributes::applyTextAttributes(const TextAttributes& other)
{
    for (const TextAttributeField& field : textAttributeFields)
    {
        if (other.setMask & field.attribute)
        {
            copyAttributeValue(*this, other, field);
            setMask |= field.attribute;
        }
    }
}

// Gives the raised attributes in table order, for example "FONT_STYLE: 2, FONT_WEIGHT: 700", and
// an empty text when none is raised.
Foundation::String TextAttributes::toString() const
{
    Foundation::String text;
    for (const TextAttributeField& field : textAttributeFields)
    {
        if (!(setMask & field.attribute))
            continue;
        if (!text.empty())
            text += ", ";
        text += field.name;
        text += ": ";
        if (field.string)
            text += this->*field.string;
        else if (field.integer)
            text += Foundation::String::number(this->*field.integer);
        else if (field.color)
            text += (this->*field.color).toString();
        else
            text += (this->*field.boolean) ? "1" : "0";
    }
    return text;
}

bool TextAttributes::operator==(const TextAttributes& other) const
{
    // Needed besides the values: an unset weight and one set to 400 hold the same number but
    // differ in their bits.
    if (setMask != other.setMask)
        return false;
    // Goes over the unset fields too, so a value stored under a clear bit also makes two sets
    // unequal.
    for (const TextAttributeField& field : textAttributeFields)
    {
        if (!sameAttributeValue(*this, other, field))
            return false;
    }
    return true;
}

Poco::Int32 TextAttributes::fontSizeFromString(const Foundation::String& text)
{
    return lookUp(FONT_SIZES, text);
}

Poco::Int32 TextAttributes::fontStyleFromString(const Foundation::String& text)
{
    return lookUp(FONT_STYLES, text);
}

Poco::Int32 TextAttributes::fontVariantFromString(const Foundation::String& text)
{
    return lookUp(FONT_VARIANTS, text);
}

Poco::Int32 TextAttributes::fontStretchFromString(const Foundation::String& text)
{
    return lookUp(FONT_STRETCHES, text);
}

Poco::Int32 TextAttributes::gravityFromString(const Foundation::String& text)
{
    return lookUp(GRAVITIES, text);
}

Poco::Int32 TextAttributes::gravityHintFromString(const Foundation::String& text)
{
    return lookUp(GRAVITY_HINTS, text);
}

// "none" and an unknown word both give 0, so a misspelt style means no underline.
Poco::Int32 TextAttributes::underlineFromString(const Foundation::String& text)
{
    return lookUp(UNDERLINES, text);
}

// Tries the words first, then a number, and otherwise gives 400. "Bold" gives 700 from the table,
// and "650" is read as a number and rounded to 700.
Poco::Int32 TextAttributes::fontWeightFromString(const Foundation::String& text)
{
    const Foundation::String lower = text.toLowerCase();
    for (const Word& entry : FONT_WEIGHTS)
    {
        if (lower == entry.word)
            return entry.value;
    }
    // A text that holds no number (such as an unknown word) is the normal weight, not the
    // 0 that the number reader makes of it.
    if (!startsWithNumber(text.str()))
        return 400;
    return fontWeightFromInt(text.toInt(400));
}

// Moves a weight to one of eleven steps. The tests must stay in rising order, since each relies on
// the ones before it having failed. The step between 300 and 400 is 380, for 340 to 389; anything
// below 150, negatives included, gives 100, and 950 or more gives 1000.
Poco::Int32 TextAttributes::fontWeightFromInt(Poco::Int32 weight)
{
    if (weight < 150)
        return 100;
    if (weight < 250)
        return 200;
    if (weight < 340)
        return 300;
    if (weight < 390)
        return 380;
    if (weight < 450)
        return 400;
    if (weight < 550)
        return 500;
    if (weight < 650)
        return 600;
    if (weight < 750)
        return 700;
    if (weight < 850)
        return 800;
    if (weight < 950)
        return 900;
    return 1000;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
