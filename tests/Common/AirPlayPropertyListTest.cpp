/*
 * Checks how SimplePropertyListParser turns an XML property list into a tree of dictionaries,
 * arrays and values, and how ServerInfo, PlaybackInfo and Error fill their fields from such
 * documents. Input comes either from Python's plistlib, run once per test in a child process, or
 * from strings written by hand for shapes plistlib would not produce. TreeRecord keeps the
 * resulting root, valueOf reads single entries from it, and logged looks for messages caught by a
 * LogCapture that must exist before the parse. The last test stands apart and checks an exception
 * class.
 */
#include "Common/AirPlayAccessDeniedException.h"
#include "Common/AirPlayError.h"
#include "Common/AirPlayPlaybackInfo.h"
#include "Common/AirPlayServerInfo.h"
#include "support/Command.h"
#include "support/LogCapture.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

using Vantrell::AirPlay::SimplePropertyListParser;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;

namespace PelloroTest {

namespace {

typedef SimplePropertyListParser::PropertyListBaseItem Item;
typedef SimplePropertyListParser::PropertyListDictionaryItem Dictionary;
typedef SimplePropertyListParser::PropertyListArrayItem Array;
typedef SimplePropertyListParser::PropertyListValueItem Value;

// Keeps the root it is handed, so a test can look at the tree.
class TreeRecord : public SimplePropertyListParser
{
public:
    using SimplePropertyListParser::parse;
    // The inherited parse that takes a string ends up here with the finished root. Declaring this
    // overload would hide the inherited one by name, so the using declaration above is needed for
    // record.parse(String(...)) to compile.
    bool parse(const AutoPtr<PropertyListBaseContainerItem>& root) override
    {
        this->root = root.cast<Dictionary>();
        return true;
    }
    // Null until a parse delivers a root, which is how the malformed key test sees that no tree
    // was handed over.
    AutoPtr<Dictionary> root;
};

// Documents written by Python's plistlib, by name. Each value is a Python expression.
std::map<std::string, std::string> plistlibDocuments(const std::map<std::string, std::string>& expressions)
{
    std::string script = "import plistlib, datetime, sys\ndocs = {\n";
    // Names are quoted into Python literals, but the expressions go in bare so that Python
    // evaluates them. That is what lets a test ask for a datetime or bytes value.
    for (const auto& entry : expressions)
        script += "  " + shellQuote(entry.first).substr(0) + ": " + entry.second + ",\n";
    script += "}\nfor name, value in docs.items():\n"
              "    sys.stdout.write('=====' + name + '\\n' + plistlib.dumps(value).decode())\n";
    // shellQuote gives '...' which is also a Python string literal for plain names.
    const CommandResult result = runCommand("/usr/bin/python3 -c " + shellQuote(script));
    // The ASSERT macros return void and cannot be used in a function with a result, so a failed
    // run only records a failure and goes on. Callers then find documents missing from the map.
    EXPECT_EQ(result.exitCode, 0);
    std::map<std::string, std::string> documents;
    std::istringstream lines(result.output);
    std::string line;
    std::string current;
    // A line such as "=====scalars" switches the current name to "scalars", and the lines after it
    // are collected under that name until the next marker. A document line that itself began with
    // five equals signs would be taken for a marker.
    while (std::getline(lines, line))
    {
        if (line.compare(0, 5, "=====") == 0)
            current = line.substr(5);
        else
            documents[current] += line + "\n";
    }
    return documents;
}

// Tells three outcomes apart: no entry under the key, an entry that is a dictionary or array, and
// a value's text. The bracketed words keep a missing entry from looking like an empty value.
std::string valueOf(const AutoPtr<Dictionary>& dictionary, const std::string& key)
{
    auto found = dictionary->items->find(String(key));
    if (found == dictionary->items->end())
        return "<absent>";
    AutoPtr<Value> value = found->second.cast<Value>();
    return value ? value->value.str() : "<not a value>";
}

std::string wrap(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" +
           body + "</plist>\n";
}

// Compares whole lines, not parts of them, so an expected text has to include details such as the
// "(0 items)" suffix.
bool logged(const LogCapture& capture, const std::string& category, const std::string& text)
{
    for (const std::string& line : capture.texts(category))
        if (line == text)
            return true;
    return false;
}

} // namespace

TEST(AirPlayPropertyList, PlistlibDocumentsReadIntoTheTree)
{
    // Escapes in the backslash document pass through two languages: four backslashes here are two
    // in the Python source and one in the string, so the XML holds a backslash followed by the
    // letter n. The check further down expects a real line break, which shows that the parser
    // turns that pair into one.
    const auto documents = plistlibDocuments({
        {"scalars", "{'name': 'Kitchen', 'count': 7, 'ratio': 1.5, 'on': True, 'off': False}"},
        {"emptyString", "{'a': '', 'b': 'kept'}"},
        {"arrays", "{'strings': ['x', 'y'], 'dicts': [{'k': '1'}, {'k': '2'}]}"},
        {"dateAndData", "{'when': datetime.datetime(2020, 1, 2), 'blob': b'abc', 'after': 'yes'}"},
        {"backslash", "{'text': 'one\\\\ntwo'}"},
        {"nested", "{'params': {'uuid': 'u-1', 'inner': {'x': 1}}}"},
    });
    ASSERT_EQ(documents.size(), 6u);

    struct Case
    {
        const char* document;
        std::function<void(const AutoPtr<Dictionary>&)> check;
    };
    const Case cases[] = {
        {"scalars",
         [](const AutoPtr<Dictionary>& root) {
             EXPECT_EQ(root->items.size(), 5u);
             EXPECT_EQ(valueOf(root, "name"), "Kitchen");
             EXPECT_EQ(valueOf(root, "count"), "7");
             EXPECT_EQ(valueOf(root, "ratio"), "1.5");
             // A plist writes booleans as empty true and false elements without text, so the value
             // has to come from the element's name.
             EXPECT_EQ(valueOf(root, "on"), "true");
             EXPECT_EQ(valueOf(root, "off"), "false");
             EXPECT_EQ(root->items->find(String("name"))->second->name, "name");
         }},
        {"emptyString",
         [](const AutoPtr<Dictionary>& root) {
             // An element with no text leaves no entry at all, and the key after it still gets its
             // own value.
             EXPECT_EQ(valueOf(root, "a"), "<absent>");
             EXPECT_EQ(valueOf(root, "b"), "kept");
         }},
        {"arrays",
         [](const AutoPtr<Dictionary>& root) {
             AutoPtr<Array> strings = root->items->at(String("strings")).cast<Array>();
             ASSERT_TRUE(strings);
             // The array itself is stored, but its plain strings are not. Only the dictionaries in
             // the next array are kept as elements.
             EXPECT_TRUE(strings->items.empty());
             AutoPtr<Array> dicts = root->items->at(String("dicts")).cast<Array>();
             ASSERT_TRUE(dicts);
             ASSERT_EQ(dicts->items.size(), 2u);
             for (size_t i = 0; i < 2; ++i)
             {
                 AutoPtr<Dictionary> element = dicts->items->at(i).cast<Dictionary>();
                 ASSERT_TRUE(element);
                 // Array elements have no key, so their name stays empty, unlike a dictionary
                 // stored under a key.
                 EXPECT_TRUE(element->name.empty());
                 EXPECT_EQ(valueOf(element, "k"), std::to_string(i + 1));
             }
         }},
        {"dateAndData",
         [](const AutoPtr<Dictionary>& root) {
             // Date and data elements are skipped without failing the parse.
             EXPECT_EQ(valueOf(root, "when"), "<absent>");
             EXPECT_EQ(valueOf(root, "blob"), "<absent>");
             EXPECT_EQ(valueOf(root, "after"), "yes");
         }},
        {"backslash", [](const AutoPtr<Dictionary>& root) { EXPECT_EQ(valueOf(root, "text"), "one\ntwo"); }},
        {"nested",
         [](const AutoPtr<Dictionary>& root) {
             AutoPtr<Dictionary> params = root->items->at(String("params")).cast<Dictionary>();
             ASSERT_TRUE(params);
             EXPECT_EQ(params->name, "params");
             EXPECT_EQ(valueOf(params, "uuid"), "u-1");
             AutoPtr<Dictionary> inner = params->items->at(String("inner")).cast<Dictionary>();
             ASSERT_TRUE(inner);
             EXPECT_EQ(valueOf(inner, "x"), "1");
         }},
    };
    for (const Case& entry : cases)
    {
        SCOPED_TRACE(entry.document);
        // Each case gets a new record because a parser carries state from one parse to the next,
        // as RootIsTakenAgainOnlyAfterAPlistElement shows.
        TreeRecord record;
        ASSERT_TRUE(record.parse(String(documents.at(entry.document))));
        ASSERT_TRUE(record.root);
        entry.check(record.root);
    }
}

TEST(AirPlayPropertyList, HandWrittenShapesFollowTheWalk)
{
    struct Case
    {
        const char* name;
        std::string document;
        std::function<void(const AutoPtr<Dictionary>&)> check;
    };
    const Case cases[] = {
        {"dictionary without key goes under the empty key, the later one wins",
         wrap("<dict><key>a</key><string>x</string><dict><key>first</key><string>1</string></dict>"
              "<dict><key>second</key><string>2</string></dict></dict>"),
         [](const AutoPtr<Dictionary>& root) {
             AutoPtr<Dictionary> unnamed = root->items->at(String()).cast<Dictionary>();
             ASSERT_TRUE(unnamed);
             // The second dictionary replaces the first under the empty key. Had the two been
             // merged, "first" would still be found here.
             EXPECT_EQ(valueOf(unnamed, "first"), "<absent>");
             EXPECT_EQ(valueOf(unnamed, "second"), "2");
         }},
        {"same key twice: the second wins",
         wrap("<dict><key>k</key><string>old</string><key>k</key><string>new</string></dict>"),
         [](const AutoPtr<Dictionary>& root) { EXPECT_EQ(valueOf(root, "k"), "new"); }},
        {"comment and processing instruction before the value are invisible",
         wrap("<dict><key>k</key><!-- note --><?pi data?><integer>5</integer></dict>"),
         [](const AutoPtr<Dictionary>& root) { EXPECT_EQ(valueOf(root, "k"), "5"); }},
        {"two keys in a row: the second is the value of the first",
         wrap("<dict><key>a</key><key>b</key><string>v</string><key>c</key><string>w</string></dict>"),
         [](const AutoPtr<Dictionary>& root) {
             // The element for b is used up as the value of a, but it is not a kind that gets
             // stored, so neither key has an entry and "v" lands under neither. Pairing is back in
             // step from c onwards.
             EXPECT_EQ(valueOf(root, "a"), "<absent>");
             EXPECT_EQ(valueOf(root, "b"), "<absent>");
             EXPECT_EQ(valueOf(root, "c"), "w");
         }},
        {"CDATA text is a value", wrap("<dict><key>k</key><string><![CDATA[a<b]]></string></dict>"),
         [](const AutoPtr<Dictionary>& root) { EXPECT_EQ(valueOf(root, "k"), "a<b"); }},
    };
    for (const Case& entry : cases)
    {
        SCOPED_TRACE(entry.name);
        TreeRecord record;
        ASSERT_TRUE(record.parse(String(entry.document)));
        entry.check(record.root);
    }
}

TEST(AirPlayPropertyList, MalformedKeysFailWithTheirMessage)
{
    struct Case
    {
        std::string document;
        const char* message;
    };
    // The cases are a last key with nothing after it, a key holding an element instead of text,
    // and a key with no content. The last two share a message because both lack the text node
    // expected inside the key.
    const Case cases[] = {
        {wrap("<dict><key>a</key><string>x</string><key>last</key></dict>"),
         "Error while parsing PropertyList! No value found!"},
        {wrap("<dict><key><string>x</string></key><string>y</string></dict>"),
         "Unexpected XML node received - text was expected!"},
        {wrap("<dict><key></key><string>y</string></dict>"), "Unexpected XML node received - text was expected!"},
    };
    for (const Case& entry : cases)
    {
        SCOPED_TRACE(entry.document);
        LogCapture capture;
        TreeRecord record;
        EXPECT_FALSE(record.parse(String(entry.document)));
        EXPECT_FALSE(record.root);
        EXPECT_TRUE(logged(capture, "airplay.xml", entry.message));
    }
}

TEST(AirPlayPropertyList, MalformedXmlThrows)
{
    // Text that is not well-formed XML raises an exception, whereas well-formed XML with bad keys
    // makes parse return false. Callers have to handle both.
    for (const char* document : {"<plist><dict><key>a</key>", "not xml at all", "<a></b>", ""})
    {
        TreeRecord record;
        EXPECT_THROW(record.parse(String(document)), Poco::Exception) << document;
    }
}

TEST(AirPlayPropertyList, OutsideEntitiesAreNeverRead)
{
    const std::string document = "<?xml version=\"1.0\"?>\n"
                                 "<!DOCTYPE plist [<!ENTITY secret SYSTEM \"file:///etc/hostname\">]>\n"
                                 "<plist><dict><key>k</key><string>[&secret;]</string></dict></plist>\n";
    TreeRecord record;
    try
    {
        ASSERT_TRUE(record.parse(String(document)));
        // Passes only if the value is made of brackets alone: "[]" gives npos, while "[host]"
        // gives 1. A missing entry fails too, since "<absent>" has other characters.
        EXPECT_EQ(valueOf(record.root, "k").find_first_not_of("[]"), std::string::npos) << valueOf(record.root, "k");
    }
    catch (const Poco::Exception&)
    {
        // Refusing the document is as good as not reading the file.
    }
}

TEST(AirPlayPropertyList, RootIsTakenAgainOnlyAfterAPlistElement)
{
    TreeRecord record;
    ASSERT_TRUE(record.parse(String("<dict><key>a</key><string>1</string></dict>")));
    EXPECT_EQ(valueOf(record.root, "a"), "1");
    // The same object without a plist element: the dictionary is no longer the root.
    ASSERT_TRUE(record.parse(String("<dict><key>a</key><string>2</string></dict>")));
    // The second parse delivers a different root, because the 1 read before is gone as well. The
    // new dictionary has no key and sits one level down, under the empty key.
    EXPECT_EQ(valueOf(record.root, "a"), "<absent>");
    ASSERT_TRUE(record.root->items->at(String()).cast<Dictionary>());
}

TEST(AirPlayRecords, ServerInfoReadsFeaturesVersionAndDumpsKnownBits)
{
    const auto documents = plistlibDocuments({
        {"decimal", "{'model': 'AppleTV3,2', 'deviceid': '58:55:CA:00:11:22', 'srcvers': '220.68', "
                    "'features': '81', 'extra': 'x', 'list': ['a'], 'more': {'b': 1}}"},
        {"hex", "{'features': '0x51'}"},
    });
    Vantrell::AirPlay::ServerInfo info;
    LogCapture capture;
    ASSERT_TRUE(info.parse(String(documents.at("decimal"))));
    EXPECT_EQ(info.model, "AppleTV3,2");
    EXPECT_EQ(info.deviceId, "58:55:CA:00:11:22");
    EXPECT_DOUBLE_EQ(info.serverVersion, 220.68);
    // 81 is 64 + 16 + 1, or 0x51. Three bits are set but the dump below prints two feature lines,
    // so a set bit without a known name adds no line.
    EXPECT_EQ(info.features, 0x51);
    EXPECT_TRUE(logged(capture, "airplay.common", "Unknown key extra: x"));
    // The list holds one string, yet the count is 0 because plain values are not kept in arrays.
    EXPECT_TRUE(logged(capture, "airplay.common", "Unknown array: list (0 items)"));
    EXPECT_TRUE(logged(capture, "airplay.common", "Unknown dictionary: more (1 items)"));

    // A new capture keeps the messages of the parse out of the comparison, which covers the full
    // list of lines and their order.
    LogCapture dumped;
    info.dump();
    const std::vector<std::string> expected = {"Model = AppleTV3,2, deviceId = 58:55:CA:00:11:22, serverVersion = 220.680000",
                                               "- video supported", "- HTTP live streaming supported"};
    EXPECT_EQ(dumped.texts("airplay.common"), expected);

    Vantrell::AirPlay::ServerInfo hex;
    ASSERT_TRUE(hex.parse(String(documents.at("hex"))));
    // Features are read as a decimal number, so the hexadecimal spelling yields 0 and parse still
    // succeeds.
    EXPECT_EQ(hex.features, 0);
}

TEST(AirPlayRecords, PlaybackInfoMergesValuesAndAppendsRanges)
{
    const auto documents = plistlibDocuments({
        {"first", "{'duration': 120.5, 'position': 3.25, 'rate': 1.0, 'readyToPlay': True, "
                  "'playbackBufferEmpty': False, 'playbackLikelyToKeepUp': True, 'stallCount': 2, "
                  "'uuid': 'item-1', 'loadedTimeRanges': [{'start': 0.0, 'duration': 10.0}, {'start': 5.0}], "
                  "'seekableTimeRanges': ['0', '1']}"},
        {"second", "{'position': 4.5, 'loadedTimeRanges': [{'start': 10.0, 'duration': 2.5}]}"},
    });
    Vantrell::AirPlay::PlaybackInfo info(String(""));
    ASSERT_TRUE(info.parse(String(documents.at("first"))));
    EXPECT_DOUBLE_EQ(info.duration, 120.5);
    EXPECT_DOUBLE_EQ(info.position, 3.25);
    EXPECT_DOUBLE_EQ(info.rate, 1.0);
    EXPECT_TRUE(info.readyToPlay);
    EXPECT_FALSE(info.playbackBufferEmpty);
    EXPECT_TRUE(info.playbackLikelyToKeepUp);
    EXPECT_EQ(info.stallCount, 2);
    EXPECT_EQ(info.uuid, "item-1");
    // The second range has a start but no duration and is dropped, leaving one. The seekable
    // ranges are plain strings, which the array does not keep, so that list ends up empty.
    ASSERT_EQ(info.loadedTimeRanges.size(), 1u);
    EXPECT_DOUBLE_EQ(info.loadedTimeRanges->at(0).duration, 10.0);
    EXPECT_TRUE(info.seekableTimeRanges.empty());

    ASSERT_TRUE(info.parse(String(documents.at("second"))));
    EXPECT_DOUBLE_EQ(info.duration, 120.5); // absent keys keep their values
    EXPECT_DOUBLE_EQ(info.position, 4.5);
    // Ranges are appended across parses while single values are overwritten: one range from the
    // first document plus one from the second. An object reused for updates keeps its older
    // ranges.
    ASSERT_EQ(info.loadedTimeRanges.size(), 2u);
    EXPECT_DOUBLE_EQ(info.loadedTimeRanges->at(1).start, 10.0);
    EXPECT_DOUBLE_EQ(info.loadedTimeRanges->at(1).duration, 2.5);
}

TEST(AirPlayRecords, ErrorReadsNegativeCodeAndIgnoresDictionaries)
{
    const auto documents = plistlibDocuments({
        {"error", "{'code': -12938, 'domain': 'AVFoundationErrorDomain', 'NSLocalizedDescription': 'Cannot play', "
                  "'sessionID': 3, 'uuid': 'e-1', 'NSUnderlyingError': {'code': 1, 'domain': 'x'}}"},
    });
    Vantrell::AirPlay::Error error;
    LogCapture capture;
    ASSERT_TRUE(error.parse(String(documents.at("error"))));
    // The nested dictionary has its own code and domain, 1 and "x". They must not reach these
    // fields, and the dictionary is only logged as unknown.
    EXPECT_EQ(error.code, -12938);
    EXPECT_EQ(error.domain, "AVFoundationErrorDomain");
    EXPECT_EQ(error.localizedDescription, "Cannot play");
    EXPECT_EQ(error.sessionId, 3);
    EXPECT_EQ(error.uuid, "e-1");
    EXPECT_TRUE(logged(capture, "airplay.common", "Unknown dictionary: NSUnderlyingError (2 items)"));

    const Vantrell::AirPlay::Error made(String("Password required"), String("reason"), String("suggestion"),
                                        Vantrell::AirPlay::Error::PASSWORD_REQUIRED_ERROR_CODE);
    EXPECT_EQ(made.code, 268431360);
    // This constructor takes no session, domain or uuid, so those fields must start out as zero
    // and empty.
    EXPECT_EQ(made.sessionId, 0);
    EXPECT_TRUE(made.domain.empty());
    EXPECT_TRUE(made.uuid.empty());
    EXPECT_EQ(made.localizedRecoverySuggestion, "suggestion");
}

TEST(AirPlayRecords, AccessDeniedExceptionBehavesLikePocos)
{
    try
    {
        throw Vantrell::AirPlay::AccessDeniedException("refused", 5);
    }
    catch (const Poco::RuntimeException& e)
    {
        // Catching by the Poco base class proves the inheritance, since an unrelated type would
        // escape and fail the test. The name still comes from the derived class because name() is
        // virtual.
        EXPECT_STREQ(e.name(), "AccessDeniedException");
        EXPECT_EQ(e.code(), 5);
        // clone returns a heap copy that the caller owns. Its display text joins class name and
        // message, so the check shows that both survive copying through the base class.
        std::unique_ptr<Poco::Exception> copy(e.clone());
        EXPECT_EQ(copy->displayText(), "AccessDeniedException: refused");
    }
}

} // namespace PelloroTest
