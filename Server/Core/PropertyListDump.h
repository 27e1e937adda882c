// Diagnostic property-list handlers that print a whole document to standard error, one line
// a value, nested two spaces a level: use newDumpDictionaryParser() or newDumpArrayParser()
// as the root handler. The handlers keep no state; the indent is one process-wide counter, so
// dumps on two threads at once mix their indentation.
#pragma once

#include "Server/Core/PropertyListHandlers.h"
#include "Server/Foundation/String.h"

#include <atomic>

namespace Vantrell {
namespace Halvern {
namespace Apple {

class DumpPrinter
{
public:
    // Two spaces per indent level, then text, then a line feed when newline is set.
    static void print(const Foundation::String& text, bool newline);

    static std::atomic<int> _indent;
};

class DumpParserFactory
{
public:
    // A new dump handler of the kind of type; none for a value outside the types.
    static Parser::Ptr newParserForType(Parser::Type type);
};

class DumpDictionaryParser : public DictionaryParser
{
public:
    void beginDictionary() override;
    void endDictionary() override;
    Parser::Ptr parserForItem(const Foundation::String& key, Parser::Type type) override;
};

class DumpArrayParser : public ArrayParser
{
public:
    void beginArray() override;
    void endArray() override;
    Parser::Ptr parserForItem(int index, Parser::Type type) override;
};

class DumpStringParser : public StringParser
{
public:
    void handleString(const Foundation::String& value) override;
};

class DumpIntegerParser : public IntegerParser
{
public:
    void handleInteger(Poco::Int64 value) override;
};

class DumpFloatParser : public FloatParser
{
public:
    void handleFloat(float value) override;
};

class DumpBooleanParser : public BooleanParser
{
public:
    void handleBoolean(bool value) override;
};

class DumpTimestampParser : public TimestampParser
{
public:
    void handleTimestamp(const Poco::Timestamp& value) override;
};

class DumpDataParser : public DataParser
{
public:
    void handleData(const Foundation::Buffer& value) override;
};

Foundation::AutoPtr<ArrayParser> newDumpArrayParser();
Foundation::AutoPtr<DictionaryParser> newDumpDictionaryParser();

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
