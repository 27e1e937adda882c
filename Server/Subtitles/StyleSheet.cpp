#include "Server/Subtitles/StyleSheet.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

// The shortest decimal form with its exponent written out ("1e+16" as 1 and 16 zeros): the
// parser reads no exponent, it would take "e+16" for a unit.
std::string withoutExponent(const std::string& shortest)
{
    const std::size_t e = shortest.find_first_of("eE");
    if (e == std::string::npos)
        return shortest;
    std::string digits;
    std::size_t point = std::string::npos;
    const bool negative = !shortest.empty() && shortest[0] == '-';
    for (std::size_t i = negative ? 1 : 0; i < e; ++i)
    {
        if (shortest[i] == '.')
            point = digits.size();
        else
            digits += shortest[i];
    }
    if (point == std::string::npos)
        point = digits.size();
    const long exponent = std::strtol(shortest.c_str() + e + 1, nullptr, 10);
    const long position = static_cast<long>(point) + exponent; // digits before the point
    std::string out = negative ? "-" : "";
    if (position <= 0)
        out += "0." + std::string(static_cast<std::size_t>(-position), '0') + digits;
    else if (static_cast<std::size_t>(position) >= digits.size())
        out += digits + std::string(static_cast<std::size_t>(position) - digits.size(), '0');
    else
        out += digits.substr(0, static_cast<std::size_t>(position)) + "." +
               digits.substr(static_cast<std::size_t>(position));
    return out;
}

void appendNumber(Foundation::String& out, double x)
{
    if (!std::isfinite(x))
    {
        // Only a number of more than 308 digits reads as infinite; print one that does again.
        out += (x < 0 ? "-1" : "1") + std::string(309, '0');
        return;
    }
    const double n = std::floor(x + 0.5);
    if (std::fabs(x - n) < 1e-7)
    {
        // The integer form holds 32 bits; larger whole numbers take the decimal form below.
        if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
        {
            out += Foundation::String::number(static_cast<int>(n));
            return;
        }
    }
    out += withoutExponent(Foundation::String::number(x).str());
}

void appendName(Foundation::String& out, const Foundation::String& name, std::size_t first);

// Text that reads back as an identifier: a leading digit, or "-" and a digit, would read as a
// number.
bool isBareText(const Foundation::String& text)
{
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (!text.empty() && (isDigit(text[0]) || (text[0] == '-' && text.size() > 1 && isDigit(text[1]))))
        return false;
    for (char c : text.str())
    {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-')
            return false;
    }
    return true;
}

// "\a", "\b" and "\f" would read back as hexadecimal escapes (here and in the widget
// toolkit), "\v" and "\\" as "?": those bytes take a hexadecimal escape of their own.
void appendQuoted(Foundation::String& out, const Foundation::String& text)
{
    out += '"';
    for (char c : text.str())
    {
        switch (c)
        {
        case 7: out += "\\7 "; break;
        case 8: out += "\\8 "; break;
        case 9: out += "\\t"; break;
        case 10: out += "\\n"; break;
        case 11: out += "\\b "; break;
        case 12: out += "\\c "; break;
        case 13: out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\5c "; break;
        default: out += c; break;
        }
    }
    out += '"';
}

void appendColor(Foundation::String& out, const char* function, int a, int b, int c, int alpha)
{
    out += function;
    out += '(';
    out += Foundation::String::number(a) + "," + Foundation::String::number(b) + "," +
           Foundation::String::number(c) + "," + Foundation::String::number(alpha);
    out += ')';
}

void appendValue(Foundation::String& out, const StyleSheet::Value& value)
{
    switch (value.type)
    {
    case StyleSheet::Value::TypeNone:
        break;
    case StyleSheet::Value::TypeRGBA:
        appendColor(out, "rgba", value.red, value.green, value.blue, value.alpha);
        break;
    case StyleSheet::Value::TypeHSVA:
        appendColor(out, "hsva", value.hue, value.saturation, value.brightness, value.alpha);
        break;
    case StyleSheet::Value::TypeNumber:
        appendNumber(out, value.number);
        appendName(out, value.unit, 0);
        break;
    case StyleSheet::Value::TypePercentage:
        appendNumber(out, value.percentage);
        out += '%';
        break;
    case StyleSheet::Value::TypeString:
        if (!value.function.empty())
        {
            appendName(out, value.function, 0);
            out += '(';
            out += value.text;
            out += ')';
        }
        else if (isBareText(value.text))
            out += value.text;
        else
            appendQuoted(out, value.text);
        break;
    }
}

