/*
 * Checks a byte container that shares its storage between copies until one of them is written,
 * along with its hexadecimal, SHA-1 and Base64 forms. Reading goes through data(), and asking for
 * mutableData() is what separates a shared buffer from the others. The text forms are tested by
 * decoding them back and, where sha1sum, python3 or base64 is installed, against those tools;
 * without the tool that test or its remainder is skipped. Bad hexadecimal gives an empty buffer,
 * whereas bad Base64 throws.
 */
#include "Server/Foundation/Buffer.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::String;

namespace {

Buffer bytes(std::initializer_list<unsigned char> list)
{
    std::vector<unsigned char> v(list);
    return Buffer(v.begin(), v.end());
}

// Byte i is (i * 7 + 3) modulo 256, so the content is repeatable: 3, 10, 17 and so on, with index
// 37 wrapping from 262 to 6. As 7 is odd, 256 bytes in a row hold each value once.
Buffer sequence(int count)
{
    Buffer b(count);
    for (int i = 0; i < count; ++i)
        b.mutableData()[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

} // namespace

TEST(Buffer, ConstructsFromSizeAndByteRanges)
{
    // A buffer made from a size is filled with zeros.
    EXPECT_EQ(Buffer(3).data().get(), std::vector<unsigned char>(3, 0));
    EXPECT_TRUE(Buffer().empty());

    // The array has four bytes with its terminator; the range takes three, so the inner zero is
    // kept and the final one left out.
    const char text[] = "a\0b";
    EXPECT_EQ(Buffer(text, text + 3).data().get(), (std::vector<unsigned char>{'a', 0, 'b'}));
    std::string s("\xff\x01", 2);
    EXPECT_EQ(Buffer(s.begin(), s.end()).data().get(), (std::vector<unsigned char>{0xff, 0x01}));

    EXPECT_THROW(Buffer(-1), std::length_error);
}

TEST(Buffer, WriteThroughCopyLeavesOriginalAndStopsSharing)
{
    Buffer a = bytes({1, 2, 3});
    Buffer b = a;
    EXPECT_EQ(&a.data(), &b.data()); // shared, not copied

    // The write has to separate b from the shared storage first, or a would change with it.
    b.mutableData()[1] = 9;
    EXPECT_EQ(a.data().get(), (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(b.data().get(), (std::vector<unsigned char>{1, 9, 3}));
    EXPECT_NE(&a.data(), &b.data());

    // A buffer that is not shared writes in place.
    const void* before = &b.data();
    b.mutableData().pushBack(4);
    EXPECT_EQ(&b.data(), before);
}

TEST(Buffer, SharedBytesWrittenFromManyThreadsStayPrivate)
{
    const Buffer original = sequence(4096);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and nothing is
    // reallocated under the others.
    std::vector<Buffer> results(8);
    for (int t = 0; t < 8; ++t)
    {
        // The index is captured by value because the loop changes it while the threads are
        // running.
        threads.emplace_back([&, t] {
            Buffer copy = original;
            for (int i = 0; i < 100; ++i)
            {
                Buffer again = copy;
                // The storage is shared again in each round, with copy and at first with original
                // too, so this write must detach every time. A faulty share count would show as a
                // changed original or another thread's number in byte 0.
                again.mutableData()[0] = static_cast<unsigned char>(t);
                copy = again;
            }
            results[t] = copy;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(original, sequence(4096));
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(results[t].data()[0], t);
}

TEST(Buffer, EqualityComparesBytesWhetherSharedOrNot)
{
    Buffer a = bytes({1, 2});
    Buffer shared = a;
    Buffer separate = bytes({1, 2});
    EXPECT_TRUE(a == shared);
    EXPECT_TRUE(a == separate);
    EXPECT_FALSE(a == bytes({1, 2, 0}));
    EXPECT_FALSE(a == bytes({1, 3}));
}

TEST(Buffer, HexIsUpperCaseTwoDigitsPerByte)
{
    EXPECT_EQ(bytes({0x0a, 0xff}).hex(), "0AFF");
    EXPECT_EQ(Buffer().hex(), "");
    Buffer all(256);
    for (int i = 0; i < 256; ++i)
        all.mutableData()[i] = static_cast<unsigned char>(i);
    // The round trip covers all 256 byte values.
    EXPECT_EQ(Buffer::fromHex(all.hex()), all);
}

TEST(Buffer, FromHexAcceptsEitherCaseAndRejectsBadText)
{
    // Rejected text and empty text both give an empty buffer, so a caller can't tell them apart by
    // the result.
    struct Case
    {
        const char* text;
        std::vector<unsigned char> expected;
    } cases[] = {
        {"", {}},
        {"abc", {}},       // odd length
        {"0aFF", {0x0a, 0xff}},
        {"0g", {}},        // not a digit
        {"ABcd", {0xab, 0xcd}},
        {"12 4", {}},      // blanks are not digits
    };
    for (const Case& c : cases)
        EXPECT_EQ(Buffer::fromHex(c.text).data().get(), c.expected) << c.text;
}

TEST(Buffer, Sha1MatchesSha1sum)
{
    // The digest text is in lower case, unlike hex().
    EXPECT_EQ(Buffer().SHA1(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    const char abc[] = "abc";
    EXPECT_EQ(Buffer(abc, abc + 3).SHA1(), "a9993e364706816aba3e25717850c26c9cd0d89d");

    if (!PelloroTest::haveTool("sha1sum"))
        GTEST_SKIP() << "sha1sum is not installed";
    PelloroTest::TempDir dir;
    Buffer data = sequence(100000);
    std::ofstream(dir.file("data"), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data().get().data()), data.size());
    PelloroTest::CommandResult r = PelloroTest::runCommand("sha1sum " + PelloroTest::shellQuote(dir.file("data")));
    ASSERT_EQ(r.exitCode, 0);
    // The tool prints the 40 digits of the digest followed by the file name, so only the start is
    // compared.
    EXPECT_EQ(data.SHA1(), r.output.substr(0, 40));
}

TEST(Buffer, Base64BreaksLinesAfterEvery72Characters)
{
    // The length is 4 characters for each started group of 3 bytes, plus 2 for each break. So 55
    // bytes make 19 groups, 76 + 2 = 78, and 108 bytes make 36 groups, 144 + 4 = 148.
    struct Case
    {
        int size;
        size_t length;
        bool breakAfter72;
    } cases[] = {
        {0, 0, false},
        {53, 72, false},       // 72 characters, the last group padded: no break
        {54, 74, true},        // exactly 72: followed by CRLF
        {55, 78, true},        // 72, CRLF, then a padded group
        {108, 148, true},      // two full lines, each followed by CRLF
    };
    for (const Case& c : cases)
    {
        Buffer b = sequence(c.size);
        String text = b.base64();
        EXPECT_EQ(text.size(), c.length) << c.size;
        if (c.breakAfter72)
        {
            EXPECT_EQ(text.str().substr(72, 2), "\r\n") << c.size;
        }
        EXPECT_EQ(Buffer::fromBase64(text), b) << c.size;
    }
    // The first 54 bytes fill the line and its CRLF, 74 characters in all. The one byte left over
    // becomes two characters and two padding signs.
    std::string tail = sequence(55).base64().str().substr(74);
    EXPECT_EQ(tail.size(), 4u);
    EXPECT_EQ(tail.substr(2), "==");
}

TEST(Buffer, Base64MatchesPythonWithoutLineBreaks)
{
    if (!PelloroTest::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    Buffer b = sequence(1000);
    // The bytes travel as hexadecimal, which needs no shell quoting and can carry zeros.
    std::string hex = b.hex().str();
    PelloroTest::CommandResult r = PelloroTest::runCommand(
        "python3 -c 'import base64,sys; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode(), end=\"\")' " +
        hex);
    ASSERT_EQ(r.exitCode, 0);
    std::string ours = b.base64().str();
    std::string joined;
    for (char c : ours)
        if (c != '\r' && c != '\n')
            joined += c;
    EXPECT_EQ(joined, r.output);
}

TEST(Buffer, FromBase64SkipsLineBreaksAndRejectsForeignCharacters)
{
    EXPECT_EQ(Buffer::fromBase64("SGVs\r\nbG8=").data().get(),
              (std::vector<unsigned char>{'H', 'e', 'l', 'l', 'o'}));
    // A blank and a trailing line feed are skipped in the same way as CRLF.
    EXPECT_EQ(Buffer::fromBase64("SGVs bG8=\n"), Buffer::fromBase64("SGVsbG8="));
    EXPECT_TRUE(Buffer::fromBase64("").empty());
    EXPECT_THROW(Buffer::fromBase64("SGV*bG8="), Poco::DataFormatException);
}

TEST(Buffer, Base64DecodesWithBase64Tool)
{
    if (!PelloroTest::haveTool("base64"))
        GTEST_SKIP() << "base64 is not installed";
    PelloroTest::TempDir dir;
    // Covers no data, a padded single byte, both sides of the 54-byte line limit and a text of
    // many lines.
    for (int size : {0, 1, 53, 54, 55, 1000})
    {
        Buffer b = sequence(size);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the tool reads it.
        std::ofstream(dir.file("text"), std::ios::binary) << b.base64().str();
        // The line breaks are CRLF; coreutils counts the carriage return as garbage, so it
        // is told to skip it.
        PelloroTest::CommandResult r =
            PelloroTest::runCommand("base64 -d -i " + PelloroTest::shellQuote(dir.file("text")));
        ASSERT_EQ(r.exitCode, 0) << size;
        EXPECT_EQ(Buffer(r.output.begin(), r.output.end()), b) << size;
    }
}
