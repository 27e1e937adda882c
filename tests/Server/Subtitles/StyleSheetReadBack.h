// Whether a printed sheet reads back as the sheet it was printed from. Two losses are by
// design: numbers are compared as they print (2.99999999 prints as 3), and a punctuation
// character in a name, printed with a backslash for the widget toolkit, reads back as "?" (but
// for the quotes). Shared by the style-sheet tests and the style-sheet fuzz target.
#pragma once

#include "Server/Subtitles/StyleSheet.h"

#include <sstream>
#include <string>

namespace StyleSheetTest {

using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::StyleSheet;

// A name as it reads back, from the byte after its markers on.
inline std::string readBackName(const String& name, std::size_t first = 0)
{
    std::string out = name.str();
    for (std::size_t i = first; i < out.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '"' || c == '\'';
        if (c > ' ' && c < 127 && !plain)
            out[i] = '?';
    }
    return out;
}

inline std::size_t markers(const String& text, bool pseudoClass)
{
    std::size_t length = 0;
    if (pseudoClass && length < text.size() && text[length] == ':')
        ++length;
    if (length < text.size() && text[length] == '!')
        ++length;
    // A marker needs a name after it; the last character of a text of markers only is the name.
    return length == text.size() && length > 0 ? length - 1 : length;
}

// A number, percentage or colour as printed (the unit left out).
inline std::string printedNumbers(StyleSheet::Value value)
{
    value.unit.clear();
    StyleSheet sheet;
    StyleSheet::Property property;
    property.name = "p";
    property.values.pushBack(value);
    sheet.properties.pushBack(property);
    return sheet.toString().str();
}

class ReadBack
{
public:
    // The first difference between the original and the sheet read back, or the empty text.
    std::string difference(const StyleSheet& original, const StyleSheet& read)
    {
        _out.str("");
        if (same(original.ruleSets.size(), read.ruleSets.size(), "rule sets"))
            for (std::size_t i = 0; i < original.ruleSets.size(); ++i)
                ruleSet(original.ruleSets[i], read.ruleSets[i]);
        properties(original.properties, read.properties);
        return _out.str();
    }

private:
    template <typename T>
    bool same(const T& a, const T& b, const char* what)
    {
        if (a == b)
            return true;
        if (_out.str().empty())
            _out << what << ": " << a << " read back as " << b;
        return false;
    }

    void names(const Vantrell::Foundation::Vector<String>& a, const Vantrell::Foundation::Vector<String>& b,
               bool pseudoClass, const char* what)
    {
        if (same(a.size(), b.size(), what))
            for (std::size_t i = 0; i < a.size(); ++i)
                same(readBackName(a[i], markers(a[i], pseudoClass)), b[i].str(), what);
    }

    void ruleSet(const StyleSheet::RuleSet& a, const StyleSheet::RuleSet& b)
    {
        if (same(a.selectors.size(), b.selectors.size(), "selectors"))
            for (std::size_t i = 0; i < a.selectors.size(); ++i)
            {
                const auto& x = a.selectors[i].segments;
                const auto& y = b.selectors[i].segments;
                if (!same(x.size(), y.size(), "segments"))
                    continue;
                for (std::size_t j = 0; j < x.size(); ++j)
                {
                    same(x[j].name == "*" ? std::string("*") : readBackName(x[j].name), y[j].name.str(),
                         "segment name");
                    same(readBackName(x[j].id), y[j].id.str(), "id");
                    names(x[j].classes, y[j].classes, false, "class");
                    names(x[j].pseudoClasses, y[j].pseudoClasses, true, "pseudo-class");
                    if (same(x[j].attributes.size(), y[j].attributes.size(), "attributes"))
                        for (std::size_t k = 0; k < x[j].attributes.size(); ++k)
                            same(x[j].attributes[k].str(), y[j].attributes[k].str(), "attribute");
                }
            }
        properties(a.properties, b.properties);
    }

    void properties(const Vantrell::Foundation::Vector<StyleSheet::Property>& a,
                    const Vantrell::Foundation::Vector<StyleSheet::Property>& b)
    {
        if (!same(a.size(), b.size(), "properties"))
            return;
        for (std::size_t i = 0; i < a.size(); ++i)
        {
            same(readBackName(a[i].name), b[i].name.str(), "property name");
            if (!same(a[i].values.size(), b[i].values.size(), "values"))
                continue;
            for (std::size_t j = 0; j < a[i].values.size(); ++j)
                value(a[i].values[j], b[i].values[j]);
        }
    }

    void value(const StyleSheet::Value& a, const StyleSheet::Value& b)
    {
        if (!same(static_cast<int>(a.type), static_cast<int>(b.type), "value type"))
            return;
        same(readBackName(a.unit), b.unit.str(), "unit");
        same(readBackName(a.function), b.function.str(), "function");
        if (a.type == StyleSheet::Value::TypeString)
            same(a.text.str(), b.text.str(), "text");
        else
            same(printedNumbers(a), printedNumbers(b), "value as printed");
    }

    std::ostringstream _out;
};

} // namespace StyleSheetTest
