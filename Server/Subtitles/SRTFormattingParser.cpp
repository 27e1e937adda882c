// The SubRip formatting-tag reader: <b>, <i>, <u>, <font color="…"> and their end tags turn
// the text between them into runs. Tags are matched character by character; anything else in
// angle brackets is dropped.
#include "Server/Subtitles/SubtitleParsers.h"

#include "Server/Subtitles/TextAttributesStack.h"

#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {
namespace srt {

namespace {

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

// The state of one run of the reader; lives for one call.
class srt_attribute_parser
{
public:
    AttributedText parse(const std::string& input);

private:
    enum State
    {
        TEXT,         // outside a tag
        OPEN,         // "<"
        OPEN_SPACE,   // "<" and white space
        START_NAME,   // "<b", "<i" or "<u", then white space
        FONT,         // part of "font" in a start tag
        FONT_SPACE,   // "<font" and white space
        COLOR,        // part of "color"
        COLOR_SPACE,  // "color" and white space, before "="
        EQUALS_SPACE, // "=" and white space, before the opening quote
        VALUE_FIRST,  // just after the opening quote
        VALUE,        // inside the value
        VALUE_SPACE,  // after the closing quote, before ">"
        CLOSE,        // "</" and white space
        CLOSE_FONT,   // part of "font" in an end tag
        CLOSE_NAME,   // end tag name and white space, before ">"
        SKIP          // an unrecognised tag, up to its ">"
    };

    // False when parsing stops.
    bool step(char c, std::size_t position);
    // The character cannot continue a known tag; false when parsing stops.
    bool mismatch(char c);
    void emitPending();
    void startTag(char name);
    void endTag(char name);

