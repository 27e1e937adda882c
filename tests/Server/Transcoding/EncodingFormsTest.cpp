// Interlaced and telecined video through the video segment with the real encoder, and the audio
// segment's resampling, AC-3 output and offline timestamps, and the I-frame segment over
// three-second segments, judged by ffprobe and ffmpeg.
#include "PipelineSuite.h"

#include "DecodedSegmentRun.h"

#include "Server/Transcoding/AudioSegment.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/PipelineSegments.h"
#include "Server/Transcoding/VideoSegment.h"
#include "support/Command.h"
#include "support/EngineResources.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "support/TreePaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

using namespace Vantrell::Halvern::Transcoding;
using Vantrell::Foundation::AutoPtr;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

// Each test builds its source with ffmpeg, attaches one branch to one stream of a topology, runs a
// segment on that branch and reads the written file back with ffprobe or ffmpeg. The helpers below
// leave the current topology in the fixture, so a test works with one branch at a time.
class EncodingForms : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        PelloroTest::useEngineResources(PelloroTest::treePath("PELLORO_RESOURCES_DIR"));
        PipelineTest::ensureTranscodingElements();
    }

    // A live branch of the given profile on a fresh stream of the kind.
    AutoPtr<Topology::Branch> liveBranch(AutoPtr<Profile> profile, bool video)
    {
        topology = new LiveTopology(LiveTopology::Regular, 5, 2, "");
        return branchOn(profile, video);
    }

    // Same as liveBranch but on a plain Topology; the audio test uses it for its offline pass,
    // where the packet times are checked.
    AutoPtr<Topology::Branch> offlineBranch(AutoPtr<Profile> profile, bool video)
    {
        topology = new Topology();
        return branchOn(profile, video);
    }

    // Needs `topology` to be set already, since it is dereferenced at once; liveBranch and
    // offlineBranch assign it just before calling. The branch returned is the one attached to the
    // new stream.
    AutoPtr<Topology::Branch> branchOn(AutoPtr<Profile> profile, bool video)
    {
        AutoPtr<Topology::Stream> stream;
        if (video)
            stream = new Topology::VideoStream("video_0");
        else
            stream = new Topology::AudioStream("audio_0");
        topology->addStream(stream);
        AutoPtr<Topology::Branch> branch(new Topology::Branch(profile));
        stream->addBranch(branch);
        return branch;
    }

    static AutoPtr<Profile> variable720p()
    {
        AutoPtr<VideoTranscodingProfile> profile = VideoTranscodingProfile::forNameAndStream("2000", nullptr);
        // Replaces the target of the profile found under "2000". With it the tests expect
        // 1920x1080 to come out as 1280x720, while 320x240 keeps its size.
        profile->targetBitrate = -6; // "variable-720p"
        return AutoPtr<Profile>(profile);
    }

    // The video segment with the deinterlacing mode on `input`, muxed into an MP4 file.
    bool encodeVideo(const std::string& input, int deinterlaceMode, const std::string& output)
    {
        AutoPtr<Topology::Branch> branch = liveBranch(variable720p(), true);
        TranscodingOptions options;
        options.deinterlaceMode = deinterlaceMode;
        TranscodingQuirks quirks;
        return PelloroTest::runDecodedSegment(input,
                                              "h264parse name=entry ! mp4mux ! filesink location=\"" + output + "\"",
                                              [&](GstBin* bin, GstPad* pad) {
                                                  // The lambda captures branch, options and quirks by
                                                  // reference; they are locals of encodeVideo and live
                                                  // until runDecodedSegment has returned.
                                                  return new VideoSegment(bin, pad, branch, options, quirks);
                                              });
    }

    static std::string probe(const std::string& entries, const std::string& file)
    {
        // With p=0 a row holds bare values such as "h264,1280,720,25/1", and grep drops empty
        // rows. Only the text is returned, not the exit code, so a failed probe shows up as a
        // mismatch in the caller's comparison. The final newline stays, which is why expected
        // strings end in one.
        return runCommand("ffprobe -v error -show_entries " + entries + " -of csv=p=0 " + shellQuote(file) +
                          " | grep .")
            .output;
    }

    // A member rather than a local of liveBranch, so the topology outlives the helper that made it
    // and is there while the segment runs. A second call replaces it.
    AutoPtr<Topology> topology;
};

// "a/b" as a number; 0 when it is not a fraction.
double fraction(const std::string& text)
{
    // "24000/1001" gives about 23.976. The newline ffprobe leaves at the end does no harm, because
    // atof stops at it.
    const size_t slash = text.find('/');
    if (slash == std::string::npos)
        return 0;
    const double den = std::atof(text.c_str() + slash + 1);
    // ffprobe prints "0/0" for a rate it does not know; the guard turns that into 0 instead of a
    // division by zero.
    return den > 0 ? std::atof(text.substr(0, slash).c_str()) / den : 0;
}

// ffmpeg's "idet" multi-frame verdict on a file; all -1 when it gave none.
struct FieldVerdict
{
    int interlaced = -1; // top or bottom field first
    int progressive = -1;
    // Counts undetermined frames too, so it can exceed interlaced plus progressive. The caller
    // must check it: with all fields at -1, interlaced * 20 <= total would hold (-20 <= -1), and
    // only the lower bound on total fails.
    int total = -1;
    std::string report;
};

