// The application's own elements in real pipelines run by the element launcher, as a
// developer runs them: cmp, strace, ffprobe and ffmpeg judge what comes out.
#include "support/Command.h"
#include "support/Launcher.h"
#include "support/MediaFixtures.h"
#include "support/SystemCallTrace.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

using PelloroTest::CommandResult;
using PelloroTest::haveTool;
using PelloroTest::mediaFixture;
using PelloroTest::runCommand;
using PelloroTest::runLauncher;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;

namespace {

// "name=value" as one launcher argument, whatever the value holds.
std::string property(const std::string& name, const std::string& value)
{
    // The quoting goes round the whole pair, so a path with spaces, or caps holding parentheses,
    // reaches the launcher as one argument. Callers pass the bare value and must not quote it
    // themselves.
    return shellQuote(name + "=" + value);
}

bool sameFiles(const std::string& a, const std::string& b)
{
    // cmp exits with 0 only for identical files. A difference and a file that can't be opened both
    // give other codes, so an output that was never written counts as not the same.
    return runCommand("cmp -s " + shellQuote(a) + " " + shellQuote(b)).exitCode == 0;
}

bool needMediaTools()
{
    return haveTool("ffmpeg") && haveTool("ffprobe");
}

// ffprobe's "flat" output as key=value pairs.
std::map<std::string, std::string> probe(const std::string& args, const std::string& file)
{
    std::map<std::string, std::string> values;
    // ffprobe's exit code is not looked at. When it fails, the expected keys are simply absent,
    // and looking them up with [] gives an empty string that the comparisons in the tests reject.
    std::istringstream lines(runCommand("ffprobe -v error " + args + " -of flat " + shellQuote(file)).output);
    std::string line;
    while (std::getline(lines, line))
    {
        // The split is at the first equals sign, so a value may hold further ones.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string value = line.substr(equals + 1);
        // Flat output quotes strings but leaves numbers bare, so codec_name="h264" is stored as
        // h264 and program_num=1 as 1. The size check keeps a lone quote from being taken for both
        // ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        values[line.substr(0, equals)] = value;
    }
    return values;
}

std::string decodeErrors(const std::string& file)
{
    // The null output decodes and throws the result away, so only messages are left. ffmpeg writes
    // those to standard error, hence the redirection; an empty result means it reported no error.
    return runCommand("ffmpeg -nostdin -v error -i " + shellQuote(file) + " -f null - 2>&1").output;
}

// Decoded frames as "stream,size,hash", time stamps left out.
std::vector<std::string> decodedFrames(const std::string& inputArgs)
{
    std::vector<std::string> frames;
    std::istringstream lines(runCommand("ffmpeg -nostdin -v error " + inputArgs + " -f framemd5 -").output);
    std::string line;
    while (std::getline(lines, line))
    {
        // framemd5 starts with header lines marked by a hash sign; the rest are one line a frame.
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ','))
            fields.push_back(field.substr(field.find_first_not_of(' ')));
        // The six columns are stream, dts, pts, duration, size and hash. "0, 7, 7, 1, 345600, abc"
        // becomes "0,345600,abc", so files whose containers count time differently can still
        // compare equal.
        if (fields.size() == 6)
            frames.push_back(fields[0] + "," + fields[4] + "," + fields[5]);
    }
    return frames;
}

} // namespace

// --- cachedfilesrc

TEST(LauncherCachedFileSrc, CopiesAFileByteForByte)
{
    const std::string in = PelloroTest::h264AacMp4();
    TempDir dir;
    const std::string out = dir.file("o.mp4");
    CommandResult result =
        runLauncher("cachedfilesrc " + property("location", in) + " ! filesink " + property("location", out));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(sameFiles(in, out));
}

TEST(LauncherCachedFileSrc, MissingFileEndsTheRunWithNoSuchFile)
{
    TempDir dir;
    // The temporary directory is new, so the name can't exist. Both the exit code and the text are
    // checked, since a run may end with 1 for other reasons.
    CommandResult result = runLauncher("cachedfilesrc " + property("location", dir.file("missing.mp4")) +
                                       " ! filesink " + property("location", dir.file("o.mp4")));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("No such file"), std::string::npos) << result.output;
}

