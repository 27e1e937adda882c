#include "Server/Subtitles/Color.h"

#include "Server/Subtitles/ColorEntries.h"

#include <algorithm>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

char lowerASCII(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads every character of text[first, first + count) as a hexadecimal digit.
bool hex(const std::string& text, std::size_t first, std::size_t count, unsigned& value)
{
    value = 0;
    for (std::size_t i = first; i < first + count; ++i)
    {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        value = value * 16 + digit;
    }
    return true;
}

// Widens a value of 4 * digits bits to 16 bits by repeating its bits, so that one digit f
// gives ffff and three digits abc give abca; the channel is the upper byte.
uint8_t channel(unsigned value, unsigned digits)
{
    unsigned width = 4 * digits;
    value <<= 16 - width;
    while (width < 16)
    {
        value |= value >> width;
        width *= 2;
    }
    return static_cast<uint8_t>((value & 0xFFFF) >> 8);
}

} // namespace

int compareColorEntries(const char* a, const char* b)
{
    for (;; ++a, ++b)
    {
        const unsigned char ca = static_cast<unsigned char>(lowerASCII(*a));
        const unsigned char cb = static_cast<unsigned char>(lowerASCII(*b));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
}

bool Color::parse(const Foundation::String& text)
{
    if (text.empty())
        return false;

    const std::string& s = text.str();
    if (s[0] != '#')
    {
        // A name with a NUL byte inside cannot be in the table.
        if (s.find('\0') != std::string::npos)
            return false;
        const ColorEntry* end = colorEntries + colorEntryCount;
        const ColorEntry* found = std::lower_bound(
            colorEntries, end, s.c_str(),
            [](const ColorEntry& entry, const char* name) { return compareColorEntries(entry.name, name) < 0; });
        if (found == end || compareColorEntries(found->name, s.c_str()) != 0)
            return false;
        red = found->red;
        green = found->green;
        blue = found->blue;
        return true;
    }

    const std::size_t length = s.size() - 1;
    if (length != 3 && length != 6 && length != 9 && length != 12)
        return false;
    const std::size_t digits = length / 3;
    unsigned r, g, b;
    if (!hex(s, 1, digits, r) || !hex(s, 1 + digits, digits, g) || !hex(s, 1 + 2 * digits, digits, b))
        return false;
    red = channel(r, static_cast<unsigned>(digits));
    green = channel(g, static_cast<unsigned>(digits));
    blue = channel(b, static_cast<unsigned>(digits));
    return true;
}

Foundation::String Color::toString() const
{
    return "#" + Foundation::String::numberHex(static_cast<unsigned int>(red), 2) +
           Foundation::String::numberHex(static_cast<unsigned int>(green), 2) +
           Foundation::String::numberHex(static_cast<unsigned int>(blue), 2);
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
