// MicroDVD files into frame-numbered cues; ffprobe is the judge of the frame numbers.
#include "Server/Subtitles/SubtitleParsers.h"
#include "SubtitleTestHelpers.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::AttributedText;
using Vantrell::Halvern::Subtitles::attributedTextFromBuffer;
using Vantrell::Halvern::Subtitles::parseMicroDVD;
using Vantrell::Halvern::Subtitles::SubtitleData;
using SubtitleTest::cues;
using SubtitleTest::cueText;

namespace {

// Writes each cue as {start+duration "text"} and a blank, which is why expected strings end in a
// blank. The buffers' time fields hold frame numbers here, so they are printed without conversion.
std::string describe(const SubtitleData& data)
{
    std::string out;
    for (GstBuffer* cue : cues(data))
        out += "{" + std::to_string(GST_BUFFER_PTS(cue)) + "+" + std::to_string(GST_BUFFER_DURATION(cue)) + " \"" +
               cueText(cue) + "\"} ";
    return out;
}

} // namespace

TEST(MicroDVDParser, LinesBecomeCuesAsTabled)
{
    struct Case
    {
        const char* what;
        std::string file;
        // The highest number of cues to read; -1 sets no limit, and 0 gives a track without cues.
        int limit;
        std::string cues;
    };
    // The duration is the end minus the start, so {30}{60} gives 30, and an end that is empty or
    // too early gives 0. 2147483649 is 2^31 + 1, which as a signed 32-bit number is negative and
    // so counts as before frame 5. The start 3000000000 is kept as an unsigned number.
    const Case cases[] = {
        {"a cue with a line break", "{0}{25}Hello|World\n", -1, "{0+25 \"Hello\nWorld\"} "},
        {"an empty end gives duration 0", "{100}{}Text\n", -1, "{100+0 \"Text\"} "},
        {"an end before the start gives duration 0", "{100}{50}Back\n", -1, "{100+0 \"Back\"} "},
        {"the frame rate line stays a cue of length 0", "{1}{1}25\n{30}{60}A\n", -1, "{1+0 \"25\"} {30+30 \"A\"} "},
        {"colour and font codes go", "{10}{20}{c:$0000FF}{f:Arial}Blue\n", -1, "{10+10 \"Blue\"} "},
        {"blanks between the braces", "{5} {15} spaced\n", -1, "{5+10 \"spaced\"} "},
        {"a last line without a line feed", "{1}{2}a\n{3}{4}b", -1, "{1+1 \"a\"} {3+1 \"b\"} "},
        {"other lines are skipped", "nonsense\n\n{x}{1}no\n{7}{8}yes\n", -1, "{7+1 \"yes\"} "},
        {"an empty text still makes a cue", "{1}{2}\n{3}{4}{y:i}\n", -1, "{1+1 \"\"} {3+1 \"\"} "},
        {"limit", "{1}{2}a\n{3}{4}b\n{5}{6}c\n{7}{8}d\n{9}{10}e\n{11}{12}f\n{13}{14}g\n{15}{16}h\n{17}{18}i\n{19}{20}j\n", 3,
         "{1+1 \"a\"} {3+1 \"b\"} {5+1 \"c\"} "},
        {"limit 0", "{1}{2}a\n", 0, ""},
        {"an end that reads as a negative number", "{5}{2147483649}x\n", -1, "{5+0 \"x\"} "},
        {"an unsigned start above the signed range", "{3000000000}{5}x\n", -1, "{3000000000+0 \"x\"} "},
    };
    for (const Case& c : cases)
    {
        AutoPtr<SubtitleData> data = parseMicroDVD(String(c.file), c.limit);
        EXPECT_EQ(data->mimeType(), "application/x-attributed-text");
        EXPECT_EQ(data->header(), nullptr);
        // The unit tells users of the track that its times are frame numbers. They become real
        // time only with a frame rate, which the parser does not take as an argument.
        EXPECT_EQ(data->timestampUnit(), SubtitleData::Frames);
        EXPECT_EQ(describe(*data), c.cues) << c.what;
    }
}

