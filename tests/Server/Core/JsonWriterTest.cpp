/*
 * Checks the JSON text writer against three yardsticks: jsoncpp's own StyledWriter and FastWriter
 * for layout, fixed expected texts for numbers and escapes, and Python's json module as an
 * independent reader. The layout test compares only trees on which both writers should agree,
 * because doubles and non-ASCII text have their own rules here, which the later tests cover. The
 * Python tests are skipped where python3 is not installed.
 */
#include "Server/Core/JsonWriter.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <string>

using Vantrell::Halvern::Core::JsonWriter;

namespace {

// Random trees of what the stock writers of this jsoncpp write the same way as ours: integer
// numbers and ASCII text.
Json::Value randomTree(std::mt19937& random, int depth)
{
    // At depth 0 only the scalar kinds 0 to 4 can be drawn, which ends the recursion.
    const int kind = std::uniform_int_distribution<int>(0, depth > 0 ? 7 : 4)(random);
    switch (kind)
    {
    case 0:
        return Json::Value();
    case 1:
        return Json::Value(std::uniform_int_distribution<int>(-100000, 100000)(random));
    case 2:
        // Up to 30 copies of one letter, then a quote, a backslash and a tab, so each random text
        // needs escaping.
        return Json::Value(std::string(std::uniform_int_distribution<int>(0, 30)(random), 'a' + random() % 26) + "\"\\\t");
    case 3:
        return Json::Value(random() % 2 == 0);
    case 4:
        // A 32-bit random number shifted by 20 stays below 2^52 but usually exceeds 32 bits, which
        // exercises large unsigned integers.
        return Json::Value(static_cast<Json::UInt64>(random()) << 20);
    case 5:
    case 6:
    {
        Json::Value array(Json::arrayValue);
        // Kind 5 gives long flat arrays of scalars, on both sides of the 25-element limit; kind 6
        // gives short arrays that may nest further.
        const int size = std::uniform_int_distribution<int>(0, kind == 5 ? 30 : 4)(random);
        for (int i = 0; i < size; ++i)
            array.append(randomTree(random, kind == 5 ? 0 : depth - 1));
        return array;
    }
    default:
    {
        Json::Value object(Json::objectValue);
        // Keys are drawn from 100 names, so two may coincide; the later value then replaces the
        // earlier one and the object has fewer members.
        const int size = std::uniform_int_distribution<int>(0, 5)(random);
        for (int i = 0; i < size; ++i)
            object["key" + std::to_string(random() % 100)] = randomTree(random, depth - 1);
        return object;
    }
    }
}

} // namespace

TEST(JsonWriter, LayoutMatchesJsoncppWriters)
{
    std::vector<Json::Value> trees;
    Json::Value nested;
    nested["outer"]["inner"] = 1;
    nested["list"].append(1);
    nested["list"].append("two");
    nested["empty"] = Json::Value(Json::arrayValue);
    nested["none"] = Json::Value(Json::objectValue);
    trees.push_back(nested);
    // Arrays around the right margin: one line while shorter than 74 columns.
    for (int length : {60, 63, 64, 65, 70})
    {
        // On one line the array takes 4 columns for the brackets and their spaces, 2 for the comma
        // and space, length + 2 for the quoted text and 1 for the number. Length 64 gives 73 and
        // stays on one line; length 65 gives 74 and is broken up.
        Json::Value array(Json::arrayValue);
        array.append(std::string(length, 'x'));
        array.append(1);
        Json::Value root;
        root["a"] = array;
        trees.push_back(root);
    }
    Json::Value many(Json::arrayValue); // 25 elements: always one per line
    for (int i = 0; i < 25; ++i)
        many.append(i);
    trees.push_back(many);
    Json::Value arrayOfObjects(Json::arrayValue);
    arrayOfObjects.append(nested);
    arrayOfObjects.append(Json::Value(Json::objectValue));
    trees.push_back(arrayOfObjects);
    trees.push_back(Json::Value("scalar"));
    trees.push_back(Json::Value());

    // The fixed seed gives the same 300 trees on each run of a build, so a mismatch can be
    // reproduced.
    std::mt19937 random(20240611);
    for (int i = 0; i < 300; ++i)
        trees.push_back(randomTree(random, 4));

    Json::StyledWriter styled;
    Json::FastWriter fast;
    for (const Json::Value& tree : trees)
    {
        // Stops at the first tree that differs, as one bad rule would otherwise report many of
        // them.
        ASSERT_EQ(JsonWriter::styled(tree).str(), styled.write(tree));
        ASSERT_EQ(JsonWriter::compact(tree).str(), fast.write(tree));
    }
}

