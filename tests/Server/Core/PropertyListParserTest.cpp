/*
 * Runs property list documents through the parser and compares what its handlers are told with an
 * expected list of text lines. The recording handlers turn each callback into one line; a
 * collection handler supplies the handler for each child by type, and the handlers of one parse
 * append to one shared vector, so nested calls come out in document order. Expected lines come
 * from a Python script for the broad comparison and from a table of cases for the odd documents.
 * The later tests feed malformed documents and documents with entities through both entry points,
 * a file path and a string. The last two read what the dump handlers print to standard error.
 */
#include "Server/Core/PropertyListDump.h"
#include "Server/Core/PropertyListParseException.h"
#include "Server/Core/PropertyListParser.h"
#include "Server/Core/SimplePropertyListHandlers.h"

#include "support/Command.h"
#include "support/StderrCapture.h"
#include "support/TempDir.h"
#include "support/Text.h"
#include "support/TreePaths.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace Vantrell::Halvern::Apple;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::String;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;

namespace {

// One entry per handler call, in call order, so comparing whole vectors catches missing, extra and
// reordered calls alike.
typedef std::vector<std::string> Events;

// Keeps an event on one line, since the script's output is split into lines before it is compared.
// The backslash has to be doubled as well: a real newline becomes \n, while a backslash followed
// by the letter n becomes \\n, and the two stay distinct.
std::string escaped(const std::string& text)
{
    std::string result;
    for (char c : text)
    {
        if (c == '\\')
            result += "\\\\";
        else if (c == '\n')
            result += "\\n";
        else
            result += c;
    }
    return result;
}

// Writes two lower-case digits per byte, high half first, so 0x0a gives "0a". With size 0 the
// pointer is not read and the result is "".
std::string hex(const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string result;
    for (size_t i = 0; i < size; ++i)
    {
        result += digits[bytes[i] >> 4];
        result += digits[bytes[i] & 15];
    }
    return result;
}

// Handlers that write every call as one line, in the form plist_documents.py prints.
Parser::Ptr recorderForType(Parser::Type type, const std::shared_ptr<Events>& events);

// Adds the recording to whichever handler base is passed as Kind, so the classes below need to
// override only that base's callbacks. The vector is held by shared_ptr because the test reads it
// after the parse, when the handlers may already be gone.
template <class Kind>
class Recording : public Kind
{
public:
    explicit Recording(std::shared_ptr<Events> events) : _events(std::move(events)) {}

protected:
    void record(const std::string& line) { _events->push_back(line); }

