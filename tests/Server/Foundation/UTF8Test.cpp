/*
 * Exercises both layers of the UTF-8 code: a validating one that throws typed exceptions or
 * returns an error code, and a raw one that works on C strings with indices and buffers. The
 * validating layer is measured against Python's strict decoder over a table of good and bad
 * sequences, and then its kinds of error are checked one by one. The raw layer is tested for
 * counting, stepping, converting and escaping, with attention to the ends of its buffers.
 */
#include "Server/Foundation/String.h"
#include "Server/Foundation/UTF8.h"

#include "support/Command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace UTF8 = Vantrell::Foundation::UTF8;
using Vantrell::Foundation::String;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

const char* PYTHON = "/usr/bin/python3";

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

// Walks the whole text with the validating layer: the code points, or empty with ok false.
std::vector<uint32_t> decodeAll(const std::string& bytes, bool& ok)
{
    std::vector<uint32_t> cps;
    ok = true;
    // next moves this iterator past each character it decodes, which is what ends the loop.
    std::string::const_iterator it = bytes.begin();
    try
    {
        while (it != bytes.end())
            cps.push_back(UTF8::next(it, bytes.end()));
    }
    catch (const UTF8::Exception&)
    {
        ok = false;
        // Characters decoded before the error are thrown away, because Python's strict decoder
        // rejects the whole input and prints none.
        cps.clear();
    }
    return cps;
}

} // namespace

// The validating layer accepts and rejects exactly what a strict decoder accepts and rejects,
// and decodes the accepted sequences to the same code points.
TEST(UTF8, ValidatingLayerRejectsExactlyWhatPythonRejects)
{
    const std::vector<std::string> table = {
        "",
        "abc",
        "\x7F",
        "\xC2\x80",               // smallest two-byte
        "\xDF\xBF",               // largest two-byte
        "\xE0\xA0\x80",           // smallest three-byte
        "\xEF\xBF\xBF",           // U+FFFF
        "\xF0\x90\x80\x80",       // smallest four-byte
        "\xF4\x8F\xBF\xBF",       // U+10FFFF
        "\xC3\xA9t\xC3\xA9",      // mixed
        "\xE2\x82\xAC",           // euro sign
        "\xC0\x80",               // overlong NUL
        "\xC1\xBF",               // overlong two-byte
        "\xE0\x80\x80",           // overlong three-byte
        "\xE0\x9F\xBF",           // overlong three-byte, largest
        "\xF0\x80\x80\x80",       // overlong four-byte
        "\xF0\x8F\xBF\xBF",       // overlong four-byte, largest
        "\xED\xA0\x80",           // high surrogate
        "\xED\xBF\xBF",           // low surrogate
        "\xED\xA0\xBD\xED\xB8\x80", // surrogate pair encoded as two three-byte sequences
        "\xED\x9F\xBF",           // U+D7FF, just below the surrogates
        "\xEE\x80\x80",           // U+E000, just above
        "\xF4\x90\x80\x80",       // above U+10FFFF
        "\xF5\x80\x80\x80",       // lead F5
        "\xF7\xBF\xBF\xBF",
        "\xF8\x88\x80\x80\x80",   // five-byte form
        "\xFC\x84\x80\x80\x80\x80", // six-byte form
        "\xFE",
        "\xFF",
        "\x80",                   // lone continuation
        "\xBF",
        "a\x80" "b",
        "\xC3",                   // truncated two-byte
        "\xE2\x82",               // truncated three-byte
        "\xF0\x9F\x98",           // truncated four-byte
        "\xE2\x82" "a",           // continuation replaced by ASCII
        "\xC3\xC3\xA9",           // lead followed by lead
        "\xF0\x9F\x98\x80",       // emoji
        "\xEF\xBB\xBF" "a",       // byte-order mark is an ordinary character
        std::string("a\0b", 3),   // NUL is a character
    };

    std::ostringstream args;
    for (const std::string& bytes : table)
        args << ' ' << shellQuote("x" + hex(bytes));
    // Prints one line per row: the code points in decimal and ;ok, or just ;bad. The euro sign
    // gives 8364;ok, and the empty row gives ;ok. The loop below builds the same text from
    // decodeAll.
    const std::string script =
        "import sys\n"
        "for a in sys.argv[1:]:\n"
        "    b = bytes.fromhex(a[1:])\n"
        "    try:\n"
        "        print(' '.join(str(ord(c)) for c in b.decode('utf-8', 'strict')) + ';ok')\n"
        "    except UnicodeDecodeError:\n"
        "        print(';bad')\n";
    const PelloroTest::CommandResult oracle =
        runCommand(std::string(PYTHON) + " -c " + shellQuote(script) + args.str());
    ASSERT_EQ(oracle.exitCode, 0);

    std::istringstream lines(oracle.output);
    for (const std::string& bytes : table)
    {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected)) << hex(bytes);

        bool ok = false;
        const std::vector<uint32_t> cps = decodeAll(bytes, ok);
        std::string actual;
        for (size_t i = 0; i < cps.size(); ++i)
            actual += (i ? " " : "") + std::to_string(cps[i]);
        actual += ok ? ";ok" : ";bad";
        EXPECT_EQ(actual, expected) << "bytes " << hex(bytes);
    }
}

