/*
 * Prints a property list to standard error while the parser walks it. Each collection handler asks
 * the factory for the handler of an item, and that handler prints when the parser calls it.
 * Nesting shows through one shared counter that a collection raises in its begin call and lowers
 * in its end call, so the two calls must come in pairs.
 */
#include "Server/Core/PropertyListDump.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>

#include <cstdio>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Apple {

using Foundation::String;

std::atomic<int> DumpPrinter::_indent(0);

void DumpPrinter::print(const String& text, bool newline)
{
    const int indent = _indent.load();
    // With _indent at 2 the line starts with four spaces. At zero or below it starts with none, as
    // a negative count cast to size_t would be huge.
    std::string line(indent > 0 ? 2 * static_cast<size_t>(indent) : 0, ' ');
    line += text.str();
    if (newline)
        line += '\n';
    // One write, so a line is not split by another thread's output.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

Parser::Ptr DumpParserFactory::newParserForType(Parser::Type type)
{
    switch (type)
    {
    case Parser::DictionaryType:
        return new DumpDictionaryParser;
    case Parser::ArrayType:
        return new DumpArrayParser;
    case Parser::StringType:
        return new DumpStringParser;
    case Parser::IntegerType:
        return new DumpIntegerParser;
    case Parser::RealType:
        return new DumpFloatParser;
    case Parser::DateType:
        return new DumpTimestampParser;
    case Parser::BooleanType:
        return new DumpBooleanParser;
    case Parser::DataType:
        return new DumpDataParser;
    }
    // Reached only for a value outside the enumerators; the parser skips an item whose handler is
    // empty.
    return Parser::Ptr();
}

void DumpDictionaryParser::beginDictionary()
{
    // Raised before printing, so a root dictionary's lines start at two spaces and those of a
    // dictionary inside it at four.
    ++DumpPrinter::_indent;
    DumpPrinter::print("Begin Dictionary", true);
}

void DumpDictionaryParser::endDictionary()
{
    // Printed before the level drops, so it lines up with its Begin line.
    DumpPrinter::print("End Dictionary", true);
    --DumpPrinter::_indent;
}

Parser::Ptr DumpDictionaryParser::parserForItem(const String& key, Parser::Type type)
{
    DumpPrinter::print("Dictionary Key: " + key, true);
    return DumpParserFactory::newParserForType(type);
}

void DumpArrayParser::beginArray()
{
    ++DumpPrinter::_indent;
    DumpPrinter::print("Begin Array", true);
}

void DumpArrayParser::endArray()
{
    DumpPrinter::print("End Array", true);
    --DumpPrinter::_indent;
}

Parser::Ptr DumpArrayParser::parserForItem(int, Parser::Type type)
{
    // The index is ignored: the output shows the elements' order but not their positions.
    return DumpParserFactory::newParserForType(type);
}

void DumpStringParser::handleString(const String& value)
{
    DumpPrinter::print("String Value: " + value, true);
}

void DumpIntegerParser::handleInteger(Poco::Int64 value)
{
    DumpPrinter::print("Integer Value: " + String::number(static_cast<long long>(value)), true);
}

void DumpFloatParser::handleFloat(float value)
{
    DumpPrinter::print("Float Value: " + String::number(value), true);
}

void DumpBooleanParser::handleBoolean(bool value)
{
    DumpPrinter::print(value ? "Boolean Value: true" : "Boolean Value: false", true);
}

void DumpTimestampParser::handleTimestamp(const Poco::Timestamp& value)
{
    DumpPrinter::print("DateTime Value: " + Poco::DateTimeFormatter::format(value, Poco::DateTimeFormat::ISO8601_FORMAT),
                       true);
}

void DumpDataParser::handleData(const Foundation::Buffer& value)
{
    // Shows the size only, not the bytes themselves.
    DumpPrinter::print("Data Value: " + String::number(static_cast<unsigned long long>(value.size())) + " bytes", true);
}

Foundation::AutoPtr<ArrayParser> newDumpArrayParser()
{
    return new DumpArrayParser;
}

Foundation::AutoPtr<DictionaryParser> newDumpDictionaryParser()
{
    return new DumpDictionaryParser;
}

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
