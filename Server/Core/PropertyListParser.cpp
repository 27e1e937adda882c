#include "Server/Core/PropertyListParser.h"

#include "Server/Core/PropertyListParseException.h"

#include <Poco/Base64Decoder.h>
#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>

#include <sstream>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Apple {

using Foundation::String;
using Foundation::XMLReader;

namespace {

// libxml2's recover (1) and entity substitution (2). XMLReader drops substitution and every
// outside load whatever it is given, so a document can neither read files nor grow without
// bound through its entities.
const int PARSER_OPTIONS = 3;

bool digitsAt(const std::string& text, size_t position, size_t count)
{
    if (position + count > text.size())
        return false;
    for (size_t i = position; i < position + count; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// "YYYY-MM-DDTHH:MM:SS", then "Z", "+HH:MM", "+HHMM" (or "-") or nothing.
bool isDateTime(const std::string& text)
{
    static const char shape[] = "0000-00-00T00:00:00";
    const size_t length = sizeof(shape) - 1;
    if (text.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i)
    {
        if (shape[i] == '0' ? !digitsAt(text, i, 1) : text[i] != shape[i])
            return false;
    }
    const std::string zone = text.substr(length);
    if (zone.empty() || zone == "Z")
        return true;
    if (zone[0] != '+' && zone[0] != '-')
        return false;
    return (zone.size() == 6 && digitsAt(zone, 1, 2) && zone[3] == ':' && digitsAt(zone, 4, 2)) ||
           (zone.size() == 5 && digitsAt(zone, 1, 4));
}

} // namespace

void PropertyListParser::parse(const String& path, const Parser::Ptr& rootParser)
{
    PropertyListParser parser(rootParser, XMLReader::readerForFile(path, String(), PARSER_OPTIONS));
    parser.parse();
}

void PropertyListParser::parseText(const String& text, const Parser::Ptr& rootParser)
{
    PropertyListParser parser(rootParser, XMLReader::readerForText(text, String(), PARSER_OPTIONS));
    parser.parse();
}

PropertyListParser::PropertyListParser(const Parser::Ptr& rootParser, const XMLReader& reader)
    : _rootParser(rootParser)
    , _reader(reader)
{
}

void PropertyListParser::parse()
{
    bool more = advance();
    while (more)
    {
        if (atStartTag() && _reader.nodeName() == "plist")
        {
            const String version = _reader.getAttribute("version");
            if (version != "1.0")
                throw PropertyListParseException("Unsupported property list version " + version);
            if (!_reader.isEmptyElement() && nextStartTag())
                invokeParser(_rootParser);
        }
        more = advance();
    }
}

bool PropertyListParser::advance()
{
    // A failed read that reported no error still leaves nothing more to read.
    return _reader.read(false) && _reader.isGood();
}

bool PropertyListParser::nextStartTag()
{
    while (advance())
    {
        if (atStartTag())
            return true;
        if (atEndTag())
            return false;
    }
    return false;
}

Parser::Type PropertyListParser::typeFromString(const String& name)
{
    if (name == "dict")
        return Parser::DictionaryType;
    if (name == "array")
        return Parser::ArrayType;
    if (name == "string")
        return Parser::StringType;
    if (name == "integer")
        return Parser::IntegerType;
    if (name == "real")
        return Parser::RealType;
    if (name == "date")
        return Parser::DateType;
    if (name == "true" || name == "false")
        return Parser::BooleanType;
    if (name == "data")
        return Parser::DataType;
    throw PropertyListParseException("Unkown property type " + name);
}

void PropertyListParser::invokeParser(Parser::Ptr parser)
{
    Parser* handler = parser.get();
    if (!handler)
        skipValue();
    // The handler, not the element, decides how the value is read.
    else if (ArrayParser* array = dynamic_cast<ArrayParser*>(handler))
        parseArray(*array);
    else if (DictionaryParser* dictionary = dynamic_cast<DictionaryParser*>(handler))
        parseDictionary(*dictionary);
    else if (IntegerParser* integer = dynamic_cast<IntegerParser*>(handler))
        parseInteger(*integer);
    else if (FloatParser* real = dynamic_cast<FloatParser*>(handler))
        parseFloat(*real);
    else if (TimestampParser* date = dynamic_cast<TimestampParser*>(handler))
        parseDate(*date);
    else if (StringParser* string = dynamic_cast<StringParser*>(handler))
        parseString(*string);
    else if (BooleanParser* boolean = dynamic_cast<BooleanParser*>(handler))
        parseBoolean(*boolean);
    else if (DataParser* data = dynamic_cast<DataParser*>(handler))
        parseData(*data);
    else
        throw PropertyListParseException("Invalid parser class");
}

void PropertyListParser::skipValue()
{
    if (_reader.isEmptyElement())
        return;
    // Large documents are mostly skipped: nothing here makes strings of what it passes.
    int depth = 1;
    while (depth > 0 && advance())
    {
        const int type = _reader.nodeType();
        if (type == XML_READER_TYPE_ELEMENT && !_reader.isEmptyElement())
            ++depth;
        else if (type == XML_READER_TYPE_END_ELEMENT)
            --depth;
    }
}

void PropertyListParser::parseDictionary(DictionaryParser& parser)
{
    parser.beginDictionary();
    if (_reader.isEmptyElement())
    {
        parser.endDictionary();
        return;
    }
    bool more = advance();
    while (more && !atEndTag())
    {
        if (atStartTag())
        {
            if (_reader.nodeName() != "key")
            {
                skipValue();
            }
            else
            {
                const String key = readKey();
                // A key right before the dictionary's end (or the document's) has no value.
                if (!nextStartTag())
                    break;
                invokeParser(parser.parserForItem(key, typeFromString(_reader.nodeName())));
            }
        }
        more = advance();
    }
    parser.endDictionary();
}

String PropertyListParser::readKey()
{
    // A read that fails here failed inside the key: its text cannot be trusted.
    if (_reader.isEmptyElement() || !advance() || atEndTag())
        throw PropertyListParseException("Close tag 'key' expected");
    const String key = _reader.nodeValue();
    if (!advance() || !atEndTag())
        throw PropertyListParseException("Close tag 'key' expected");
    return key;
}

void PropertyListParser::parseArray(ArrayParser& parser)
{
    parser.beginArray();
    if (_reader.isEmptyElement())
    {
        parser.endArray();
        return;
    }
    int index = 0;
    bool more = advance();
    while (more && !atEndTag())
    {
        if (atStartTag())
        {
            // Skipped elements keep their place in the count.
            invokeParser(parser.parserForItem(index, typeFromString(_reader.nodeName())));
            ++index;
        }
        more = advance();
    }
    parser.endArray();
}

String PropertyListParser::getStringValue()
{
    if (_reader.isEmptyElement())
        return String();
    // The reader withholds a value's content when it meets an XML error after it, and may
    // show an end tag where the text was dropped: a failed read inside a scalar is an error.
    if (!advance())
        throw PropertyListParseException("End tag expected.");
    if (atEndTag())
        return String();
    // One node of content only: text split by a comment or a CDATA section is refused.
    const String text = _reader.nodeValue();
    if (!advance() || !atEndTag())
        throw PropertyListParseException("End tag expected.");
    return text;
}

void PropertyListParser::parseInteger(IntegerParser& parser)
{
    parser.handleInteger(getStringValue().toInt64(0));
}

void PropertyListParser::parseFloat(FloatParser& parser)
{
    parser.handleFloat(static_cast<float>(getStringValue().toFloat(0.0)));
}

void PropertyListParser::parseDate(TimestampParser& parser)
{
    const String text = getStringValue();
    // This Poco's parser takes any text (missing fields read as 0): check the form first.
    if (!isDateTime(text.str()))
        throw Poco::SyntaxException("Invalid date", text.str());
    Poco::DateTime dateTime;
    int timeZoneDifferential = 0;
    Poco::DateTimeParser::parse(Poco::DateTimeFormat::ISO8601_FORMAT, text.str(), dateTime, timeZoneDifferential);
    dateTime.makeUTC(timeZoneDifferential);
    parser.handleTimestamp(dateTime.timestamp());
}

void PropertyListParser::parseString(StringParser& parser)
{
    parser.handleString(getStringValue());
}

void PropertyListParser::parseBoolean(BooleanParser& parser)
{
    // The value is in the element's name; the handler hears it before the end tag is checked.
    parser.handleBoolean(_reader.nodeName() == "true");
    if (_reader.isEmptyElement())
        return;
    if (!advance() || !atEndTag())
        throw PropertyListParseException("Expected end tag for boolean value.");
}

void PropertyListParser::parseData(DataParser& parser)
{
    std::istringstream text(getStringValue().str());
    Poco::Base64Decoder decoder(text);
    Foundation::Buffer data;
    Foundation::Vector<unsigned char>& bytes = data.mutableData();
    // Text that is not Base64 ends the data early: the decoder throws inside the stream, which
    // only fails. One byte at a time, so the bytes before it are kept.
    for (int byte = decoder.get(); byte != std::char_traits<char>::eof(); byte = decoder.get())
        bytes->push_back(static_cast<unsigned char>(byte));
    parser.handleData(data);
}

bool PropertyListParser::atStartTag() const
{
    return _reader.nodeType() == XML_READER_TYPE_ELEMENT;
}

bool PropertyListParser::atEndTag() const
{
    return _reader.nodeType() == XML_READER_TYPE_END_ELEMENT;
}

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