TEST(UTF8, NextRaisesTypedErrorsWithoutMoving)
{
    struct Case
    {
        std::string bytes;
        const char* kind;
        uint32_t carried;
    };
    // When next rejects a code point, the exception carries 0, not the surrogate or the too large
    // value; an invalid sequence carries its first byte, 0xE2 for E2 41 41. The 0 in the room row
    // is set by the test's own handler, which reads no value from that exception.
    const Case cases[] = {
        {"\xE2\x82", "room", 0},
        {"\xC0\x80", "utf8", 0xC0},
        {"\x80", "utf8", 0x80},
        {"\xE2\x41\x41", "utf8", 0xE2},
        {"\xED\xA0\x80", "codepoint", 0},
        {"\xF4\x90\x80\x80", "codepoint", 0},
    };
    for (const Case& c : cases)
    {
        std::string::const_iterator it = c.bytes.begin();
        std::string kind = "none";
        uint32_t carried = 0xFFFFFFFF;
        try
        {
            UTF8::next(it, c.bytes.end());
        }
        catch (const UTF8::NotEnoughRoomException& e)
        {
            kind = "room";
            carried = 0;
            EXPECT_STREQ(e.what(), "Not enough space");
        }
        catch (const UTF8::InvalidUTF8Exception& e)
        {
            kind = "utf8";
            carried = e.octet();
            EXPECT_STREQ(e.what(), "Invalid UTF-8");
        }
        catch (const UTF8::InvalidCodePointException& e)
        {
            kind = "codepoint";
            carried = e.codePoint();
            EXPECT_STREQ(e.what(), "Invalid code point");
        }
        EXPECT_EQ(kind, c.kind) << hex(c.bytes);
        EXPECT_EQ(carried, c.carried) << hex(c.bytes);
        // A failed call must leave the iterator where it was, so that a caller can still inspect
        // or skip the bad byte.
        EXPECT_TRUE(it == c.bytes.begin()) << hex(c.bytes);
    }
}

TEST(UTF8, ValidateNextNamesEachError)
{
    struct Case
    {
        std::string bytes;
        UTF8::Internal::Error error;
    };
    // E0 80 AF has valid continuation bytes and fails only because U+002F fits in one byte, and ED
    // B0 80 has the right shape but decodes to the surrogate U+DC00.
    const Case cases[] = {
        {"", UTF8::Internal::NOT_ENOUGH_ROOM},
        {"\xF0\x9F\x98", UTF8::Internal::NOT_ENOUGH_ROOM},
        {"\xBF", UTF8::Internal::INVALID_LEAD},
        {"\xF8\x88\x80\x80\x80", UTF8::Internal::INVALID_LEAD},
        {"\xE2\x28\xA1", UTF8::Internal::INCOMPLETE_SEQUENCE},
        {"\xE0\x80\xAF", UTF8::Internal::OVERLONG_SEQUENCE},
        {"\xED\xB0\x80", UTF8::Internal::INVALID_CODE_POINT},
        {"\xF0\x9F\x98\x80", UTF8::Internal::UTF8_OK},
    };
    for (const Case& c : cases)
    {
        std::string::const_iterator it = c.bytes.begin();
        uint32_t cp = 0;
        EXPECT_EQ(UTF8::Internal::validateNext(it, c.bytes.end(), &cp), c.error) << hex(c.bytes);
        if (c.error == UTF8::Internal::UTF8_OK)
        {
            EXPECT_EQ(cp, 0x1F600u);
            EXPECT_TRUE(it == c.bytes.end());
        }
        else
        {
            EXPECT_TRUE(it == c.bytes.begin()) << hex(c.bytes);
        }
    }
}

