/*
 * Checks conversion between UTF-8 and the 16-bit units of WideString in both directions.
 * Well-formed text is compared with the output of a Python process, while lone surrogates and
 * invalid bytes are compared with fixed values. The helpers turn units and bytes into numbers and
 * hex digits, so that a failure prints readably.
 */
#include "Server/Foundation/WideString.h"

#include "support/Command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Foundation::WideString;

namespace {

// Widening to unsigned makes the units comparable with plain integer literals.
std::vector<unsigned> units(const WideString& w)
{
    return std::vector<unsigned>(w.begin(), w.end());
}

// Iterating as unsigned char keeps bytes from 0x80 up from becoming negative indexes: 0xC3 gives
// digits[12] and digits[3], so "c3".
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

} // namespace

// Python's UTF-16 encoder is the reference: code points above U+FFFF become surrogate pairs.
TEST(WideString, FromUTF8MatchesPythonUtf16)
{
    const std::vector<std::string> inputs = {
        "A", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80z\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF", "",
    };
    std::ostringstream args;
    // The leading x keeps an argument from being empty when its input has no bytes; the script
    // strips it again with a[1:].
    for (const std::string& in : inputs)
        args << ' ' << PelloroTest::shellQuote("x" + hex(in));
    // Each unit is rebuilt from its low and high byte: U+1F600 encodes as 3d d8 00 de and prints
    // as "55357 56832;". The semicolon ends every line, even one without units.
    const std::string script =
        "import sys\n"
        "for a in sys.argv[1:]:\n"
        "    d = bytes.fromhex(a[1:]).decode('utf-8').encode('utf-16-le')\n"
        "    print(' '.join(str(d[i] | d[i+1] << 8) for i in range(0, len(d), 2)) + ';')\n";
    const PelloroTest::CommandResult oracle =
        PelloroTest::runCommand("/usr/bin/python3 -c " + PelloroTest::shellQuote(script) + args.str());
    ASSERT_EQ(oracle.exitCode, 0);
    std::istringstream lines(oracle.output);
    for (const std::string& in : inputs)
    {
        std::string expected;
        // The script prints one line per argument, so lines and inputs stay in step.
        ASSERT_TRUE(std::getline(lines, expected));
        const WideString wide = WideString::fromUTF8(in);
        std::string actual;
        for (size_t i = 0; i < wide.size(); ++i)
            actual += (i ? " " : "") + std::to_string(wide[i]);
        EXPECT_EQ(actual + ";", expected) << hex(in);
        EXPECT_EQ(hex(wide.toUTF8().str()), hex(in)) << "round trip";
    }
}

TEST(WideString, AllOverloadsAgree)
{
    const std::string text = "x\xF0\x9F\x98\x80";
    // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D give 0xD83D and its lower ten bits
    // 0x200 give 0xDE00.
    const std::vector<unsigned> expected{0x78, 0xD83D, 0xDE00};
    EXPECT_EQ(units(WideString::fromUTF8(text.data(), text.size())), expected);
    EXPECT_EQ(units(WideString::fromUTF8(text.c_str())), expected);
    EXPECT_EQ(units(WideString::fromUTF8(text)), expected);
    EXPECT_EQ(units(WideString::fromUTF8(String(text))), expected);
    EXPECT_TRUE(WideString::fromUTF8(static_cast<const char*>(nullptr)).empty());
}

TEST(WideString, LoneSurrogatesAndInvalidBytes)
{
    // A surrogate unit without its partner is converted on its own.
    const unsigned short lone[] = {0x41, 0xD800, 0x42, 0xDC00};
    // Each lone surrogate takes the three-byte form: 0xD800 becomes ed a0 80 and 0xDC00 becomes ed
    // b0 80.
    EXPECT_EQ(hex(WideString(lone, 4).toUTF8().str()), "41eda08042edb080");
    // A pair in the wrong order is two lone surrogates.
    const unsigned short reversed[] = {0xDE00, 0xD83D};
    EXPECT_EQ(hex(WideString(reversed, 2).toUTF8().str()), "edb880eda0bd");
    // Bytes that are not UTF-8 become the replacement character.
    EXPECT_EQ(units(WideString::fromUTF8("a\xFF" "b")), (std::vector<unsigned>{0x61, 0xFFFD, 0x62}));
}