TEST(LauncherCachedFileSrc, ReadsTheFileInGrowingRunsUpTo256KiB)
{
    if (!haveTool("strace"))
        GTEST_SKIP() << "needs strace";
    TempDir dir;
    const std::string in = dir.file("in.bin");
    // 41 blocks, the last holding only 1000 bytes. The growing runs take 2+3+4+5+6+7+8 = 35
    // blocks, which leaves 5 blocks and 1000 bytes for the eighth read: it asks for 256 KiB and
    // gets 164840 bytes.
    const long long size = 40 * 32768 + 1000;
    ASSERT_EQ(runCommand("head -c " + std::to_string(size) + " /dev/urandom > " + shellQuote(in)).exitCode, 0);
    TempDir data;
    PelloroTest::TraceResult trace = PelloroTest::traceCommandReads(
        "env XDG_DATA_HOME=" + shellQuote(data.path()) + " " + shellQuote(PelloroTest::launcherPath()) +
            " --timeout=120 cachedfilesrc " + property("location", in) + " ! fakesink",
        in);
    EXPECT_EQ(trace.exitCode, 0);

    // Runs of 2 … 8 blocks of 32 KiB, then 8 blocks a read; the last comes back short, and
    // reads that return nothing confirm the end.
    std::vector<long long> requested;
    long long total = 0;
    for (const PelloroTest::TracedRead& read : trace.reads)
    {
        // Sizes asked for are kept in KiB for the comparison below, while the total adds up what
        // really came back. A failed read returns a negative number and is caught in the else
        // branch; the number of empty reads at the end is left open.
        total += read.returned;
        if (read.returned > 0)
            requested.push_back(read.requested / 1024);
        else
            EXPECT_EQ(read.returned, 0);
    }
    // A block read twice would push the total over the file's size, and a skipped one would leave
    // it short.
    EXPECT_EQ(total, size);
    EXPECT_EQ(requested, (std::vector<long long>{64, 96, 128, 160, 192, 224, 256, 256}));
}

// --- mpegtsmux2

TEST(LauncherMpegTsMux2, EncodedStreamsGiveTheProgramPidsAndOneHourTimestamps)
{
    if (!needMediaTools())
        GTEST_SKIP() << "ffprobe and ffmpeg are needed";
    TempDir dir;
    const std::string out = dir.file("o.ts");
    // The name lets the audio branch join the same muxer through "m.". The buffer limits on both
    // sources make the run end by itself.
    CommandResult result = runLauncher(
        "videotestsrc num-buffers=300 ! x264enc key-int-max=30 ! h264parse ! mpegtsmux2 name=m ! filesink " +
        property("location", out) + " audiotestsrc num-buffers=300 ! avenc_aac ! aacparse ! m.");
    ASSERT_EQ(result.exitCode, 0) << result.output;

    auto programs = probe("-show_programs", out);
    EXPECT_EQ(programs["programs.program.0.program_num"], "1");
    EXPECT_EQ(programs["programs.program.0.pmt_pid"], "32");
    const std::string pcrPid = programs["programs.program.0.pcr_pid"];
    // 65 and 66 are 0x41 and 0x42, the two stream ids checked below: the program clock may travel
    // with either the video or the audio.
    EXPECT_TRUE(pcrPid == "65" || pcrPid == "66") << pcrPid;
    EXPECT_EQ(programs["programs.program.0.streams.stream.0.id"], "0x41");
    EXPECT_EQ(programs["programs.program.0.streams.stream.0.codec_name"], "h264");
    EXPECT_EQ(programs["programs.program.0.streams.stream.1.id"], "0x42");
    EXPECT_EQ(programs["programs.program.0.streams.stream.1.codec_name"], "aac");

    std::istringstream packets(
        runCommand("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 " + shellQuote(out))
            .output);
    std::string line;
    size_t count = 0;
    long long firstPts = -1;
    while (std::getline(packets, line))
    {
        if (line.empty())
            continue;
        long long pts = 0, dts = 0;
        // A packet without a time stamp is printed as N/A, which does not parse as two numbers and
        // so ends the test here.
        ASSERT_EQ(sscanf(line.c_str(), "%lld,%lld", &pts, &dts), 2) << line;
        if (count++ == 0)
            firstPts = pts;
        // A picture has to be decoded before it is shown, also where B-frames reorder them.
        EXPECT_LE(dts, pts);
    }
    EXPECT_EQ(count, 300u);
    // Transport stream time stamps tick at 90 kHz, and 3600 s × 90000 = 324000000.
    EXPECT_EQ(firstPts, 324000000) << "video starts on the one-hour base";
    EXPECT_EQ(decodeErrors(out), "");
}

