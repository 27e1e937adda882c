// The style-sheet parser: a hand-written byte machine. Each byte is read once, up to and
// including the NUL end marker and never past it; the one exception is the rewind, which
// reads a failed rule set's text again as a root property. ParserState holds what is under
// construction and does the semantic work; stylesheet_parser holds the read position and the
// contexts of the grammar.
#include "Server/Subtitles/StyleSheet.h"

#include "Server/Core/Logging.h"

#include <cmath>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

bool isSpace(unsigned char c)
{
    return (c >= 9 && c <= 13) || c == ' ';
}

// Bytes from 128 up count as name bytes, so UTF-8 characters pass through names byte by byte
// without being decoded. The parameter must stay unsigned: as a signed char such a byte would be
// negative and fail the test.
bool isNameStart(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-' || c >= 128;
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool isNameChar(unsigned char c)
{
    return isNameStart(c) || isDigit(c);
}

// Gives -1 for anything but a hexadecimal digit, the NUL end marker included, so loops that test
// for >= 0 stop at the end of the text.
int hexValue(unsigned char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// These are the bytes readSelectorPart(true) can start on; a new kind of selector part has to be
// added in both places. NUL is not among them, so a selector never starts at the end of the text.
bool isSegmentStart(unsigned char c)
{
    return isNameStart(c) || c == '\\' || c == '*' || c == '#' || c == '.' || c == ':' || c == '[';
}

// A leading "-" comes in through isNameStart(); readNumberOrName() then decides between a number
// and a name.
bool isValueStart(unsigned char c)
{
    return c == '"' || c == '\'' || c == '#' || c == '.' || isDigit(c) || isNameStart(c) || c == '\\';
}

// The component rounded to a byte; not-a-number gives 0.
Poco::UInt8 clampComponent(double v)
{
    v = std::floor(v + 0.5);
    // Written as a negation because every comparison with not-a-number is false: "v < 0" would let
    // it through to the cast, which is undefined for it.
    if (!(v >= 0))
        return 0;
    if (v > 255)
        return 255;
    return static_cast<Poco::UInt8>(v);
}

} // namespace

// The pieces nest: a segment goes into the selector, the selector into the rule set, the rule set
// into the sheet. Each begin method empties its piece and each end method copies it one level up,
// so a piece whose end method is not reached is simply dropped. Names and values pass through the
// one shared buffer, which has to be filled before the matching set or add method is called.
class ParserState
{
    TAVR_DECLARE_LOGGING("subtitle.parser")

public:
    ParserState(StyleSheet& sheet, const char* text) : sheet(sheet), text(text) {}

    void beginRuleSet(const char* position)
    {
        TAVR_DEBUG("beginRuleSet");
        // Kept until endRuleSet(), so that run() can go back to this byte when the rule set fails.
        ruleSetStart = position;
        ruleSet.selectors.clear();
        ruleSet.properties.clear();
    }

    void endRuleSet()
    {
        // Once the rule set is finished there is nothing to read again, so the rewind position
        // goes even when the rule set is empty and not stored.
        ruleSetStart = nullptr;
        if (ruleSet.selectors.empty() && ruleSet.properties.empty())
        {
            TAVR_DEBUG("endRuleSet (empty - ignoring)");
            return;
        }
        TAVR_DEBUG("endRuleSet");
        sheet.ruleSets.pushBack(ruleSet);
    }

    void beginSelector()
    {
        TAVR_DEBUG("beginSelector");
        selector.segments.clear();
    }

    void endSelector()
    {
        if (selector.segments.empty())
        {
            TAVR_DEBUG("endSelector (empty - ignoring");
            return;
        }
        TAVR_DEBUG("endSelector");
        ruleSet.selectors.pushBack(selector);
    }

    void beginSelectorSegment()
    {
        TAVR_DEBUG("beginSelectorSegment");
        segment = StyleSheet::SelectorSegment();
    }

    void endSelectorSegment()
    {
        if (segment.name.empty() && segment.id.empty() && segment.classes.empty() && segment.pseudoClasses.empty())
        {
            TAVR_DEBUG("endSelectorSegment (empty - ignoring)");
            return;
        }
        TAVR_DEBUG("endSelectorSegment");
        selector.segments.pushBack(segment);
    }

    void setSelectorSegmentName()
    {
        TAVR_DEBUG("setSelectorSegmentName ('%s')", buffer.c_str());
        segment.name = buffer;
    }

    void setSelectorSegmentId()
    {
        TAVR_DEBUG("setSelectorSegmentId ('%s')", buffer.c_str());
        segment.id = buffer;
    }

    void addSelectorSegmentClass()
    {
        TAVR_DEBUG("addSelectorSegmentClass ('%s')", buffer.c_str());
        segment.classes.pushBack(buffer);
    }

    void addSelectorSegmentPseudoClass()
    {
        TAVR_DEBUG("addSelectorSegmentPseudoClass ('%s')", buffer.c_str());
        segment.pseudoClasses.pushBack(buffer);
    }

    void addSelectorSegmentAttribute()
    {
        TAVR_DEBUG("addSelectorSegmentAttribute ('%s')", buffer.c_str());
        segment.attributes.pushBack(buffer);
    }

    void beginProperty()
    {
        TAVR_DEBUG("beginProperty");
        property = StyleSheet::Property();
    }

    void setPropertyName()
    {
        TAVR_DEBUG("setPropertyName ('%s')", buffer.c_str());
        property.name = buffer;
    }

    // Stores the property where it belongs, or drops it when it has no name or no value. An empty
    // string adds no value, so a property whose only value is "" is dropped here.
    void endProperty()
    {
        if (property.name.empty() || property.values.empty())
        {
            TAVR_DEBUG("endProperty (empty - ignoring)");
            return;
        }
        // Having no selector is what marks a root property. This relies on endSelector() running
        // before a block is read, and on run() emptying the rule set before a rewind.
        if (ruleSet.selectors.empty())
        {
            TAVR_DEBUG("endProperty (adding root property)");
            sheet.properties.pushBack(property);
            return;
        }
        TAVR_DEBUG("endProperty");
        ruleSet.properties.pushBack(property);
    }

    void addStringPropertyValue()
    {
        if (buffer.empty())
            return;
        TAVR_DEBUG("addStringPropertyValue ('%s')", buffer.c_str());
        StyleSheet::Value value;
        value.type = StyleSheet::Value::TypeString;
        value.text = buffer;
        property.values.pushBack(value);
    }

    // With a unit, the buffer must hold the unit alone: readNumberOrName() has already turned the
    // digits into number and cleared them away.
    void addNumberPropertyValue(bool withUnit)
    {
        StyleSheet::Value value;
        value.type = StyleSheet::Value::TypeNumber;
        value.number = number;
        if (withUnit)
            value.unit = buffer;
        TAVR_DEBUG("addNumberPropertyValue (%f, unit: '%s')", number, value.unit.c_str());
        property.values.pushBack(value);
        clearBuffer();
    }

    void addPercentagePropertyValue()
    {
        TAVR_DEBUG("addPercentagePropertyValue (%f)", number);
        StyleSheet::Value value;
        value.type = StyleSheet::Value::TypePercentage;
        value.percentage = number;
        property.values.pushBack(value);
    }

    void addHexPropertyValue()
    {
        TAVR_DEBUG("addHexPropertyValue (#%s)", buffer.c_str());
        Foundation::String digits = buffer;
        // Three digits are doubled one by one: "#fa0" becomes "ffaa00", that is 255, 170, 0.
        // readValue() lets only three or six digits through, so the substrings below are always
        // there.
        if (digits.size() == 3)
            digits = Foundation::String(2, digits[0]) + Foundation::String(2, digits[1]) + Foundation::String(2, digits[2]);
        StyleSheet::Value value;
        value.type = StyleSheet::Value::TypeRGBA;
        value.red = static_cast<Poco::UInt8>(digits.substr(0, 2).toUnsignedIntHex(0));
        value.green = static_cast<Poco::UInt8>(digits.substr(2, 2).toUnsignedIntHex(0));
        value.blue = static_cast<Poco::UInt8>(digits.substr(4, 2).toUnsignedIntHex(0));
        value.alpha = 255;
        property.values.pushBack(value);
    }

    // Moves the function's name out of the buffer, which from here on collects the arguments.
    void beginBraceValue()
    {
        braceName = buffer;
        clearBuffer();
    }

    // Reduces a run of blanks to one, and to none at the start or after a bracket or separator. "(
    // 1 , 2 )" is collected as "1 ,2 "; the blank at the end is left for endBraceValue() or the
    // split to trim.
    void appendBraceValueWhitespace()
    {
        if (buffer.empty())
            return;
        const char last = buffer.back();
        if (last == ' ' || last == '(' || last == ')' || last == ',' || last == ':' || last == ';')
            return;
        buffer += ' ';
    }

    void endBraceValue()
    {
        // The lower-case form serves the comparison only; a function that is not a colour keeps
        // its name as written.
        const Foundation::String name = braceName.toLowerCaseASCII();
        StyleSheet::Value value;
        int components[4];
        if (name == "rgb" || name == "rgba")
        {
            parseComponents(buffer, components);
            value.type = StyleSheet::Value::TypeRGBA;
            value.red = components[0];
            value.green = components[1];
            value.blue = components[2];
            value.alpha = components[3];
            TAVR_DEBUG("Have RGB Value (%i,%i,%i,%i)", components[0], components[1], components[2], components[3]);
        }
        else if (name == "hsv" || name == "hsva")
        {
            parseComponents(buffer, components);
            value.type = StyleSheet::Value::TypeHSVA;
            value.hue = components[0];
            value.saturation = components[1];
            value.brightness = components[2];
            value.alpha = components[3];
            TAVR_DEBUG("Have HSV Value (%i,%i,%i,%i)", components[0], components[1], components[2], components[3]);
        }
        else
        {
            value.type = StyleSheet::Value::TypeString;
            value.function = braceName;
            value.text = buffer.trim();
            TAVR_DEBUG("Have Brace Value: %s(%s)", braceName.c_str(), value.text.c_str());
        }
        property.values.pushBack(value);
        clearBuffer();
    }

    // Fills all four components whatever the arguments hold: missing colours are 0, a missing
    // alpha is 255, and arguments after the fourth are ignored. "255, 50%" gives 255, 128, 0, 255,
    // as 50 * 255 / 100 = 127.5 rounds up. Alpha is on the same scale of 0 to 255 as the colours.
    static void parseComponents(const Foundation::String& arguments, int components[4])
    {
        components[0] = components[1] = components[2] = 0;
        components[3] = 255;
        const Foundation::Vector<Foundation::String> parts = arguments.split(',', -1, Foundation::String::SPLIT_TRIM);
        for (std::size_t i = 0; i < parts.size() && i < 4; ++i)
        {
            Foundation::String part = parts[i];
            double v;
            if (!part.empty() && part.back() == '%')
            {
                part.pop_back();
                v = part.toFloat(0) * 255 / 100;
            }
            else
                v = part.toFloat(0);
            components[i] = clampComponent(v);
        }
    }

    // What the escape of the given byte stands for; hexadecimal escapes go to
    // appendCodePoint().
    void appendEscape(char c)
    {
        // The digits and the letters a to f do not arrive here, because readEscape() takes them as
        // hexadecimal first. Whatever has no case of its own reads as "?".
        switch (c)
        {
        case '"': buffer += '"'; break;
        case '\'': buffer += '\''; break;
        case 'n': buffer += '\n'; break;
        case 'r': buffer += '\r'; break;
        case 't': buffer += '\t'; break;
        default: buffer += '?'; break;
        }
    }

    // A hexadecimal escape's character, UTF-8 encoded; one that no text may hold (0,
    // surrogates, beyond U+10FFFF) is the replacement character.
    void appendCodePoint(Poco::UInt32 codePoint)
    {
        if (codePoint == 0 || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
            codePoint = 0xFFFD;
        buffer.appendUTF32(codePoint);
        lastAppended = nullptr;
    }

    // Appends the byte at position once, however many readings continue with it.
    void append(const char* position)
    {
        if (position == lastAppended)
            return;
        buffer += *position;
        lastAppended = position;
    }

    void clearBuffer()
    {
        buffer.clear();
        lastAppended = nullptr;
    }

    void logPropertyError() { TAVR_WARNING("Error parsing CSS property; will try to skip to next property."); }

    // Parentheses open in the function value being read, its own included.
    Poco::Int32 depth = 0;
    StyleSheet& sheet;
    // Points into the caller's string, which must stay alive and unchanged until run() returns.
    const char* text;
    StyleSheet::RuleSet ruleSet;
    StyleSheet::Selector selector;
    StyleSheet::SelectorSegment segment;
    StyleSheet::Property property;
    // Where a rewind would start; null when there is no unfinished rule set to go back to.
    const char* ruleSetStart = nullptr;
    const char* lastAppended = nullptr;
    Foundation::String buffer;
    // The last number read, held here while its unit is read into the buffer.
    double number = 0;
    Foundation::String braceName;
};

// A recursive-descent reader that decides by the byte at _p. A read method starts with _p on the
// first byte of its piece and on Ok leaves it on the first byte after, so the caller checks what
// follows. Only run() moves _p backwards.
class stylesheet_parser
{
public:
    stylesheet_parser(ParserState& state) : _state(state), _p(state.text) {}

    void run();

private:
    enum Result
    {
        Ok,   // the context ended normally; _p is at the byte that ended it
        Fail, // an error of the calling context's class; _p is at the byte that caused it
        Stop  // the parse ends at once
    };

    // Looks without moving. At the end it keeps giving 0, so _p must not be advanced before the
    // byte is known not to be NUL.
    unsigned char current() const { return static_cast<unsigned char>(*_p); }

    Result readRuleSet();
    Result readSelectorPart(bool first);
    Result readBlock();
    Result readRootProperty();
    Result readProperty(bool root);
    Result readValue();
    Result readNumberOrName();
    Result readFunctionArguments();
    Result readName();
    Result readEscape();
    Result skipComment();
    // Skip mode: up to the next ";" or "}" (_p stays on it); Stop when the text ends first.
    Result skipToPropertyEnd();

    ParserState& _state;
    const char* _p;
};

// Tries everything as a rule set first, since a root property can look like a selector.
// "color:red;" reads as an element "color" with the pseudo-class "red" until the ";" fails it; the
// rewind then reads the same text as a property.
void stylesheet_parser::run()
{
    for (;;)
    {
        // Top
        const unsigned char c = current();
        if (c == 0)
            return;
        if (isSpace(c))
        {
            ++_p;
            continue;
        }
        if (c == '/')
        {
            if (skipComment() != Ok)
                return;
            continue;
        }
        // A byte that can begin neither a rule set nor a property, such as a stray "}", ends the
        // parse; what the sheet already holds stays.
        if (!isSegmentStart(c))
            return;

        _state.beginRuleSet(_p);
        Result result;
        // Rule sets that follow each other without a blank are read in this inner loop; anything
        // else after a block leads back to the outer one.
        for (;;)
        {
            result = readRuleSet();
            if (result != Ok)
                break;
            // After block: the rule set is committed only when this byte is acceptable.
            const unsigned char next = current();
            if (next == 0 || isSpace(next) || next == '/' || isSegmentStart(next))
                _state.endRuleSet();
            if (isSegmentStart(next))
            {
                _state.beginRuleSet(_p);
                continue;
            }
            if (next == 0)
                return;
            if (isSpace(next))
                ++_p;
            else if (next == '/')
            {
                // The rule set is already stored at this point, so a broken comment ends the parse
                // without losing it.
                if (skipComment() != Ok)
                    return;
            }
            else
                result = Fail;
            break;
        }
        if (result == Ok)
            continue;
        // Stop is final: the text ran out or a function value could not be read, and no second
        // reading is tried.
        if (result == Stop || !_state.ruleSetStart)
            return;

        // The rewind: the failed rule set's text once more, as one root property.
        _p = _state.ruleSetStart;
        // Empties the rule set, so that endProperty() finds no selectors left from the failed
        // reading and files the property under the sheet. It also sets the rewind position, which
        // is cleared again next so that the same text is not rewound twice.
        _state.beginRuleSet(_p);
        _state.ruleSetStart = nullptr;
        if (readRootProperty() == Stop)
            return;
    }
}

// Reads a selector list and its block. run() must have called beginRuleSet() before, and it alone
// stores the rule set, after looking at the byte behind the "}". On Fail the selectors read so far
// stay in the state until the next beginRuleSet().
stylesheet_parser::Result stylesheet_parser::readRuleSet()
{
    enum Context
    {
        SegmentStart,
        AfterPart,    // after the parts of a segment
        AfterSegment, // one blank or comment after a segment: a further segment may follow
        AfterSpace,   // more of them: only the end of the selector may follow
        AfterComma
    };

    _state.beginSelector();
    _state.beginSelectorSegment();
    Context context = SegmentStart;
    for (;;)
    {
        const unsigned char c = current();
        switch (context)
        {
        case SegmentStart:
        {
            if (readSelectorPart(true) != Ok)
                return Fail;
            unsigned char next = current();
            // Parts that touch belong to one segment: "a.b#c" is a single segment with name, class
            // and id, while "a .b" makes two.
            while (next == '#' || next == '.' || next == ':' || next == '[')
            {
                if (readSelectorPart(false) != Ok)
                    return Fail;
                next = current();
            }
            // The segment ends with its parts; a failure after them drops it with the rule set.
            _state.endSelectorSegment();
            context = AfterPart;
            break;
        }
        case AfterPart:
        case AfterSegment:
        case AfterSpace:
            if (context == AfterSegment && isSegmentStart(c))
            {
                _state.beginSelectorSegment();
                context = SegmentStart;
            }
            else if (c == ',')
            {
                _state.endSelector();
                ++_p;
                context = AfterComma;
            }
            else if (c == '{')
            {
                // The last selector has to be in the rule set before the block is read, because
                // endProperty() looks there to tell a block's property from a root one.
                _state.endSelector();
                ++_p;
                return readBlock();
            }
            else if (isSpace(c) || c == '/')
            {
                if (c == '/' && skipComment() != Ok)
                    return Fail;
                // Still the byte from the top of the loop: after a comment it is "/", so the blank
                // behind the comment is left for the next round and counts separately.
                if (isSpace(c))
                    ++_p;
                context = context == AfterPart ? AfterSegment : AfterSpace;
            }
            else
                return Fail;
            break;
        case AfterComma:
            if (isSpace(c))
                ++_p;
            else if (c == '/')
            {
                if (skipComment() != Ok)
                    return Fail;
            }
            else if (isSegmentStart(c))
            {
                // Only a selector's first byte leads out of this context, so a comma with nothing
                // after it, as in "a, {", fails the rule set.
                _state.beginSelector();
                _state.beginSelectorSegment();
                context = SegmentStart;
            }
            else
                return Fail;
            break;
        }
    }
}

// Reads one part into the segment under construction. An element name or "*" is possible only as
// the first part; ids, classes, pseudo-classes and attributes may come at any place.
stylesheet_parser::Result stylesheet_parser::readSelectorPart(bool first)
{
    const unsigned char c = current();
    _state.clearBuffer();
    if (first && (isNameStart(c) || c == '\\'))
    {
        if (readName() != Ok)
            return Fail;
        _state.setSelectorSegmentName();
        return Ok;
    }
    if (first && c == '*')
    {
        ++_p;
        // "*" has to stand alone as a name: "*a" fails, while "*.a" goes on with a class.
        if (isNameChar(current()) || current() == '\\')
            return Fail;
        _state.buffer = "*";
        _state.setSelectorSegmentName();
        return Ok;
    }
    if (c == '#')
    {
        ++_p;
        if (!isNameStart(current()) && current() != '\\')
            return Fail;
        if (readName() != Ok)
            return Fail;
        _state.setSelectorSegmentId();
        return Ok;
    }
    if (c == '.' || c == ':')
    {
        ++_p;
        // The first colon is dropped and a second one kept as a marker: "a::before" stores
        // ":before", "a:hover" stores "hover". The markers go into the buffer before readName(),
        // which adds the name behind them.
        if (c == ':' && current() == ':')
            _state.append(_p++);
        if (current() == '!')
            _state.append(_p++);
        if (!isNameStart(current()) && current() != '\\')
            return Fail;
        if (readName() != Ok)
            return Fail;
        if (c == '.')
            _state.addSelectorSegmentClass();
        else
            _state.addSelectorSegmentPseudoClass();
        return Ok;
    }
    if (c == '[')
    {
        ++_p;
        // Takes everything up to the first "]" as it stands, quotes included, and leaves out
        // comments only.
        for (;;)
        {
            const unsigned char b = current();
            if (b == 0)
                return Fail;
            if (b == ']')
                break;
            if (b == '/')
            {
                if (skipComment() != Ok)
                    return Fail;
                continue;
            }
            _state.append(_p++);
        }
        ++_p;
        if (isNameChar(current()) || current() == '\\')
            return Fail;
        _state.addSelectorSegmentAttribute();
        return Ok;
    }
    return Fail;
}

// Reads up to and including the "}". A bad property costs only itself: in "a: 1 @; b: 2}" the "@"
// fails "a", the skip stops at the ";" and "b" is read normally.
stylesheet_parser::Result stylesheet_parser::readBlock()
{
    for (;;)
    {
        // Properties
        const unsigned char c = current();
        if (isSpace(c) || c == ';')
        {
            ++_p;
            continue;
        }
        if (c == '/')
        {
            if (skipComment() != Ok)
                return Fail; // of the selector class, unlike the comments inside a property
            continue;
        }
        if (c == '}')
        {
            ++_p;
            return Ok;
        }
        if (isNameStart(c) || c == '\\')
        {
            _state.beginProperty();
            const Result result = readProperty(false);
            if (result == Stop)
                return Stop;
            if (result == Ok)
            {
                // At the ";" or "}" that ended the property: Properties reads it.
                continue;
            }
        }
        // The end of the text arrives here too. The skip then gives Stop, so a block that is never
        // closed ends the parse and its rule set is not stored.
        _state.logPropertyError();
        if (skipToPropertyEnd() != Ok)
            return Stop;
    }
}

stylesheet_parser::Result stylesheet_parser::readRootProperty()
{
    const unsigned char c = current();
    if (isNameStart(c) || c == '\\')
    {
        _state.beginProperty();
        const Result result = readProperty(true);
        if (result == Stop)
            return Stop;
        if (result == Ok)
        {
            // A root property may also end with the text; _p then stays on the NUL, where run()
            // returns.
            if (current() == ';')
                ++_p;
            return Ok;
        }
    }
    _state.logPropertyError();
    if (skipToPropertyEnd() != Ok)
        return Stop;
    // Steps over the ";" or "}" the skip stopped at, so that run() does not meet it again.
    // readBlock() leaves that byte in place, because it needs the "}" to close the block.
    ++_p;
    return Ok;
}

// Reads a name, a colon and one or more values. The property is stored only at its proper end, so
// after Fail or Stop the values collected so far are lost with it.
stylesheet_parser::Result stylesheet_parser::readProperty(bool root)
{
    // Property name
    _state.clearBuffer();
    if (readName() != Ok)
        return Fail;
    _state.setPropertyName();
    bool colon = false;
    while (!colon)
    {
        // Before colon (also the byte that ended the name)
        const unsigned char c = current();
        if (c == ':')
        {
            ++_p;
            colon = true;
        }
        else if (isSpace(c))
            ++_p;
        else if (c == '/')
        {
            if (skipComment() != Ok)
                return Fail;
        }
        else
            return Fail;
    }
    // After colon
    for (;;)
    {
        const unsigned char c = current();
        if (isSpace(c))
            ++_p;
        else if (c == '/')
        {
            if (skipComment() != Ok)
                return Fail;
        }
        else if (isValueStart(c))
            break;
        else
            return Fail;
    }
    for (;;)
    {
        const Result result = readValue();
        // Stop is passed on unchanged, so that callers do not try to skip ahead after a broken
        // function value.
        if (result != Ok)
            return result;
        // After value: one separator at least before the next value.
        bool separated = false;
        for (;;)
        {
            const unsigned char c = current();
            // Commas separate just as blanks do and leave no trace: "1, 2" and "1 2" give the same
            // two values.
            if (isSpace(c) || c == ',')
            {
                ++_p;
                separated = true;
            }
            else if (c == '/')
            {
                if (skipComment() != Ok)
                    return Fail;
                separated = true;
            }
            else if (c == ';' || (root ? c == 0 : c == '}'))
            {
                _state.endProperty();
                return Ok;
            }
            else if (separated && isValueStart(c))
                break;
            else
                return Fail;
        }
    }
}

// Tells the kinds of value apart by their first byte and adds the value to the property. The
// buffer is cleared first, since it still holds the property's name or the previous value.
stylesheet_parser::Result stylesheet_parser::readValue()
{
    const unsigned char c = current();
    _state.clearBuffer();
    if (c == '"' || c == '\'')
    {
        ++_p;
        for (;;)
        {
            const unsigned char b = current();
            if (b == 0)
                return Fail;
            // Only the quote that opened the string closes it; the other kind is ordinary text.
            if (b == c)
                break;
            if (b == '\\')
            {
                if (readEscape() != Ok)
                    return Fail;
                continue;
            }
            _state.append(_p++);
        }
        ++_p;
        _state.addStringPropertyValue();
        return Ok;
    }
    if (c == '#')
    {
        ++_p;
        std::size_t digits = 0;
        while (hexValue(current()) >= 0)
        {
            // A seventh digit fails at once, and any count other than three or six fails after the
            // loop, so addHexPropertyValue() can rely on the length.
            if (digits == 6)
                return Fail;
            _state.append(_p++);
            ++digits;
        }
        if (digits != 3 && digits != 6)
            return Fail;
        _state.addHexPropertyValue();
        return Ok;
    }
    return readNumberOrName();
}

stylesheet_parser::Result stylesheet_parser::readNumberOrName()
{
    const unsigned char c = current();
    // The byte after next is looked at only when the current one is not NUL, so this stays within
    // the text.
    const unsigned char next = c ? static_cast<unsigned char>(_p[1]) : 0;
    // "5", ".5", "-5" and "-.5" are numbers; "-x" and a lone "-" are names.
    const bool number = isDigit(c) || c == '.' || (c == '-' && (isDigit(next) || next == '.'));
    if (!number)
    {
        // An identifier, or a function's name.
        if (readName() != Ok)
            return Fail;
        if (current() == '(')
            return readFunctionArguments();
        _state.addStringPropertyValue();
        return Ok;
    }

    // A "-" followed by digits reads as a name too, until a "." ends that reading.
    bool alsoName = c == '-';
    if (c == '-')
        _state.append(_p++);
    while (isDigit(current()))
        _state.append(_p++);
    if (current() == '.')
    {
        alsoName = false;
        _state.append(_p++);
        // A point needs a digit after it: "5." fails the property.
        if (!isDigit(current()))
            return Fail;
        while (isDigit(current()))
            _state.append(_p++);
    }
    // Converted before the unit is read, because the unit goes into the same buffer. "-1.5em"
    // gives -1.5 here and "em" below.
    _state.number = _state.buffer.toFloat(0);
    const unsigned char after = current();
    if (after == '%')
    {
        ++_p;
        _state.addPercentagePropertyValue();
        return Ok;
    }
    if (after == '(' && alsoName)
        return readFunctionArguments();
    // There is no exponent form: "1e5" is the number 1 with the unit "e5".
    if (isNameStart(after) || after == '\\')
    {
        const Foundation::String numberText = _state.buffer;
        _state.clearBuffer();
        if (readName() != Ok)
            return Fail;
        if (current() == '(' && alsoName)
        {
            // Reading as a function after all, the text before the unit becomes part of the name
            // again: "-5px(" calls "-5px". A number that cannot be a name keeps its unit, and the
            // "(" then fails readProperty() for want of a separator.
            _state.buffer = numberText + _state.buffer;
            return readFunctionArguments();
        }
        _state.addNumberPropertyValue(true);
        return Ok;
    }
    _state.addNumberPropertyValue(false);
    return Ok;
}

// Expects the function's name in the buffer and _p on the "(". All failures in here are Stop, so a
// function value that cannot be read ends the whole parse rather than one property.
stylesheet_parser::Result stylesheet_parser::readFunctionArguments()
{
    ++_p; // "("
    _state.depth = 1;
    _state.beginBraceValue();
    for (;;)
    {
        const unsigned char c = current();
        if (c == 0)
            return Stop;
        if (c == '"' || c == '\'')
        {
            // Quoted text is copied with its quotes and backslashes, undecoded, so brackets,
            // blanks and slashes in it have no effect on the reading.
            _state.append(_p++);
            for (;;)
            {
                const unsigned char b = current();
                if (b == 0)
                    return Stop;
                if (c == '"' && b == '\'')
                    return Stop;
                _state.append(_p++);
                if (b == c)
                    break;
                if (b == '\\')
                {
                    if (current() == 0)
                        return Stop;
                    // The byte after a backslash is taken unseen, so that an escaped quote does
                    // not close the text.
                    _state.append(_p++);
                }
            }
            continue;
        }
        if (c == '(')
        {
            ++_state.depth;
            _state.append(_p++);
        }
        else if (c == ')')
        {
            // Only the outermost ")" ends the value and is left out of the text: "f(a(b)c)" gives
            // "a(b)c".
            if (--_state.depth == 0)
            {
                ++_p;
                _state.endBraceValue();
                return Ok;
            }
            _state.append(_p++);
        }
        else if (isSpace(c))
        {
            _state.appendBraceValueWhitespace();
            ++_p;
        }
        else if (c == '/')
        {
            // Outside quotes a "/" has to open a comment; a path with slashes needs quotes around
            // it.
            if (skipComment() != Ok)
                return Stop;
            _state.appendBraceValueWhitespace();
        }
        else
            _state.append(_p++);
    }
}

// Appends to the buffer without clearing it, so markers put there before stay in front. It accepts
// a leading digit and even an empty name, so callers check the first byte themselves where that
// matters.
stylesheet_parser::Result stylesheet_parser::readName()
{
    for (;;)
    {
        const unsigned char c = current();
        if (isNameChar(c))
            _state.append(_p++);
        else if (c == '\\')
        {
            if (readEscape() != Ok)
                return Fail;
        }
        else
            return Ok;
    }
}

// Decodes one escape into the buffer, with _p on the backslash. A line break or the end of the
// text cannot be escaped.
stylesheet_parser::Result stylesheet_parser::readEscape()
{
    ++_p; // the backslash
    const unsigned char c = current();
    if (c == 0 || c == '\n' || c == '\f' || c == '\r')
        return Fail;
    if (hexValue(c) < 0)
    {
        _state.appendEscape(static_cast<char>(c));
        ++_p;
        return Ok;
    }
    Poco::UInt32 codePoint = 0;
    // Six digits at most, so the value fits easily in 32 bits; a seventh digit is ordinary text
    // again.
    for (int digits = 0; digits < 6 && hexValue(current()) >= 0; ++digits)
        codePoint = codePoint * 16 + static_cast<Poco::UInt32>(hexValue(*_p++));
    _state.appendCodePoint(codePoint);
    // One blank after the digits belongs to the escape and separates it from what follows: "\41 b"
    // is 4 * 16 + 1 = 65, "A", then "b". Carriage return and line feed count as one blank.
    if (current() == '\r' && _p[1] == '\n')
        _p += 2;
    else if (isSpace(current()))
        ++_p;
    return Ok;
}

// Fails on a "/" without "*" and on a comment that is not closed. The "/" is passed even then, so
// _p is on the byte after it or on the final NUL. Comments do not nest.
stylesheet_parser::Result stylesheet_parser::skipComment()
{
    ++_p; // "/"
    if (current() != '*')
        return Fail;
    ++_p;
    for (;;)
    {
        const unsigned char c = current();
        if (c == 0)
            return Fail;
        ++_p;
        if (c == '*' && current() == '/')
        {
            ++_p;
            return Ok;
        }
    }
}

// Looks at single bytes only: a ";" or "}" inside quotes or a comment ends the skip as well.
stylesheet_parser::Result stylesheet_parser::skipToPropertyEnd()
{
    for (;;)
    {
        const unsigned char c = current();
        if (c == ';' || c == '}')
            return Ok;
        if (c == 0)
            return Stop;
        ++_p;
    }
}

// Adds to what the sheet already holds; clearing it first is up to the caller.
void parseStyleSheet(StyleSheet& sheet, const Foundation::String& text)
{
    ParserState state(sheet, text.c_str());
    stylesheet_parser parser(state);
    parser.run();
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