void appendProperty(Foundation::String& out, const StyleSheet::Property& property)
{
    appendName(out, property.name, 0);
    out += ':';
    for (const StyleSheet::Value& value : property.values)
    {
        out += ' ';
        appendValue(out, value);
    }
}

// A name from the first byte on (the bytes before it are markers: the "!" of a class, the
// second ":" of a pseudo-element). An escape can put any character into a name; written bare,
// one such as "?" would make the widget toolkit drop the whole sheet. So other printable ASCII
// bytes get a backslash in front, and blanks and control bytes are written as hexadecimal
// escapes (the widget toolkit decodes those before it reads the sheet, which suits them only).
// A digit cannot begin a name: there it is a hexadecimal escape too.
void appendName(Foundation::String& out, const Foundation::String& name, std::size_t first)
{
    for (std::size_t i = 0; i < name.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c >= 128;
        const bool digit = c >= '0' && c <= '9';
        if (i < first || (plain && !(digit && i == first)))
            out += static_cast<char>(c);
        else if (c > ' ' && c < 127 && !digit)
            out += "\\" + Foundation::String(1, static_cast<char>(c));
        else
            out += "\\" + Foundation::String::numberHex(static_cast<unsigned int>(c)).toLowerCaseASCII() + " ";
    }
}

// The markers kept before a class's or pseudo-class's name.
std::size_t markerLength(const Foundation::String& text, bool pseudoClass)
{
    std::size_t length = 0;
    if (pseudoClass && length < text.size() && text[length] == ':')
        ++length;
    if (length < text.size() && text[length] == '!')
        ++length;
    // A marker needs a name after it; the last character of a text of markers only is the name.
    return length == text.size() && length > 0 ? length - 1 : length;
}

void appendSegment(Foundation::String& out, const StyleSheet::SelectorSegment& segment)
{
    if (segment.name == "*")
        out += segment.name;
    else
        appendName(out, segment.name, 0);
    if (!segment.id.empty())
    {
        out += "#";
        appendName(out, segment.id, 0);
    }
    for (const Foundation::String& name : segment.classes)
    {
        out += ".";
        appendName(out, name, markerLength(name, false));
    }
    for (const Foundation::String& name : segment.pseudoClasses)
    {
        out += ":";
        appendName(out, name, markerLength(name, true));
    }
    for (const Foundation::String& attribute : segment.attributes)
        out += "[" + attribute + "]";
}

} // namespace

void StyleSheet::Value::reset(Type newType)
{
    type = newType;
    number = 0;
    text.clear();
    reserved.clear();
    unit.clear();
    red = green = blue = 0;
    hue = saturation = brightness = 0;
    alpha = 0;
}

void StyleSheet::parse(const Foundation::String& text)
{
    parseStyleSheet(*this, text);
}

Foundation::String StyleSheet::toString() const
{
    Foundation::String out;
    for (const RuleSet& ruleSet : ruleSets)
    {
        bool firstSelector = true;
        for (const Selector& selector : ruleSet.selectors)
        {
            if (!firstSelector)
                out += ",\n";
            firstSelector = false;
            bool firstSegment = true;
            for (const SelectorSegment& segment : selector.segments)
            {
                if (!firstSegment)
                    out += ' ';
                firstSegment = false;
                appendSegment(out, segment);
            }
        }
        out += " {\n";
        for (const Property& property : ruleSet.properties)
        {
            out += '\t';
            appendProperty(out, property);
            out += ";\n";
        }
        out += "}\n";
    }
    for (const Property& property : properties)
    {
        appendProperty(out, property);
        out += ";\n";
    }
    return out;
}

} // namespace Subtitles
} // namespace Halvern
} // namespace Vantrell
