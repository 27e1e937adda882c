// The attributed-text cue format: the bytes written, and reading them back.
#include "Server/Subtitles/AttributedTextBuffer.h"
#include "SubtitleTestHelpers.h"

#include <gtest/gtest.h>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::AttributedText;
using Vantrell::Halvern::Subtitles::attributedTextFromBuffer;
using Vantrell::Halvern::Subtitles::attributedTextToBuffer;
using Vantrell::Halvern::Subtitles::Color;
using Vantrell::Halvern::Subtitles::TextAttributes;
using SubtitleTest::bytes;
using SubtitleTest::decode;

namespace {

// Checks the byte layout in which attributed text is stored in a GstBuffer, and what the reader
// makes of damaged input. encode() turns runs into a plain byte string, which the tests measure,
// compare as hex, patch or cut short before decode() turns it back into runs. The data is a
// four-byte run count followed by the runs, and a run takes 78 fixed bytes plus the bytes of its
// description, family, language and text. The expected sizes and offsets below are sums over that
// layout, so a change to one field shifts many of them.
std::string encode(const AttributedText& text)
{
    GstBuffer* buffer = attributedTextToBuffer(text);
    std::string data = bytes(buffer);
    // The buffer belongs to the caller, so the reference is dropped here. data is a string of its
    // own by then and outlives it.
    gst_buffer_unref(buffer);
    return data;
}

std::string hex(const std::string& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned because a plain char may be negative from 0x80 up, and c >> 4
    // would then index before the table. Byte 0x90 gives digits[9] and digits[0], "90".
    for (unsigned char c : data)
    {
        // The space goes before each byte but the first, so the result has no trailing blank and
        // can be compared with a literal.
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Builds the four bytes by shifting, lowest first, so the result does not depend on the byte order
// of the machine: 5 becomes 05 00 00 00 and 0x80000000 becomes 00 00 00 80.
std::string le32(uint32_t value)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// Every field holds something other than a fresh set's value; the mask covers half of them.
TextAttributes richAttributes()
{
    TextAttributes a;
    a.fontDescription = "Sans Bold 12";
    a.fontFamily = "DejaVu Sans";
    a.fontSizeRelative = -2;
    a.fontSizeAbsolute = 24000;
    a.fontStyle = 2;
    a.fontWeight = 700;
    a.fontVariant = 1;
    a.fontStretch = -4;
    a.foregroundColor = Color(1, 2, 3);
    a.backgroundColor = Color(4, 5, 6);
    a.underline = 2;
    a.underlineColor = Color(7, 8, 9);
    a.rise = -5000;
    a.strikeThrough = true;
    a.strikeThroughColor = Color(10, 11, 12);
    a.fallback = false;
    a.language = "fr";
    a.letterSpacing = 1024;
    a.gravity = 3;
    a.gravityHint = 2;
    // The fields above are assigned directly and the mask by hand, so fields such as the language
    // and the underline hold values without having their bit set. A round trip must bring those
    // back as well.
    a.setMask = TextAttributes::FONT_FAMILY | TextAttributes::FONT_WEIGHT | TextAttributes::RISE |
                TextAttributes::STRIKE_THROUGH | TextAttributes::GRAVITY_HINT;
    return a;
}

} // namespace

TEST(AttributedTextBuffer, OneFreshRunIsTheEightyFourByteExample)
{
    AttributedText text;
    text.append(TextAttributes(), "Hi");
    // The weight is the one number in a fresh run that is not zero, 400 or 0x190, and fallback is
    // the one flag that starts as true. An empty string is stored as a zero length with no bytes
    // after it, which is why description and family together take eight bytes.
    const std::string expected = "01 00 00 00 "                          // count
                                 "00 00 00 00 "                          // mask
                                 "00 00 00 00 00 00 00 00 "              // description, family
                                 "00 00 00 00 00 00 00 00 00 00 00 00 "  // relative, absolute, style
                                 "90 01 00 00 "                          // weight 400
                                 "00 00 00 00 00 00 00 00 "              // variant, stretch
                                 "00 00 00 00 00 00 "                    // foreground, background
                                 "00 00 00 00 "                          // underline
                                 "00 00 00 "                             // underline colour
                                 "00 00 00 00 "                          // rise
                                 "00 "                                   // strike-through
                                 "00 00 00 "                             // strike-through colour
                                 "01 "                                   // fallback
                                 "00 00 00 00 "                          // language
                                 "00 00 00 00 00 00 00 00 00 00 00 00 "  // spacing, gravity, hint
                                 "02 00 00 00 48 69";                    // the text
    const std::string data = encode(text);
    EXPECT_EQ(data.size(), 84u);
    EXPECT_EQ(hex(data), expected);
    EXPECT_EQ(decode(data), text);
}

TEST(AttributedTextBuffer, EncodesAndDecodesAsTabled)
{
    TextAttributes weightOnly;
    weightOnly.setFontWeight(700);
    // Assigning the field leaves the mask alone, whereas setFontWeight also sets its bit. The 17
    // bytes of this family must be written and read back although the mask names only the weight.
    weightOnly.fontFamily = "kept though unset";

    struct Case
    {
        const char* what;
        AttributedText text;
        std::size_t size;
    };
    AttributedText none;
    AttributedText lineBreak;
    lineBreak.append(TextAttributes(), "one\ntwo");
    AttributedText large;
    // The length 20003 is 0x4E23, so it needs more than the lowest byte of the length field.
    large.append(TextAttributes(), String(std::string(20000, 'x') + "end"));
    AttributedText weight;
    weight.append(weightOnly, "bold");
    AttributedText several;
    several.append(richAttributes(), "first");
    // A run without text still counts as a run and takes its 78 bytes.
    several.append(TextAttributes(), "");
    several.append(weightOnly, "\xc3\xa9\xe2\x82\xac");
    // Sizes are written as count + fixed part + strings. The three runs come to 4 + 234 + 30 + 17
    // + 5 = 290, where 30 is the description, family, language and text of the first run.
    const Case cases[] = {
        {"no runs", none, 4},
        {"a line break", lineBreak, 4 + 78 + 7},
        {"several kilobytes", large, 4 + 78 + 20003},
        {"weight only", weight, 4 + 78 + 17 + 4},
        {"three runs", several, 4 + 3 * 78 + (12 + 11 + 2 + 5) + 17 + 5},
    };
    for (const Case& c : cases)
    {
        const std::string data = encode(c.text);
        EXPECT_EQ(data.size(), c.size) << c.what;
        const AttributedText back = decode(data);
        EXPECT_EQ(back, c.text) << c.what;
    }
    EXPECT_EQ(hex(encode(none)), "00 00 00 00");

    // Strings are counted in bytes: two characters, five bytes.
    AttributedText accented;
    accented.append(TextAttributes(), "\xc3\xa9\xe2\x82\xac");
    const std::string data = encode(accented);
    // The text ends the run, so the last nine bytes are its four-byte length and the five bytes it
    // counts.
    EXPECT_EQ(data.substr(data.size() - 9, 4), le32(5));

    const AttributedText read = decode(encode(weight));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.begin()->attributes.setMask, static_cast<uint32_t>(TextAttributes::FONT_WEIGHT));
    EXPECT_EQ(read.begin()->attributes.fontWeight, 700);
    EXPECT_EQ(read.begin()->attributes.fontFamily, "kept though unset");
}

TEST(AttributedTextBuffer, ShortNegativeOrEmptyBuffersHoldNoRuns)
{
    // The strings with zero bytes in them are given a length, as a literal would end at the first
    // zero. 0xFFFFFFFF and 0x80000000 are negative as signed 32-bit counts, and le32(1) promises a
    // run that does not follow.
    for (const std::string& data :
         {std::string(), std::string("\x01", 1), std::string("\x01\x00\x00", 3), le32(0), le32(0xFFFFFFFF),
          le32(0x80000000), le32(1)})
        EXPECT_TRUE(decode(data).empty()) << hex(data);

    // A new GstBuffer has no memory attached, so this reaches the reader without any bytes to map.
    // The reader does not take over the reference, and the test drops it.
    GstBuffer* empty = gst_buffer_new();
    EXPECT_TRUE(attributedTextFromBuffer(empty).empty());
    gst_buffer_unref(empty);
}

TEST(AttributedTextBuffer, ReaderTakesAnyNonZeroBooleanAndDropsUnknownMaskBits)
{
    AttributedText text;
    TextAttributes fresh;
    // Fallback starts out true, so it is cleared here; otherwise the true read back below would
    // not show that the byte 0xFF was taken as true.
    fresh.fallback = false;
    text.append(fresh, "x");
    std::string data = encode(text);
    // Offsets in the one run: the mask at 4, strike-through at 4 + 4 + 8 + 24 + 6 + 4 + 3 + 4 = 57,
    // fallback at 57 + 1 + 3 = 61.
    data[57] = '\x02';
    data[61] = '\xff';
    // The top twelve bits are set along with RISE, and only RISE may come back.
    data.replace(4, 4, le32(0xFFF00000 | TextAttributes::RISE));
    const AttributedText read = decode(data);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read.begin()->attributes.strikeThrough);
    EXPECT_TRUE(read.begin()->attributes.fallback);
    EXPECT_EQ(read.begin()->attributes.setMask, static_cast<uint32_t>(TextAttributes::RISE));
}

