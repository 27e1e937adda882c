#include "Server/Subtitles/Language.h"

#include <mutex>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

Foundation::String asciiLower(const Foundation::String& text)
{
    std::string lower = text.str();
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return Foundation::String(lower);
}

const Language& unknownLanguage()
{
    static const Language unknown("Unknown", "UND");
    return unknown;
}

} // namespace

Language::Language(const Foundation::String& name, const Foundation::String& code)
    : _name(name)
{
    _codes->push_back(code);
}

Language::Language(const Foundation::String& name, const Foundation::Vector<Foundation::String>& codes)
    : _name(name), _codes(codes)
{
}

Language::Language(const Language& other)
    : _name(other._name), _codes(other._codes)
{
}

const Foundation::List<Language>& Language::languages()
{
    // The table of named languages comes with subtitle loading; until then only the unknown
    // language is known and every code stays as read.
    static std::once_flag filled;
    static Foundation::List<Language> table;
    std::call_once(filled, [] { table->push_back(unknownLanguage()); });
    return table;
}

const Language& Language::forCode(const Foundation::String& code)
{
    for (const Language& language : languages().get())
        if (language.matches(code))
            return language;
    return unknownLanguage();
}

bool Language::matches(const Foundation::String& code) const
{
    const Foundation::String wanted = asciiLower(code);
    for (const Foundation::String& own : _codes.get())
        if (asciiLower(own) == wanted)
            return true;
    return false;
}

bool Language::isUnknown() const
{
    for (const Foundation::String& own : _codes.get())
        if (own == "UND")
            return true;
    return false;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