TEST(LauncherMpegTsMux2, StockMuxerAndOursDecodeToTheSameFrames)
{
    if (!needMediaTools())
        GTEST_SKIP() << "ffprobe and ffmpeg are needed";
    const std::string input = PelloroTest::h264AacMp4();
    TempDir dir;
    std::vector<std::string> frames[2];
    // The stock muxer comes first, so frames[0] is the reference for frames[1].
    const char* muxers[] = {"mpegtsmux", "mpegtsmux2"};
    for (int i = 0; i < 2; i++)
    {
        SCOPED_TRACE(muxers[i]);
        const std::string out = dir.file(std::string(muxers[i]) + ".ts");
        // The demuxer feeds both branches from one thread, while a muxer may hold one stream until
        // the other has data. The queues give each branch a thread of its own, so that neither
        // blocks the other.
        CommandResult result = runLauncher("filesrc " + property("location", input) +
                                           " ! qtdemux name=d d.video_0 ! queue ! h264parse ! " + muxers[i] +
                                           " name=m ! filesink " + property("location", out) +
                                           " d.audio_0 ! queue ! aacparse ! m.");
        ASSERT_EQ(result.exitCode, 0) << result.output;
        // The explicit maps put video at index 0 and audio at 1 whatever order the muxer listed
        // them in; the index is part of each compared entry.
        frames[i] = decodedFrames("-i " + shellQuote(out) + " -map 0:v -map 0:a");
        EXPECT_EQ(decodeErrors(out), "");
    }
    // The fixture has 300 pictures, so more than 300 entries shows that audio was decoded too. It
    // also keeps two empty lists from passing as equal.
    ASSERT_GT(frames[0].size(), 300u);
    EXPECT_EQ(frames[1], frames[0]);
}

// --- H.264 repair elements

namespace {

std::string hdMp4()
{
    // 25 pictures a second for 4 s give the 100 frames expected below, and up to 3 B-frames in a
    // row make decoding order differ from display order.
    return mediaFixture("launcher-1080p-bf3.mp4", "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=4 "
                                                  "-c:v libx264 -preset ultrafast -bf 3 -g 30 -pix_fmt yuv420p");
}

} // namespace

TEST(LauncherH264Postprocessor, PassthroughCarriesTheAspectRatioAndDecodesAsTheInput)
{
    if (!needMediaTools())
        GTEST_SKIP() << "ffprobe and ffmpeg are needed";
    const std::string mp4 = hdMp4();
    TempDir dir;
    const std::string out = dir.file("out.h264");
    // capssetter changes only the caps, after the parser, and leaves the stream's own parameter
    // sets alone. The output is a bare byte stream with no container to hold an aspect ratio, so
    // 40:33 can be found there only if the postprocessor wrote it into the H.264 data.
    CommandResult result = runLauncher(
        "filesrc " + property("location", mp4) + " ! qtdemux ! h264parse ! capssetter " +
        property("caps", "video/x-h264,pixel-aspect-ratio=(fraction)40/33") +
        " ! h264postprocessor ! video/x-h264,stream-format=byte-stream ! filesink " + property("location", out));
    ASSERT_EQ(result.exitCode, 0) << result.output;

    auto stream = probe("-f h264 -show_entries stream=sample_aspect_ratio", out);
    EXPECT_EQ(stream["streams.stream.0.sample_aspect_ratio"], "40:33");
    const std::vector<std::string> expected = decodedFrames("-i " + shellQuote(mp4) + " -map 0:v:0");
    // Checked before the comparison, so that a failed decode of the input can't match an equally
    // empty output.
    ASSERT_EQ(expected.size(), 100u);
    EXPECT_EQ(decodedFrames("-f h264 -i " + shellQuote(out) + " -map 0:v:0"), expected);
}