    // Collections hand this same pointer to the handlers they create, which is what merges the
    // lines of all levels into a single sequence.
    std::shared_ptr<Events> _events;
};

class RecordingDictionary : public Recording<DictionaryParser>
{
public:
    using Recording::Recording;
    void beginDictionary() override { record("begin dict"); }
    void endDictionary() override { record("end dict"); }
    // The key is recorded before the child handler is created, so "key a" precedes the lines of
    // its value. Going back through recorderForType gives nested collections a recorder of their
    // own, to any depth.
    Parser::Ptr parserForItem(const String& key, Parser::Type type) override
    {
        record("key " + escaped(key.str()));
        return recorderForType(type, _events);
    }
};

class RecordingArray : public Recording<ArrayParser>
{
public:
    using Recording::Recording;
    void beginArray() override { record("begin array"); }
    void endArray() override { record("end array"); }
    // A correct index leaves no trace; a wrong one adds a line that no expected list contains, so
    // the comparison fails. The counter advances on a mismatch too: for the indexes 0, 2, 3 both
    // the 2 and the 3 are reported.
    Parser::Ptr parserForItem(int index, Parser::Type type) override
    {
        if (index != _next++)
            record("index out of order");
        return recorderForType(type, _events);
    }

private:
    // The index expected next. It starts at 0 for each array because recorderForType creates a new
    // recorder for each one.
    int _next = 0;
};

class RecordingString : public Recording<StringParser>
{
public:
    using Recording::Recording;
    void handleString(const String& value) override { record("string " + escaped(value.str())); }
};

class RecordingInteger : public Recording<IntegerParser>
{
public:
    using Recording::Recording;
    void handleInteger(Poco::Int64 value) override { record("integer " + std::to_string(value)); }
};

class RecordingFloat : public Recording<FloatParser>
{
public:
    using Recording::Recording;
    // Records the bit pattern instead of a decimal number, so the comparison is exact and tells
    // -0.0 (80000000) from 0.0 (00000000). The value 0.1 becomes 3dcccccd, the nearest float.
    void handleFloat(float value) override
    {
        uint32_t bits = 0;
        // Copying the bytes is the well-defined way to see a float's representation; reading it
        // through a cast pointer would break the aliasing rules.
        std::memcpy(&bits, &value, sizeof(bits));
        char text[16];
        std::snprintf(text, sizeof(text), "%08x", bits);
        record(std::string("real ") + text);
    }
};

class RecordingDate : public Recording<TimestampParser>
{
public:
    using Recording::Recording;
    // Microseconds since the Unix epoch do not depend on a time zone, so two spellings of one
    // instant give the same line.
    void handleTimestamp(const Poco::Timestamp& value) override
    {
        record("date " + std::to_string(value.epochMicroseconds()));
    }
};

class RecordingBoolean : public Recording<BooleanParser>
{
public:
    using Recording::Recording;
    void handleBoolean(bool value) override { record(value ? "boolean true" : "boolean false"); }
};

class RecordingData : public Recording<DataParser>
{
public:
    using Recording::Recording;
    // Empty data is still recorded, as "data " with nothing after the space, so a handler called
    // with no bytes differs from one not called.
    void handleData(const Buffer& value) override
    {
        const std::vector<unsigned char>& bytes = value.data().get();
        record("data " + hex(bytes.data(), bytes.size()));
    }
};

// Creates a fresh recorder for each value, which matters for arrays because of their index
// counter. All of them write to the vector passed in.
Parser::Ptr recorderForType(Parser::Type type, const std::shared_ptr<Events>& events)
{
    switch (type)
    {
    case Parser::DictionaryType:
        return new RecordingDictionary(events);
    case Parser::ArrayType:
        return new RecordingArray(events);
    case Parser::StringType:
        return new RecordingString(events);
    case Parser::IntegerType:
        return new RecordingInteger(events);
    case Parser::RealType:
        return new RecordingFloat(events);
    case Parser::DateType:
        return new RecordingDate(events);
    case Parser::BooleanType:
        return new RecordingBoolean(events);
    case Parser::DataType:
        return new RecordingData(events);
    }
    // Reached only when type holds a value other than the eight above; the result is then a null
    // pointer.
    return Parser::Ptr();
}

// A handler of none of the eight kinds.
class PlainParser : public Parser
{
};

// EDGE_CASES is built from this string during start-up. Objects in one source file are initialised
// in the order they are defined, so this definition has to stay above the table.
const std::string HEADER = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// Wraps a body in a complete version 1.0 document. Cases about the version, a missing end or a
// missing plist element write out their text themselves.
std::string plist(const std::string& body)
{
    return HEADER + "<plist version=\"1.0\">" + body + "</plist>\n";
}

// Binary mode keeps the bytes as given, so the file holds the same document as the string that
// goes to parseText.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A file that cannot be opened gives "", not an error; the external entity test relies on this
// where there is no /etc/hostname.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string scriptPath()
{
    return PelloroTest::sourcePath("tests/Server/Core/plist_documents.py");
}

// The displayText of the exception the parse raised, "" when it raised none.
std::string parseFailure(const std::string& text, const Parser::Ptr& root)
{
    // Only Poco exceptions become text. Any other type passes through and fails the test that
    // called this.
    try
    {
        PropertyListParser::parseText(text, root);
    }
    catch (const Poco::Exception& e)
    {
        return e.displayText();
    }
    return std::string();
}

// Builds what Poco's displayText gives: the exception's name, a colon with a space, then the
// message. The name has to match the exception's own letter for letter.
std::string failure(const std::string& message)
{
    return "Error occured while parsing property list: " + message;
}

// This is the high-water mark of the whole process, in kilobytes on Linux. It never falls when
// memory is released, so only growth between two readings says anything.
long peakResidentKilobytes()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Documents written by plistlib

TEST(PropertyListParser, ReadsEveryValuePlistlibWrites)
{
    TempDir dir;
    const std::string path = dir.file("values.plist");
    // The script writes the document to path and prints the events that reading it should cause,
    // in the recorders' own format.
    const PelloroTest::CommandResult python =
        runCommand("/usr/bin/python3 " + shellQuote(scriptPath()) + " values " + shellQuote(path));
    ASSERT_EQ(python.exitCode, 0);
    const Events expected = PelloroTest::lines(python.output);
    // Guards against an empty comparison: with no expected lines, a parser that called nothing
    // would pass.
    ASSERT_GT(expected.size(), 50u);

    // Both entry points read the same bytes, each with its own vector, and must produce the same
    // calls.
    auto fromFile = std::make_shared<Events>();
    PropertyListParser::parse(path, new RecordingDictionary(fromFile));
    EXPECT_EQ(*fromFile, expected);

    auto fromText = std::make_shared<Events>();
    PropertyListParser::parseText(readFile(path), new RecordingDictionary(fromText));
    EXPECT_EQ(*fromText, expected);
}

TEST(PropertyListParser, HandsTheMusicFolderToTheOneRegisteredKey)
{
    // The pointers are kept here as well as in the map so that the values can be read after the
    // parse.
    SimpleStringParser::Ptr folder(new SimpleStringParser);
    SimpleIntegerParser::Ptr version(new SimpleIntegerParser);
    SimpleIntegerParser::Ptr absent(new SimpleIntegerParser);
    SimpleDictionaryParser::Ptr library(new SimpleDictionaryParser);
    library->parsers["Music Folder"] = folder;
    library->parsers["Major Version"] = version;
    library->parsers["Missing"] = absent;
    // Two near misses surround the wanted entry. The "Music Folder" inside Tracks has the right
    // name at the wrong depth and would leave "inner"; "music folder" has the right depth but the
    // wrong case and would leave "other case". Only an exact match among the root dictionary's own
    // keys may reach the handler.
    PropertyListParser::parseText(
        plist("<dict><key>Major Version</key><integer>1</integer>"
              "<key>Tracks</key><dict><key>1</key><dict><key>Music Folder</key><string>inner</string></dict></dict>"
              "<key>music folder</key><string>other case</string>"
              "<key>Music Folder</key><string>file://localhost/Music/</string></dict>"),
        library);
    EXPECT_TRUE(folder->hasValue);
    EXPECT_EQ(folder->value, "file://localhost/Music/");
    EXPECT_TRUE(version->hasValue);
    EXPECT_EQ(version->value, 1);
    // The value stays 0 for a missing key, so hasValue is what tells "not there" from a stored 0.
    EXPECT_FALSE(absent->hasValue);
    EXPECT_EQ(absent->value, 0);
}

// ---------------------------------------------------------------------------------------
// Edge cases

namespace {

// Selects the root handler that makeRoot builds, and so which parts of the document are recorded,
// skipped or refused.
enum Root
{
    RecordDictionary, // every value recorded
    RecordArray,
    WantedKeyOnly,    // a SimpleDictionaryParser with only "want", recorded as a string
    NoKeys,           // a SimpleDictionaryParser without keys: everything is skipped
    StringsOfArray,   // a SimpleArrayParser whose items are all read as strings
    IntegerOfArray,   // a SimpleArrayParser whose items are all read as integers
    PlainHandler      // a handler of no kind
};

// One row of the table. For a document that fails, both the message and the calls made before the
// failure are stated, because handlers act on values before the parser reaches the fault.
struct EdgeCase
{
    const char* label;
    Root root;
    // The whole text, not just a body, so a row can leave out the header, the plist element or the
    // end.
    std::string document;
    Events events;
    std::string error; // the exception's message, "" for none
};

// Builds the root for one row. The vector stays empty for NoKeys and PlainHandler whatever the
// document holds, since their handlers do not know of it.
Parser::Ptr makeRoot(Root root, const std::shared_ptr<Events>& events)
{
    switch (root)
    {
    case RecordDictionary:
        return new RecordingDictionary(events);
    case RecordArray:
        return new RecordingArray(events);
    case WantedKeyOnly:
    {
        SimpleDictionaryParser::Ptr dictionary(new SimpleDictionaryParser);
        dictionary->parsers["want"] = new RecordingString(events);
        return dictionary;
    }
    case NoKeys:
        return new SimpleDictionaryParser;
    case StringsOfArray:
    // The two cases differ only in the handler that is given the items, so they share the
    // construction.
    case IntegerOfArray:
    {
        SimpleArrayParser::Ptr array(new SimpleArrayParser);
        // This single handler is given for items of any type, and it decides how the text is read:
        // with a string handler <integer>24</integer> arrives as "24", with an integer handler
        // <string>24</string> arrives as 24.
        if (root == StringsOfArray)
            array->itemParser = new RecordingString(events);
        else
            array->itemParser = new RecordingInteger(events);
        return array;
    }
    case PlainHandler:
        return new PlainParser;
    }
    return Parser::Ptr();
}

// A value to be skipped that holds the wanted key twice, at two depths, along with empty elements
// that have no end tag. If the parser stopped skipping before the matching </dict>, the nested
// "no" or "deep" could be recorded ahead of the real value.
const std::string SKIPPED = "<key>skip</key><dict><key>want</key><array><dict/><string>no</string><array><true/></array>"
                            "</array><key>x</key><dict><key>want</key><string>deep</string></dict></dict>";

// Some expected values worked out: 11:11:12+01:00 less one hour and 05:41:12-04:30 plus four and a
// half hours are both 10:11:12Z, hence three equal dates. 1e39 is above the largest float, about
// 3.4e38, and becomes infinity, 7f800000. AAkKDSA= decodes to the bytes 00 09 0a 0d 20; in
// AAkK*DSA decoding ends at the asterisk and keeps the three bytes before it.
const std::vector<EdgeCase> EDGE_CASES = {
    {"version 0.9", RecordDictionary, HEADER + "<plist version=\"0.9\"><dict/></plist>", {},
     "Unsupported property list version 0.9"},
    {"no version", RecordDictionary, HEADER + "<plist><dict/></plist>", {}, "Unsupported property list version "},
    {"a second plist element is read the same way", RecordDictionary,
     "<doc><plist version=\"1.0\"><dict/></plist><plist version=\"1.0\"><dict><key>a</key><true/></dict></plist></doc>",
     {"begin dict", "end dict", "begin dict", "key a", "boolean true", "end dict"}, ""},
    {"set in a dictionary", RecordDictionary, plist("<dict><key>s</key><set/></dict>"), {"begin dict"},
     "Unkown property type set"},
    {"set under a skipped key", NoKeys, plist("<dict><key>s</key><set><string>a</string></set></dict>"), {},
     "Unkown property type set"},
    {"set in an array", RecordArray, plist("<array><set/></array>"), {"begin array"}, "Unkown property type set"},
    {"empty key", RecordDictionary, plist("<dict><key></key><string>v</string></dict>"), {"begin dict"},
     "Close tag 'key' expected"},
    {"self-closing key", RecordDictionary, plist("<dict><key/><string>v</string></dict>"), {"begin dict"},
     "Close tag 'key' expected"},
    {"key holding an element", RecordDictionary, plist("<dict><key><string>k</string></key><true/></dict>"),
     {"begin dict"}, "Close tag 'key' expected"},
    {"self-closing collections", RecordDictionary,
     plist("<dict><key>a</key><dict/><key>b</key><array/><key>c</key><string>after</string></dict>"),
     {"begin dict", "key a", "begin dict", "end dict", "key b", "begin array", "end array", "key c", "string after",
      "end dict"},
     ""},
    {"empty collections with an end tag", RecordDictionary,
     plist("<dict><key>a</key><dict></dict><key>b</key><array>\n</array></dict>"),
     {"begin dict", "key a", "begin dict", "end dict", "key b", "begin array", "end array", "end dict"}, ""},
    {"skipped keys without white space", WantedKeyOnly, plist("<dict>" + SKIPPED + "<key>want</key><string>w</string></dict>"),
     {"string w"}, ""},
    {"skipped keys with white space and comments", WantedKeyOnly,
     plist("<dict>\n\t<!-- c -->\n\t" + SKIPPED + "\n\t<key>want</key>\n\t<string>w</string>\n</dict>"), {"string w"},
     ""},
    {"truncated after a complete value, in an open collection", RecordDictionary,
     HEADER + "<plist version=\"1.0\"><dict><key>a</key><string>x</string><key>b</key><array><true/>",
     {"begin dict", "key a", "string x", "key b", "begin array", "boolean true", "end array", "end dict"}, ""},
    // The XML reader withholds the content of the last element it began before an error.
    {"truncated right after a scalar", RecordDictionary,
     HEADER + "<plist version=\"1.0\"><dict><key>a</key><true/><key>b</key><string>y</string>",
     {"begin dict", "key a", "boolean true", "key b"}, "End tag expected."},
    {"truncated inside a scalar", RecordDictionary,
     HEADER + "<plist version=\"1.0\"><dict><key>a</key><true/><key>b</key><string>y",
     {"begin dict", "key a", "boolean true", "key b"}, "End tag expected."},
    {"truncated inside a key", RecordDictionary,
     HEADER + "<plist version=\"1.0\"><dict><key>a</key><true/><key>b", {"begin dict", "key a", "boolean true"},
     "Close tag 'key' expected"},
    {"empty and self-closing strings", RecordArray, plist("<array><string/><string></string><string> </string></array>"),
     {"begin array", "string ", "string ", "string  ", "end array"}, ""},
    {"text split by a comment", RecordArray, plist("<array><string>a<!-- c -->b</string></array>"),
     {"begin array"}, "End tag expected."},
    {"text split by CDATA", RecordArray, plist("<array><string>a<![CDATA[b]]></string></array>"), {"begin array"},
     "End tag expected."},
    {"entity references", RecordArray, plist("<array><string>&lt;&amp;&#x41;&#66;&gt;</string></array>"),
     {"begin array", "string <&AB>", "end array"}, ""},
    {"integers empty, not a number, signed", RecordArray,
     plist("<array><integer/><integer></integer><integer>abc</integer><integer>-12</integer><integer>+5</integer>"
           "</array>"),
     {"begin array", "integer 0", "integer 0", "integer 0", "integer -12", "integer 5", "end array"}, ""},
    {"reals", RecordArray, plist("<array><real>0.1</real><real/><real>-0.0</real><real>1e39</real></array>"),
     {"begin array", "real 3dcccccd", "real 00000000", "real 80000000", "real 7f800000", "end array"}, ""},
    {"the two date forms", RecordArray,
     plist("<array><date>2015-03-02T10:11:12Z</date><date>2015-03-02T11:11:12+01:00</date>"
           "<date>2015-03-02T05:41:12-04:30</date></array>"),
     {"begin array", "date 1425291072000000", "date 1425291072000000", "date 1425291072000000", "end array"}, ""},
    {"booleans", RecordArray, plist("<array><true/><true></true><false/><false></false></array>"),
     {"begin array", "boolean true", "boolean true", "boolean false", "boolean false", "end array"}, ""},
    {"boolean holding text", RecordArray, plist("<array><true>yes</true></array>"), {"begin array", "boolean true"},
     "Expected end tag for boolean value."},
    {"data with white space", RecordArray, plist("<array><data>\n\tAAkK\n\tDSA=\n\t</data><data/></array>"),
     {"begin array", "data 00090a0d20", "data ", "end array"}, ""},
    {"data that stops being Base64", RecordArray, plist("<array><data>AAkKDSA=!!!!</data><data>AAkK*DSA</data></array>"),
     {"begin array", "data 00090a0d20", "data 00090a", "end array"}, ""},
    {"integers collected as text", StringsOfArray,
     plist("<array><string>a</string><integer>24</integer><real>1.50</real><true/><string>b</string></array>"),
     {"string a", "string 24", "string 1.50", "string ", "string b"}, ""},
    {"an integer read from a string", IntegerOfArray, plist("<array><string>24</string><date>7</date></array>"),
     {"integer 24", "integer 7"}, ""},
    {"a key right before the dictionary's end", RecordDictionary,
     plist("<dict><key>a</key><dict><key>lonely</key></dict><key>b</key><true/></dict>"),
     {"begin dict", "key a", "begin dict", "end dict", "key b", "boolean true", "end dict"}, ""},
    {"a stray element in a dictionary", RecordDictionary,
     plist("<dict><string>stray</string><key>a</key><integer>1</integer></dict>"),
     {"begin dict", "key a", "integer 1", "end dict"}, ""},
    {"an empty plist element", RecordDictionary, HEADER + "<plist version=\"1.0\"/>", {}, ""},
    {"a handler of no kind", PlainHandler, plist("<dict/>"), {}, "Invalid parser class"},
    {"no plist element", RecordDictionary, "<dict><key>a</key><true/></dict>", {}, ""},
    {"empty text", RecordDictionary, "", {}, ""},
};

} // namespace

TEST(PropertyListParser, EdgeCases)
{
    for (const EdgeCase& edge : EDGE_CASES)
    {
        // Names the row in the output of a failed check, which the loop alone would not show.
        SCOPED_TRACE(edge.label);
        auto events = std::make_shared<Events>();
        // The events are kept outside the handlers, so they survive an exception and can be
        // checked next to its message.
        const std::string error = parseFailure(edge.document, makeRoot(edge.root, events));
        // parseFailure returns "" when nothing was thrown, while failure("") would still carry the
        // prefix, so the empty case has to be handled apart.
        EXPECT_EQ(error, edge.error.empty() ? std::string() : failure(edge.error));
        // Shows how a parse ends. An exception leaves open collections without an end call, so a
        // set in a dictionary records just "begin dict"; a document cut off between values of an
        // open array still gets "end array" and "end dict".
        EXPECT_EQ(*events, edge.events);
    }
}

TEST(PropertyListParser, ExceptionFollowsPocosPattern)
{
    const PropertyListParseException error("End tag expected.");
    EXPECT_STREQ(error.name(), "Error occured while parsing property list");
    EXPECT_EQ(error.displayText(), failure("End tag expected."));
    EXPECT_EQ(error.code(), 0);
    // Poco's clone returns a new object that the caller owns, so it goes straight into a
    // unique_ptr.
    std::unique_ptr<Poco::Exception> copy(error.clone());
    EXPECT_EQ(copy->displayText(), error.displayText());
    // Called through the base pointer, rethrow must still throw the derived type. Without its own
    // override the exception would arrive as a plain Poco::Exception and miss handlers for the
    // specific type.
    EXPECT_THROW(copy->rethrow(), PropertyListParseException);
    const PropertyListParseException nested("outer", error);
    // Has to be an ASSERT, because the next check dereferences the pointer.
    ASSERT_NE(nested.nested(), nullptr);
    EXPECT_EQ(nested.nested()->message(), "End tag expected.");
}

TEST(PropertyListParser, ABadDatePassesPocosSyntaxErrorOn)
{
    // Each text misses an accepted form in its own way: no date at all, no time, a space for the
    // T, a space before the Z, an incomplete offset, letters after the Z, or a month 13. The error
    // expected is Poco's SyntaxException, so a caller that catches only PropertyListParseException
    // does not get it.
    for (const char* text : {"yesterday", "", "2015-03-02", "2015-03-02 10:11:12Z", "2015-03-02T10:11:12 Z",
                             "2015-03-02T10:11:12+1", "2015-03-02T10:11:12Zulu", "2015-13-02T10:11:12Z"})
    {
        SCOPED_TRACE(text);
        auto events = std::make_shared<Events>();
        EXPECT_THROW(PropertyListParser::parseText(plist(std::string("<array><date>") + text + "</date></array>"),
                                                   new RecordingArray(events)),
                     Poco::SyntaxException);
        // The array was begun but gets no end call, as with other exceptions thrown in the middle
        // of a collection.
        EXPECT_EQ(*events, Events({"begin array"}));
    }
}

TEST(PropertyListParser, AMissingFileCallsNoHandler)
{
    TempDir dir;
    auto events = std::make_shared<Events>();
    PropertyListParser::parse(dir.file("absent.plist"), new RecordingDictionary(events));
    // A directory exists but cannot be read as a document, and it ends like the absent file: no
    // exception and no call. A caller learns of either only from its handlers having received
    // nothing.
    PropertyListParser::parse(dir.path(), new RecordingDictionary(events));
    EXPECT_TRUE(events->empty());
}

// ---------------------------------------------------------------------------------------
// Malformed and hostile documents

TEST(PropertyListParser, DocumentsXmllintRejectsEndQuietlyWithWhatWasRead)
{
    if (!PelloroTest::haveTool("xmllint"))
    {
        // On a build server a missing tool must not hide the test, so it fails there; elsewhere
        // the test is skipped.
        if (std::getenv("CI"))
            FAIL() << "xmllint (libxml2-utils) is not installed";
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    }
    // Enough values before the fault that the reader hands some out before it meets it; the
    // self-closing values read no node of their own, so the reader stops between values.
    std::string flags;
    // Even numbers give <true/>, so the first item is true, which the check of the fourth event
    // relies on.
    for (int i = 0; i < 3000; ++i)
        flags += i % 2 ? "<false/>" : "<true/>";
    // Leaves the plist, the dict and the array open, so that each document below can add its own
    // fault or simply stop.
    const std::string before = HEADER + "<plist version=\"1.0\"><dict><key>flags</key><array>" + flags;
    // In the last document the collections are closed by their own end tags before the fault; in
    // the other five they are still open when it comes. Both kinds must give the same final
    // events.
    const std::vector<std::pair<const char*, std::string>> documents = {
        {"mismatched end tag", before + "</dict></array></dict></plist>\n"},
        {"bare ampersand", before + " & </array></dict></plist>\n"},
        {"unquoted attribute", before + "<true a=1/></array></dict></plist>\n"},
        {"duplicate attribute", before + "<true a='1' a='2'/></array></dict></plist>\n"},
        {"truncated", before},
        {"text after the root", before + "</array></dict></plist>\n<plist version=\"1.0\"><dict/></plist>\n"},
    };
    TempDir dir;
    for (const auto& document : documents)
    {
        SCOPED_TRACE(document.first);
        const std::string path = dir.file("bad.plist");
        writeFile(path, document.second);
        // Confirms independently that the document is malformed. If xmllint accepted it, the quiet
        // ending checked below would prove nothing.
        const PelloroTest::CommandResult lint = runCommand("xmllint --noout " + shellQuote(path) + " 2>/dev/null");
        ASSERT_NE(lint.exitCode, 0);

        // Reads each document both from the file and from memory, with a new vector and root
        // handler each time.
        for (bool fromText : {false, true})
        {
            auto events = std::make_shared<Events>();
            Parser::Ptr root(new RecordingDictionary(events));
            if (fromText)
                EXPECT_NO_THROW(PropertyListParser::parseText(document.second, root));
            else
                EXPECT_NO_THROW(PropertyListParser::parse(path, root));
            // Keeps the fixed positions below within range. How many of the 3000 flags arrive is
            // left open, since that depends on how far the reader gets before it meets the fault.
            ASSERT_GE(events->size(), 5u);
            EXPECT_EQ(events->at(0), "begin dict");
            EXPECT_EQ(events->at(1), "key flags");
            EXPECT_EQ(events->at(2), "begin array");
            EXPECT_EQ(events->at(3), "boolean true");
            // The open collections were ended on the way out.
            EXPECT_EQ(events->at(events->size() - 2), "end array");
            EXPECT_EQ(events->back(), "end dict");
        }
    }
}

TEST(PropertyListParser, NeverReadsAnExternalEntity)
{
    TempDir dir;
    const std::string secret = dir.file("secret.txt");
    writeFile(secret, "the secret text");
    // Read so that its text can be searched for in the events; it is "" where the file does not
    // exist.
    const std::string hostname = readFile("/etc/hostname");
    // Two entities point at local files: one that a system usually has, and one written by this
    // test with known text. The key "after" shows whether reading goes on past the references.
    const std::string document = "<?xml version=\"1.0\"?>\n"
                                 "<!DOCTYPE plist [\n"
                                 "  <!ENTITY x SYSTEM \"file:///etc/hostname\">\n"
                                 "  <!ENTITY y SYSTEM \"file://" +
                                 secret +
                                 "\">\n"
                                 "]>\n"
                                 "<plist version=\"1.0\"><dict><key>host</key><string>&x;</string>"
                                 "<key>secret</key><string>&y;</string><key>after</key><string>after</string></dict>"
                                 "</plist>\n";
    const std::string path = dir.file("entities.plist");
    writeFile(path, document);
    for (bool fromText : {false, true})
    {
        SCOPED_TRACE(fromText ? "parseText" : "parse");
        auto events = std::make_shared<Events>();
        Parser::Ptr root(new RecordingDictionary(events));
        try
        {
            if (fromText)
                PropertyListParser::parseText(document, root);
            else
                PropertyListParser::parse(path, root);
        }
        catch (const PropertyListParseException&)
        {
            // Refusing the reference is as good as leaving it unexpanded.
        }
        for (const std::string& event : *events)
        {
            EXPECT_EQ(event.find("secret text"), std::string::npos) << event;
            // An empty name, or one that is just a line break, would make the search below look
            // for "", which is found in any string, and the check would fail for no reason.
            if (!hostname.empty() && hostname != "\n")
            {
                // Searches for the first line only, because a recorded event would hold the line
                // break as \n and never match the raw text. If there is no line break, find gives
                // npos and the whole text is used.
                EXPECT_EQ(event.find(hostname.substr(0, hostname.find('\n'))), std::string::npos) << event;
            }
        }
        // Both references come out as empty strings, and the value after them is still delivered.
        EXPECT_EQ(*events, Events({"begin dict", "key host", "string ", "key secret", "string ", "key after",
                                   "string after", "end dict"}));
    }
}

TEST(PropertyListParser, BillionLaughsEndsQuicklyInLittleMemory)
{
    std::string document = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n  <!ENTITY lol0 \"lol\">\n";
    // Each level refers ten times to the one below, so lol1 stands for 10 copies of "lol" and lol9
    // for 10^9 copies, about 3 GB of text from a document of a few hundred bytes.
    for (int level = 1; level <= 9; ++level)
    {
        document += "  <!ENTITY lol" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i)
            document += "&lol" + std::to_string(level - 1) + ";";
        document += "\">\n";
    }
    // Two references, so that a parser which gets past the first one meets the same load again.
    document += "]>\n<plist version=\"1.0\"><dict><key>a</key><string>&lol9;</string>"
                "<key>b</key><string>&lol9;</string></dict></plist>\n";
    TempDir dir;
    const std::string path = dir.file("laughs.plist");
    writeFile(path, document);