TEST(AttributedTextBuffer, CutBuffersGiveTheRunsTheyHoldCompletely)
{
    AttributedText text;
    text.append(richAttributes(), "first line\nsecond");
    text.append(TextAttributes(), "two");
    text.append(richAttributes(), "\xe2\x82\xac");
    const std::string data = encode(text);
    // The first run ends at 4 + 78 + 12 + 11 + 2 + 17 = 124 and the second at 124 + 78 + 3 = 205.
    // Both must follow any change to the strings above.
    const std::size_t firstEnd = 4 + 78 + 12 + 11 + 2 + 17;
    const std::size_t secondEnd = firstEnd + 78 + 3;

    // The count at the front still says three for every cut of four bytes or more, so the reader
    // has to notice by itself where the data stops. At 204 bytes one run comes back, at 205 two,
    // and the third needs the very last byte.
    for (std::size_t length = 0; length <= data.size(); ++length)
    {
        const AttributedText cut = decode(data.substr(0, length));
        const std::size_t complete = length < firstEnd ? 0 : length < secondEnd ? 1 : length < data.size() ? 2 : 3;
        // This has to stop the test on a mismatch, since the loop below advances through text once
        // per run read and must not pass its end.
        ASSERT_EQ(cut.size(), complete) << "length " << length;
        auto expected = text.begin();
        for (const AttributedText::Run& run : cut)
            EXPECT_EQ(run, *expected++) << "length " << length;
    }
}
