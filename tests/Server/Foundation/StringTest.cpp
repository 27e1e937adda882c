/*
 * Pins down the string class by tables of inputs and expected results: number formatting and
 * parsing, trimming, splitting, joining, searching, case mapping, decoding from other encodings
 * and Unicode normalisation. For padding, encodings and normal forms the expected value comes from
 * a second implementation at run time: snprintf, the iconv command and Python's unicodedata.
 * Results that may hold zero or malformed bytes are mostly compared as hex, which keeps such bytes
 * visible in failure messages.
 */
#include "Server/Foundation/BasicStringList.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include "support/Command.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

using Vantrell::Foundation::BasicStringList;
using Vantrell::Foundation::Map;
using Vantrell::Foundation::String;
using Vantrell::Foundation::Vector;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

// Reads the bytes as unsigned char; with a signed char, 0xE9 >> 4 would be negative and index
// before the table. 0xE9 gives "e9".
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
    {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::vector<std::string> parts(const String& text, char sep, int maximum, int flags)
{
    Vector<String> result(text.split(sep, maximum, flags));
    std::vector<std::string> out;
    for (const String& part : result)
        out.push_back(part.str());
    return out;
}

// The format must take its width through *, then a long long, in that order: "%*lld" with 4 and -5
// gives "  -5". The buffer of 128 bytes leaves room above the widest width tested, 64.
std::string printfText(const char* format, long long value, int width)
{
    char buf[128];
    std::snprintf(buf, sizeof(buf), format, width, value);
    return buf;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Number formatting

TEST(StringNumber, FormatsTheDocumentedEdgeCases)
{
    struct Case
    {
        const char* what;
        String actual;
        const char* expected;
    };
    // A width is a minimum and counts the sign: number0(-5, 4) has room for three digits and gives
    // -005, while 12345 at width 2 stays whole. The hex length of a negative follows its type, 8
    // digits for int and 16 for long here. A float without a precision prints its own shortest
    // form, 0.1, but with precision -1 it is widened to double first and shows
    // 0.10000000149011612.
    const Case cases[] = {
        {"number0(-5,4)", String::number0(-5, 4), "-005"},
        {"number(-5,4)", String::number(-5, 4), "  -5"},
        {"number0(7,2)", String::number0(7, 2), "07"},
        {"number0(12345,2)", String::number0(12345, 2), "12345"},
        {"numberHex(int -1)", String::numberHex(-1), "FFFFFFFF"},
        {"numberHex(long -1)", String::numberHex(-1L), "FFFFFFFFFFFFFFFF"},
        {"numberHex(long long -1)", String::numberHex(-1LL), "FFFFFFFFFFFFFFFF"},
        {"numberHex(255,4)", String::numberHex(255, 4), "00FF"},
        {"numberHex(10)", String::numberHex(10), "A"},
        {"numberHex(0)", String::numberHex(0), "0"},
        {"numberHex(-1,2)", String::numberHex(-1, 2), "FFFFFFFF"},
        {"number(INT_MIN)", String::number(INT_MIN), "-2147483648"},
        {"number(ULLONG_MAX)", String::number(ULLONG_MAX), "18446744073709551615"},
        {"number(LLONG_MIN,0)", String::number0(LLONG_MIN, 25), "-000009223372036854775808"},
        {"number(2.5)", String::number(2.5), "2.5"},
        {"number(0.1f)", String::number(0.1f), "0.1"},
        {"number(100.0)", String::number(100.0), "100"},
        {"number(1/3,2)", String::number(1.0 / 3, 2), "0.33"},
        {"number(2.5,8,3)", String::number(2.5, 8, 3), "   2.500"},
        {"number(2.5f,8,3)", String::number(2.5f, 8, 3), "   2.500"},
        {"number(0.1f,-1) widens", String::number(0.1f, -1), "0.10000000149011612"},
        {"pointer(0x1234)", String::pointer(reinterpret_cast<const void*>(0x1234)), "0000000000001234"},
        {"pointer(null)", String::pointer(nullptr), "0000000000000000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.what;
}

// The C library's printf is the reference for decimal and hexadecimal padding.
TEST(StringNumber, IntegerPaddingMatchesPrintf)
{
    const long long values[] = {0, 1, -1, 9, -9, 42, -42, 65535, -65536, INT_MAX, INT_MIN, LLONG_MAX, LLONG_MIN};
    const int widths[] = {0, 1, 2, 4, 8, 20, 40, 64};
    for (long long v : values)
    {
        for (int w : widths)
        {
            EXPECT_EQ(String::number(v, w).str(), printfText("%*lld", v, w)) << v << " width " << w;
            EXPECT_EQ(String::number0(v, w).str(), printfText("%0*lld", v, w)) << v << " width " << w;
            char buf[128];
            std::snprintf(buf, sizeof(buf), "%0*llX", w, static_cast<unsigned long long>(v));
            EXPECT_EQ(String::numberHex(v, w).str(), buf) << v << " width " << w;
            // Values that fit an int are formatted again through the int overload, whose digits
            // stop at 32 bits: -1 gives FFFFFFFF there and FFFFFFFFFFFFFFFF above.
            if (v >= INT_MIN && v <= INT_MAX)
            {
                std::snprintf(buf, sizeof(buf), "%0*X", w, static_cast<unsigned int>(static_cast<int>(v)));
                EXPECT_EQ(String::numberHex(static_cast<int>(v), w).str(), buf) << v << " width " << w;
            }
        }
    }
}

TEST(StringNumber, WidthAboveTheBufferRaisesRangeError)
{
    // 64 is the last width accepted, and it includes the minus sign; 65 raises instead of cutting
    // the text, for signed and unsigned values alike.
    EXPECT_EQ(String::number0(-5, 64).size(), 64u);
    EXPECT_EQ(String::numberHex(1u, 64).size(), 64u);
    EXPECT_THROW(String::number(1, 65), Poco::RangeException);
    EXPECT_THROW(String::number0(-1LL, 65), Poco::RangeException);
    EXPECT_THROW(String::numberHex(1UL, 65), Poco::RangeException);
    EXPECT_THROW(String::number(1u, 1000), Poco::RangeException);
}

TEST(StringNumber, ShortestFloatingTextReadsBackAsTheSameValue)
{
    const double values[] = {0.1, 2.5, 1.0 / 3, 1e-7, 123456789.125, 6.02214076e23, -17.25, 1e21, 5e-324};
    for (double v : values)
        EXPECT_EQ(String::number(v).toFloat(0), v) << String::number(v);
    // toFloat returns a double, so the result is narrowed before comparing: 0.1f prints as 0.1,
    // which read as a double differs from 0.1f and matches it only once cast.
    const float floats[] = {0.1f, 3.14159f, -2.5e-3f, 1e30f};
    for (float v : floats)
        EXPECT_EQ(static_cast<float>(String::number(v).toFloat(0)), v) << String::number(v);
}

// ---------------------------------------------------------------------------------------
// Number parsing

TEST(StringNumber, ParsesIntegersAsTabled)
{
    struct Case
    {
        const char* text;
        long long expected;
        const char* parser;
    };
    // Empty or blank text gives the caller's default, 99 here, but text without a usable digit
    // gives 0. Commas between digits are skipped by the decimal parsers, and reading ends at the
    // first other character. On overflow the digits that fitted are kept: the tenth 9 would pass
    // INT_MAX, so 999999999 comes back. A minus makes toUnsignedInt give the default, whereas the
    // hex parser gives 0.
    const Case cases[] = {
        {"", 99, "toInt"},
        {"  \t\n", 99, "toInt"},
        {"12x", 12, "toInt"},
        {"abc", 0, "toInt"},
        {"1,000", 1000, "toInt"},
        {"1,0,0", 100, "toInt"},
        {"-7", -7, "toInt"},
        {"-7x", -7, "toInt"}, // the sign applies to the digits read
        {"-1,5z", -15, "toInt"},
        {"12 34", 12, "toInt"},
        {" +5", 5, "toInt"},
        {"\t42\n", 42, "toInt"},
        {"7L", 7, "toInt"},
        {"7u9", 7, "toInt"},
        {"-", 0, "toInt"},
        {"2147483647", INT_MAX, "toInt"},
        {"-2147483648", INT_MIN, "toInt"},
        {"99999999999", 999999999, "toInt"}, // the tenth digit arrives past the limit
        {"-9223372036854775808", LLONG_MIN, "toInt64"},
        {"1,000,000,000,000", 1000000000000LL, "toInt64"},
        {"-12x", -12, "toInt64"},
        {"-7", 99, "toUnsignedInt"},
        {"4294967295", 4294967295LL, "toUnsignedInt"},
        {"12u", 12, "toUnsignedInt"},
        {"+3", 3, "toUnsignedInt"},
        {"0x1F", 31, "toUnsignedIntHex"},
        {"0X1f", 31, "toUnsignedIntHex"},
        {"x10", 16, "toUnsignedIntHex"},
        {"1x0", 1, "toUnsignedIntHex"}, // x only before the first non-zero digit
        {"-1", 0, "toUnsignedIntHex"},
        {"ff", 255, "toUnsignedIntHex"},
        {"1,0", 1, "toUnsignedIntHex"},
        {"FFFFFFFF", 4294967295LL, "toUnsignedIntHex"},
        {"", 99, "toUnsignedIntHex"},
        {"0x7FFFFFFFFFFFFFFF", LLONG_MAX, "toUnsignedInt64Hex"},
    };
    for (const Case& c : cases)
    {
        const String text(c.text);
        const std::string parser = c.parser;
        // long long holds each tabled result. The unsigned 64-bit one is cast, which works for
        // rows up to LLONG_MAX, so the full 64-bit value is checked after the loop.
        long long actual;
        if (parser == "toInt")
            actual = text.toInt(99);
        else if (parser == "toInt64")
            actual = text.toInt64(99);
        else if (parser == "toUnsignedInt")
            actual = text.toUnsignedInt(99);
        else if (parser == "toUnsignedIntHex")
            actual = text.toUnsignedIntHex(99);
        else
            actual = static_cast<long long>(text.toUnsignedInt64Hex(99));
        EXPECT_EQ(actual, c.expected) << parser << "(\"" << c.text << "\")";
    }
    EXPECT_EQ(String("0xFFFFFFFFFFFFFFFF").toUnsignedInt64Hex(0), 0xFFFFFFFFFFFFFFFFULL);
}

TEST(StringNumber, ParsesFloatsAsTabled)
{
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    const double INF = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char* text;
        double expected;
    };
    // Only empty text gives the default 7.5; a single space gives 0. Commas are dropped, so 2,5 is
    // 25 and not two and a half, and a trailing f is allowed. Other leftovers make the whole
    // result NaN, unlike the integer parsers, which keep the digits read so far.
    const Case cases[] = {
        {"", 7.5},        {" ", 0},         {"abc", NaN},     {"2.5x", NaN},    {"2,5", 25},
        {"2.5f", 2.5},    {" 1e3 ", 1000},  {"-.5", -0.5},    {"5.", 5},        {"+1.25", 1.25},
        {"1,234.5", 1234.5}, {"-inf", -INF}, {"inf", INF},    {"nan", NaN},     {"1e400", INF},
        {"f", 0},         {"1e", NaN},      {".", NaN},       {"1 2", NaN},     {"\t-3.75\n", -3.75},
    };
    for (const Case& c : cases)
    {
        const double actual = String(c.text).toFloat(7.5);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(actual)) << "toFloat(\"" << c.text << "\") = " << actual;
        else
            EXPECT_EQ(actual, c.expected) << "toFloat(\"" << c.text << "\")";
    }
}

TEST(StringNumber, ParsesBooleans)
{
    // The false words are matched as whole texts, and what is not recognised counts as true: a
    // leading space, or 00 instead of 0, is enough to turn the answer.
    for (const char* text : {"", "0", "no", "NO", "No", "false", "False", "FALSE"})
        EXPECT_FALSE(String(text).toBool()) << text;
    for (const char* text : {"1", "yes", "true", "abc", " false", "off", "00"})
        EXPECT_TRUE(String(text).toBool()) << text;
}

// ---------------------------------------------------------------------------------------
// Trimming, splitting and joining

TEST(StringText, TrimsAsciiWhiteSpaceButRtrimKeepsTheFirstByte)
{
    struct Case
    {
        const char* text;
        const char* l;
        const char* r;
        const char* both;
    };
    // rtrim stops at the first byte even if it is white space, so two spaces become one and a lone
    // space stays. trim, which also strips the left side, gives empty text for both.
    const Case cases[] = {
        {" ", "", " ", ""},
        {"  ", "", " ", ""},
        {"", "", "", ""},
        {"\ta", "a", "\ta", "a"},
        {"a \t\n\v\f\r", "a \t\n\v\f\r", "a", "a"},
        {" a b ", "a b ", " a b", "a b"},
        {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"}, // bytes of 128 and above are text
    };
    for (const Case& c : cases)
    {
        const String text(c.text);
        EXPECT_EQ(text.ltrim(), c.l) << hex(c.text);
        EXPECT_EQ(text.rtrim(), c.r) << hex(c.text);
        EXPECT_EQ(text.trim(), c.both) << hex(c.text);
    }
}

TEST(StringText, SplitsWithLimitsAndFlags)
{
    typedef std::vector<std::string> V;
    struct Case
    {
        const char* text;
        int maximum;
        int flags;
        V expected;
    };
    // A maximum of zero or below means no limit; otherwise the last part takes the rest with its
    // separators, so a,b,c with 2 gives a and b,c. A trailing separator yields a final empty part,
    // but empty text yields no parts at all, and with SPLIT_TRIM blank text does the same. With a
    // limit, trimming touches the ends of the remainder and leaves its inner spaces.
    const Case cases[] = {
        {"a,b,,c", -1, 0, {"a", "b", "", "c"}},
        {"a,b,,c", -1, String::SPLIT_IGNORE_EMPTY, {"a", "b", "c"}},
        {"a,b,c", 2, 0, {"a", "b,c"}},
        {"a,b,c", 1, 0, {"a,b,c"}},
        {"a,b,c", 0, 0, {"a", "b", "c"}},
        {"a,b,c", -5, 0, {"a", "b", "c"}},
        {"a,b,c", 3, 0, {"a", "b", "c"}},
        {"", -1, 0, {}},
        {"a,", -1, 0, {"a", ""}},
        {",", -1, 0, {"", ""}},
        {"abc", -1, 0, {"abc"}},
        {"   ", -1, String::SPLIT_TRIM, {}},
        {" a , b ", -1, String::SPLIT_TRIM, {"a", "b"}},
        {" a , , b ", -1, String::SPLIT_TRIM | String::SPLIT_IGNORE_EMPTY, {"a", "b"}},
        {",,a,b,c", 2, String::SPLIT_IGNORE_EMPTY, {"a", "b,c"}}, // skipped parts do not count
        {"a,,", -1, String::SPLIT_IGNORE_EMPTY, {"a"}},
        {"a,b, c ", 2, String::SPLIT_TRIM, {"a", "b, c"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parts(c.text, ',', c.maximum, c.flags), c.expected)
            << "split(\"" << c.text << "\", " << c.maximum << ", " << c.flags << ")";
}

TEST(StringText, JoinPutsSeparatorsOnlyAfterText)
{
    struct Case
    {
        std::vector<const char*> items;
        const char* expected;
    };
    // The separator depends on the text joined so far being non-empty, not on the item's position:
    // leading empty items vanish, so two empties and c give c, while an empty item after a still
    // gets its comma.
    const Case cases[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"", "b"}, "b"},
        {{"", "", "c"}, "c"},
        {{"a", "", "c"}, "a,,c"},
        {{"a", "b", ""}, "a,b,"},
    };
    for (const Case& c : cases)
    {
        BasicStringList<String> list;
        for (const char* item : c.items)
            list.pushBack(item);
        EXPECT_EQ(list.join(","), c.expected);
    }

    BasicStringList<String> fromSplit(String("x;y;z").split(';'));
    EXPECT_EQ(fromSplit.join("+"), "x+y+z");
}

// ---------------------------------------------------------------------------------------
// Standard-string layer

TEST(StringText, StandardOperationsWorkOnBytes)
{
    const String text("abcabc");
    EXPECT_EQ(text.find("bc"), 1u);
    // Searching from 2 skips the match at 1. An empty search text is found at the start position
    // itself, whereas an empty set in findFirstOf matches nothing.
    EXPECT_EQ(text.find("bc", 2), 4u);
    EXPECT_EQ(text.find("", 3), 3u);
    EXPECT_EQ(text.find("zz"), String::npos);
    EXPECT_EQ(text.rfind("bc"), 4u);
    EXPECT_EQ(text.findFirstOf("xc"), 2u);
    EXPECT_EQ(text.findFirstOf(""), String::npos);

    EXPECT_TRUE(text.endsWith("bcx", 2)); // the first two bytes of the text
    EXPECT_FALSE(text.endsWith("xbc", 2));
    EXPECT_TRUE(text.endsWith("abc", 3));
    EXPECT_FALSE(text.endsWith("abcabcabc", 9));
    EXPECT_TRUE(text.endsWith("", 0));

    EXPECT_EQ(String("aaa").replaceAll("a", "aa"), "aaaaaa"); // inserted text is not searched again
    EXPECT_EQ(String("a.b.c").replaceAll(".", ""), "abc");
    EXPECT_EQ(String("abc").replaceAll("", "x"), "abc");

    EXPECT_EQ(text.substr(4), "bc");
    EXPECT_EQ(text.substr(6), "");
    EXPECT_THROW(text.substr(7), std::out_of_range);

    // Byte-wise order: bytes of 128 and above sort after ASCII, a proper prefix first.
    EXPECT_LT(String("a").compare("a\xC3\xA9"), 0);
    EXPECT_GT(String("\xC3\xA9").compare("z"), 0);
    EXPECT_EQ(String("ab").compare("ab"), 0);
    // The keys go in unsorted, so the order read back is the map's own. It follows unsigned bytes:
    // Z is 0x5A, z is 0x7A, and the lead byte 0xC3 comes last, where a signed comparison would put
    // it first.
    Map<String, int> ordered;
    ordered["\xC3\xA9"] = 1;
    ordered["z"] = 2;
    ordered["Z"] = 3;
    ordered["za"] = 4;
    std::vector<std::string> keys;
    for (const auto& entry : ordered)
        keys.push_back(entry.first.str());
    EXPECT_EQ(keys, (std::vector<std::string>{"Z", "z", "za", "\xC3\xA9"}));

    String built = String("x") + "y" + std::string("z") + 'w';
    built += "!";
    EXPECT_EQ(built, "xyzw!");
    std::ostringstream out;
    out << built;
    EXPECT_EQ(out.str(), "xyzw!");
    const std::string& asStd = built;
    EXPECT_EQ(asStd, "xyzw!");
}

// ---------------------------------------------------------------------------------------
// Case mapping and comparison

TEST(StringCase, MapsUnicodeAndAsciiCase)
{
    EXPECT_EQ(String("\xC3\x84\xC3\x96\xC3\x9C Abc").toLowerCase(), "\xC3\xA4\xC3\xB6\xC3\xBC abc");
    EXPECT_EQ(String("\xC3\xA4\xC3\xB6\xC3\xBC abc").toUpperCase(), "\xC3\x84\xC3\x96\xC3\x9C ABC");
    EXPECT_EQ(String("\xCE\xA3\xCE\x91").toLowerCase(), "\xCF\x83\xCE\xB1"); // simple mapping of final sigma
    // The ASCII variants change only the plain letters, so the umlaut keeps its case. The literal
    // is split because \x84BC would be read as one hex escape.
    EXPECT_EQ(String("\xC3\x84" "BC").toLowerCaseASCII(), "\xC3\x84" "bc");
    EXPECT_EQ(String("\xC3\xA9" "abc").toUpperCaseASCII(), "\xC3\xA9" "ABC");
}

TEST(StringCase, ComparesIgnoringCaseInEveryOverload)
{
    // Positions and lengths count bytes: from 2, seven bytes cover HELLO and the two bytes of the
    // umlaut.
    const String text("xxHELLO\xC3\x84yy");
    const std::string stdOther = "hello\xC3\xA4";
    const String other(stdOther);

    EXPECT_EQ(String("ABC").icompare(std::string("abc")), 0);
    EXPECT_EQ(String("\xC3\x84" "b").icompare(String("\xC3\xA4" "B")), 0);
    EXPECT_EQ(String("ABC").icompare("abc"), 0);
    EXPECT_LT(String("a").icompare("B"), 0);
    EXPECT_GT(String("b").icompare("A"), 0);
    EXPECT_LT(String("ab").icompare("ABC"), 0);

    EXPECT_EQ(text.icompare(2, 7, stdOther), 0);
    EXPECT_EQ(text.icompare(2, 7, other), 0);
    EXPECT_EQ(text.icompare(2, 7, "hello\xC3\xA4"), 0);
    EXPECT_EQ(text.icompare(2, 5, std::string("..hello.."), 2, 5), 0);
    EXPECT_EQ(text.icompare(2, 5, String("..hello.."), 2, 5), 0);
    EXPECT_NE(text.icompare(2, 5, String("..help..."), 2, 5), 0);

    EXPECT_EQ(String("HELLO").icompare(0, 5, "say hello", 4), 0);
    // Fewer than five bytes remain from position 1: both ranges shrink to three.
    EXPECT_EQ(String("HELLO").icompare(0, 5, "xhel", 1), 0);
}

// ---------------------------------------------------------------------------------------
// Encodings

namespace {

// iconv's own conversion of bytes, with undecodable input dropped as ours drops it.
std::string iconvOracle(const std::string& bytes, const std::string& from)
{
    // The input goes through a file in a temporary directory because it can hold zero bytes, which
    // a command argument cannot carry.
    PelloroTest::TempDir dir;
    const std::string path = dir.file("input.bin");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return runCommand("iconv -c -f " + shellQuote(from) + " -t UTF-8 " + shellQuote(path) + " 2>/dev/null").output;
}

// Passes pointer and length, so the zero bytes common in UTF-16 and UTF-32 text do not end the
// input.
String decode(const std::string& bytes, const char* name)
{
    return String::withEncoding(bytes.data(), bytes.size(), name);
}

} // namespace

TEST(StringEncoding, Utf16WithByteOrderMarkMatchesIconv)
{
    const std::string bytes("\xFF\xFE\x41\x00", 4);
    const String ours = decode(bytes, "UTF-16");
    // iconv consumes the mark when told "UTF-16"; we hand the resolved byte order to the
    // converter, so the mark stays at the front as U+FEFF, which callers rely on.
    EXPECT_EQ(hex(ours.str()), hex("\xEF\xBB\xBF" + iconvOracle(bytes, "UTF-16")));
    EXPECT_EQ(hex(ours.str()), hex(iconvOracle(bytes, "UTF-16LE")));
    EXPECT_EQ(hex(decode(bytes, "utf-16").str()), "efbbbf41");
}

TEST(StringEncoding, DecodesNamedEncodingsLikeIconv)
{
    struct Case
    {
        std::string bytes;
        const char* name;   // as given to withEncoding
        const char* oracle; // the name with the byte order resolved
    };
    // i runs to 39,999 and 997 divides 41 of those values, so 41 bad bytes lie among 39,959 good
    // characters. They must vanish, leaving 79,918 bytes of output.
    std::string large;
    for (int i = 0; i < 40000; ++i)
        large += (i % 997 == 0) ? std::string("\xFF", 1) : std::string("\xC3\xA9", 2);
    // A mark decides the byte order for both kinds of name. Without one, UTF-16 and UTF-32 are
    // read as big-endian and the NE names as little-endian. The oracle name carries that resolved
    // order, so iconv also leaves a leading mark in the text as U+FEFF.
    const Case cases[] = {
        {std::string("\xFE\xFF\x00\x41", 4), "UTF-16NE", "UTF-16BE"},
        {std::string("\x00\x41\x00\x42", 4), "utf-16", "UTF-16BE"},           // no mark: big-endian
        {std::string("\x41\x00\x42\x00", 4), "UTF-16NE", "UTF-16LE"},         // no mark: little-endian
        {std::string("\x41", 1), "UTF-16", "UTF-16BE"},                        // too short for a mark
        {std::string("\xFF\xFE\x00\x00\x41\x00\x00\x00", 8), "UTF-32", "UTF-32LE"},
        {std::string("\x00\x00\x00\x41", 4), "UTF-32", "UTF-32BE"},
        {std::string("\x00\x00\xFE\xFF\x00\x00\x00\x41", 8), "UTF-32NE", "UTF-32BE"},
        {std::string("\x41\x00\x00\x00", 4), "UTF-32NE", "UTF-32LE"},
        {std::string("\x3D\xD8\x00\xDE", 4), "UTF-16NE", "UTF-16LE"},         // surrogate pair
        {std::string("\x41\x00\x00\xD8\x42\x00", 6), "UTF-16NE", "UTF-16LE"}, // lone surrogate dropped
        {std::string("\x41\x00\x42", 3), "UTF-16NE", "UTF-16LE"},             // odd last byte
        {"caf\xE9", "iso-8859-1", "ISO-8859-1"},
        {"\x80\x93\x94", "WINDOWS-1252", "WINDOWS-1252"},
        {"A", "WINDOWS-1258", "WINDOWS-1258"},                  // held back for an accent
        {"Vi\xEAt Nam ba\xECn", "WINDOWS-1258", "WINDOWS-1258"}, // 0xEC: a combining accent
        {"\xEF\xBB\xBF" "a\xFF" "b", "UTF8", "UTF8"}, // through the converter: mark kept, bad byte dropped
        {large, "UTF8", "UTF8"},                      // output larger than one conversion pass
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(decode(c.bytes, c.name).str()), hex(iconvOracle(c.bytes, c.oracle)))
            << c.name << " " << hex(c.bytes.substr(0, 16));
}

TEST(StringEncoding, Utf8IsPassedThroughWithoutItsMark)
{
    // With the hyphen, in either case, the name takes the direct path that strips the mark; the
    // table above shows UTF8 keeping it.
    EXPECT_EQ(decode("\xEF\xBB\xBF" "A", "UTF-8"), "A");
    EXPECT_EQ(decode("\xEF\xBB\xBF" "A", "utf-8"), "A");
    EXPECT_EQ(hex(decode("\xFF\xC0", "UTF-8").str()), "ffc0"); // not checked
    EXPECT_EQ(hex(decode("\xEF\xBB", "UTF-8").str()), "efbb");
    EXPECT_EQ(decode(std::string("a\0b", 3), "UTF-8").size(), 3u);
}

// iconv here has no HZ; ICU's converter decodes it, dropping what does not decode.
TEST(StringEncoding, NamesOnlyICUKnowsAreDecodedByIt)
{
    // "~{" switches to GB 2312 pairs, "~}" back to ASCII, "~~" is a tilde.
    EXPECT_EQ(decode("a~~b ~{<:Ky2;S{#,~} c", "HZ-GB-2312"), "a~b 己所不欲， c");
    EXPECT_EQ(decode("~{<:Ky~}", "hz"), "己所");
    // The pair 0x01 0x02 does not decode and is dropped, and the pair after it still lines up.
    EXPECT_EQ(decode("x~{\x01\x02<:~}y", "HZ-GB-2312"), "x己y");
    std::string large;
    for (int i = 0; i < 30000; ++i)
        large += "~{<:Ky2;S{#,~}"; // 15 bytes of UTF-8 each: several output passes
    std::string expected;
    for (int i = 0; i < 30000; ++i)
        expected += "己所不欲，";
    EXPECT_EQ(decode(large, "HZ-GB-2312"), expected);
}

TEST(StringEncoding, UnknownNamesAndEmptyInputGiveEmptyText)
{
    // An unknown name does not throw; it gives the same empty text as empty input, so callers
    // cannot tell the two apart from the result.
    EXPECT_EQ(decode("abc", "NO-SUCH-CHARSET"), "");
    EXPECT_EQ(decode("", "UTF-16"), "");
    EXPECT_EQ(decode("", "NO-SUCH-CHARSET"), "");
}

TEST(StringEncoding, FromFileReadsUpToTheLimit)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("text.txt");
    {
        std::ofstream out(path, std::ios::binary);
        out << "\xEF\xBB\xBF" "abcdef";
    }
    EXPECT_EQ(String::fromFile(path, String::ENCODING_UTF8), "abcdef");
    // The limit counts bytes in the file, mark included: of 5 bytes, 3 are the mark and are
    // stripped, leaving ab.
    EXPECT_EQ(String::fromFile(path, String::ENCODING_UTF8, 5), "ab");
    EXPECT_EQ(String::fromFile(path, "ISO-8859-1", 3), "\xC3\xAF\xC2\xBB\xC2\xBF");
    // A path that cannot be read as a file, here a nonexistent one and then a directory, gives
    // empty text rather than an exception.
    EXPECT_EQ(String::fromFile(dir.file("missing.txt"), String::ENCODING_UTF8), "");
    EXPECT_EQ(String::fromFile(dir.path(), String::ENCODING_UTF8), "");

    const std::string utf16 = dir.file("utf16.txt");
    {
        std::ofstream out(utf16, std::ios::binary);
        out.write("\xFF\xFE\x68\x00\x69\x00", 6);
    }
    EXPECT_EQ(String::fromFile(utf16, String::ENCODING_UTF16), "\xEF\xBB\xBF" "hi");
}

TEST(StringEncoding, EncodingNameConstants)
{
    EXPECT_EQ(String::ENCODING_UTF8, "UTF-8");
    EXPECT_EQ(String::ENCODING_UTF16, "UTF-16");
    EXPECT_EQ(String::ENCODING_UTF16_NE, "UTF-16NE");
    EXPECT_EQ(String::ENCODING_UTF32, "UTF-32");
    EXPECT_EQ(String::ENCODING_UTF32_NE, "UTF-32NE");
}

// ---------------------------------------------------------------------------------------
// Escapes, code points and normalisation

TEST(StringUnicode, DeescapeDecodesUpToTheFirstZero)
{
    EXPECT_EQ(String("a\\tb").deescape(), "a\tb");
    // \0 decodes to a zero byte, and the result ends there, so b is lost. A lone backslash at the
    // end has the same effect.
    EXPECT_EQ(String("a\\0b").deescape(), "a");
    EXPECT_EQ(String("\\u00e9t\\u00e9").deescape(), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(String("a\\").deescape(), "a");
    EXPECT_EQ(String("").deescape(), "");
    EXPECT_EQ(String("plain \xC3\xA9").deescape(), "plain \xC3\xA9");
}

TEST(StringUnicode, AppendUTF32EncodesOrRefuses)
{
    String text("a");
    text.appendUTF32(0xE9);
    text.appendUTF32(0x1F600);
    EXPECT_EQ(hex(text.str()), "61c3a9f09f9880");
    // A surrogate and the first value above 10FFFF are refused, and the hex check afterwards shows
    // that the failed calls added nothing.
    EXPECT_THROW(text.appendUTF32(0xD800), Vantrell::Foundation::UTF8::InvalidCodePointException);
    EXPECT_THROW(text.appendUTF32(0x110000), Vantrell::Foundation::UTF8::InvalidCodePointException);
    EXPECT_EQ(hex(text.str()), "61c3a9f09f9880");
}

// Python's unicodedata is the reference for the four normalisation forms.
TEST(StringUnicode, NormalizesLikePython)
{
    const std::vector<std::string> inputs = {
        "e\xCC\x81",                 // e + combining acute
        "\xC3\xA9",                  // precomposed é
        "\xEF\xAC\x81",              // ﬁ ligature
        "\xE2\x84\xAB",              // angstrom sign
        "\xEA\xB0\x80",              // Hangul syllable
        "x\xCC\xA3\xCC\x87",         // combining marks out of canonical order
        "\xC2\xBD plain",            // vulgar fraction
        "",
    };
    // The order must match the tuple in the Python script, because the results are matched by
    // position.
    const String::NormalizationForm forms[] = {String::NFD, String::NFKD, String::NFC, String::NFKC};
    // Each argument starts with x, which the script strips from the input and puts back on its
    // output. Without it the empty string would print as nothing and the word-wise reading below
    // would find no word for it.
    std::ostringstream args;
    for (const std::string& in : inputs)
        args << ' ' << shellQuote("x" + hex(in));
    const std::string script =
        "import sys, unicodedata\n"
        "for a in sys.argv[1:]:\n"
        "    s = bytes.fromhex(a[1:]).decode('utf-8')\n"
        "    print(' '.join('x' + unicodedata.normalize(f, s).encode('utf-8').hex() for f in ('NFD','NFKD','NFC','NFKC')))\n";
    const PelloroTest::CommandResult oracle = runCommand("/usr/bin/python3 -c " + shellQuote(script) + args.str());
    ASSERT_EQ(oracle.exitCode, 0);
    std::istringstream lines(oracle.output);
    for (const std::string& in : inputs)
    {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream words(line);
        for (String::NormalizationForm form : forms)
        {
            std::string expected;
            words >> expected;
            EXPECT_EQ("x" + hex(String(in).normalizeUnicode(form).str()), expected) << hex(in) << " form " << form;
        }
    }
}

TEST(StringUnicode, NormalizeLeavesInvalidTextAndUnknownFormsAlone)
{
    // One bad byte leaves the entire text as it was; without it, the e and the accent would
    // combine into é.
    EXPECT_EQ(hex(String("e\xCC\x81\xFF").normalizeUnicode(String::NFC).str()), "65cc81ff");
    EXPECT_EQ(hex(String("e\xCC\x81").normalizeUnicode(static_cast<String::NormalizationForm>(7)).str()),
              "65cc81");
}