    for (bool fromText : {false, true})
    {
        SCOPED_TRACE(fromText ? "parseText" : "parse");
        // Taken anew for each pass, because the first pass may already have raised the mark.
        const long peakBefore = peakResidentKilobytes();
        const auto start = std::chrono::steady_clock::now();
        auto events = std::make_shared<Events>();
        Parser::Ptr root(new RecordingDictionary(events));
        // Refusing the document and reading on without the text are both accepted; only the time,
        // the memory and the recorded text are checked.
        try
        {
            if (fromText)
                PropertyListParser::parseText(document, root);
            else
                PropertyListParser::parse(path, root);
        }
        catch (const PropertyListParseException&)
        {
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, std::chrono::seconds(1));
        // Allows 64 MiB of growth, far below the 3 GB of a full expansion. Since the mark never
        // falls, the second pass shows only what it needs beyond the earlier peak.
        EXPECT_LT(peakResidentKilobytes() - peakBefore, 64 * 1024);
        // Two copies in a row would already mean that one level had been expanded.
        for (const std::string& event : *events)
            EXPECT_EQ(event.find("lollol"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------
// Diagnostic printing

TEST(PropertyListDump, PrintsTheTreeIndentedTwoSpacesALevel)
{
    PelloroTest::StderrCapture capture;
    PropertyListParser::parseText(plist("<dict><key>a</key><array><integer>1</integer><integer>2</integer></array></dict>"),
                                  newDumpDictionaryParser());
    capture.restore();
    // The outermost collection is printed at level one, two spaces in. Keys and items stand at the
    // level of their collection's Begin line, and a nested collection is one level deeper, so the
    // inner array starts four spaces in.
    EXPECT_EQ(PelloroTest::lines(capture.text()),
              std::vector<std::string>({"  Begin Dictionary", "  Dictionary Key: a", "    Begin Array",
                                        "    Integer Value: 1", "    Integer Value: 2", "    End Array",
                                        "  End Dictionary"}));
    // The counter is shared by the dump handlers and outlives a parse. Begin and end must balance,
    // or the next dump would start indented.
    EXPECT_EQ(DumpPrinter::_indent.load(), 0);
}

TEST(PropertyListDump, PrintsEveryKindOfValue)
{
    PelloroTest::StderrCapture capture;
    PropertyListParser::parseText(plist("<array><string>s</string><real>0.1</real><true/><false/>"
                                        "<date>2015-03-02T11:11:12+01:00</date><data>AAkKDSA=</data><dict/></array>"),
                                  newDumpArrayParser());
    capture.restore();
    // The date is printed in UTC, so 11:11:12+01:00 appears as 10:11:12Z, and data appears by its
    // size only: AAkKDSA= decodes to five bytes.
    EXPECT_EQ(PelloroTest::lines(capture.text()),
              std::vector<std::string>({"  Begin Array", "  String Value: s", "  Float Value: 0.1",
                                        "  Boolean Value: true", "  Boolean Value: false",
                                        "  DateTime Value: 2015-03-02T10:11:12Z", "  Data Value: 5 bytes",
                                        "    Begin Dictionary", "    End Dictionary", "  End Array"}));
    EXPECT_EQ(DumpPrinter::_indent.load(), 0);
    // For a number that is no known type the factory returns a null pointer and does not throw, so
    // its callers have to test the result.
    EXPECT_FALSE(DumpParserFactory::newParserForType(static_cast<Parser::Type>(9)));
    EXPECT_FALSE(DumpParserFactory::newParserForType(static_cast<Parser::Type>(0)));
}
