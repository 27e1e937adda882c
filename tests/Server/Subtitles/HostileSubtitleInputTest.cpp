// Hostile input: damaged cue buffers and random text through the parsers. Run under the
// address and undefined-behaviour sanitizers, where a read out of bounds or an overflow fails.
#include "Server/Subtitles/AttributedTextBuffer.h"
#include "Server/Subtitles/SubtitleParsers.h"
#include "SubtitleTestHelpers.h"

#include <Poco/RegularExpression.h>

#include <gtest/gtest.h>

#include <random>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::AttributedText;
using Vantrell::Halvern::Subtitles::attributedTextFromBuffer;
using Vantrell::Halvern::Subtitles::parseASS;
using Vantrell::Halvern::Subtitles::parseMicroDVD;
using Vantrell::Halvern::Subtitles::parseSRT;
using Vantrell::Halvern::Subtitles::parseSRTFormatting;
using Vantrell::Halvern::Subtitles::SubtitleData;
using SubtitleTest::bytes;
using SubtitleTest::decode;
using SubtitleTest::cues;

namespace {

// Cleans the track and reads every cue back.
void consume(SubtitleData& data)
{
    data.sanitize();
    // Only a track of this MIME type holds cues that attributedTextFromBuffer can read, so a track
    // of another type is cleaned and then left alone.
    if (data.mimeType() != "application/x-attributed-text")
        return;
    for (GstBuffer* cue : cues(data))
        attributedTextFromBuffer(cue);
}

// Pieces of the three formats, so random texts reach deep into the parsers.
const char* const PIECES[] = {
    "{",  "}",  "{1}", "{y:i}", "|",  "<",        ">",       "<b>",      "</b>",   "<i", "</",  "font", "color",
    "=",  "\"", " ",   "\t",    "\n", "\r\n",     ":",       ",",        ".",      "-->", "00", "1",   "999999",
    "9",  "x",  "é",   "\xff",  "\xc3", "Dialogue:", "Format:", "[Events]", "start", "end", "text", "\\N",
};

// Joins 0 to 40 pieces picked with repetition. The generator comes by reference, so each call
// moves it on and gives a new text; a copy would yield the same text on each call.
std::string randomText(std::mt19937& random)
{
    std::uniform_int_distribution<int> count(0, 40);
    // The distribution includes both of its ends, so the upper one is the last index, not the
    // number of pieces.
    std::uniform_int_distribution<std::size_t> piece(0, sizeof(PIECES) / sizeof(PIECES[0]) - 1);
    std::string text;
    for (int i = count(random); i > 0; --i)
        text += PIECES[piece(random)];
    return text;
}

} // namespace

TEST(HostileSubtitleInput, DamagedCueBuffersDecodeWithinTheirBytes)
{
    AutoPtr<SubtitleData> data =
        parseSRT("1\n00:00:01,000 --> 00:00:02,000\n<b>bold <font color=\"#ABCDEF\">colour</font></b>\n"
                 "<i>two\xc3\xa9 lines</i> <u>under</u>\n\n"
                 "2\n00:00:03,000 --> 00:00:04,000\nplain\n");
    ASSERT_EQ(data->cues().size(), 2u);

    // A fixed seed repeats the same damage on each run, so a failure can be reproduced.
    std::mt19937 random(51);
    std::uniform_int_distribution<int> byte(0, 255);
    for (GstBuffer* cue : cues(*data))
    {
        const std::string valid = bytes(cue);
        const std::size_t runs = attributedTextFromBuffer(cue).size();
        // The bound leaves out the full length, so each prefix lacks at least one byte and must
        // lose at least one run. A run that is cut short is therefore dropped, and a cue with a
        // single run has to decode to none.
        for (std::size_t length = 0; length < valid.size(); ++length)
            EXPECT_LT(decode(valid.substr(0, length)).size(), runs) << length;

        // Every byte in turn overwritten: lengths and counts go wild.
        for (std::size_t at = 0; at < valid.size(); ++at)
        {
            // Starting from the valid bytes again keeps the damage to one position at a time. What
            // decode returns is not compared, as changed text bytes may still decode; the call
            // only has to finish.
            std::string damaged = valid;
            damaged[at] = static_cast<char>(byte(random));
            decode(damaged);
            damaged[at] = '\xff';
            decode(damaged);
        }
    }

    for (int i = 0; i < 2000; ++i)
    {
        // The remainder gives lengths from 0 to 119, so empty and very short buffers occur as
        // well.
        std::string noise(static_cast<std::size_t>(byte(random) % 120), '\0');
        for (char& c : noise)
            c = static_cast<char>(byte(random));
        // Every second noise buffer that is long enough gets a fixed start in place of its first
        // four bytes. The explicit length 4 is needed because the zero bytes would otherwise end
        // the string after its first byte.
        if (noise.size() >= 4 && i % 2 == 0)
            noise.replace(0, 4, std::string("\x03\x00\x00\x00", 4));
        decode(noise);
    }
}

TEST(HostileSubtitleInput, RandomTextNeverBreaksTheParsers)
{
    std::mt19937 random(51);
    for (int i = 0; i < 1500; ++i)
    {
        const String text(randomText(random));
        parseSRTFormatting(text);
        try
        {
            consume(*parseSRT(text));
        }
        catch (const Poco::RegularExpressionException&)
        {
            // Not UTF-8: the one failure SubRip reading reports.
        }
        // The limit -1 reads all cues, while 2 also takes the path that stops early.
        consume(*parseMicroDVD(text, -1));
        consume(*parseMicroDVD(text, 2));
        // The section and Format lines in front let random Dialogue: pieces meet a known column
        // list, which the bare text below seldom provides.
        consume(*parseASS("[Events]\nFormat: Layer, Start, End, Style, Text\n" + text));
        consume(*parseASS(text));
    }
}

TEST(HostileSubtitleInput, ExtremeTimesStayDefined)
{
    // The values lie around the limits of 32-bit integers, and the last one exceeds 64 bits. Even
    // 2147483647 hours are about 7.7e21 ns, far more than 64 bits hold, so both the reading of
    // digits and the multiplication are put to the test.
    const char* const times[] = {"999999", "2147483647", "2147483648", "4294967295", "99999999999999999999"};
    for (const char* hours : times)
    {
        const std::string h = hours;
        consume(*parseSRT(String("1\n" + h + ":59:59,999 --> " + h + ":99:99,99999999999\nx\n")));
        consume(*parseASS(String("[Events]\nFormat: Start, End, Text\nDialogue: " + h + ":59:59.99," + h +
                                 ":00:00.999999999999999999999999999999,x\n")));
        consume(*parseMicroDVD(String("{" + h + "}{" + h + "}x\n"), -1));
    }
}
