/*
 * Converts XML-RPC values between their XML form and a tagged C++ value, and renders them as
 * indented text. Reading is a recursive walk over one forward-moving reader: read picks a branch
 * by element name, readArray and readStruct step through the children, and each child starts a
 * read of its own. The loops rest on one rule: a finished value leaves the reader on the closing
 * tag of its value element, and the caller steps over that tag. Writing recurses the same way. A
 * value changes type through reset, which clears the fields, or through upgradeIfNecessary, which
 * turns nil into a container.
 */
#include "App/XMLRPCValue.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/XML/XMLWriter.h>

#include <libxml/xmlreader.h>

#include <stdexcept>

namespace Vantrell {
namespace Pelloro {
namespace XMLRPC {

using Foundation::String;
using Foundation::XMLReader;

namespace {

// Default-constructed filler for the namespace URI and local name arguments of XMLWriter; the
// element's name goes in the qualified-name position.
const Poco::XML::XMLString NO_NAME;

void startElement(Poco::XML::XMLWriter& writer, const char* name)
{
    writer.startElement(NO_NAME, NO_NAME, name);
}

void endElement(Poco::XML::XMLWriter& writer, const char* name)
{
    writer.endElement(NO_NAME, NO_NAME, name);
}

void textElement(Poco::XML::XMLWriter& writer, const char* name, const String& text)
{
    startElement(writer, name);
    // XMLWriter escapes markup characters here, so text with an ampersand or angle bracket still
    // gives well-formed XML.
    writer.characters(text.str());
    endElement(writer, name);
}

// libxml2 reports no end node for a self-closed element, which is why the callers ask
// isEmptyElement before they look for an end.
bool atEnd(const XMLReader& reader)
{
    return reader.nodeType() == XML_READER_TYPE_END_ELEMENT;
}

bool isText(const XMLReader& reader)
{
    const int type = reader.nodeType();
    return type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
           type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE;
}

// The result of read is dropped here; the loops in readArray and readStruct test isGood instead,
// so that a truncated document ends them.
void advance(XMLReader& reader, int times = 1)
{
    for (int i = 0; i < times; ++i)
        reader.read(true);
}

// The text of a scalar type element, leaving the reader on the end of the enclosing `value`.
// An element without content (<int/>, <string></string>) gives the empty text.
String typedText(XMLReader& reader)
{
    if (reader.isEmptyElement())
    {
        advance(reader);
        return String();
    }
    reader.read(false);
    // A start tag directly followed by its end tag: one step from that end reaches the node behind
    // the element.
    if (atEnd(reader))
    {
        advance(reader);
        return String();
    }
    const String text = reader.nodeValue();
    // The first step reaches the element's own end tag, the second the node behind it. After an
    // int holding 5 that is the end of value; after a member's name it is normally the start of
    // the member's value.
    advance(reader, 2);
    return text;
}

// What an element of an array or a member value reads as, from the reader on the first node
// after the `value` start; leaves the reader on the end of that `value`.
void readInnerValue(XMLReader& reader, Value& value)
{
    if (atEnd(reader))
        value = Value(String());
    else
        value.read(reader);
}

} // namespace

Value::Value()
{
    reset(TYPE_NIL);
}

Value::Value(const String& text)
{
    reset(TYPE_STRING);
    stringValue = text;
}

// Lets a string literal convert to Value implicitly; going through String would take two
// user-defined conversions, which C++ does not chain.
Value::Value(const char* text)
    : Value(String(text))
{
}

Value::Value(int number)
{
    reset(TYPE_INT);
    intValue = number;
}

// Fields of the former type are cleared too, so an accessor may read a field that does not belong
// to the type: asInteger on a nil value finds intValue 0.
void Value::reset(Type type)
{
    valueType = type;
    arrayValue.clear();
    binaryValue = Foundation::Buffer();
    boolValue = false;
    // The argument is a Julian day, which gives a fixed start value; a default-constructed
    // Poco::DateTime would hold the current time.
    dateTimeValue = Poco::DateTime(0.0);
    doubleValue = 0.0;
    intValue = 0;
    stringValue = String();
    structValue.get().clear();
}

void Value::upgradeIfNecessary(Type type)
{
    if (valueType == type)
        return;
    if (valueType != TYPE_NIL)
        throw Poco::IllegalStateException("Can not upgrade value of type " + String::number(int(valueType)).str() +
                                          " to " + String::number(int(type)).str());
    // Only the tag changes, as the containers are still empty from the reset that made the value
    // nil. Appending to a string instead raises "Can not upgrade value of type 7 to 1".
    valueType = type;
}

int Value::size() const
{
    if (valueType == TYPE_STRUCT)
        return static_cast<int>(structValue.size());
    if (valueType == TYPE_ARRAY)
        return static_cast<int>(arrayValue.size());
    return 0;
}

bool Value::hasKey(const String& name) const
{
    return valueType == TYPE_STRUCT && structValue.get().count(name) != 0;
}

// The result can be a reference to fallback itself, so fallback must live as long as the result is
// used; a temporary passed here must not be kept by reference.
const Value& Value::get(const String& name, const Value& fallback) const
{
    if (valueType != TYPE_STRUCT)
        return fallback;
    return structValue.get(name, fallback);
}

const Value& Value::operator[](const String& name) const
{
    // hasKey is false for a value that is no struct as well, so this one test covers both
    // failures.
    if (!hasKey(name))
        throw std::out_of_range("Value with Key " + name.str() + "does not exists");
    return structValue.at(name);
}

Value& Value::operator[](const String& name)
{
    upgradeIfNecessary(TYPE_STRUCT);
    return structValue[name];
}

Value& Value::operator[](int index)
{
    return arrayValue[static_cast<size_t>(index)];
}

const Value& Value::operator[](int index) const
{
    return arrayValue[static_cast<size_t>(index)];
}

// Builds a new set on each call; a value that is no struct gives an empty one.
Foundation::Pick<Foundation::Set<String>> Value::keySet() const
{
    Foundation::Set<String> keys;
    if (valueType == TYPE_STRUCT)
        for (const auto& member : structValue)
            keys.insert(member.first);
    return Foundation::Pick<Foundation::Set<String>>(std::move(keys));
}

void Value::append(const Value& element)
{
    upgradeIfNecessary(TYPE_ARRAY);
    arrayValue.pushBack(element);
}

String Value::asString() const
{
    switch (valueType)
    {
    case TYPE_NIL:
        return "<nil>";
    case TYPE_BASE64:
        return "<binary data>";
    case TYPE_BOOLEAN:
        return boolValue ? "true" : "false";
    case TYPE_DATE_TIME:
        return Poco::DateTimeFormatter::format(dateTimeValue, Poco::DateTimeFormat::ISO8601_FORMAT,
                                               Poco::DateTimeFormatter::UTC);
    case TYPE_DOUBLE:
        return String::number(doubleValue);
    case TYPE_INT:
        return String::number(intValue);
    // Besides strings, arrays and structs end here and give the stringValue that reset cleared;
    // toString is the method that renders their contents.
    default:
        return stringValue;
    }
}

int Value::asInteger() const
{
    switch (valueType)
    {
    case TYPE_BOOLEAN:
        return boolValue ? 1 : 0;
    case TYPE_DOUBLE:
        // The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<int>(doubleValue);
    case TYPE_STRING:
        return stringValue.toInt(0);
    default:
        return intValue;
    }
}

void Value::read(XMLReader reader)
{
    const String name = reader.nodeName();
    if (name == "nil")
    {
        reset(TYPE_NIL);
        // Asked before advancing, because the answer belongs to the start tag the reader is
        // leaving.
        const bool empty = reader.isEmptyElement();
        advance(reader);
        // <nil></nil>: step over its end as well.
        if (!empty && atEnd(reader) && reader.nodeName() == "nil")
            advance(reader);
    }
    else if (name == "base64")
    {
        reset(TYPE_BASE64);
        binaryValue = Foundation::Buffer::fromBase64(typedText(reader).trim());
    }
    else if (name == "boolean")
    {
        reset(TYPE_BOOLEAN);
        boolValue = typedText(reader).trim().toBool();
    }
    else if (name == "dateTime.iso8601")
    {
        const String text = typedText(reader).trim();
        reset(TYPE_DATE_TIME);
        int zone = 0;
        Poco::DateTimeParser::parse(Poco::DateTimeFormat::ISO8601_FORMAT, text.str(), dateTimeValue, zone);
        // Shifts the parsed local time by its zone: 12:00 at +02:00 parses with zone 7200 and
        // becomes 10:00 UTC, which is what asString assumes when it formats.
        dateTimeValue.makeUTC(zone);
    }
    else if (name == "double")
    {
        reset(TYPE_DOUBLE);
        doubleValue = typedText(reader).trim().toFloat(0.0);
    }
    else if (name == "int" || name == "i4")
    {
        reset(TYPE_INT);
        intValue = typedText(reader).trim().toInt(0);
    }
    else if (isText(reader))
    {
        // Text directly inside value, with no type element, counts as a string.
        reset(TYPE_STRING);
        stringValue = reader.nodeValue();
        advance(reader);
    }
    else if (name == "string")
    {
        reset(TYPE_STRING);
        // Not trimmed, unlike the other scalars: blanks at either end are part of a string.
        stringValue = typedText(reader);
    }
    else if (name == "array")
    {
        readArray(reader);
    }
    else if (name == "struct")
    {
        readStruct(reader);
    }
}

void Value::readArray(XMLReader& reader)
{
    reset(TYPE_ARRAY);
    if (reader.isEmptyElement())
    {
        advance(reader);
        return;
    }
    advance(reader);
    if (reader.isGood() && !atEnd(reader) && reader.nodeName() == "data")
    {
        // Must be known before the step: after a self-closed data the next node is the end of
        // array, which the loop would otherwise take for the end of data.
        const bool emptyData = reader.isEmptyElement();
        advance(reader);
        while (!emptyData && reader.isGood())
        {
            // Each element's own tags are consumed by its nested read, so an end seen at this
            // level closes data.
            if (atEnd(reader))
            {
                advance(reader);
                break;
            }
            if (reader.nodeName() == "value")
            {
                Value element;
                if (reader.isEmptyElement())
                {
                    element = Value(String());
                }
                else
                {
                    advance(reader);
                    readInnerValue(reader, element);
                }
                arrayValue.pushBack(element);
            }
            advance(reader);
        }
    }
    // The reader stands on the end of `array`.
    if (reader.isGood() && atEnd(reader) && reader.nodeName() == "array")
        advance(reader);
}

void Value::readStruct(XMLReader& reader)
{
    reset(TYPE_STRUCT);
    if (reader.isEmptyElement())
    {
        advance(reader);
        return;
    }
    advance(reader);
    while (reader.isGood())
    {
        if (atEnd(reader))
        {
            advance(reader);
            return;
        }
        // A self-closed member has no end tag to stop the inner loop, which would then swallow the
        // nodes that follow it.
        if (reader.nodeName() == "member" && !reader.isEmptyElement())
        {
            advance(reader);
            String memberName;
            Value member;
            while (reader.isGood() && !atEnd(reader))
            {
                const String name = reader.nodeName();
                if (name == "name")
                {
                    memberName = typedText(reader);
                    // typedText has already moved behind the name's end tag; the advance below
                    // would skip the start of value.
                    continue;
                }
                if (name == "value")
                {
                    if (reader.isEmptyElement())
                    {
                        member = Value(String());
                    }
                    else
                    {
                        advance(reader);
                        readInnerValue(reader, member);
                    }
                }
                advance(reader);
            }
            // Stored after the whole member is read, so name and value may come in either order. A
            // repeated name overwrites the earlier member.
            structValue[memberName] = member;
        }
        advance(reader);
    }
}

void Value::write(Poco::XML::XMLWriter& writer) const
{
    switch (valueType)
    {
    case TYPE_NIL:
        writer.emptyElement(NO_NAME, NO_NAME, "nil");
        break;
    case TYPE_ARRAY:
        startElement(writer, "array");
        startElement(writer, "data");
        for (const Value& element : arrayValue)
        {
            startElement(writer, "value");
            element.write(writer);
            endElement(writer, "value");
        }
        endElement(writer, "data");
        endElement(writer, "array");
        break;
    case TYPE_BASE64:
        textElement(writer, "base64", binaryValue.base64());
        break;
    case TYPE_BOOLEAN:
        // The wire form is 1 or 0, while asString gives true or false for display.
        textElement(writer, "boolean", boolValue ? "1" : "0");
        break;
    case TYPE_DATE_TIME:
        textElement(writer, "dateTime.iso8601", asString());
        break;
    case TYPE_DOUBLE:
        textElement(writer, "double", String::number(doubleValue));
        break;
    case TYPE_INT:
        textElement(writer, "int", String::number(intValue));
        break;
    case TYPE_STRING:
        textElement(writer, "string", stringValue);
        break;
    case TYPE_STRUCT:
        startElement(writer, "struct");
        for (const auto& member : structValue)
        {
            startElement(writer, "member");
            textElement(writer, "name", member.first);
            startElement(writer, "value");
            member.second.write(writer);
            endElement(writer, "value");
            endElement(writer, "member");
        }
        endElement(writer, "struct");
        break;
    }
}

// Containers recurse with four more blanks of indent, so a nested closing bracket lines up with
// the line that opened it. A struct whose member a is 1 gives an opening brace, an indented "a :
// 1" and a closing brace on three lines.
String Value::toString(const String& indent) const
{
    if (valueType != TYPE_STRUCT && valueType != TYPE_ARRAY)
        return asString();
    const bool isStruct = valueType == TYPE_STRUCT;
    const String inner = indent + "    ";
    String text = isStruct ? "{\n" : "[\n";
    // With two entries last is 1, so the entry at position 0 gets a comma and the one at 1 does
    // not. An empty container has last -1 and prints no entry lines.
    const int last = size() - 1;
    int position = 0;
    auto line = [&](const String& prefix, const Value& value) {
        text += inner + prefix + value.toString(inner);
        if (position != last)
            text += ",";
        text += "\n";
        ++position;
    };
    if (isStruct)
        for (const auto& member : structValue)
            line(member.first + " : ", member.second);
    else
        for (const Value& element : arrayValue)
            line(String(), element);
    return text + indent + (isStruct ? "}" : "]");
}

String Value::toString() const
{
    return toString(String());
}

} // namespace XMLRPC
} // namespace Pelloro
} // namespace Vantrell
