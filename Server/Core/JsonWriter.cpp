/*
 * Turns jsoncpp trees into text in two layouts that share their rules for numbers and strings.
 * compact() walks the tree recursively and adds no spaces, while styled() uses a StyledLayout,
 * which indents and first measures short arrays to see whether they fit on one line. Both send
 * plain values through scalarText(), and so through number() and quoted(), and both end the text
 * with a newline.
 */
#include "Server/Core/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Core {

using Foundation::String;

namespace {

std::string scalarText(const Json::Value& value)
{
    switch (value.type())
    {
    case Json::nullValue:
        return "null";
    case Json::intValue:
        return std::to_string(value.asLargestInt());
    case Json::uintValue:
        return std::to_string(value.asLargestUInt());
    case Json::realValue:
        return JsonWriter::number(value.asDouble()).str();
    case Json::stringValue:
    {
        const char* begin = nullptr;
        const char* end = nullptr;
        // Yields both ends of the text, so a string containing zero bytes is written whole instead
        // of stopping at the first one.
        value.getString(&begin, &end);
        return JsonWriter::quoted(begin ? std::string(begin, end) : std::string()).str();
    }
    case Json::booleanValue:
        return value.asBool() ? "true" : "false";
    default:
        // Arrays and objects do not get here: both writers handle them before falling back to this
        // function.
        return std::string();
    }
}

void writeCompact(const Json::Value& value, std::string& out)
{
    switch (value.type())
    {
    case Json::arrayValue:
    {
        out += '[';
        for (Json::ArrayIndex i = 0; i < value.size(); ++i)
        {
            if (i > 0)
                out += ',';
            writeCompact(value[i], out);
        }
        out += ']';
        break;
    }
    case Json::objectValue:
    {
        out += '{';
        bool first = true;
        // jsoncpp keeps members sorted by name, so equal objects give equal text whatever the
        // order of insertion.
        for (Json::Value::const_iterator it = value.begin(); it != value.end(); ++it)
        {
            if (!first)
                out += ',';
            first = false;
            out += JsonWriter::quoted(it.name()).str();
            out += ':';
            writeCompact(*it, out);
        }
        out += '}';
        break;
    }
    default:
        out += scalarText(value);
    }
}

// The layout rules of jsoncpp's StyledWriter, which the preference files were always written
// with: a nested container opens on the line of its member name, an array of plain values
// stays on one line while it is short.
class StyledLayout
{
public:
    std::string write(const Json::Value& root)
    {
        _document.clear();
        _indent.clear();
        _collecting = false;
        writeValue(root);
        _document += '\n';
        return _document;
    }

private:
    static const unsigned RIGHT_MARGIN = 74;
    static const unsigned INDENT_SIZE = 3;

    // Containers with content go straight into _document, while scalars and empty containers go
    // through push(), so that isMultiLine() can collect them. An object {"a":1} comes out as "{",
    // then "a" : 1 on a line indented by 3, then "}" on its own line.
    void writeValue(const Json::Value& value)
    {
        switch (value.type())
        {
        case Json::arrayValue:
            writeArray(value);
            break;
        case Json::objectValue:
            if (value.empty())
            {
                push("{}");
                break;
            }
            writeWithIndent("{");
            indent();
            for (Json::Value::const_iterator it = value.begin(); it != value.end();)
            {
                writeWithIndent(JsonWriter::quoted(it.name()).str());
                _document += " : ";
                writeValue(*it);
                // Advancing inside the test puts a comma between members but none after the last.
                if (++it == value.end())
                    break;
                _document += ',';
            }
            unindent();
            writeWithIndent("}");
            break;
        default:
            push(scalarText(value));
        }
    }

    void writeArray(const Json::Value& value)
    {
        const Json::ArrayIndex size = value.size();
        if (size == 0)
        {
            push("[]");
            return;
        }
        if (isMultiLine(value))
        {
            writeWithIndent("[");
            indent();
            // isMultiLine may have rendered the elements already (an array too long for one line).
            const bool rendered = !_children.empty();
            std::vector<std::string> children;
            // Moved to a local because elements written below may be arrays themselves, and their
            // isMultiLine() call clears _children.
            children.swap(_children);
            for (Json::ArrayIndex i = 0;;)
            {
                if (rendered)
                    writeWithIndent(children[i]);
                else
                {
                    // Leaves the text ending in a space, so a container's own writeIndent() adds
                    // nothing and its bracket opens on this line.
                    writeIndent();
                    writeValue(value[i]);
                }
                if (++i == size)
                    break;
                _document += ',';
            }
            unindent();
            writeWithIndent("]");
        }
        else
        {
            std::vector<std::string> children;
            children.swap(_children);
            _document += "[ ";
            for (size_t i = 0; i < children.size(); ++i)
            {
                if (i > 0)
                    _document += ", ";
                _document += children[i];
            }
            _document += " ]";
        }
    }

