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
    out += property.name;
    out += ':';
    for (const StyleSheet::Value& value : property.values)
    {
        out += ' ';
        appendValue(out, value);
    }
}

void appendSegment(Foundation::String& out, const StyleSheet::SelectorSegment& segment)
{
    out += segment.name;
    if (!segment.id.empty())
        out += "#" + segment.id;
    for (const Foundation::String& name : segment.classes)
        out += "." + name;
    for (const Foundation::String& name : segment.pseudoClasses)
        out += ":" + name;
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
