/*
 * Stores parsed strings and integers in public fields and hands out the handlers a caller
 * registered beforehand.
 */
#include "Server/Core/SimplePropertyListHandlers.h"

namespace Vantrell {
namespace Halvern {
namespace Apple {

void SimpleStringParser::handleString(const Foundation::String& text)
{
    value = text;
    hasValue = true;
}

SimpleStringParser::~SimpleStringParser()
{
}

void SimpleIntegerParser::handleInteger(Poco::Int64 number)
{
    value = number;
    hasValue = true;
}

SimpleIntegerParser::~SimpleIntegerParser()
{
}

Parser::Ptr SimpleDictionaryParser::parserForItem(const Foundation::String& key, Parser::Type)
{
    // A key without a registered handler yields an empty pointer.
    return parsers.get(key, Parser::Ptr());
}

SimpleDictionaryParser::~SimpleDictionaryParser()
{
}

Parser::Ptr SimpleArrayParser::parserForItem(int, Parser::Type)
{
    // Every element shares this handler, so a SimpleStringParser here ends up holding the last
    // string.
    return itemParser;
}

SimpleArrayParser::~SimpleArrayParser()
{
}

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
