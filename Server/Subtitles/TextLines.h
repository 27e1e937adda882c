// Reads a text line by line for the subtitle parsers. A line ends at a line feed, which is
// not part of it; a carriage return before it stays. Borrows the text; used on one thread.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class TextLines
{
public:
    explicit TextLines(const Foundation::String& text) : _text(text.str()), _position(0) {}

    // The next line; false when none is left. atEnd: the line ran to the end of the text
    // without a line feed.
    bool next(Foundation::String& line, bool& atEnd)
    {
        if (_position >= _text.size())
            return false;
        const std::string::size_type feed = _text.find('\n', _position);
        atEnd = feed == std::string::npos;
        const std::string::size_type stop = atEnd ? _text.size() : feed;
        line = Foundation::String(_text.substr(_position, stop - _position));
        _position = atEnd ? _text.size() : feed + 1;
        return true;
    }

private:
    const std::string& _text;
    std::string::size_type _position;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