TEST(JsonWriter, WholeNumbersAreWrittenAsIntegers)
{
    // A whole value within the signed 64-bit range is written as an integer, anything else with up
    // to 17 significant digits, enough to restore a double exactly. That is why 0.1 shows its
    // rounding tail. NaN has no JSON form and becomes null; infinity becomes a number too large
    // for a double.
    struct Case
    {
        double value;
        const char* text;
    } cases[] = {
        {2.0, "2"},
        {-3.0, "-3"},
        {0.0, "0"},
        {5e15, "5000000000000000"},
        {-9223372036854775808.0, "-9223372036854775808"}, // -2^63, the lowest int64
        {9223372036854775808.0, "9.2233720368547758e+18"}, // 2^63 is out of range
        {1e20, "1e+20"},
        {0.5, "0.5"},
        {0.1, "0.10000000000000001"},
        {29.97, "29.969999999999999"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "1e+9999"},
        {-std::numeric_limits<double>::infinity(), "-1e+9999"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JsonWriter::number(c.value), c.text) << c.text;

    Json::Value root;
    root["n"] = 2.0;
    root["list"].append(1.0);
    root["list"].append(0.25);
    // The list comes before "n" because jsoncpp keeps object members sorted by name.
    EXPECT_EQ(JsonWriter::compact(root), "{\"list\":[1,0.25],\"n\":2}\n");
    EXPECT_EQ(JsonWriter::styled(root), "{\n   \"list\" : [ 1, 0.25 ],\n   \"n\" : 2\n}\n");
}

TEST(JsonWriter, NumbersReadBackExactlyInPython)
{
    if (!PelloroTest::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    // 4503599627370497 is 2^52 + 1, an odd whole number that uses all 53 bits of a double; 1e300
    // is whole but far outside the integer range.
    const double values[] = {2.0, -7.0, 0.1, 29.97, 1.0 / 3, 6.02214076e23, -1e-300, 4503599627370497.0, 1e300};
    std::string list = "[";
    std::string exact; // the same values as C99 hexadecimal floats, which carry every bit
    for (double v : values)
    {
        // The list already holds its opening bracket, so a size above 1 means that an element
        // precedes this one and a comma is due.
        list += (list.size() > 1 ? "," : "") + JsonWriter::number(v).str();
        char text[64];
        std::snprintf(text, sizeof(text), "%a", v);
        exact += (exact.empty() ? "" : " ") + std::string(text);
    }
    list += "]";
    // Python reads whole numbers as int and compares int with float exactly, so a == b holds only
    // if no bit was lost.
    PelloroTest::CommandResult r = PelloroTest::runCommand(
        "python3 -c 'import json,sys; a=json.loads(sys.argv[1]); b=[float.fromhex(h) for h in sys.argv[2].split()]; "
        "print(a == b and all(isinstance(x, float) or x == int(x) for x in a))' " +
        PelloroTest::shellQuote(list) + " " + PelloroTest::shellQuote(exact));
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "True\n") << list;
}

TEST(JsonWriter, StringBytesPassUnchangedAndControlsAreEscaped)
{
    EXPECT_EQ(JsonWriter::quoted("a\"b\\c/d"), "\"a\\\"b\\\\c/d\"");
    EXPECT_EQ(JsonWriter::quoted("\b\f\n\r\t"), "\"\\b\\f\\n\\r\\t\"");
    // The length is passed explicitly because the zero byte would otherwise end the text early.
    EXPECT_EQ(JsonWriter::quoted(std::string("\x01\x1f\0", 3)), "\"\\u0001\\u001F\\u0000\"");
    EXPECT_EQ(JsonWriter::quoted("Gr\xc3\xbc\xc3\x9f \xe2\x82\xac"), "\"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac\"");
    // Bytes that are not UTF-8 survive a round trip through jsoncpp's reader.
    const std::string raw("caf\xe9 \xff\x80", 7);
    Json::Value root;
    root["path"] = raw;
    Json::Value back;
    // The parse must succeed before the comparison, since a failed one would leave nothing useful
    // in back.
    ASSERT_TRUE(Json::Reader().parse(JsonWriter::styled(root).str(), back, false));
    EXPECT_EQ(back["path"].asString(), raw);
}

TEST(JsonWriter, PythonReadsWhatIsWritten)
{
    if (!PelloroTest::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    Json::Value root;
    root["text"] = "Gr\xc3\xbc\xc3\x9f\n\"quoted\"\t\x01";
    root["whole"] = 3.0;
    root["list"].append(Json::Value());
    root["list"].append(true);
    root["list"].append(-0.5);
    // Indexing turns the null values into objects on the way down, so this one line builds two
    // nested levels around an empty array.
    root["nested"]["deep"]["er"] = Json::Value(Json::arrayValue);
    PelloroTest::TempDir dir;
    for (const std::string& text : {JsonWriter::styled(root).str(), JsonWriter::compact(root).str()})
    {
        // The stream is a temporary and closes at the end of the statement, so Python finds the
        // complete text. The second round overwrites the first.
        std::ofstream(dir.file("doc.json"), std::ios::binary) << text;
        PelloroTest::CommandResult r = PelloroTest::runCommand(
            "python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")), "
            "sort_keys=True, ensure_ascii=True))' " +
            PelloroTest::shellQuote(dir.file("doc.json")));
        ASSERT_EQ(r.exitCode, 0) << text;
        // Sorted keys and ASCII-only output make Python's answer the same for both layouts.
        // "whole" comes back as 3, not 3.0, because it was written without a fraction.
        EXPECT_EQ(r.output, "{\"list\": [null, true, -0.5], \"nested\": {\"deep\": {\"er\": []}}, "
                            "\"text\": \"Gr\\u00fc\\u00df\\n\\\"quoted\\\"\\t\\u0001\", \"whole\": 3}\n");
    }
}
