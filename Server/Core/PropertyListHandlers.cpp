/*
 * Gives collection handlers begin and end hooks that do nothing, so a subclass overrides just
 * those it needs, and defines the handlers' destructors outside the header.
 */
#include "Server/Core/PropertyListHandlers.h"

namespace Vantrell {
namespace Halvern {
namespace Apple {

Parser::~Parser()
{
}

void DictionaryParser::beginDictionary()
{
}

void DictionaryParser::endDictionary()
{
}

DictionaryParser::~DictionaryParser()
{
}

void ArrayParser::beginArray()
{
}

void ArrayParser::endArray()
{
}

ArrayParser::~ArrayParser()
{
}

StringParser::~StringParser()
{
}

IntegerParser::~IntegerParser()
{
}

FloatParser::~FloatParser()
{
}

BooleanParser::~BooleanParser()
{
}

TimestampParser::~TimestampParser()
{
}

DataParser::~DataParser()
{
}

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
