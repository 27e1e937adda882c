// The handlers the property-list parser feeds: one abstract kind per value type (a collection
// hands out the handler of each of its items, a scalar handler takes one value). Callers
// derive from the kind they need, or use the ready-made ones; handlers are shared through
// AutoPtr and used on the parsing thread only.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Apple {

class Parser : public Foundation::RefCountedObject
{
public:
    typedef Foundation::AutoPtr<Parser> Ptr;

    // The kind of an item, from its element name.
    enum Type
    {
        DictionaryType = 1, // "dict"
        ArrayType = 2,      // "array"
        StringType = 3,     // "string"
        IntegerType = 4,    // "integer"
        RealType = 5,       // "real"
        DateType = 6,       // "date"
        BooleanType = 7,    // "true", "false"
        DataType = 8        // "data"
    };

protected:
    ~Parser() override;
};

class DictionaryParser : public Parser
{
public:
    virtual void beginDictionary();
    virtual void endDictionary();
    // The handler of the value under key; none skips the value with all it holds.
    virtual Parser::Ptr parserForItem(const Foundation::String& key, Parser::Type type) = 0;

protected:
    ~DictionaryParser() override;
};

class ArrayParser : public Parser
{
public:
    virtual void beginArray();
    virtual void endArray();
    // The handler of the element at index (from 0); none skips the element.
    virtual Parser::Ptr parserForItem(int index, Parser::Type type) = 0;

protected:
    ~ArrayParser() override;
};

class StringParser : public Parser
{
public:
    virtual void handleString(const Foundation::String& value) = 0;

protected:
    ~StringParser() override;
};

class IntegerParser : public Parser
{
public:
    virtual void handleInteger(Poco::Int64 value) = 0;

protected:
    ~IntegerParser() override;
};

class FloatParser : public Parser
{
public:
    virtual void handleFloat(float value) = 0;

protected:
    ~FloatParser() override;
};

class BooleanParser : public Parser
{
public:
    virtual void handleBoolean(bool value) = 0;

protected:
    ~BooleanParser() override;
};

class TimestampParser : public Parser
{
public:
    virtual void handleTimestamp(const Poco::Timestamp& value) = 0;

protected:
    ~TimestampParser() override;
};

class DataParser : public Parser
{
public:
    virtual void handleData(const Foundation::Buffer& value) = 0;

protected:
    ~DataParser() override;
};

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