TEST(UTF8, AppendWritesShortestFormAndRefusesInvalidCodePoints)
{
    struct Case
    {
        uint32_t cp;
        std::string bytes;
    };
    // The rows are the first and last values of each length, one to four bytes: 7F still takes one
    // byte and 80 needs two.
    const Case cases[] = {
        {0x0, std::string(1, '\0')}, {0x7F, "\x7F"},         {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},         {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases)
    {
        std::string out;
        UTF8::append(c.cp, std::back_inserter(out));
        EXPECT_EQ(hex(out), hex(c.bytes)) << std::hex << c.cp;
    }

    for (uint32_t bad : {0xD800u, 0xDFFFu, 0x110000u})
    {
        std::string out;
        try
        {
            UTF8::append(bad, std::back_inserter(out));
            ADD_FAILURE() << "no exception for " << std::hex << bad;
        }
        catch (const UTF8::InvalidCodePointException& e)
        {
            EXPECT_EQ(e.codePoint(), bad);
        }
        EXPECT_TRUE(out.empty());
    }
}

TEST(UTF8, IteratorWalksCodePointsAndChecksItsRange)
{
    const String text("a\xC3\xA9\xF0\x9F\x98\x80");
    std::vector<uint32_t> cps;
    for (String::UTF8Iterator it = text.utf8Begin(); it != text.utf8End(); ++it)
        cps.push_back(*it);
    EXPECT_EQ(cps, (std::vector<uint32_t>{0x61, 0xE9, 0x1F600}));

    // Dereferencing does not move.
    String::UTF8Iterator it = text.utf8Begin();
    EXPECT_EQ(*it, 0x61u);
    EXPECT_EQ(*it, 0x61u);

    const std::string& bytes = text.str();
    // The arguments are position, range start and range end. Here the range is the first byte
    // alone, and the end of the text lies outside it.
    EXPECT_THROW(String::UTF8Iterator(bytes.end(), bytes.begin(), bytes.begin() + 1), std::out_of_range);

    // other has its own bytes, so iterators into it and into text share no range; comparing them
    // raises instead of giving a meaningless answer.
    const String other("xyz");
    try
    {
        (void)(text.utf8Begin() == other.utf8End());
        ADD_FAILURE() << "comparison across ranges did not raise";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ(e.what(), "Comparing utf-8 iterators defined with different ranges");
    }

    const String broken("a\xE2\x82");
    String::UTF8Iterator walk = broken.utf8Begin();
    // Steps over the a, so that the next read meets a three-byte lead with one continuation byte.
    // Both reading and stepping decode, so both throw.
    ++walk;
    EXPECT_THROW(*walk, UTF8::NotEnoughRoomException);
    EXPECT_THROW(++walk, UTF8::NotEnoughRoomException);
}

TEST(UTF8, TablesMatchTheSequenceLengths)
{
    for (int b = 0; b < 256; ++b)
    {
        // Counts continuation bytes by lead value: below C0 none, which includes stray
        // continuation bytes, then one more at each of C0, E0, F0, F8 and FC. The sequence length
        // is that count plus the lead.
        int expected = b < 0xC0 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : b < 0xF8 ? 3 : b < 0xFC ? 4 : 5;
        EXPECT_EQ(UTF8::trailingBytesForUTF8[b], expected) << b;
        const char lead = static_cast<char>(b);
        EXPECT_EQ(UTF8::u8_seqlen(&lead), expected + 1) << b;
    }
    // Decoding a sequence with the offsets gives the code point it encodes.
    const unsigned char seq[] = {0xF0, 0x9F, 0x98, 0x80};
    // The marker bits of all four bytes are added in as well, so the sum is 0x3CA1680. The offset
    // for three trailing bytes, 0x3C82080, removes them and leaves 0x1F600.
    uint32_t acc = 0;
    for (unsigned char c : seq)
        acc = (acc << 6) + c;
    EXPECT_EQ(acc - UTF8::offsetsFromUTF8[3], 0x1F600u);
}

TEST(UTF8, RawDecodingCountsAndSteps)
{
    // The characters start at bytes 0, 1, 3, 6 and 10, and the text is 11 bytes long. u8_offset
    // turns a character number into a byte position and u8_charnum does the reverse; both stop at
    // the end of the text when asked for 99.
    const char* text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"; // a é € 😀 z
    EXPECT_EQ(UTF8::u8_strlen(text), 5);
    EXPECT_EQ(UTF8::u8_strlen(""), 0);
    EXPECT_EQ(UTF8::u8_offset(text, 0), 0);
    EXPECT_EQ(UTF8::u8_offset(text, 2), 3);
    EXPECT_EQ(UTF8::u8_offset(text, 4), 10);
    EXPECT_EQ(UTF8::u8_offset(text, 99), 11);
    EXPECT_EQ(UTF8::u8_charnum(text, 3), 2);
    EXPECT_EQ(UTF8::u8_charnum(text, 4), 3); // the character starting at 3 starts before 4
    EXPECT_EQ(UTF8::u8_charnum(text, 99), 5);

    int i = 0;
    std::vector<uint32_t> cps;
    while (text[i])
        cps.push_back(UTF8::u8_nextchar(text, i));
    EXPECT_EQ(cps, (std::vector<uint32_t>{0x61, 0xE9, 0x20AC, 0x1F600, 0x7A}));
    EXPECT_EQ(i, 11);

    int pos = 0;
    std::vector<int> forward;
    while (text[pos])
    {
        UTF8::u8_inc(text, pos);
        forward.push_back(pos);
    }
    EXPECT_EQ(forward, (std::vector<int>{1, 3, 6, 10, 11}));
    std::vector<int> backward;
    while (pos > 0)
    {
        UTF8::u8_dec(text, pos);
        backward.push_back(pos);
    }
    EXPECT_EQ(backward, (std::vector<int>{10, 6, 3, 1, 0}));
}

TEST(UTF8, RawConversionsRoundTripAndStayInsideTheirBuffers)
{
    const char* text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    uint32_t ucs[8];
    // -1 means the source runs to its zero byte. The result counts values, without the 0 stored
    // after them.
    EXPECT_EQ(UTF8::toucs(ucs, 8, text, -1), 4);
    EXPECT_EQ(ucs[3], 0x1F600u);
    EXPECT_EQ(ucs[4], 0u);

    // Room for two values and the terminating 0.
    uint32_t small[3] = {7, 7, 7};
    EXPECT_EQ(UTF8::toucs(small, 3, text, -1), 2);
    EXPECT_EQ(small[2], 0u);

    // A sequence cut by the end of the counted source is not decoded.
    EXPECT_EQ(UTF8::toucs(ucs, 8, text, 5), 2);

    char out[16];
    std::memset(out, 'X', sizeof(out));
    // Reads the first two values left in ucs by the call above. The result is 2, the values read,
    // although three bytes of text are written.
    EXPECT_EQ(UTF8::toutf8(out, sizeof(out), ucs, 2), 2);
    EXPECT_EQ(std::string(out), "a\xC3\xA9");

    // Stops before a value that does not fit, writing neither part of it nor a terminator.
    const uint32_t wide[] = {0x61, 0x1F600, 0};
    std::memset(out, 'X', sizeof(out));
    // The a takes one of the 3 bytes and the emoji needs four, so conversion stops with 1.
    EXPECT_EQ(UTF8::toutf8(out, 3, wide, -1), 1);
    EXPECT_EQ(std::string(out, 4), "aXXX");

    // Values above 10FFFF are skipped.
    const uint32_t bad[] = {0x41, 0x110000, 0x42};
    std::memset(out, 'X', sizeof(out));
    // The result 3 includes the skipped value, so it is not the length of the output.
    EXPECT_EQ(UTF8::toutf8(out, sizeof(out), bad, 3), 3);
    EXPECT_EQ(std::string(out), "AB");

    char four[4];
    EXPECT_EQ(UTF8::wc_toutf8(four, 0xD800), 3); // surrogates are encoded like any value
    EXPECT_EQ(UTF8::wc_toutf8(four, 0x10FFFF), 4);
    EXPECT_EQ(UTF8::wc_toutf8(four, 0x110000), 0);
}

TEST(UTF8, EscapeSequencesDecodeAsTabled)
{
    struct Case
    {
        const char* after;
        uint32_t value;
        int consumed;
    };
    // Octal takes at most three digits, so 1019 gives 65 and leaves the 9, and x takes two, so
    // x414 leaves the 4. An x or u without its digits stands for itself. Empty text still reports
    // one byte consumed, its terminating zero, so a caller must watch for the end.
    const Case cases[] = {
        {"n", '\n', 1}, {"t", '\t', 1},   {"r", '\r', 1},      {"a", 7, 1},         {"b", 8, 1},
        {"f", 12, 1},   {"v", 11, 1},     {"101", 65, 3},      {"0", 0, 1},         {"1019", 65, 3},
        {"7z", 7, 1},   {"x41", 65, 3},   {"x414", 0x41, 3},   {"xZ", 'x', 1},      {"u00e9", 0xE9, 5},
        {"uZ", 'u', 1}, {"U0001F600", 0x1F600, 9}, {"\\", '\\', 1}, {"\"", '"', 1}, {"8", '8', 1},
        {"", 0, 1},
    };
    for (const Case& c : cases)
    {
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(UTF8::u8_read_escape_sequence(c.after, &value), c.consumed) << c.after;
        EXPECT_EQ(value, c.value) << c.after;
    }

    // A byte of 80 or above stands for itself read as a signed number, which no encoder
    // accepts.
    uint32_t value = 0;
    EXPECT_EQ(UTF8::u8_read_escape_sequence("\xC3", &value), 1);
    EXPECT_GT(value, 0x10FFFFu);

    EXPECT_TRUE(UTF8::octal_digit('7'));
    EXPECT_FALSE(UTF8::octal_digit('8'));
    EXPECT_TRUE(UTF8::hex_digit('f'));
    EXPECT_TRUE(UTF8::hex_digit('F'));
    EXPECT_FALSE(UTF8::hex_digit('g'));
}

TEST(UTF8, UnescapeDecodesAndStopsAtTheSourceEnd)
{
    struct Case
    {
        std::string source;
        std::string expected;
    };
    const Case cases[] = {
        {"a\\n", "a\n"},
        {"\\u00e9", "\xC3\xA9"},
        {"\\x41\\102", "AB"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\\0b", std::string("a\0b", 3)},
        {"x\\\xC3" "y", "xy"}, // an escaped byte of 80 or above decodes to nothing
    };
    for (const Case& c : cases)
    {
        // One byte more than the source is enough, since no tabled escape decodes to more bytes
        // than it is written with.
        std::vector<char> buf(c.source.size() + 1, 'X');
        const int n = UTF8::unescape(buf.data(), static_cast<int>(buf.size()), c.source.c_str());
        EXPECT_EQ(std::string(buf.data(), n), c.expected) << c.source;
        EXPECT_LE(n, static_cast<int>(c.source.size()));
    }

    // A lone backslash at the end gives one zero byte, and the walk goes no further.
    const char source[] = {'a', '\\', '\0', 'Z', 'Z', '\0'};
    char buf[8];
    std::memset(buf, 'X', sizeof(buf));
    // The 2 counts a and the zero byte; the terminator at index 2 comes on top, and index 3 stays
    // untouched.
    EXPECT_EQ(UTF8::unescape(buf, sizeof(buf), source), 2);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], '\0');
    EXPECT_EQ(buf[2], '\0');
    EXPECT_EQ(buf[3], 'X');

    // The output never runs past its size.
    char tiny[2];
    // The first é fills both bytes, so the second escape is not written and no terminator fits.
    EXPECT_EQ(UTF8::unescape(tiny, 2, "\\u00e9\\u00e9"), 2);
}