    // Multi-line when the array is long, holds a non-empty container, or its one-line form
    // reaches the right margin; otherwise _children holds the rendered elements.
    bool isMultiLine(const Json::Value& value)
    {
        const Json::ArrayIndex size = value.size();
        // An element takes at least 3 characters with its separator, so 25 elements (75) are split
        // without measuring, while 24 (72) go on to the checks below.
        bool multiLine = size * 3 >= RIGHT_MARGIN;
        _children.clear();
        for (Json::ArrayIndex i = 0; i < size && !multiLine; ++i)
        {
            const Json::Value& child = value[i];
            // Besides forcing the split, this ensures that only scalars and empty containers are
            // measured. Each of those pushes exactly one text, which keeps _children[i] matched to
            // value[i].
            multiLine = (child.isArray() || child.isObject()) && !child.empty();
        }
        if (!multiLine)
        {
            _children.reserve(size);
            _collecting = true;
            // The size is at least 1 here, as writeArray() returns early for empty arrays.
            // [10,20,30] gives 4 + 4 + 6 = 14, the length of "[ 10, 20, 30 ]"; indentation and
            // member name are not counted.
            size_t lineLength = 4 + (size - 1) * 2; // "[ " + ", " between elements + " ]"
            for (Json::ArrayIndex i = 0; i < size; ++i)
            {
                writeValue(value[i]);
                lineLength += _children[i].size();
            }
            _collecting = false;
            // When this turns out true, the texts stay in _children and writeArray() reuses them
            // instead of rendering again.
            multiLine = lineLength >= RIGHT_MARGIN;
        }
        return multiLine;
    }

    void push(const std::string& text)
    {
        if (_collecting)
            _children.push_back(text);
        else
            _document += text;
    }

    void writeIndent()
    {
        // At the very start there is no line to end, so the text does not begin with a newline.
        if (!_document.empty())
        {
            const char last = _document.back();
            if (last == ' ') // already placed after "name : "
                return;
            if (last != '\n')
                _document += '\n';
        }
        _document += _indent;
    }

    void writeWithIndent(const std::string& text)
    {
        writeIndent();
        _document += text;
    }

    void indent() { _indent.append(INDENT_SIZE, ' '); }
    // Calls must pair with indent(); an extra one would wrap the unsigned size below zero.
    void unindent() { _indent.resize(_indent.size() - INDENT_SIZE); }

    std::string _document;
    std::string _indent;
    std::vector<std::string> _children; // rendered elements of the array being measured
    bool _collecting = false;           // scalars go to _children instead of _document
};

} // namespace

String JsonWriter::styled(const Json::Value& value)
{
    return StyledLayout().write(value);
}

String JsonWriter::compact(const Json::Value& value)
{
    std::string out;
    writeCompact(value, out);
    out += '\n';
    return out;
}

String JsonWriter::number(double value)
{
    // JSON has no NaN, so it becomes null and the number does not survive a round trip.
    if (std::isnan(value))
        return "null";
    if (std::isinf(value))
        return value < 0 ? "-1e+9999" : "1e+9999";
    // 2^63 is exactly representable; every whole double below it converts without loss.
    if (value == std::floor(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0)
        return std::to_string(static_cast<long long>(value));
    // 64 characters are ample: 17 digits with sign, point and exponent take about 24. 17
    // significant digits identify every double, at the price of forms such as 0.10000000000000001
    // for 0.1. Whole numbers were handled above, so 3.0 is written as 3.
    char text[64];
    // to_chars does not follow the C locale, so the decimal mark is always '.'.
    std::to_chars_result result = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 17);
    // to_chars writes no terminating zero, so the end has to come from result.ptr.
    return std::string(text, result.ptr);
}

String JsonWriter::quoted(const std::string& text)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text)
    {
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
            {
                out += "\\u00";
                out += HEX[(c >> 4) & 0xF];
                out += HEX[c & 0xF];
            }
            else
                out += c;
        }
    }
    out += '"';
    return out;
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
