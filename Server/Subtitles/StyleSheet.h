// A CSS-like style sheet in memory: rule sets (selectors with a block of properties) and root
// properties (written without a selector). Filled by parse(), printed by toString(); the SAMI
// loader reads its classes' languages from it and the widget styling rewrites widgets' sheets
// with it. Plain data, copied by value; every field is public. A sheet is not locked: one
// thread at a time.
#pragma once

#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class StyleSheet
{
public:
    struct Value
    {
        enum Type : Poco::Int32
        {
            TypeNone = 0,
            TypeRGBA = 1,       // red, green, blue, alpha
            TypeHSVA = 2,       // hue, saturation, brightness (all 0 to 255), alpha
            TypeNumber = 3,     // number, unit ("px", "em" or empty)
            TypePercentage = 4, // percentage (50 for fifty per cent)
            TypeString = 5      // text; for a function value also function (text: its arguments)
        };

        // Sets the type and clears number, text, reserved, unit and the colour bytes;
        // percentage and function keep what they held.
        void reset(Type newType);

        Type type = TypeNone;
        double number = 0;
        double percentage = 0;
        Foundation::String text;
        Foundation::String reserved; // never used
        Foundation::String unit;
        Foundation::String function;
        Poco::UInt8 red = 0;
        Poco::UInt8 green = 0;
        Poco::UInt8 blue = 0;
        Poco::UInt8 hue = 0;
        Poco::UInt8 saturation = 0;
        Poco::UInt8 brightness = 0;
        Poco::UInt8 alpha = 0; // 255 opaque
    };

    struct Property
    {
        Foundation::String name; // case kept
        Foundation::Vector<Value> values;
    };

    struct SelectorSegment
    {
        Foundation::String name; // element name, "*" or empty
        Foundation::String id;
        Foundation::Vector<Foundation::String> classes;       // a leading "!" is kept
        Foundation::Vector<Foundation::String> pseudoClasses; // "::x" is stored as ":x"
        Foundation::Vector<Foundation::String> attributes;    // the raw texts inside "[" "]"
    };

    // A descendant chain: the last segment names the element styled.
    struct Selector
    {
        Foundation::Vector<SelectorSegment> segments;
    };

    struct RuleSet
    {
        Foundation::Vector<Selector> selectors;
        Foundation::Vector<Property> properties;
    };

    // Appends what the text holds: rule sets to ruleSets, properties outside any block to
    // properties. Never throws: a bad property is skipped with a warning in
    // "subtitle.parser", a bad rule set is read again as a root property, and what cannot be
    // got past ends the parse with what was committed before it kept.
    void parse(const Foundation::String& text);

    // The sheet as text, read back alike by parse() and by the widget toolkit: every rule set,
    // then every root property. An empty sheet gives the empty text.
    Foundation::String toString() const;

    Foundation::Vector<RuleSet> ruleSets;
    Foundation::Vector<Property> properties;
};

// Runs the parser over the text (up to its first NUL byte) into the sheet.
void parseStyleSheet(StyleSheet& sheet, const Foundation::String& text);

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
