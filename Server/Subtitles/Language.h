// A language as subtitle files and media streams name it: an English display name and its
// codes, the first the canonical one. forCode finds the language of a code in the process-wide
// table (filled once, under a lock, on first use, then never changed); values copy freely
// between threads.
#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>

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
    ~Language();

    // The first language of the table that lists code (ASCII case ignored, whole string),
    // else the unknown language ("Unknown", "UND"). The reference lives as long as the process.
    static const Language& forCode(const Foundation::String& code);
    // The table, filled on the first call.
    static const Foundation::List<Language>& languages();

    // True when one of the codes equals code, both lower-cased in ASCII.
    bool matches(const Foundation::String& code) const;
    // True when the codes hold "UND" exactly (upper case).
    bool isUnknown() const;

    Foundation::String name;
    Foundation::Vector<Foundation::String> codes;

private:
    // Appends a row; empty second and third codes are left out. Called with _mutex held.
    static void add(const Foundation::String& name, const Foundation::String& first, const Foundation::String& second,
                    const Foundation::String& third);

    // Never destroyed: threads still working at exit may look languages up.
    static Foundation::List<Language>& _languages;
    static Poco::Mutex& _mutex; // guards the one filling of _languages
    static const Language& _unknown;
};

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
