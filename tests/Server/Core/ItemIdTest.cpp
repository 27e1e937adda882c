/*
 * Checks how an item identifier is written as JSON text and read back, and how identifiers
 * compare, copy and move. The tests build identifiers through makeId, serialize them, compare the
 * text with literals and pass it to deserialize, expecting an equal object. Some texts also go
 * through Python's json module, so the escaping is not judged by the project's own reader alone.
 * Texts that cannot be read must give the empty identifier, with the log captured to see which of
 * them cause a message.
 */
#include "Server/Core/ItemId.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Core/PathManager.h"

#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::Pick;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::Fraction;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::Value;
using PelloroTest::LogCapture;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;
using Vantrell::Halvern::PathManager;
using Vantrell::Halvern::Core::InfoUtil;

namespace Vantrell {
namespace Halvern {
namespace Model {

// Failures show the string form rather than the object's bytes.
void PrintTo(const ItemId& itemId, std::ostream* out)
{
    *out << itemId.serialize().str();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell

namespace {

// Properties go in one at a time through setProperty. With an empty list it is not called, so the
// identifier stays as the constructor left it, with null properties in its string form.
ItemId makeId(const std::string& loader, const std::string& server,
              const std::vector<std::pair<std::string, Value>>& properties)
{
    ItemId id(loader, server);
    for (const auto& property : properties)
        id.setProperty(property.first, property.second);
    return id;
}

// A single unescaped "é" is enough to fail, since both of its UTF-8 bytes lie above 126. DEL is
// 127 and fails too, and a plus sign is refused although it is printable.
bool isPrintableAsciiWithoutPlus(const std::string& text)
{
    for (unsigned char c : text)
    {
        if (c < 32 || c > 126 || c == '+')
            return false;
    }
    return true;
}

// Runs a Python snippet with the string form in `text`; returns what it prints.
std::string python(const std::string& text, const std::string& code)
{
    // After "-c" and its code, Python puts the next argument in sys.argv[1]. Both parts are quoted
    // for the shell because the JSON text is full of quotes and backslashes. print() ends its
    // line, hence the "\n" in the expected outputs.
    return runCommand("/usr/bin/python3 -c " + shellQuote("import json, sys\ntext = sys.argv[1]\n" + code) + " " +
                      shellQuote(text))
        .output;
}

} // namespace

TEST(ItemId, StringFormEscapesEverythingButPrintableAsciiAndWritesWholeNumbersPlain)
{
    const ItemId id = makeId("fs", "S1", {{"path", Value("/a+\xc3\xa9.mkv")}, {"n", Value(2)}});
    const std::string text = id.serialize().str();
    // Keys come out in alphabetical order at both levels: "n" stands before "path" although makeId
    // was given "path" first.
    EXPECT_EQ("{\"loaderId\":\"fs\",\"properties\":{\"n\":2,\"path\":\"/a\\u002B\\u00E9.mkv\"},\"serverId\":\"S1\"}",
              text);
    EXPECT_TRUE(isPrintableAsciiWithoutPlus(text));
    // Python's reader gets the same object back, with the number as an integer.
    EXPECT_EQ("True\n", python(text, "o = json.loads(text)\n"
                                     "print(o == {'loaderId': 'fs', 'serverId': 'S1',\n"
                                     "            'properties': {'path': '/a+\\u00e9.mkv', 'n': 2}}\n"
                                     "      and type(o['properties']['n']) is int)"));
    EXPECT_EQ(id, ItemId::deserialize(text));
}

TEST(ItemId, EmptyIdentifierHasNullProperties)
{
    EXPECT_EQ("{\"loaderId\":\"\",\"properties\":null,\"serverId\":\"\"}", ItemId().serialize());
    EXPECT_EQ("{\"loaderId\":\"fs\",\"properties\":null,\"serverId\":\"S1\"}", ItemId("fs", "S1").serialize());
    const ItemId back = ItemId::deserialize(ItemId().serialize());
    EXPECT_EQ(ItemId(), back);
    EXPECT_TRUE(back.isEmpty());
    // A loader without a server already counts as an identifier, while a server without a loader
    // does not.
    EXPECT_FALSE(ItemId("fs", "").isEmpty());
    EXPECT_TRUE(ItemId("", "S1").isEmpty()) << "the server alone does not make an identifier";
}

TEST(ItemId, StringFormReadsBackToAnEqualIdentifier)
{
    // The explicit length is needed because the data begins with a zero byte, at which a plain C
    // string would end, leaving nothing.
    const std::string raw("\x00\x01\xff", 3);
    const Buffer bytes(raw.begin(), raw.end());
    struct Case
    {
        const char* label;
        ItemId id;
    };
    // The order matters: cases[0] and cases[5] are looked up by index after the loop, so new cases
    // belong at the end. Among the numbers, 1e19 is beyond the signed 64-bit range. Poco
    // timestamps count microseconds, hence the factor 1000000.
    const std::vector<Case> cases = {
        {"outside the BMP", makeId("fs", "S", {{"p", Value("smile \xf0\x9f\x98\x80 end")}})},
        {"quotes and backslashes", makeId("fs", "S", {{"p", Value("a\"b\\c/d")}})},
        {"control characters and DEL", makeId("fs", "S", {{"p", Value("\x01\b\t\n\f\r\x1f\x7f")}})},
        {"plus signs", makeId("f+s", "S+1", {{"a+b", Value("1+1")}})},
        {"non-ASCII names", makeId("\xc3\xa9", "\xe2\x82\xac", {{"\xc3\xbc", Value(true)}})},
        {"numbers", makeId("fs", "S", {{"a", Value(0.1)}, {"b", Value(-3)}, {"c", Value(1e300)}, {"d", Value(0)},
                                       {"e", Value(-2.5e-300)}, {"f", Value(1e19)}})},
        {"empty value and text", makeId("fs", "S", {{"e", Value()}, {"t", Value("")}})},
        {"fraction", makeId("fs", "S", {{"f", Value(Fraction(16, 9))}})},
        {"timestamp", makeId("fs", "S", {{"t", Value(Poco::Timestamp(1425737109LL * 1000000))}})},
        {"bytes", makeId("fs", "S", {{"b", Value(bytes, "image/png")}})},
    };
    for (const Case& c : cases)
    {
        const std::string text = c.id.serialize().str();
        EXPECT_TRUE(isPrintableAsciiWithoutPlus(text)) << c.label << ": " << text;
        EXPECT_EQ(c.id, ItemId::deserialize(text)) << c.label << ": " << text;
        EXPECT_EQ("ok\n", python(text, "json.loads(text)\nprint('ok')")) << c.label << ": " << text;
    }
    // An exponent keeps no plus sign, yet stays the same number.
    EXPECT_NE(std::string::npos, cases[5].id.serialize().str().find("\"c\":1.0000000000000001e300")) << cases[5].id.serialize();

    // Python decodes the escapes to the same characters, surrogate pairs included.
    const std::string smile = cases[0].id.serialize().str();
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to 0xD800 give D83D, and its
    // lower ten, 0x200, added to 0xDC00 give DE00.
    EXPECT_NE(std::string::npos, smile.find("\\uD83D\\uDE00")) << smile;
    EXPECT_EQ("True\n", python(smile, "print(json.loads(text)['properties']['p'] == 'smile \\U0001F600 end')"));
}

TEST(ItemId, InvalidUTF8IsLoggedAndLeftUnescaped)
{
    LogCapture capture;
    const ItemId id = makeId("fs", "S", {{"p", Value("a\xff+")}});
    // The byte 0xFF cannot occur in UTF-8. The text is then written as it is, so the plus sign,
    // which is otherwise escaped, stays as well.
    EXPECT_EQ("{\"loaderId\":\"fs\",\"properties\":{\"p\":\"a\xff+\"},\"serverId\":\"S\"}", id.serialize());
    EXPECT_EQ(std::vector<std::string>{"UTF8 Problem when serializing ItemId: Invalid UTF-8"},
              capture.texts("core.itemid"));
}

TEST(ItemId, TextsThatNameNoIdentifierGiveTheEmptyOne)
{
    struct Case
    {
        const char* text;
        // True for texts that are valid JSON of the wrong shape. Text that is empty, is cut short
        // or is no JSON, and a plain null, give the empty identifier without a log entry.
        bool warns;
    };
    for (const Case& c : {Case{"", false}, Case{"not json", false}, Case{"null", false}, Case{"{\"loaderId\":", false},
                          Case{"[1]", true}, Case{"\"text\"", true}, Case{"{\"properties\":\"x\"}", true},
                          Case{"{\"loaderId\":{}}", true}})
    {
        // A new capture for each case keeps one case's message out of the next one's count.
        LogCapture capture;
        EXPECT_EQ(ItemId(), ItemId::deserialize(c.text)) << c.text;
        const auto texts = capture.texts("core.itemid");
        EXPECT_EQ(c.warns ? 1u : 0u, texts.size()) << c.text;
        if (c.warns && !texts.empty())
        {
            // Position 0 means that the message starts with this prefix; what follows it is left
            // open.
            EXPECT_EQ(0u, texts[0].find("Error while parsing ItemId: ")) << texts[0];
        }
    }
    // A number where text is expected is taken as its text.
    EXPECT_EQ("5", ItemId::deserialize("{\"loaderId\":5}").loaderId);
}

TEST(ItemId, EqualityAndOrder)
{
    const ItemId number = makeId("fs", "S", {{"p", Value(1)}});
    const ItemId text = makeId("fs", "S", {{"p", Value("1")}});
    EXPECT_NE(number, text);
    EXPECT_TRUE(text < number) << "text (kind 1) before number (kind 2)";
    EXPECT_FALSE(number < text);

    // Loader first, then server, then properties; a proper prefix is less.
    const std::vector<ItemId> ascending = {
        makeId("a", "Z", {{"z", Value(9)}}),
        makeId("b", "A", {}),
        makeId("b", "A", {{"a", Value(1)}}),
        makeId("b", "A", {{"a", Value(1)}, {"b", Value(0)}}),
        makeId("b", "A", {{"a", Value(2)}}),
        makeId("b", "A", {{"b", Value(0)}}),
        makeId("b", "B", {}),
    };
    // The seven entries give 21 pairs, each compared in both directions. The first entry has the
    // greatest server and property name but the smallest loader, which decides. {a:1, b:0} comes
    // before {a:2} because the first differing value counts before the length.
    for (size_t i = 0; i < ascending.size(); ++i)
    {
        EXPECT_FALSE(ascending[i] < ascending[i]) << i;
        for (size_t j = i + 1; j < ascending.size(); ++j)
        {
            EXPECT_TRUE(ascending[i] < ascending[j]) << i << " < " << j;
            EXPECT_FALSE(ascending[j] < ascending[i]) << j << " < " << i;
            EXPECT_NE(ascending[i], ascending[j]) << i << " != " << j;
        }
    }
    EXPECT_NE(makeId("a", "S1", {}), makeId("a", "S2", {}));
}

TEST(ItemId, LoaderAloneNamesThisServer)
{
    TempDir support;
    PathManager::instance().setCustomPath(PathManager::ApplicationSupportPath, support.path());
    // With only a loader given, the constructor takes the server from InfoUtil, so the support
    // path is redirected to the temporary directory first.
    const ItemId itemId("fs");
    EXPECT_EQ("fs", itemId.loaderId);
    EXPECT_EQ(InfoUtil::instance().publicServerId(), itemId.serverId);
    EXPECT_EQ(40u, itemId.serverId.size());
    EXPECT_TRUE(itemId.propertyNames().empty());
}

TEST(ItemId, CopiesAndPicksCarryEverything)
{
    ItemId original = makeId("fs", "S", {{"path", Value("/x")}});
    ItemId copy(original);
    EXPECT_EQ(original, copy);
    copy.setProperty("path", Value("/y"));
    EXPECT_EQ("/x", original.property("path", Value()).string()) << "copies do not share properties";
    ItemId assigned;
    assigned = copy;
    EXPECT_EQ(copy, assigned);

    // The contents move out of the copy, so the identifier assigned from it beforehand serves as
    // the reference for the comparison.
    ItemId picked(Pick<ItemId>(std::move(copy)));
    EXPECT_EQ(assigned, picked);
    // Reading the source after the move is intended: picking must leave it as an empty identifier.
    EXPECT_TRUE(copy.isEmpty());
}
