// SubRip files into cues; ffprobe is the judge of their timing.
#include "Server/Subtitles/SubtitleParsers.h"
#include "SubtitleTestHelpers.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <cmath>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::AttributedText;
using Vantrell::Halvern::Subtitles::attributedTextFromBuffer;
using Vantrell::Halvern::Subtitles::parseSRT;
using Vantrell::Halvern::Subtitles::SubtitleData;
using SubtitleTest::cues;
using SubtitleTest::cueText;

namespace {

// Checks parseSRT in two ways: against tables of expected cues, and against the packet times
// ffprobe reports for the same text. Cues go through timedCues into plain start, duration and text
// values, which describe prints for the tables and the ffprobe test reduces to pairs of
// milliseconds. Other tests look at the formatting runs inside a cue and at text that makes the
// parser throw. Buffer times are in nanoseconds, and this is the number of them in a millisecond.
const uint64_t MS = 1000000;

struct Timed
{
    // Nanoseconds, taken unchanged from the buffer's presentation timestamp.
    uint64_t start;
    // A length, not an end time: a cue from 1,000 to 2,500 holds 1500 ms here.
    uint64_t duration;
    std::string text;
};

// Keeps the order in which the parser left the cues, so the table test also checks order. A caller
// that doesn't care about order has to sort.
std::vector<Timed> timedCues(const SubtitleData& data)
{
    std::vector<Timed> out;
    for (GstBuffer* cue : cues(data))
        out.push_back({GST_BUFFER_PTS(cue), GST_BUFFER_DURATION(cue), cueText(cue)});
    return out;
}

// Division drops any part of a millisecond. Each cue is followed by a blank, so expected strings
// end in one too, and no cues at all give the empty string.
std::string describe(const std::vector<Timed>& cues)
{
    std::string out;
    for (const Timed& cue : cues)
        out += "{" + std::to_string(cue.start / MS) + "ms+" + std::to_string(cue.duration / MS) + "ms \"" + cue.text +
               "\"} ";
    return out;
}

// Start and duration of every packet, in milliseconds, as ffprobe reads the file.
std::vector<std::pair<long, long>> probePackets(const std::string& path, const std::string& format)
{
    // With p=0 the csv writer leaves out the section name at the start of each line, so only the
    // two times remain to be read as numbers. The path is quoted because it becomes part of a
    // command line.
    const std::string output = PelloroTest::ffprobe(
        "-f " + format + " -of csv=p=0 -show_entries packet=pts_time,duration_time " + PelloroTest::shellQuote(path));
    std::vector<std::pair<long, long>> packets;
    // The times arrive as decimal seconds. Rounding matters because a product such as 1.001 * 1000
    // can land just below 1001, and truncation would then give 1000.
    for (const auto& packet : SubtitleTest::numberPairs(output))
        packets.emplace_back(std::lround(packet.first * 1000), std::lround(packet.second * 1000));
    return packets;
}

} // namespace

TEST(SRTParser, CuesAreReadAsTabled)
{
    struct Case
    {
        // Shown when the cue comparison fails, to tell which row it was.
        const char* what;
        std::string file;
        // In the format of describe, with its trailing blank; empty when the file should give no
        // cue.
        std::string cues;
    };
    // Worked numbers: "01,5" is one second and 5 ms, so up to "01,500" leaves 495 ms. 01:02:03,004
    // is 3600 + 120 + 3 seconds and 4 ms, or 3723004 ms. Hour 999999 is about 3.6e18 ns, which
    // fits in 64 bits, while hour 9999999 is about 3.6e19 ns, above the limit of about 1.8e19.
    const Case cases[] = {
        {"two cues", "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n",
         "{1000ms+1500ms \"Hello\"} {3000ms+1000ms \"World\"} "},
        {"start equal to end makes no cue", "1\n00:00:01,000 --> 00:00:01,000\nNo\n\n2\n00:00:02,000 --> 00:00:03,000\nYes\n",
         "{2000ms+1000ms \"Yes\"} "},
        {"end before start makes no cue and its text is skipped",
         "1\n00:00:05,000 --> 00:00:04,000\nNo\n\n2\n00:00:06,000 --> 00:00:07,000\nYes\n", "{6000ms+1000ms \"Yes\"} "},
        {"full stops and no blanks around the arrow", "1\n00:00:01.000-->00:00:02.000\nDots\n",
         "{1000ms+1000ms \"Dots\"} "},
        {"CR LF", "1\r\n00:00:01,000 --> 00:00:02,000\r\nOne\r\ntwo  \r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nThree\r\n",
         "{1000ms+1000ms \"One\ntwo\"} {3000ms+1000ms \"Three\"} "},
        {"a fraction counts milliseconds whatever its digits", "1\n00:00:01,5 --> 00:00:01,500\nX\n",
         "{1005ms+495ms \"X\"} "},
        {"hours and minutes", "1\n01:02:03,004 --> 01:02:04,000\nH\n", "{3723004ms+996ms \"H\"} "},
        {"an empty italic pair makes no cue", "1\n00:00:01,000 --> 00:00:02,000\n<i></i>\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
         "{3000ms+1000ms \"B\"} "},
        {"an empty text makes no cue", "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
         "{3000ms+1000ms \"B\"} "},
        {"the last cue without a final line feed stays", "1\n00:00:01,000 --> 00:00:02,000\nLast",
         "{1000ms+1000ms \"Last\"} "},
        {"a final time line with nothing after it makes no cue", "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:03,000 --> 00:00:04,000\n",
         "{1000ms+1000ms \"A\"} "},
        {"a final time line without a line feed is not read", "1\n00:00:01,000 --> 00:00:02,000", ""},
        {"trailing text after the end time", "1\n00:00:01,000 --> 00:00:02,000 X1:100 X2:200\nPos\n",
         "{1000ms+1000ms \"Pos\"} "},
        {"text lines are trimmed, blank-only lines end the cue",
         "1\n00:00:01,000 --> 00:00:02,000\n  a  \n \t \nb\n", "{1000ms+1000ms \"a\"} "},
        {"hour 999999 fits in 64 bits", "1\n999999:00:00,000 --> 999999:00:01,000\nLate\n",
         "{3599996400000ms+1000ms \"Late\"} "},
        {"hours past the 64-bit range make no cue", "1\n9999999:00:00,000 --> 9999999:00:01,000\nNo\n", ""},
        {"nothing", "", ""},
    };
    for (const Case& c : cases)
    {
        AutoPtr<SubtitleData> data = parseSRT(String(c.file));
        // These three properties are expected of every row, even the empty file, so a parse
        // without cues must still return a data object.
        EXPECT_EQ(data->mimeType(), "application/x-attributed-text");
        EXPECT_EQ(data->header(), nullptr);
        // The unit that the division by MS in describe relies on.
        EXPECT_EQ(data->timestampUnit(), SubtitleData::Nanoseconds);
        EXPECT_EQ(describe(timedCues(*data)), c.cues) << c.what;
    }
}

