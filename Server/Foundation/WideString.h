// A sequence of UTF-16 code units, for the few interfaces that need them; code points above
// U+FFFF are held as surrogate pairs. A plain value.
#pragma once

#include "Server/Foundation/BasicString.h"
#include "Server/Foundation/String.h"

#include <string>

namespace Vantrell {
namespace Foundation {

class WideString : public BasicString<unsigned short>
{
public:
    WideString() {}
    WideString(const unsigned short* units, size_type length) : BasicString<unsigned short>(units, length) {}
    WideString(const std::basic_string<unsigned short>& units) : BasicString<unsigned short>(units) {}
    ~WideString() override {}

    WideString(const WideString&) = default;
    WideString(WideString&&) = default;
    WideString& operator=(const WideString&) = default;
    WideString& operator=(WideString&&) = default;

    // Bytes that are not valid UTF-8 become U+FFFD.
    static WideString fromUTF8(const char* text, size_type length);
    static WideString fromUTF8(const char* text);
    static WideString fromUTF8(const std::string& text);
    static WideString fromUTF8(const String& text);

    // A surrogate unit that is not part of a pair is converted on its own.
    String toUTF8() const;
};

} // namespace Foundation
} // namespace Vantrell
