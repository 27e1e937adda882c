// The platform codecs in pipelines run by the element launcher, as a developer runs them:
// ffprobe counts and times what the decoders put out and compares it with libav's decoders,
// and reads what the encoder wrote.
#include "support/Command.h"
#include "support/Launcher.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <glob.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

using PelloroTest::CommandResult;
using PelloroTest::ffprobe;
using PelloroTest::runCommand;
using PelloroTest::runLauncher;
using PelloroTest::shellQuote;

namespace {

// glob returns nonzero both when nothing matches and when the search fails, so either case reads
// as no render node, and the hardware test below then runs instead of being skipped.
bool haveRenderNode()
{
    glob_t found;
    const bool any = glob("/dev/dri/renderD*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    globfree(&found);
    return any;
}

// Empty lines are skipped, so a blank line in ffprobe's output adds no entry: "a\n\nb\n" gives
// two.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> all;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            all.push_back(line);
    return all;
}

// Splits at commas and keeps empty inner fields, so "a,,b" gives three. A comma at the very end
// adds no field, because getline finds nothing after it: "a,b," gives two.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> all;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, ','))
        all.push_back(field);
    return all;
}

// Decodes `file` through `decoder` into GRAY8 pictures in Matroska.
CommandResult decodeToGray(const std::string& file, const std::string& chain, const std::string& decoder,
                           const std::string& output)
{
    // Both decoders of a case run behind the same demuxer and parser and in front of the same
    // converter, so a difference between two outputs comes from the decoder. GRAY8 leaves the
    // chroma out of the comparison, and Matroska keeps the presentation time of each picture for
    // ffprobe to read back.
    return runLauncher("filesrc location=" + shellQuote(file) + " ! " + chain + " ! " + decoder +
                       " ! videoconvert ! video/x-raw,format=GRAY8 ! matroskamux ! filesink location=" +
                       shellQuote(output));
}

// The result is bare luma bytes without any header or padding, so its length is pictures times
// width times height, and equal offsets in two results mean the same pixel of the same picture.
std::string lumaOf(const std::string& file)
{
    return runCommand("ffmpeg -nostdin -v error -i " + shellQuote(file) + " -f rawvideo -pix_fmt gray -").output;
}

// One format to compare. `args` are the ffmpeg output options that make the fixture, `chain` is
// the demuxer with its parser if there is one, and `ours` and `theirs` are the two decoders put
// behind it in turn.
struct DecodeCase
{
    const char* label;
    const char* fixture;
    const char* args;
    const char* chain;
    const char* ours;
    const char* theirs;
    int tolerance; // luma steps; ProRes is 10-bit, and the two decoders round it to 8 bits apart
    // Size of the decoded pictures, which `args` can change from the 320x240 of the source. A
    // wrong size here fails the luma length check before any pixel is compared.
    int width;
    int height;
};

// The rows with -bf have B-frames, so decode order differs from presentation order and the decoder
// has to reorder. H.263 has no 320x240 picture format, hence the scaling to 352x288.
const DecodeCase DECODE_CASES[] = {
    {"H264HighWithThreeBFrames", "launch-h264.mp4", "-c:v libx264 -profile:v high -bf 3 -g 25 -pix_fmt yuv420p",
     "qtdemux ! h264parse", "vtdec_h264_avc", "avdec_h264", 0, 320, 240},
    {"Mpeg2InTransportStream", "launch-mpeg2.ts", "-c:v mpeg2video -bf 2 -g 12", "tsdemux ! mpegvideoparse",
     "vtdec_mpeg2", "avdec_mpeg2video", 0, 320, 240},
    {"Mpeg4Part2WithBFrames", "launch-mpeg4.mp4", "-c:v mpeg4 -bf 2 -g 12", "qtdemux ! mpeg4videoparse",
     "vtdec_mpeg4", "avdec_mpeg4", 0, 320, 240},
    {"H263", "launch-h263.3gp", "-c:v h263 -s 352x288", "qtdemux ! h263parse", "vtdec_h263", "avdec_h263", 0, 352,
     288},
    {"ProRes", "launch-prores.mov", "-c:v prores_ks -profile:v 3", "qtdemux", "vtdec_aic", "avdec_prores", 1, 320,
     240},
};

// GoogleTest finds this by argument-dependent lookup and prints the label where it would otherwise
// dump the bytes of the struct. It has to stay in the namespace of DecodeCase.
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.label;
}

class PlatformDecodersThroughTheLauncher : public ::testing::TestWithParam<DecodeCase>
{
};

} // namespace

