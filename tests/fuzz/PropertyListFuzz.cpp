// An XML property list as the iTunes library and the music share read it, walked whole: every
// dictionary, array and value is asked for.
#include "FuzzSupport.h"
#include "Server/Core/PropertyListHandlers.h"
#include "Server/Core/PropertyListParseException.h"
#include "Server/Core/PropertyListParser.h"

#include <Poco/Exception.h>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::String;
using namespace Vantrell::Halvern::Apple;

namespace {

// Declared ahead because the container classes below call it and it creates them in turn; that
// loop is how the walk follows nested dictionaries and arrays to whatever depth the document has.
Parser::Ptr parserFor(Parser::Type type);

// The key is ignored and the item's own type alone decides its parser, so no entry is passed over
// for having an unknown name.
class AnyDictionary : public DictionaryParser
{
public:
    Parser::Ptr parserForItem(const String&, Parser::Type type) override { return parserFor(type); }
};

class AnyArray : public ArrayParser
{
public:
    Parser::Ptr parserForItem(int, Parser::Type type) override { return parserFor(type); }
};

// One class takes all six kinds of value. The handlers are empty since the reading that leads up
// to each call is what gets exercised, not the result.
class AnyValue : public StringParser,
                 public IntegerParser,
                 public FloatParser,
                 public BooleanParser,
                 public TimestampParser,
                 public DataParser
{
public:
    void handleString(const String&) override {}
    void handleInteger(Poco::Int64) override {}
    void handleFloat(float) override {}
    void handleBoolean(bool) override {}
    void handleTimestamp(const Poco::Timestamp&) override {}
    void handleData(const Buffer&) override {}
};

Parser::Ptr parserFor(Parser::Type type)
{
    switch (type)
    {
    case Parser::DictionaryType:
        return Parser::Ptr(new AnyDictionary);
    case Parser::ArrayType:
        return Parser::Ptr(new AnyArray);
    case Parser::StringType:
        // AnyValue reaches Parser through six bases, so the cast picks the one that matches the
        // announced type.
        return Parser::Ptr(static_cast<StringParser*>(new AnyValue));
    case Parser::IntegerType:
        return Parser::Ptr(static_cast<IntegerParser*>(new AnyValue));
    case Parser::RealType:
        return Parser::Ptr(static_cast<FloatParser*>(new AnyValue));
    case Parser::DateType:
        return Parser::Ptr(static_cast<TimestampParser*>(new AnyValue));
    case Parser::BooleanType:
        return Parser::Ptr(static_cast<BooleanParser*>(new AnyValue));
    case Parser::DataType:
        return Parser::Ptr(static_cast<DataParser*>(new AnyValue));
    }
    // Reached by a type without a case above; the caller then gets a null pointer.
    return Parser::Ptr();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    // The first byte picks the root the caller expects: a dictionary (the library) or an array.
    const bool array = size > 0 && (data[0] & 1);
    const Parser::Ptr root = array ? Parser::Ptr(new AnyArray) : Parser::Ptr(new AnyDictionary);
    try
    {
        // The comparison counts as 1 or 0: ten bytes pass on the last nine, while empty input
        // passes zero bytes instead of wrapping size - 1 round.
        PropertyListParser::parseText(Fuzz::text(data + (size > 0), size - (size > 0)), root);
    }
    catch (const Poco::Exception&)
    {
        // A document the parser refuses.
    }
    return 0;
}