FieldVerdict detectFields(const std::string& file)
{
    FieldVerdict verdict;
    // idet logs its summary to stderr, so stderr is merged into the pipe before grep picks the
    // line.
    verdict.report =
        runCommand("ffmpeg -nostdin -i " + shellQuote(file) + " -vf idet -f null - 2>&1 | grep 'Multi frame'").output;
    std::smatch m;
    // The match keeps iterators into the searched string, so it runs on verdict.report, which
    // outlives it, and not on a temporary.
    if (!std::regex_search(verdict.report, m,
                           std::regex("TFF: *([0-9]+) *BFF: *([0-9]+) *Progressive: *([0-9]+) *Undetermined: *([0-9]+)")))
        return verdict;
    // For "TFF: 25 BFF: 0 Progressive: 0 Undetermined: 0" this gives interlaced 25, progressive 0
    // and total 25.
    verdict.interlaced = std::atoi(m[1].str().c_str()) + std::atoi(m[2].str().c_str());
    verdict.progressive = std::atoi(m[3].str().c_str());
    verdict.total = verdict.interlaced + verdict.progressive + std::atoi(m[4].str().c_str());
    return verdict;
}

} // namespace

TEST_F(EncodingForms, ForcedDeinterlacingOfTopFieldFirstVideoGivesProgressiveFrames)
{
    // One second of 1080i25, top field first, each field from its own moment.
    const std::string input = PelloroTest::mediaFixture(
        "forms-1080i25.mkv", "-f lavfi -i testsrc2=size=1920x540:rate=50 -t 1 -vf tinterlace=mode=merge,setfield=tff "
                             "-c:v libx264 -preset ultrafast -flags +ilme+ildct -x264-params tff=1 -field_order tt "
                             "-pix_fmt yuv420p");
    // The fixture itself is seen as interlaced, so the check below can fail.
    const FieldVerdict before = detectFields(input);
    // The 50 half-height pictures are woven in pairs into 25 frames of 1080 lines, and each of
    // them must be seen as interlaced.
    ASSERT_EQ(before.interlaced, 25) << before.report;

    PelloroTest::TempDir out;
    const std::string output = out.file("p.mp4");
    ASSERT_TRUE(encodeVideo(input, 2, output));
    // 25/1 means the two fields of a frame end up in one output frame; one frame per field would
    // give 50/1.
    EXPECT_EQ(probe("stream=codec_name,width,height,avg_frame_rate", output), "h264,1280,720,25/1\n");
    const FieldVerdict after = detectFields(output);
    EXPECT_GE(after.total, 25) << after.report;
    // With 25 frames one interlaced verdict passes (20 <= 25) and two do not (40 > 25).
    EXPECT_LE(after.interlaced * 20, after.total) << "at most one frame in twenty looks interlaced: " << after.report;
    EXPECT_GT(after.progressive, after.total / 2) << after.report;
}

