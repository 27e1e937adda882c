// A language as subtitle files and media streams name it: an English display name and its
// codes, the first the canonical one. forCode finds the language of a code in the process-wide
// table (filled once, under a lock, on first use); values copy freely between threads.
#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

class Language
{
public:
    Language(const Foundation::String& name, const Foundation::String& code);
    Language(const Foundation::String& name, const Foundation::Vector<Foundation::String>& codes);
    Language(const Language& other);
    Language& operator=(const Language& other) = default;

    // The first language that lists code (ASCII case ignored, whole string), else the unknown
    // language ("Unknown", "UND"). The reference lives as long as the process.
    static const Language& forCode(const Foundation::String& code);
    static const Foundation::List<Language>& languages();

    bool matches(const Foundation::String& code) const;
    bool isUnknown() const;

    Foundation::String _name;
    Foundation::Vector<Foundation::String> _codes;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