// The decoder passes if it puts out as many pictures as ffprobe counts in the file, with strictly
// rising times, and if its luma differs from libav's by no more than the tolerance of the case.
TEST_P(PlatformDecodersThroughTheLauncher, DecodeEveryFrameInOrderLikeLibav)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const DecodeCase& c = GetParam();
    const std::string file =
        PelloroTest::mediaFixture(c.fixture, std::string("-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 ") + c.args);
    // With -count_frames ffprobe decodes the stream and counts what comes out, so the expected
    // number is measured on the fixture and not taken from the container's index.
    const std::vector<double> count =
        PelloroTest::numbers(ffprobe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                     "-of csv=p=0 " +
                                     shellQuote(file)));
    // A transport stream lists its stream under its program too.
    ASSERT_FALSE(count.empty());

    PelloroTest::TempDir dir;
    const std::string ours = dir.file("ours.mkv");
    const std::string theirs = dir.file("theirs.mkv");
    CommandResult run = decodeToGray(file, c.chain, c.ours, ours);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = decodeToGray(file, c.chain, c.theirs, theirs);
    ASSERT_EQ(run.exitCode, 0) << run.output;

    // ffprobe lists the frames as they stand in the file. The strict comparison below therefore
    // catches a repeated time as well as a picture that left too early.
    const std::vector<double> times =
        PelloroTest::numbers(ffprobe("-show_entries frame=pts_time -of csv=p=0 " + shellQuote(ours)));
    EXPECT_EQ(double(times.size()), count[0]) << "every frame of the file";
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GT(times[i], times[i - 1]) << "picture " << i;

    const std::string ourLuma = lumaOf(ours);
    const std::string theirLuma = lumaOf(theirs);
    // 25 pictures of 320x240 make 1,920,000 bytes. Both sizes are asserted because the loop below
    // indexes both strings by the length of ours.
    ASSERT_EQ(ourLuma.size(), size_t(count[0]) * size_t(c.width * c.height));
    ASSERT_EQ(theirLuma.size(), ourLuma.size());
    int largest = 0;
    // The casts through unsigned char matter where char is signed: there 127 and 128 would read as
    // 127 and -128 and seem 255 steps apart instead of 1.
    for (size_t i = 0; i < ourLuma.size(); ++i)
        largest = std::max(largest, std::abs(int(static_cast<unsigned char>(ourLuma[i])) -
                                             int(static_cast<unsigned char>(theirLuma[i]))));
    EXPECT_LE(largest, c.tolerance);
}

// The label becomes part of the test name, so it has to be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Formats, PlatformDecodersThroughTheLauncher, ::testing::ValuesIn(DECODE_CASES),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.label); });

TEST(PlatformEncoderThroughTheLauncher, EncodesTheRequestedRateSizeAndKeyFrameDistance)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    PelloroTest::TempDir dir;
    const std::string file = dir.file("encoded.mp4");
    // 120 pictures at 30 per second make 4 seconds, enough for several key frames at a distance of
    // at most 30.
    CommandResult run = runLauncher("videotestsrc num-buffers=120 ! "
                                    "video/x-raw,format=I420,width=600,height=338,framerate=30/1 ! "
                                    "vtenc_h264 bitrate=2000 key-int-max=30 ! h264parse ! mp4mux ! filesink location=" +
                                    shellQuote(file));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string quoted = shellQuote(file);

    // ffprobe prints one line per stream, so the exact match also demands a single line. The
    // 600x338 input is expected to come out as 640x360.
    EXPECT_EQ(ffprobe("-select_streams v:0 -show_entries stream=codec_name,width,height,nb_frames "
                      "-of csv=p=0 " +
                      quoted),
              "h264,640,360,120\n");
    const std::vector<double> rate =
        PelloroTest::numbers(ffprobe("-select_streams v:0 -show_entries stream=bit_rate -of csv=p=0 " + quoted));
    ASSERT_EQ(rate.size(), 1u);
    // The bitrate property counts units of 1024 bits here: 2000 * 1024 = 2,048,000. The 20 percent
    // margin accepts 1,638,400 to 2,457,600.
    EXPECT_NEAR(rate[0], 2048000.0, 0.2 * 2048000.0);

    // Packets in decode order: no decode time after its presentation time, key frames at most 30
    // frames apart in presentation order.
    std::vector<std::pair<double, bool>> pictures; // presentation time, key
    for (const std::string& line : lines(ffprobe("-select_streams v:0 -show_entries packet=pts_time,dts_time,flags "
                                                 "-of csv=p=0 " +
                                                 quoted)))
    {
        const std::vector<std::string> parts = fields(line);
        ASSERT_EQ(parts.size(), 3u) << line;
        // The small addend only absorbs floating-point rounding; equal times are allowed.
        EXPECT_LE(std::stod(parts[1]), std::stod(parts[0]) + 1e-9) << line;
        pictures.emplace_back(std::stod(parts[0]), parts[2].find('K') != std::string::npos);
    }
    ASSERT_EQ(pictures.size(), 120u);
    // The pairs sort by time first, which turns decode order into presentation order. The size is
    // asserted before, since pictures[0] is read next.
    std::sort(pictures.begin(), pictures.end());
    int sinceKey = 0, longest = 0;
    EXPECT_TRUE(pictures[0].second) << "the first picture is a key frame";
    for (const auto& picture : pictures)
    {
        // Counts the pictures since the last key frame. Key frames at 0 and 30 leave 29 pictures
        // between them, so `longest` is 29 and passes; a distance of 31 gives 30 and fails.
        sinceKey = picture.second ? 0 : sinceKey + 1;
        longest = std::max(longest, sinceKey);
    }
    EXPECT_LT(longest, 30);

    // Decodes the whole file and throws the pictures away. At this log level ffmpeg prints errors
    // only, so empty output means that it reported none.
    EXPECT_EQ(runCommand("ffmpeg -nostdin -v error -i " + quoted + " -f null - 2>&1").output, "");
}