TEST(LauncherH264Processor, DecoderGetsEveryFrameOfAFileWithParameterSetsOnlyInAvcC)
{
    if (!needMediaTools())
        GTEST_SKIP() << "ffprobe and ffmpeg are needed";
    const std::string mp4 = PelloroTest::h264AacMp4();
    TempDir dir;
    const std::string raw = dir.file("frames.yuv");
    CommandResult result =
        runLauncher("filesrc " + property("location", mp4) +
                    " ! qtdemux ! h264parse ! H264Processor ! avdec_h264 ! video/x-raw,format=I420 ! filesink " +
                    property("location", raw));
    ASSERT_EQ(result.exitCode, 0) << result.output;

    const std::string reference = dir.file("reference.yuv");
    // I420 and yuv420p are the same plane layout, and neither file has headers, so the two decodes
    // can be compared byte for byte.
    ASSERT_EQ(runCommand("ffmpeg -nostdin -v error -i " + shellQuote(mp4) + " -map 0:v:0 -f rawvideo -pix_fmt yuv420p " +
                         shellQuote(reference))
                  .exitCode,
              0);
    std::ifstream file(raw, std::ios::binary | std::ios::ate);
    // The file was opened at its end, so the position is its size. A frame takes 640 × 360 × 3 / 2
    // = 345600 bytes, and a dropped frame shows up as a shortfall of that much.
    EXPECT_EQ(static_cast<long long>(file.tellg()), 300LL * 640 * 360 * 3 / 2) << "300 frames of 640x360";
    EXPECT_TRUE(sameFiles(raw, reference));
}

// --- aactransform

TEST(LauncherAacTransform, RawAndLoasBecomeFfmpegsAdts)
{
    if (!needMediaTools())
        GTEST_SKIP() << "ffprobe and ffmpeg are needed";
    for (int channels : {2, 6})
    {
        SCOPED_TRACE(channels);
        const std::string name = "launcher-aac-" + std::to_string(channels);
        const std::string mka = mediaFixture(name + ".mka", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 "
                                                            "-ac " + std::to_string(channels) + " -c:a aac -b:a 192k");
        // Both this file and the LATM one copy the packets of the Matroska file without encoding
        // again. The AAC data is therefore the same in all three and only the framing differs,
        // which is what makes a byte comparison with the element's output possible.
        const std::string adts = mediaFixture(name + ".aac", "-i " + shellQuote(mka) + " -c copy -f adts");
        const std::string latm =
            mediaFixture(name + ".latm", "-i " + shellQuote(mka) + " -c copy -f latm -smc-interval 1");
        TempDir dir;

        const std::string fromRaw = dir.file("raw.aac");
        // The demuxer hands out AAC frames without headers, so the channel count and sample rate
        // in the ADTS headers have to come from the caps.
        CommandResult raw = runLauncher("filesrc " + property("location", mka) +
                                        " ! matroskademux ! aactransform ! audio/mpeg,stream-format=adts ! filesink " +
                                        property("location", fromRaw));
        ASSERT_EQ(raw.exitCode, 0) << raw.output;
        EXPECT_TRUE(sameFiles(fromRaw, adts));

        const std::string fromLoas = dir.file("loas.aac");
        // A plain file source knows nothing of frame limits, so aacparse finds the LOAS frames
        // before the transform gets them.
        CommandResult loas = runLauncher("filesrc " + property("location", latm) +
                                         " ! aacparse ! aactransform ! audio/mpeg,stream-format=adts ! filesink " +
                                         property("location", fromLoas));
        ASSERT_EQ(loas.exitCode, 0) << loas.output;
        EXPECT_TRUE(sameFiles(fromLoas, adts));
    }
}
