// The progressive Matroska stream a Cast receiver reads, served by the pelloro-live-session tool
// for files with the audio formats it passes through: mkvinfo and mpv judge its block flags
// against ffprobe's view of the file. Fixtures are short (8 s, small pictures).
#include "HlsClientChecks.h"

#include "support/Command.h"
#include "support/MatroskaBlocks.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>

using PelloroTest::LiveSession;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

struct AudioFormat
{
    // Becomes part of the fixture's file name and of the test's name, where GoogleTest accepts no
    // hyphen, so AC-3 would not do.
    const char* name;
    const char* encoder; // ffmpeg's audio options
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AudioFormat. PrintToStringParamName makes the test's suffix from its output.
void PrintTo(const AudioFormat& format, std::ostream* out)
{
    *out << format.name;
}

const AudioFormat FORMATS[] = {
    {"AAC", "-c:a aac -b:a 64k"}, {"AC3", "-c:a ac3 -b:a 128k"}, {"MP3", "-c:a libmp3lame -b:a 64k"}};

std::string sourceWith(const AudioFormat& format)
{
    // 8 s at 25 frames per second are 200 pictures, and -g 25 allows at most 25 from one key frame
    // to the next, so there are at least 8 key frames to compare.
    return PelloroTest::mediaFixture(std::string("progressive-") + format.name + ".mkv",
                                     "-f lavfi -i testsrc2=size=192x108:rate=25 -f lavfi -i sine=sample_rate=48000 "
                                     "-t 8 -c:v libx264 -bf 2 -g 25 -pix_fmt yuv420p -ac 2 " +
                                         std::string(format.encoder));
}

// ffprobe prints a line of flags for each video packet and marks key packets with K; the
// comparison adds 1 or 0 per line.
size_t keyFrameCount(const std::string& path)
{
    std::istringstream lines(
        PelloroTest::ffprobe("-select_streams v:0 -show_entries packet=flags -of csv=p=0 " + shellQuote(path)));
    size_t keys = 0;
    std::string line;
    while (std::getline(lines, line))
        keys += line.find('K') != std::string::npos;
    return keys;
}

class ProgressiveStream : public ::testing::TestWithParam<AudioFormat>
{
};

} // namespace

TEST_P(ProgressiveStream, EveryAudioBlockIsKeyAndVideoKeepsItsKeyFrames)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    if (!PelloroTest::haveTool("curl") || !PelloroTest::haveTool("mkvinfo") || !PelloroTest::haveTool("mpv"))
        GTEST_SKIP() << "curl, mkvinfo and mpv are needed";
    const std::string source = sourceWith(GetParam());
    LiveSession s({"--video=passthrough", "--alternative-audio=passthrough", source});
    ASSERT_TRUE(s.ok()) << s.line;
    ASSERT_FALSE(s.simple.empty()) << s.line;
    std::string path = s.simple;
    // 7 is the length of ${TIME}. Without the placeholder, find would return npos and replace
    // would throw std::out_of_range.
    path.replace(path.find("${TIME}"), 7, "0");

    PelloroTest::TempDir dir;
    const std::string served = dir.file("served.mkv");
    // The body goes to the file through -o, so the output holds just the status code from -w and
    // can be compared whole.
    ASSERT_EQ(runCommand("curl -s -m 120 -o " + shellQuote(served) + " -w '%{http_code}' " + shellQuote(s.url(path)))
                  .output,
              "200");

    const PelloroTest::MatroskaBlockFlags flags = PelloroTest::matroskaBlockFlags(served);
    // Guards the count below, which would also be 0 if there were no blocks. 8 s at 48000 Hz are
    // 375 AAC frames of 1024 samples or 250 AC-3 frames of 1536.
    ASSERT_GT(flags.audio.size(), 100u) << "the whole 8 s of audio";
    EXPECT_EQ(std::count(flags.audio.begin(), flags.audio.end(), false), 0) << "audio blocks not marked key";
    // Fatal, because calling front() on an empty container is undefined.
    ASSERT_FALSE(flags.video.empty());
    EXPECT_TRUE(flags.video.front());
    EXPECT_EQ(size_t(std::count(flags.video.begin(), flags.video.end(), true)), keyFrameCount(source))
        << "one key video block per key frame of the file";
    EXPECT_FALSE(PelloroTest::mpvCallsItBroken(served));
}

INSTANTIATE_TEST_SUITE_P(PassedThrough, ProgressiveStream, ::testing::ValuesIn(FORMATS),
                         ::testing::PrintToStringParamName());
