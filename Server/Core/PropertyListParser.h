// Reads an XML property list in one forward pass, without building a tree: each value goes
// to the handler its enclosing collection hands out for it, and a value without a handler is
// skipped with everything inside it. One object per parse, on the caller's thread; results
// stay in the handlers.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/PropertyListHandlers.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/XMLReader.h"

namespace Vantrell {
namespace Halvern {
namespace Apple {

class PropertyListParser
{
    TAVR_DECLARE_LOGGING("core.propertyListParser")

public:
    // Parse the file at path, or the document text, into rootParser. A missing file, an empty
    // text or a document without a "plist" element calls no handler. A malformed document ends
    // the parse quietly where the XML reader gives up, except inside a scalar value. Raises
    // PropertyListParseException for what is no property list, and passes on the handlers'
    // exceptions and Poco::SyntaxException for a date that does not parse.
    static void parse(const Foundation::String& path, const Parser::Ptr& rootParser);
    static void parseText(const Foundation::String& text, const Parser::Ptr& rootParser);

    PropertyListParser(const Parser::Ptr& rootParser, const Foundation::XMLReader& reader);

    // Feeds the top-level value of every "plist" element of the document to the root handler.
    void parse();

private:
    PropertyListParser(const PropertyListParser&) = delete;
    PropertyListParser& operator=(const PropertyListParser&) = delete;

    // Reads one node; false when there is nothing more to read.
    bool advance();

    // Moves to the next element start; stops instead at an element end, which closes the
    // element that should have held a value. True on an element start.
    bool nextStartTag();

    // With the reader on the value's start tag; leaves it on the value's last node.
    void invokeParser(Parser::Ptr parser);
    void skipValue();

    void parseDictionary(DictionaryParser& parser);
    // The text of the key element the reader is on; leaves the reader on its end tag.
    Foundation::String readKey();
    void parseArray(ArrayParser& parser);
    Foundation::String getStringValue();
    void parseInteger(IntegerParser& parser);
    void parseFloat(FloatParser& parser);
    void parseDate(TimestampParser& parser);
    void parseString(StringParser& parser);
    void parseBoolean(BooleanParser& parser);
    void parseData(DataParser& parser);

    bool atStartTag() const;
    bool atEndTag() const;

    static Parser::Type typeFromString(const Foundation::String& name);

    Parser::Ptr _rootParser;
    Foundation::XMLReader _reader;
};

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
