// The 20 fields of TextAttributes described once, in bit order, for the code that treats
// them alike: merge, difference, debug text and the cue-buffer format. Constant data; any
// thread. Exactly one of the four member pointers of a field is set.
#pragma once

#include "Server/Subtitles/TextAttributes.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

struct TextAttributeField
{
    TextAttributes::Attribute attribute;
    const char* name;
    Foundation::String TextAttributes::*string;
    Poco::Int32 TextAttributes::*integer;
    Color TextAttributes::*color;
    bool TextAttributes::*boolean;
};

extern const TextAttributeField textAttributeFields[TextAttributes::ATTRIBUTE_COUNT];

// Copies the field's value from one set to the other, leaving the masks alone.
void copyAttributeValue(TextAttributes& to, const TextAttributes& from, const TextAttributeField& field);

// Strings byte for byte, colours on all channels, booleans by truth.
bool sameAttributeValue(const TextAttributes& a, const TextAttributes& b, const TextAttributeField& field);

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
