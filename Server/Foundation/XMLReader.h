// A forward-only, pull-style XML reader over libxml2's text reader, with a sticky error flag
// that keeps the parser's message and an optional skip over white space, comments and blank
// text. Copies share one ReaderHolder and so one parse position; a reader and its copies
// belong to one thread at a time.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <libxml/xmlreader.h>

#include <istream>

namespace Vantrell {
namespace Foundation {

class XMLReader
{
public:
    // The shared state of a reader and its copies: the libxml2 handle, the status of the last
    // read, the error state and, for readers over a text, the text itself.
    class ReaderHolder : public RefCountedObject
    {
    public:
        explicit ReaderHolder(const String& name = String());

        // 1 a node was read, 0 the end of the document, -1 an error.
        int status() const { return _status; }
        // Set by the first error the parser reports; never cleared.
        bool hasError() const { return _error; }
        // The text of the last error report.
        const String& errorMessage() const { return _errorMessage; }
        const String& name() const { return _name; }
        xmlTextReaderPtr reader() const { return _reader; }

    private:
        friend class XMLReader;

        ~ReaderHolder() override;

        // Takes ownership of reader (may be null) and routes its error reports here.
        void attach(xmlTextReaderPtr reader);

        static void onError(void* holder, const char* message, xmlParserSeverities severity,
                            xmlTextReaderLocatorPtr locator);

        int _status;
        bool _error;
        String _errorMessage;
        xmlTextReaderPtr _reader;
        String _documentText;
        String _name;
    };

    // Takes ownership of a text reader made elsewhere (may be null: a reader that is not good).
    explicit XMLReader(xmlTextReaderPtr reader, const String& name = String());

    // Every factory returns a reader; when libxml2 cannot make one it holds no handle and is
    // not good. options are libxml2's parser options, except that options which substitute
    // entities or load DTDs or other documents are ignored and the network is never used.
    static XMLReader readerForFile(const String& path, const String& encoding, int options);
    // The stream must outlive the reader; it is never closed here.
    static XMLReader readerForStream(std::istream& stream, int options);
    static XMLReader readerForStream(std::istream& stream, const String& url, const String& encoding,
                                     int options);
    // Parses a copy of text, kept as long as the reader.
    static XMLReader readerForText(const String& text, const String& url, int options);

    // A handle exists, the end was not reached and no error was reported.
    bool isGood() const;

    // Reads one node; with skipIgnorable goes on over white space, comments and text that is
    // blank after trimming. True when the last read gave a node.
    bool read(bool skipIgnorable);

    // The current node's libxml2 node type, qualified name and value (empty when absent).
    int nodeType() const;
    String nodeName() const;
    String nodeValue() const;
    bool isEmptyElement() const;

    bool hasAttribute(const String& name) const;
    // Empty when the current element has no such attribute.
    String getAttribute(const String& name) const;

    const ReaderHolder& holder() const { return *_holder; }

    // The text, empty for null; the second also frees it.
    static String xmlToString(const xmlChar* text);
    static String xmlToStringFree(xmlChar* text);

private:
    explicit XMLReader(const AutoPtr<ReaderHolder>& holder);

    AutoPtr<ReaderHolder> _holder;
};

} // namespace Foundation
} // namespace Vantrell