TEST(UTF8, EscapeFormatsEachClassOfCodePoint)
{
    struct Case
    {
        uint32_t cp;
        const char* text;
    };
    const Case cases[] = {
        {0x1B, "\\x1B"}, {0x01, "\\x1"},        {0x7F, "\\x7F"}, {0x0A, "\\n"},         {0x07, "\\a"},
        {0x5C, "\\\\"},  {0x41, "A"},            {0x7E, "~"},    {0xE9, "\\u00E9"},      {0xFFFF, "\\uFFFF"},
        {0x1F600, "\\U0001F600"},
    };
    for (const Case& c : cases)
    {
        char buf[16];
        const int n = UTF8::escape_wchar(buf, sizeof(buf), c.cp);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
    }

    char buf[64];
    // With quotes escaped the parts are 1, 2, 6 and 2 characters, 11 in all.
    EXPECT_EQ(UTF8::escape(buf, sizeof(buf), "a\"\xC3\xA9\n", true), 11);
    EXPECT_STREQ(buf, "a\\\"\\u00E9\\n");
    EXPECT_EQ(UTF8::escape(buf, sizeof(buf), "a\"", false), 2);
    EXPECT_STREQ(buf, "a\"");

    // A cut last escape makes the reported total exceed the size.
    char small[4];
    EXPECT_EQ(UTF8::escape(small, sizeof(small), "a\xC3\xA9", false), 7);
    EXPECT_STREQ(small, "a\\u");
}