    const std::string* _input = nullptr;
    std::string _pending;
    TextAttributesStack _stack;
    AttributedText _output;
    State _state = TEXT;
    char _name = 0;              // b, i, u, or f for font
    std::size_t _keyword = 0;    // characters of "font" or "color" matched so far
    bool _lineFeedInTag = false; // past one, only a known tag may still end the tag
    std::size_t _valueStart = 0;
    std::size_t _valueEnd = 0;
};

AttributedText srt_attribute_parser::parse(const std::string& input)
{
    _input = &input;
    const std::size_t length = std::strlen(input.c_str());
    for (std::size_t i = 0; i < length; ++i)
    {
        if (!step(input[i], i))
            break;
    }
    // A tag still open at the end is dropped with everything it swallowed.
    emitPending();
    return _output;
}

bool srt_attribute_parser::step(char c, std::size_t position)
{
    static const char FONT_WORD[] = "font";
    static const char COLOR_WORD[] = "color";

    if (_state != TEXT && c == '\n')
        _lineFeedInTag = true;

    switch (_state)
    {
    case TEXT:
        if (c == '<')
        {
            _state = OPEN;
            _lineFeedInTag = false;
        }
        else
        {
            _pending += c;
        }
        return true;

    case OPEN:
    case OPEN_SPACE:
        if (isWhiteSpace(c))
        {
            _state = OPEN_SPACE;
            return true;
        }
        if (c == '/' && _state == OPEN)
        {
            _state = CLOSE;
            return true;
        }
        if (c == 'b' || c == 'i' || c == 'u')
        {
            _name = c;
            _state = START_NAME;
            return true;
        }
        if (c == 'f')
        {
            _keyword = 1;
            _state = FONT;
            return true;
        }
        return mismatch(c);

    case START_NAME:
        if (isWhiteSpace(c))
            return true;
        if (c == '>')
        {
            startTag(_name);
            return true;
        }
        return mismatch(c);

    case FONT:
        if (c != FONT_WORD[_keyword])
            return mismatch(c);
        if (++_keyword == 4)
            _state = FONT_SPACE;
        return true;

    case FONT_SPACE:
        if (isWhiteSpace(c))
            return true;
        if (c == 'c')
        {
            _keyword = 1;
            _state = COLOR;
            return true;
        }
        return mismatch(c);

    case COLOR:
        if (c != COLOR_WORD[_keyword])
            return mismatch(c);
        if (++_keyword == 5)
            _state = COLOR_SPACE;
        return true;

    case COLOR_SPACE:
        if (isWhiteSpace(c))
            return true;
        if (c == '=')
        {
            _state = EQUALS_SPACE;
            return true;
        }
        return mismatch(c);

    case EQUALS_SPACE:
        if (isWhiteSpace(c))
            return true;
        if (c == '"')
        {
            _valueStart = position + 1;
            _state = VALUE_FIRST;
            return true;
        }
        return mismatch(c);

    case VALUE_FIRST:
        if (c == '"')
            return mismatch(c);
        _state = VALUE;
        return true;

    case VALUE:
        // A ">" inside the quotes belongs to the value.
        if (c == '"')
        {
            _valueEnd = position;
            _state = VALUE_SPACE;
        }
        return true;

    case VALUE_SPACE:
        if (isWhiteSpace(c))
            return true;
        if (c == '>')
        {
            startTag('f');
            return true;
        }
        return mismatch(c);

    case CLOSE:
        if (isWhiteSpace(c))
            return true;
        if (c == 'b' || c == 'i' || c == 'u')
        {
            _name = c;
            _state = CLOSE_NAME;
            return true;
        }
        if (c == 'f')
        {
            _name = 'f';
            _keyword = 1;
            _state = CLOSE_FONT;
            return true;
        }
        return mismatch(c);

    case CLOSE_FONT:
        if (c != FONT_WORD[_keyword])
            return mismatch(c);
        if (++_keyword == 4)
            _state = CLOSE_NAME;
        return true;

    case CLOSE_NAME:
        if (isWhiteSpace(c))
            return true;
        if (c == '>')
        {
            endTag(_name);
            return true;
        }
        return mismatch(c);

    case SKIP:
        if (_lineFeedInTag)
            return false;
        if (c == '>')
            _state = TEXT;
        return true;
    }
    return true;
}

bool srt_attribute_parser::mismatch(char c)
{
    // Past a line feed only a known tag may end a tag: the rest of the text is lost.
    if (_lineFeedInTag)
        return false;
    if (c == '>')
    {
        _state = TEXT;
        return true;
    }
    _state = SKIP;
    return true;
}

void srt_attribute_parser::emitPending()
{
    if (_pending.empty())
        return;
    _output.append(_stack.cummulativeAttributes(), Foundation::String(_pending));
    _pending.clear();
}

void srt_attribute_parser::startTag(char name)
{
    emitPending();
    TextAttributes attributes;
    switch (name)
    {
    case 'b':
        attributes.setFontWeight(700);
        break;
    case 'i':
        attributes.setFontStyle(2);
        break;
    case 'u':
        attributes.setUnderline(1);
        break;
    default:
    {
        // A value that is not a colour gives black.
        Color color;
        color.parse(Foundation::String(_input->substr(_valueStart, _valueEnd - _valueStart)));
        attributes.setForegroundColor(color);
        break;
    }
    }
    _stack.pushAttributes(attributes);
    _state = TEXT;
}

void srt_attribute_parser::endTag(char name)
{
    emitPending();
    switch (name)
    {
    case 'b':
        _stack.removeAttributes(TextAttributes::FONT_WEIGHT);
        break;
    case 'i':
        _stack.removeAttributes(TextAttributes::FONT_STYLE);
        break;
    case 'u':
        _stack.removeAttributes(TextAttributes::UNDERLINE);
        break;
    default:
        _stack.removeAttributes(TextAttributes::FOREGROUND_COLOR);
        break;
    }
    _state = TEXT;
}

AttributedText parseFormatting(const Foundation::String& text)
{
    srt_attribute_parser parser;
    return parser.parse(text.str());
}

} // namespace srt

AttributedText parseSRTFormatting(const Foundation::String& text)
{
    return srt::parseFormatting(text);
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