TEST(PlatformCodecsThroughTheLauncher, WithoutHardwareTheHardwareElementsStayOut)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    if (haveRenderNode())
        GTEST_SKIP() << "this machine may have a hardware codec";
    // The encoder must not exist as an element at all, whereas the decoder further down is put in
    // a pipeline and has to fail there with not-negotiated.
    CommandResult inspected = runLauncher("--inspect=vtenc_h264_hw");
    EXPECT_EQ(inspected.exitCode, 1);
    EXPECT_NE(inspected.output.find("No such element"), std::string::npos) << inspected.output;

    // Same name and options as the first row of DECODE_CASES, so both tests describe one and the
    // same fixture; change them together.
    const std::string file = PelloroTest::mediaFixture(
        "launch-h264.mp4", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 -c:v libx264 -profile:v high -bf 3 -g 25 "
                           "-pix_fmt yuv420p");
    CommandResult hardware = runLauncher("filesrc location=" + shellQuote(file) +
                                         " ! qtdemux ! h264parse ! vtdec_h264_avc_hw ! fakesink");
    EXPECT_EQ(hardware.exitCode, 1);
    EXPECT_NE(hardware.output.find("not-negotiated"), std::string::npos) << hardware.output;
}

TEST(PlatformCodecsThroughTheLauncher, InspectShowsOneAudioDecoderPerLibavFormatWithItsRank)
{
    // A character that does not fit an element name is replaced by an underscore, so the type "aac
    // " gives "aac_" and then "_lavc". The dash of "AC-3" stays.
    const char* names[] = {"coreaudiodec__mp3_lavc", "coreaudiodec__mp2_lavc", "coreaudiodec_alac_lavc",
                           "coreaudiodec_aac__lavc", "coreaudiodec_WMA1_lavc", "coreaudiodec_WMA2_lavc",
                           "coreaudiodec_WMA3_lavc", "coreaudiodec_AC-3_lavc", "coreaudiodec_CAC3_lavc",
                           "coreaudiodec_DTS__lavc", "coreaudiodec_QDM2_lavc", "coreaudiodec_agsm_lavc",
                           "coreaudiodec_samr_lavc", "coreaudiodec_ulaw_lavc", "coreaudiodec_alaw_lavc"};
    for (const char* name : names)
    {
        SCOPED_TRACE(name);
        const CommandResult inspected = runLauncher(std::string("--inspect=") + name);
        ASSERT_EQ(inspected.exitCode, 0) << inspected.output;
        EXPECT_NE(inspected.output.find(std::string("Name: ") + name), std::string::npos) << inspected.output;
        // 64 is GST_RANK_MARGINAL. The newline in the pattern keeps a rank such as 640 from
        // matching.
        EXPECT_NE(inspected.output.find("Rank: 64\n"), std::string::npos) << inspected.output;
        EXPECT_NE(inspected.output.find("Name: pluginosx"), std::string::npos) << inspected.output;
        EXPECT_NE(inspected.output.find("F32LE"), std::string::npos) << inspected.output;
    }
    const CommandResult repeat = runLauncher("--inspect=coreaudiodec_mp4a_lavc");
    EXPECT_EQ(repeat.exitCode, 1) << "\"mp4a\" is a repeat of \"aac \"";
}