TEST(MicroDVDParser, StyleCodesBecomeFormatting)
{
    AutoPtr<SubtitleData> data = parseMicroDVD("{0}{25}Hello|{y:i}World\n{30}{40}{Y:b}{Y:u}Loud\n", -1);
    // The test indexes the first two cues below, so it has to stop here if there are fewer.
    ASSERT_EQ(data->cues().size(), 2u);

    const AttributedText first = attributedTextFromBuffer(cues(*data)[0]);
    // A code written after the bar styles only its own line, so the cue splits into two runs. The
    // line feed that replaces the bar stays with the unstyled first run.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first.begin()->text, "Hello\n");
    EXPECT_EQ(first.begin()->attributes.setMask, 0u);
    EXPECT_EQ(std::next(first.begin())->text, "World");
    EXPECT_EQ(std::next(first.begin())->attributes.toString(), "FONT_STYLE: 2");

    const AttributedText second = attributedTextFromBuffer(cues(*data)[1]);
    // Two codes in a row add up on one run, and a capital Y is read here as well.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second.begin()->attributes.toString(), "FONT_WEIGHT: 700, UNDERLINE: 1");
}

TEST(MicroDVDParser, InvalidUTF8EndsTheFileKeepingEarlierCues)
{
    // The byte 0xff cannot occur in UTF-8. Reading stops at the line that holds it, so the valid
    // cue 5 to 6 is lost too, but the track with the first cue is still returned.
    AutoPtr<SubtitleData> data = parseMicroDVD("{1}{2}a\n{3}{4}b\xff\n{5}{6}c\n", -1);
    EXPECT_EQ(describe(*data), "{1+1 \"a\"} ");
}

TEST(MicroDVDParser, FrameNumbersEqualFfprobes)
{
    SUBTITLE_REQUIRE_TOOL("ffprobe");
    PelloroTest::TempDir dir;
    const std::string body = "{25}{75}First|second line\n"
                             "{100}{150}{y:i}Italic\n"
                             "{200}{260}{c:$0000FF}Blue\n"
                             "{1000}{1100}Far\n";
    struct Fixture
    {
        std::string content;
        bool rateLine;
    };
    // The same body is read without a rate line, with a whole rate and with a fractional one that
    // ends in CRLF. The frame numbers must not depend on the rate.
    const Fixture fixtures[] = {{body, false}, {"{1}{1}25\n" + body, true}, {"{1}{1}23.976\r\n" + body, true}};
    int index = 0;
    for (const Fixture& fixture : fixtures)
    {
        const std::string path = dir.file("cues" + std::to_string(index++) + ".sub");
        SubtitleTest::writeFile(path, fixture.content);
        // The options print one bare "pts,duration" line for each packet, which numberPairs turns
        // into pairs. Both numbers are compared as frames, without scaling.
        const std::string output = PelloroTest::ffprobe(
            "-f microdvd -of csv=p=0 -show_entries packet=pts,duration " + PelloroTest::shellQuote(path));
        std::vector<std::pair<uint64_t, uint64_t>> theirs;
        for (const auto& packet : SubtitleTest::numberPairs(output))
            theirs.emplace_back(uint64_t(packet.first), uint64_t(packet.second));
        // Without this check, an ffprobe run that printed nothing could match an empty result of
        // the parser.
        ASSERT_FALSE(theirs.empty()) << fixture.content;

        std::vector<std::pair<uint64_t, uint64_t>> ours;
        for (GstBuffer* cue : cues(*parseMicroDVD(String(fixture.content), -1)))
            ours.emplace_back(GST_BUFFER_PTS(cue), GST_BUFFER_DURATION(cue));
        // ffmpeg takes a leading {1}{1} line as the frame rate; it stays a cue of length 0 here.
        if (fixture.rateLine)
        {
            ASSERT_FALSE(ours.empty());
            EXPECT_EQ(ours.front(), std::make_pair(uint64_t(1), uint64_t(0)));
            // ffprobe lists no packet for the rate line, so our cue for it has to go before the
            // two lists line up.
            ours.erase(ours.begin());
        }
        EXPECT_EQ(ours, theirs) << fixture.content;
    }
}