// The line feed between the two text lines lies outside both tag pairs, so it forms a run of its
// own without attributes. That makes three runs for two formatted lines.
TEST(SRTParser, CueTextKeepsItsFormattingRuns)
{
    AutoPtr<SubtitleData> data = parseSRT("1\n00:00:01,000 --> 00:00:02,000\n<i>Two</i>\n<b>lines</b>\n");
    // Stops the test here on a wrong count, because the first cue is indexed next.
    ASSERT_EQ(data->cues().size(), 1u);
    const AttributedText text = attributedTextFromBuffer(cues(*data)[0]);
    // Fatal as well, since the iterator below is advanced twice without a check against the end.
    ASSERT_EQ(text.size(), 3u);
    auto run = text.begin();
    EXPECT_EQ(run->text, "Two");
    EXPECT_EQ(run->attributes.toString(), "FONT_STYLE: 2");
    // The increment moves the iterator itself, so the attribute check after it reads this same
    // run.
    EXPECT_EQ((++run)->text, "\n");
    EXPECT_EQ(run->attributes.setMask, 0u);
    EXPECT_EQ((++run)->text, "lines");
    EXPECT_EQ(run->attributes.toString(), "FONT_WEIGHT: 700");
}

TEST(SRTParser, InvalidUTF8OnAnExaminedLineThrows)
{
    // The bad bytes stand where the second cue's number would be. The readable first cue doesn't
    // save the call: the exception leaves parseSRT and no data is returned.
    EXPECT_THROW(parseSRT("1\n00:00:01,000 --> 00:00:02,000\nA\n\n\xff\xfe\n00:00:03,000 --> 00:00:04,000\nB\n"),
                 Poco::RegularExpressionException);
    // Here the bad byte follows the end time. 0xC3 opens a two-byte sequence, but a line feed
    // comes next instead of a continuation byte.
    EXPECT_THROW(parseSRT("1\n00:00:01,000 --> 00:00:02,000 \xc3\n"), Poco::RegularExpressionException);
}

TEST(SRTParser, StartsAndDurationsEqualFfprobes)
{
    SUBTITLE_REQUIRE_TOOL("ffprobe");
    PelloroTest::TempDir dir;
    const std::string files[] = {
        // CR LF, a multi-line cue, a three-line cue
        "1\r\n00:00:00,500 --> 00:00:02,250\r\nFirst line\r\nsecond line\r\n\r\n"
        "2\r\n00:00:03,000 --> 00:00:04,001\r\nOne\r\nTwo\r\nThree\r\n\r\n"
        "3\r\n01:00:00,000 --> 01:00:02,500\r\nAn hour in\r\n",
        // full-stop decimals, no blanks around the arrow, no final line feed
        "1\n00:00:01.000-->00:00:02.000\nDots\n\n"
        "2\n00:00:02.500-->00:00:05.125\n<i>Italic</i> and <b>bold</b>\n\n"
        "3\n00:10:00.000-->00:10:01.999\nThe end",
        // cues out of order, as ffmpeg leaves them
        "1\n00:00:09,000 --> 00:00:10,000\nlater\n\n2\n00:00:01,000 --> 00:00:02,000\nearlier\n",
    };
    int index = 0;
    for (const std::string& file : files)
    {
        // The running index gives each text its own file name: cues0.srt, cues1.srt and so on.
        const std::string path = dir.file("cues" + std::to_string(index++) + ".srt");
        // ffprobe reads the text from disk while parseSRT gets the same bytes from memory, so both
        // sides judge identical input.
        SubtitleTest::writeFile(path, file);
        std::vector<std::pair<long, long>> ours;
        // timedCues returns its vector by value, so the loop doesn't depend on the temporary
        // subtitle data staying alive.
        for (const Timed& cue : timedCues(*parseSRT(String(file))))
            ours.emplace_back(long(cue.start / MS), long(cue.duration / MS));
        std::vector<std::pair<long, long>> theirs = probePackets(path, "srt");
        // Pairs sort by start, then duration. With both lists sorted, the comparison is about
        // times only, which the file with cues out of order needs.
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        // Without this, a probe that printed nothing would agree with a parser that found nothing.
        ASSERT_FALSE(theirs.empty()) << path;
        EXPECT_EQ(ours, theirs) << file;
    }
}
