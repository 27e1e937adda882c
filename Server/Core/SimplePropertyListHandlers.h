// Ready-made property-list handlers that keep what they receive in public fields, for callers
// that want a few values out of a document: fill the dictionary's map (or the array's item
// handler) before parsing, read the fields after. Used on the parsing thread, then read by
// the caller.
#pragma once

#include "Server/Core/PropertyListHandlers.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Apple {

// Keeps the last string it was given; hasValue tells an empty string from none.
class SimpleStringParser : public StringParser
{
public:
    typedef Foundation::AutoPtr<SimpleStringParser> Ptr;

    void handleString(const Foundation::String& value) override;

    Foundation::String value;
    bool hasValue = false;

protected:
    ~SimpleStringParser() override;
};

class SimpleIntegerParser : public IntegerParser
{
public:
    typedef Foundation::AutoPtr<SimpleIntegerParser> Ptr;

    void handleInteger(Poco::Int64 value) override;

    Poco::Int64 value = 0;
    bool hasValue = false;

protected:
    ~SimpleIntegerParser() override;
};

// Hands each key the handler registered for exactly that key, whatever the value's type.
class SimpleDictionaryParser : public DictionaryParser
{
public:
    typedef Foundation::AutoPtr<SimpleDictionaryParser> Ptr;

    Parser::Ptr parserForItem(const Foundation::String& key, Parser::Type type) override;

    Foundation::Map<Foundation::String, Parser::Ptr> parsers;

protected:
    ~SimpleDictionaryParser() override;
};

// Hands every element the one item handler.
class SimpleArrayParser : public ArrayParser
{
public:
    typedef Foundation::AutoPtr<SimpleArrayParser> Ptr;

    Parser::Ptr parserForItem(int index, Parser::Type type) override;

    Parser::Ptr itemParser;

protected:
    ~SimpleArrayParser() override;
};

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
