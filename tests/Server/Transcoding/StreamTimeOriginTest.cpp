// Where a demuxer starts a file's stream time, against the running time of playing it from its
// start: what the live session adds to the key-frame index to cut where the pipeline cuts.
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/StreamTimeOrigin.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace Vantrell::Halvern::Transcoding;

namespace {

const char* const INPUTS = "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 -t 4 "
                           "-c:v libx264 -preset ultrafast -bf 2 -g 50 -pix_fmt yuv420p -c:a aac -b:a 32k ";

} // namespace

// A transport stream's pictures start 0.7 s after its first PCR (ffmpeg's mux delay), and its
// stream time starts at its lowest timestamp; an FLV file's stream time starts at its first tag,
// two B-frames (80 ms) in; Matroska's and MP4's at 0. A file that cannot be read gives none, at
// once; a file read before is not read again until it changes.
TEST(StreamTimeOrigin, IsWhereTheDemuxersFirstSegmentPutsTheVideo)
{
    if (!PelloroTest::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    PelloroTest::ensureGstInit();
    Bootstrap::registerComponents();
    struct Case
    {
        const char* file;
        const char* format;
        double origin;
    };
    const Case cases[] = {
        {"origin.ts", "-f mpegts", 0.7}, {"origin.flv", "-f flv", 0.08}, {"origin.mkv", "", 0}, {"origin.mp4", "", 0}};
    for (const Case& c : cases)
    {
        const std::string path = PelloroTest::mediaFixture(c.file, std::string(INPUTS) + c.format);
        Poco::Int64 origin = -1;
        EXPECT_TRUE(StreamTimeOrigin::ofFirstVideoStream(path, 10000, origin)) << c.file;
        EXPECT_NEAR(c.origin, double(origin) / 1e9, 0.0005) << c.file;
    }
    PelloroTest::TempDir dir;
    // What was read is kept for the file as it is: the same path rewritten (another size) is read
    // again.
    const std::string changing = dir.file("changing");
    PelloroTest::runCommand("cp " + PelloroTest::shellQuote(PelloroTest::mediaFixture("origin.ts", "")) + " " +
                            PelloroTest::shellQuote(changing));
    for (double expected : {0.7, 0.7, 0.0})
    {
        if (expected == 0.0)
            PelloroTest::runCommand("cp " + PelloroTest::shellQuote(PelloroTest::mediaFixture("origin.mkv", "")) +
                                    " " + PelloroTest::shellQuote(changing));
        Poco::Int64 origin = -1;
        EXPECT_TRUE(StreamTimeOrigin::ofFirstVideoStream(changing, 10000, origin));
        EXPECT_NEAR(expected, double(origin) / 1e9, 0.0005);
    }
    const std::string text = dir.file("text.mkv");
    PelloroTest::runCommand("echo not a film > " + PelloroTest::shellQuote(text));
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& unreadable : {text, dir.file("missing.mkv")})
    {
        Poco::Int64 origin = -1;
        EXPECT_FALSE(StreamTimeOrigin::ofFirstVideoStream(unreadable, 10000, origin)) << unreadable;
        EXPECT_EQ(0, origin);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
