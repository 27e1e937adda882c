/*
 * Wraps libxml2's text reader so that entity, DTD and network options are forced off whatever the
 * caller asks for. The factories set up the library, filter the options and hand the new handle to
 * a ReaderHolder, which frees it with the last copy. libxml2 reports errors through onError into
 * that holder, and isGood and read consult the flag it sets. The accessors describe the node of
 * the last read and give empty or negative results without a handle.
 */
#include "Server/Foundation/XMLReader.h"

#include <libxml/parser.h>

#include <mutex>

namespace Vantrell {
namespace Foundation {

namespace {

// Documents come from files, receivers and the network: entities are never expanded, no DTD
// or other document is loaded on their behalf, and nothing is fetched from the network.
int safeOptions(int options)
{
    const int refused = XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID |
                        XML_PARSE_XINCLUDE;
    // Refused bits are cleared and XML_PARSE_NONET is added: XML_PARSE_NOENT | XML_PARSE_NOBLANKS
    // comes out as XML_PARSE_NOBLANKS | XML_PARSE_NONET.
    return (options & ~refused) | XML_PARSE_NONET;
}

// libxml2's global set-up is not safe to race from several threads.
void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

const char* orNull(const String& text)
{
    // libxml2 takes a null URL or encoding as not given and then detects the encoding from the
    // document itself; an empty string would count as a name.
    return text.empty() ? nullptr : text.c_str();
}

int readStream(void* context, char* buffer, int length)
{
    std::istream& stream = *static_cast<std::istream*>(context);
    try
    {
        // A short read sets the stream's end flag, so the next call returns 0, which libxml2 takes
        // as the end of input. A stream of 10000 bytes read in blocks of 4000 yields 4000, 4000,
        // 2000 and then 0.
        if (length <= 0 || !stream.good())
            return 0;
        stream.read(buffer, length);
        return static_cast<int>(stream.gcount());
    }
    catch (...)
    {
        // Exceptions never cross into libxml2; it reports the failed read as an error.
        return -1;
    }
}

int closeStream(void*)
{
    // The stream belongs to the caller, so there is nothing to close; 0 reports success.
    return 0;
}

const xmlChar* xmlText(const String& text)
{
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

} // namespace

// --- ReaderHolder

XMLReader::ReaderHolder::ReaderHolder(const String& name)
    : _status(1)
    , _error(false)
    , _reader(nullptr)
    , _name(name)
{
}

XMLReader::ReaderHolder::~ReaderHolder()
{
    // Runs before the members are destroyed, so _documentText still exists while the handle that
    // parses it is freed.
    if (_reader)
        xmlFreeTextReader(_reader);
}

void XMLReader::ReaderHolder::attach(xmlTextReaderPtr reader)
{
    _reader = reader;
    if (!_reader)
        return;
    // Also for handles made elsewhere, before the first read.
    xmlTextReaderSetParserProp(_reader, XML_PARSER_SUBST_ENTITIES, 0);
    xmlTextReaderSetParserProp(_reader, XML_PARSER_LOADDTD, 0);
    xmlTextReaderSetParserProp(_reader, XML_PARSER_DEFAULTATTRS, 0);
    xmlTextReaderSetParserProp(_reader, XML_PARSER_VALIDATE, 0);
    // The handle keeps a raw pointer to this holder, so the holder must stay at its address until
    // the handle is freed. Copies of a reader therefore share the holder instead of copying it.
    xmlTextReaderSetErrorHandler(_reader, &ReaderHolder::onError, this);
}

void XMLReader::ReaderHolder::onError(void* holder, const char* message, xmlParserSeverities severity,
                                      xmlTextReaderLocatorPtr)
{
    // Warnings and validity reports leave the reader good; only parser errors go on.
    if (severity != XML_PARSER_SEVERITY_ERROR)
        return;
    ReaderHolder* self = static_cast<ReaderHolder*>(holder);
    try
    {
        // The flag is set before the message is copied, because the copy can throw.
        self->_error = true;
        self->_errorMessage = message ? String(message) : String();
    }
    catch (...)
    {
        // Out of memory for the text: the flag alone still stops the caller.
    }
}

// --- XMLReader

XMLReader::XMLReader(xmlTextReaderPtr reader, const String& name)
    : _holder(new ReaderHolder(name))
{
    _holder->attach(reader);
}

XMLReader::XMLReader(const AutoPtr<ReaderHolder>& holder)
    : _holder(holder)
{
}

XMLReader XMLReader::readerForFile(const String& path, const String& encoding, int options)
{
    initLibrary();
    return XMLReader(xmlReaderForFile(path.c_str(), orNull(encoding), safeOptions(options)));
}

XMLReader XMLReader::readerForStream(std::istream& stream, int options)
{
    return readerForStream(stream, String(), String(), options);
}

XMLReader XMLReader::readerForStream(std::istream& stream, const String& url, const String& encoding, int options)
{
    initLibrary();
    return XMLReader(xmlReaderForIO(&readStream, &closeStream, &stream, orNull(url), orNull(encoding),
                                    safeOptions(options)));
}

XMLReader XMLReader::readerForText(const String& text, const String& url, int options)
{
    initLibrary();
    AutoPtr<ReaderHolder> holder(new ReaderHolder);
    // The text is stored first and the handle is made from the stored copy, so the caller's string
    // may go away while the parse is still running.
    holder->_documentText = text;
    holder->attach(xmlReaderForDoc(xmlText(holder->_documentText), orNull(url), nullptr, safeOptions(options)));
    return XMLReader(holder);
}

bool XMLReader::isGood() const
{
    // The status starts at 1, so a new reader with a handle is good before its first read.
    return _holder->_reader && _holder->_status != 0 && !_holder->_error;
}

bool XMLReader::read(bool skipIgnorable)
{
    ReaderHolder& holder = *_holder;
    if (!holder._reader)
        return false;
    holder._status = xmlTextReaderRead(holder._reader);
    if (!isGood() || !skipIgnorable)
        return holder._status == 1;

    // A failed read that reported nothing leaves the reader "good": stop on it as well, or
    // the same node would be tried for ever.
    while (isGood() && holder._status == 1)
    {
        // In "<a> <b/></a>", the read after <a> meets the blank text, finds it ignorable and goes
        // on to <b/>.
        const int type = nodeType();
        const bool ignorable = type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE ||
                               type == XML_READER_TYPE_COMMENT ||
                               (type == XML_READER_TYPE_TEXT && nodeValue().trim().empty());
        if (!ignorable)
            break;
        holder._status = xmlTextReaderRead(holder._reader);
    }
    return holder._status == 1;
}

int XMLReader::nodeType() const
{
    return _holder->_reader ? xmlTextReaderNodeType(_holder->_reader) : -1;
}

String XMLReader::nodeName() const
{
    // The Const functions of libxml2 return strings the reader owns: they are copied here and must
    // not be freed.
    return _holder->_reader ? xmlToString(xmlTextReaderConstName(_holder->_reader)) : String();
}

String XMLReader::nodeValue() const
{
    return _holder->_reader ? xmlToString(xmlTextReaderConstValue(_holder->_reader)) : String();
}

bool XMLReader::isEmptyElement() const
{
    return _holder->_reader && xmlTextReaderIsEmptyElement(_holder->_reader) == 1;
}

bool XMLReader::hasAttribute(const String& name) const
{
    if (!_holder->_reader)
        return false;
    // This call allocates a copy, hence the xmlFree below. An attribute with an empty value counts
    // as present, whereas getAttribute gives the same empty string for it as for a missing one.
    xmlChar* value = xmlTextReaderGetAttribute(_holder->_reader, xmlText(name));
    if (!value)
        return false;
    xmlFree(value);
    return true;
}

String XMLReader::getAttribute(const String& name) const
{
    if (!_holder->_reader)
        return String();
    return xmlToStringFree(xmlTextReaderGetAttribute(_holder->_reader, xmlText(name)));
}

String XMLReader::xmlToString(const xmlChar* text)
{
    return text ? String(reinterpret_cast<const char*>(text)) : String();
}

String XMLReader::xmlToStringFree(xmlChar* text)
{
    if (!text)
        return String();
    String result(reinterpret_cast<const char*>(text));
    xmlFree(text);
    return result;
}

} // namespace Foundation
} // namespace Vantrell
