/*
 * Builds the table that ties each text attribute's mask bit and name to the member holding its
 * value, and copies or compares one such value. Callers loop over the table and pass each entry
 * in, so they need no code per attribute. Which member pointer is set tells the type of the value.
 */
#include "Server/Subtitles/TextAttributeFields.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

typedef TextAttributes TA;

// This helper and the three after it each fill one pointer slot and leave the others null. The
// initialisers are positional, so they depend on the order of the struct's members.
TextAttributeField stringField(TA::Attribute attribute, const char* name, Foundation::String TA::*member)
{
    return {attribute, name, member, nullptr, nullptr, nullptr};
}

TextAttributeField integerField(TA::Attribute attribute, const char* name, Poco::Int32 TA::*member)
{
    return {attribute, name, nullptr, member, nullptr, nullptr};
}

TextAttributeField colorField(TA::Attribute attribute, const char* name, Color TA::*member)
{
    return {attribute, name, nullptr, nullptr, member, nullptr};
}

TextAttributeField booleanField(TA::Attribute attribute, const char* name, bool TA::*member)
{
    return {attribute, name, nullptr, nullptr, nullptr, member};
}

} // namespace

// The array size is fixed by ATTRIBUTE_COUNT. With too few entries the rest would be zero-filled
// and still compile, and their null slots would fall through to the boolean branch below. As the
// entries come from function calls, the table may be filled only at program start, so static
// initialisers elsewhere must not count on it.
const TextAttributeField textAttributeFields[TextAttributes::ATTRIBUTE_COUNT] = {
    stringField(TA::FONT_DESCRIPTION, "FONT_DESCRIPTION", &TA::fontDescription),
    stringField(TA::FONT_FAMILY, "FONT_FAMILY", &TA::fontFamily),
    integerField(TA::FONT_SIZE_RELATIVE, "FONT_SIZE_RELATIVE", &TA::fontSizeRelative),
    integerField(TA::FONT_SIZE_ABSOLUTE, "FONT_SIZE_ABSOLUTE", &TA::fontSizeAbsolute),
    integerField(TA::FONT_STYLE, "FONT_STYLE", &TA::fontStyle),
    integerField(TA::FONT_WEIGHT, "FONT_WEIGHT", &TA::fontWeight),
    integerField(TA::FONT_VARIANT, "FONT_VARIANT", &TA::fontVariant),
    integerField(TA::FONT_STRETCH, "FONT_STRETCH", &TA::fontStretch),
    colorField(TA::FOREGROUND_COLOR, "FOREGROUND_COLOR", &TA::foregroundColor),
    colorField(TA::BACKGROUND_COLOR, "BACKGROUND_COLOR", &TA::backgroundColor),
    integerField(TA::UNDERLINE, "UNDERLINE", &TA::underline),
    colorField(TA::UNDERLINE_COLOR, "UNDERLINE_COLOR", &TA::underlineColor),
    integerField(TA::RISE, "RISE", &TA::rise),
    booleanField(TA::STRIKE_THROUGH, "STRIKE_THROUGH", &TA::strikeThrough),
    colorField(TA::STRIKE_THROUGH_COLOR, "STRIKE_THROUGH_COLOR", &TA::strikeThroughColor),
    booleanField(TA::FALLBACK, "FALLBACK", &TA::fallback),
    stringField(TA::LANGUAGE, "LANGUAGE", &TA::language),
    integerField(TA::LETTER_SPACING, "LETTER_SPACING", &TA::letterSpacing),
    integerField(TA::GRAVITY, "GRAVITY", &TA::gravity),
    integerField(TA::GRAVITY_HINT, "GRAVITY_HINT", &TA::gravityHint),
};

void copyAttributeValue(TextAttributes& to, const TextAttributes& from, const TextAttributeField& field)
{
    // A null member pointer tests as false, so the one that is set picks the branch. UNDERLINE
    // takes the integer branch; FALLBACK reaches the last one, which has no test because only the
    // boolean slot is left.
    if (field.string)
        to.*field.string = from.*field.string;
    else if (field.integer)
        to.*field.integer = from.*field.integer;
    else if (field.color)
        to.*field.color = from.*field.color;
    else
        to.*field.boolean = from.*field.boolean;
}

bool sameAttributeValue(const TextAttributes& a, const TextAttributes& b, const TextAttributeField& field)
{
    // The member access binds tighter than the comparison, so these are two field values being
    // compared. The masks are not looked at: a value counts here even when its bit is clear.
    if (field.string)
        return a.*field.string == b.*field.string;
    if (field.integer)
        return a.*field.integer == b.*field.integer;
    if (field.color)
        return a.*field.color == b.*field.color;
    return (a.*field.boolean) == (b.*field.boolean);
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
