#include "Server/Subtitles/StyleSheet.h"

#include <cmath>
#include <limits>

namespace Vantrell {
namespace Halvern {
namespace Subtitles {

namespace {

void appendNumber(Foundation::String& out, double x)
{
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
    out += Foundation::String::number(x);
}

void appendName(Foundation::String& out, const Foundation::String& name, std::size_t first);

bool isBareText(const Foundation::String& text)
{
    for (char c : text.str())
    {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-')
            return false;
    }
    return true;
}

void appendQuoted(Foundation::String& out, const Foundation::String& text)
{
    out += '"';
    for (char c : text.str())
    {
        switch (c)
        {
        case 7: out += "\\a"; break;
        case 8: out += "\\b"; break;
        case 9: out += "\\t"; break;
        case 10: out += "\\n"; break;
        case 11: out += "\\v"; break;
        case 12: out += "\\f"; break;
        case 13: out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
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
        out += value.unit;
        break;
    case StyleSheet::Value::TypePercentage:
        appendNumber(out, value.percentage);
        out += '%';
        break;
    case StyleSheet::Value::TypeString:
        if (!value.function.empty())
        {
            out += value.function;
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
void appendName(Foundation::String& out, const Foundation::String& name, std::size_t first)
{
    for (std::size_t i = 0; i < name.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c >= 128;
        if (plain || i < first)
            out += static_cast<char>(c);
        else if (c > ' ' && c < 127)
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
    return length;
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
