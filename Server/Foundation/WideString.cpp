/*
 * Converts between UTF-8 text and UTF-16 code units, with UTF-32 as the step between. The fromUTF8
 * overloads all end in the one that takes a pointer and a length, which splits code points above
 * U+FFFF into surrogate pairs; toUTF8 joins the pairs again before it encodes.
 */
#include "Server/Foundation/WideString.h"

#include <Poco/UTFString.h>
#include <Poco/UnicodeConverter.h>

#include <cstdint>
#include <cstring>

namespace Vantrell {
namespace Foundation {

namespace {

const uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

inline bool isHighSurrogate(unsigned short unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool isLowSurrogate(unsigned short unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

} // namespace

WideString WideString::fromUTF8(const char* text, size_type length)
{
    Poco::UTF32String codePoints;
    // Null or empty input skips the converter and gives an empty string.
    if (text && length)
        Poco::UnicodeConverter::convert(text, length, codePoints);

    std::basic_string<unsigned short> units;
    units.reserve(codePoints.size());
    for (Poco::UTF32Char unit : codePoints)
    {
        uint32_t cp = static_cast<uint32_t>(unit);
        if (cp > 0x10FFFF)
            cp = REPLACEMENT_CHARACTER; // the converter's mark for an invalid byte
        if (cp > 0xFFFF)
        {
            // U+1F600 gives v = 0xF600: the top bits 0x3D make the high unit 0xD83D, the low ten
            // bits 0x200 make the low unit 0xDE00.
            const uint32_t v = cp - 0x10000;
            units.push_back(static_cast<unsigned short>(0xD800 + (v >> 10)));
            units.push_back(static_cast<unsigned short>(0xDC00 + (v & 0x3FF)));
        }
        else
        {
            units.push_back(static_cast<unsigned short>(cp));
        }
    }
    return WideString(units);
}

WideString WideString::fromUTF8(const char* text)
{
    return fromUTF8(text, text ? std::strlen(text) : 0);
}

WideString WideString::fromUTF8(const std::string& text)
{
    return fromUTF8(text.data(), text.size());
}

WideString WideString::fromUTF8(const String& text)
{
    return fromUTF8(text.data(), text.size());
}

String WideString::toUTF8() const
{
    Poco::UTF32String codePoints;
    codePoints.reserve(_string.size());
    for (size_type i = 0; i < _string.size(); ++i)
    {
        const unsigned short unit = _string[i];
        // The bounds test comes before the look at the next unit, so a high surrogate at the very
        // end falls to the else branch.
        if (isHighSurrogate(unit) && i + 1 < _string.size() && isLowSurrogate(_string[i + 1]))
        {
            // The increment consumes the low unit as well; otherwise it would be converted a
            // second time.
            const unsigned short low = _string[++i];
            const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
            codePoints.push_back(static_cast<Poco::UTF32Char>(cp));
        }
        else
        {
            codePoints.push_back(unit);
        }
    }
    std::string result;
    Poco::UnicodeConverter::convert(codePoints, result);
    return String(std::move(result));
}

} // namespace Foundation
} // namespace Vantrell