TEST_F(EncodingForms, InverseTelecineBringsTelecinedVideoBackToFilmRate)
{
    // Two seconds of film (24000/1001) telecined to 30000/1001.
    const std::string input = PelloroTest::mediaFixture(
        "forms-telecined.mkv", "-f lavfi -i testsrc2=size=320x240:rate=24000/1001 -t 2 -vf telecine "
                               "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
    // Telecine spreads four film frames over five, and 24000/1001 * 5/4 is 30000/1001. Checking
    // this first shows that the input really has the higher rate.
    ASSERT_EQ(probe("stream=avg_frame_rate", input), "30000/1001\n");
    PelloroTest::TempDir out;
    const std::string output = out.file("f.mp4");
    ASSERT_TRUE(encodeVideo(input, 3, output));
    const std::string rates = probe("stream=codec_name,width,height,avg_frame_rate", output);
    // Splits "h264,320,240,24000/1001" after its last comma. When the probe gave no comma, rfind
    // returns npos and npos + 1 wraps to 0, so the left part is empty and the comparison fails
    // without an exception.
    EXPECT_EQ(rates.substr(0, rates.rfind(',') + 1), "h264,320,240,") << rates;
    const double rate = fraction(rates.substr(rates.rfind(',') + 1));
    // The tolerance lets a rounded 24/1 pass (0.024 away) but not the telecined 29.97.
    EXPECT_NEAR(rate, 24000.0 / 1001, 0.1) << rates;
    // probe pastes its argument into the command line, so -count_frames can ride along; without it
    // ffprobe does not fill nb_read_frames. Two seconds of film are about 48 frames, hence the
    // bounds 46 and 49.
    const int frames = std::atoi(probe("stream=nb_read_frames -count_frames", output).c_str());
    EXPECT_GE(frames, 46);
    EXPECT_LE(frames, 49);
}

TEST_F(EncodingForms, MonoAt24KilohertzIsResampledTo48AndOfflinePacketTimesIncrease)
{
    const std::string input = PelloroTest::mediaFixture(
        "forms-mono24k.wav", "-f lavfi -i sine=frequency=440:sample_rate=24000 -ac 1 -t 2 -c:a pcm_s16le");
    PelloroTest::TempDir out;
    for (bool live : {true, false})
    {
        SCOPED_TRACE(live ? "live" : "offline");
        AutoPtr<Profile> profile(AudioTranscodingProfile::forName("128"));
        // Each pass replaces the fixture's topology, so the live and the offline run share no
        // stream or branch.
        AutoPtr<Topology::Branch> branch = live ? liveBranch(profile, false) : offlineBranch(profile, false);
        const std::string output = out.file(live ? "live.mka" : "offline.mka");
        ASSERT_TRUE(PelloroTest::runDecodedSegment(
            input, "matroskamux name=entry ! filesink location=\"" + output + "\"", [&](GstBin* bin, GstPad* pad) {
                return new AudioSegment(bin, pad, branch, TranscodingOptions());
            }));
        EXPECT_EQ(probe("stream=codec_name,sample_rate,channels", output), "aac,48000,1\n");
        // At this log level ffmpeg prints errors alone, so an empty output means the file decoded
        // to its end without one.
        EXPECT_EQ(runCommand("ffmpeg -nostdin -v error -i " + shellQuote(output) + " -f null - 2>&1").output, "");
        if (live)
            continue;
        std::istringstream times(probe("packet=pts_time", output));
        std::string line;
        double last = -1e9;
        // Two seconds at 48000 Hz in frames of 1024 samples are 93.75 packets; the check asks for
        // at least 90 of them.
        int count = 0;
        int outOfOrder = 0;
        while (std::getline(times, line))
        {
            const double t = std::atof(line.c_str());
            // The increment comes first, so every packet is counted even when the time comparison
            // is skipped. The first packet has no predecessor, and an equal time counts as out of
            // order.
            if (count++ > 0 && t <= last)
                ++outOfOrder;
            last = t;
        }
        // Two seconds of 1024-sample frames at 48 kHz.
        EXPECT_GE(count, 90);
        EXPECT_EQ(outOfOrder, 0) << "packet times strictly increase";
    }
}

TEST_F(EncodingForms, Ac3ProfileWritesAc3At640Kilobits)
{
    // One sine is copied into all six channels of a 5.1 layout, so the encoder gets true
    // six-channel input.
    const std::string input = PelloroTest::mediaFixture(
        "forms-51.wav", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -af "
                        "\"pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0\" -c:a pcm_s16le");
    PelloroTest::TempDir out;
    const std::string output = out.file("o.ac3");
    AutoPtr<Topology::Branch> branch = liveBranch(AutoPtr<Profile>(AudioTranscodingProfile::forName("ac-3")), false);
    ASSERT_TRUE(PelloroTest::runDecodedSegment(input, "ac3parse name=entry ! filesink location=\"" + output + "\"",
                                               [&](GstBin* bin, GstPad* pad) {
                                                   return new AudioSegment(bin, pad, branch, TranscodingOptions());
                                               }));
    EXPECT_EQ(probe("stream=codec_name,sample_rate,channels,bit_rate", output), "ac3,48000,6,640000\n");
    EXPECT_EQ(runCommand("ffmpeg -nostdin -v error -i " + shellQuote(output) + " -f null - 2>&1").output, "");
}

TEST_F(EncodingForms, IFrameSegmentKeepsOneSmallKeyFramePerThreeSeconds)
{
    // Four seconds of 1080p at a low rate, so the decoder has little to do.
    const std::string input = PelloroTest::mediaFixture(
        "forms-1080p5.mkv", "-f lavfi -i testsrc=size=1920x1080:rate=5 -t 4 -c:v libx264 -preset ultrafast "
                            "-pix_fmt yuv420p");
    // The segment length of 3 seconds given here is what places the second key frame at 3.0 in the
    // last check. Of the 20 input frames (4 seconds at 5 per second), two remain.
    topology = new LiveTopology(LiveTopology::IFrame, 3, 2, "iframe");
    AutoPtr<Topology::Stream> stream(new Topology::VideoStream("video_0"));
    topology->addStream(stream);
    AutoPtr<Topology::Branch> branch(new Topology::Branch());
    stream->addBranch(branch);
    PelloroTest::TempDir out;
    const std::string output = out.file("i.mp4");
    ASSERT_TRUE(PelloroTest::runDecodedSegment(input,
                                               "h264parse name=entry ! mp4mux ! filesink location=\"" + output + "\"",
                                               [&](GstBin* bin, GstPad* pad) {
                                                   return new VideoIFrameSegment(bin, pad, branch, TranscodingOptions());
                                               }));
    // A fifth of 1920x1080 in both directions, so the shape of the picture is kept.
    EXPECT_EQ(probe("stream=codec_name,width,height", output), "h264,384,216\n");
    // Side data of a frame prints as an empty row of its own.
    EXPECT_EQ(runCommand("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pts_time -of csv=p=0 " +
                         shellQuote(output) + " | grep . | sed 's/,$//'")
                  .output,
              "1,0.000000\n1,3.000000\n");
}
