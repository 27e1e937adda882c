// Segments reached by a seek, as a resumed item or a person's seek reaches them, for the kinds of
// file people play, passed through and transcoded ("variable-720p"). In a fresh session the
// middle segment is asked for first, then the one after it, then segment 0; each must start a
// decoder on its own and hold what the same segment holds when another session reads the file in
// order. Players started in the middle (hls.js at its start position, mpv with --start) play on
// without an error. Sessions come from the pelloro-live-session tool (tests/tools); the files are
// made with ffmpeg and GStreamer at test time.
#include "HlsClientChecks.h"
#include "HlsSegmentReading.h"
#include "Plugins/MpegTSMux/TsTestUtil.h"
#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

using PelloroTest::CommandResult;
using PelloroTest::LiveSession;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

const char* const VARIANT = "mx0-pl0";

const char* const AUDIO = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";
const char* const PICTURES = "-f lavfi -i testsrc2=size=320x180:rate=25 ";

// H.264 whose SPS and PPS come once, before the first picture, in a transport stream: the
// stream ffmpeg writes, with every later SPS and PPS taken out, muxed by GStreamer (ffmpeg's
// muxer would put them back in front of every key frame).
std::string parameterSetsOnceTs()
{
    const std::string raw = PelloroTest::mediaFixture(
        "parameter-sets-every-idr.h264", std::string(PICTURES) +
                                             "-t 30 -c:v libx264 -preset veryfast -bf 0 -g 50 -keyint_min 50 "
                                             "-sc_threshold 0 -pix_fmt yuv420p -f h264");
    const std::string once = raw.substr(0, raw.rfind('/')) + "/parameter-sets-once.h264";
    const std::string ts = raw.substr(0, raw.rfind('/')) + "/parameter-sets-once.ts";
    std::ifstream in(raw, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string kept;
    bool seen[32] = {};
    for (size_t at = bytes.find(std::string("\0\0\1", 3)); at != std::string::npos;)
    {
        const size_t next = bytes.find(std::string("\0\0\1", 3), at + 3);
        std::string unit = bytes.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const int type = at + 3 < bytes.size() ? bytes[at + 3] & 0x1F : 0;
        if ((type == 7 || type == 8) && seen[type])
            unit.clear();
        seen[type] = true;
        // A four-byte start code's leading zero ends the unit before.
        if (!unit.empty() && unit.back() == 0)
            unit.pop_back();
        if (!unit.empty())
            kept += std::string(1, '\0') + unit;
        at = next;
    }
    std::ofstream(once, std::ios::binary) << kept;
    const CommandResult muxed = runCommand(
        "gst-launch-1.0 -q filesrc location=" + shellQuote(once) + " ! h264parse ! mpegtsmux name=m ! filesink location=" +
        shellQuote(ts) + " audiotestsrc num-buffers=1407 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! "
                         "avenc_aac ! aacparse ! m. 2>&1");
    if (muxed.exitCode != 0)
        throw std::runtime_error("gst-launch-1.0 could not mux " + ts + ": " + muxed.output);
    return ts;
}

struct Source
{
    const char* name;
    std::function<std::string()> make;
    // The renditions a row is made for.
    bool passedThrough = true;
    bool transcoded = true;
    // The audio that goes with the video: the source's own, or AAC at this many kbit/s where
    // a transport stream cannot carry the source's.
    const char* audio = "passthrough";
};

const Source SOURCES[] = {
    {"MatroskaWithTwoSecondPictureGroups",
     [] {
         return PelloroTest::mediaFixture("gop2.mkv", std::string(PICTURES) + AUDIO +
                                                          "-t 30 -c:v libx264 -preset veryfast -bf 2 -g 50 -keyint_min 50 "
                                                          "-sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 2");
     }},
    // A phone's QuickTime file: 29.97 pictures a second on a 600 Hz clock, a key frame a second.
    {"PhoneQuickTime",
     [] {
         return PelloroTest::mediaFixture(
             "phone.mov", std::string("-f lavfi -i testsrc2=size=480x270:rate=30000/1001 ") + AUDIO +
                              "-t 30 -c:v libx264 -profile:v high -preset veryfast -bf 0 -g 30 -pix_fmt yuv420p "
                              "-c:a aac -b:a 96k -ac 2 -video_track_timescale 600 -f mov");
     }},
    {"Mp4WithItsIndexAtTheEnd",
     [] {
         return PelloroTest::mediaFixture("index-at-end.mp4", std::string(PICTURES) + AUDIO +
                                                                  "-t 30 -c:v libx264 -preset veryfast -bf 2 -g 50 "
                                                                  "-pix_fmt yuv420p -c:a aac -b:a 64k -ac 2");
     }},
    {"Flv",
     [] {
         return PelloroTest::mediaFixture("h264.flv", std::string(PICTURES) + AUDIO +
                                                          "-t 30 -c:v libx264 -preset veryfast -bf 2 -g 50 -pix_fmt yuv420p "
                                                          "-c:a aac -b:a 64k -ac 2 -f flv");
     }},
    // 192-byte packets, B-frames and AC-3, as Blu-ray copies are.
    {"BluRayM2tsWithAc3",
     [] {
         return PelloroTest::mediaFixture("blu-ray.m2ts", std::string(PICTURES) + AUDIO +
                                                              "-t 30 -c:v libx264 -preset veryfast -bf 3 -g 48 -pix_fmt yuv420p "
                                                              "-c:a ac3 -b:a 192k -ac 2 -f mpegts -mpegts_m2ts_mode 1");
     }},
    {"InterlacedTs",
     [] {
         return PelloroTest::mediaFixture("interlaced.ts",
                                          std::string("-f lavfi -i testsrc2=size=352x288:rate=25 ") + AUDIO +
                                              "-t 30 -vf setfield=tff -c:v libx264 -preset veryfast -flags +ildct+ilme "
                                              "-x264-params interlaced=1:tff=1 -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k "
                                              "-ac 2 -f mpegts");
     }},
    {"TsWithParameterSetsOnce", parameterSetsOnceTs},
    // A screen recording: 30 pictures a second, 6 while nothing moves, 30 again; a key frame every
    // 2 s.
    {"VariableFrameRateMp4",
     [] {
         return PelloroTest::mediaFixture(
             "variable-rate.mp4", std::string("-f lavfi -i testsrc2=size=320x180:rate=30 ") + AUDIO +
                                      "-t 30 -vf select='lt(t\\,10)+gte(t\\,20)+not(mod(n\\,5))' -fps_mode vfr "
                                      "-c:v libx264 -preset veryfast -force_key_frames 'expr:gte(t,n_forced*2)' "
                                      "-pix_fmt yuv420p -c:a aac -b:a 64k -ac 2");
     }},
    // Two hours, made in seconds: ten small seconds copied 720 times.
    {"TwoHours",
     [] {
         const std::string ten = PelloroTest::mediaFixture(
             "ten-seconds.mkv", "-f lavfi -i testsrc=size=160x90:rate=5 " + std::string(AUDIO) +
                                    "-t 10 -c:v libx264 -preset veryfast -crf 35 -g 10 -pix_fmt yuv420p -c:a aac "
                                    "-b:a 32k -ac 1");
         return PelloroTest::mediaFixture("two-hours.mkv", "-stream_loop 719 -i " + shellQuote(ten) + " -c copy");
     }},
    // Windows Media in ASF, whose pictures carry no frame rate, decoded by VLC's codecs.
    {"WindowsMediaInAsf",
     [] {
         return PelloroTest::mediaFixture("windows-media.wmv", std::string(PICTURES) + AUDIO +
                                                                   "-t 30 -c:v wmv2 -b:v 600k -c:a wmav2 -b:a 128k");
     },
     false, true, "192"},
    // 5.1 AAC beside H.264 with B-frames in MP4, a key frame every 2 s: the middle segment
    // begins at a key frame, which the MP4 demuxer's seek snaps to an audio frame before.
    {"Mp4WithSurroundAac",
     [] {
         return PelloroTest::mediaFixture(
             "surround.mp4", std::string(PICTURES) + AUDIO +
                                 "-t 60 -filter_complex '[1:a]pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0[a]' "
                                 "-map 0:v -map '[a]' -c:v libx264 -preset veryfast -g 50 -keyint_min 50 "
                                 "-sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 256k");
     },
     true, false},
    // The sound goes on seven seconds after the picture: transcoded, the last two segments hold
    // sound alone; passed through, the last segment holds the last picture groups and the sound
    // after them, as no key frame comes to cut it.
    {"Mp4WithAudioPastItsVideo",
     [] {
         return PelloroTest::mediaFixture("audio-past-video.mp4",
                                          "-f lavfi -i testsrc2=size=320x180:rate=25:duration=16 "
                                          "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=23 "
                                          "-c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k "
                                          "-ac 2");
     }},
};

struct Rendition
{
    const char* name;
    const char* option;
    bool transcoded;
};

const Rendition RENDITIONS[] = {{"PassedThrough", "--video=passthrough", false},
                                {"TranscodedTo720p", "--video=variable-720p", true}};

struct Row
{
    const Source* source;
    const Rendition* rendition;
};

std::vector<Row> rows()
{
    std::vector<Row> all;
    for (const Source& source : SOURCES)
        for (const Rendition& rendition : RENDITIONS)
            if (rendition.transcoded ? source.transcoded : source.passedThrough)
                all.push_back(Row{&source, &rendition});
    return all;
}

std::string rowName(const testing::TestParamInfo<Row>& info)
{
    return std::string(info.param.source->name) + "_" + info.param.rendition->name;
}

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.source->name << ", " << row.rendition->name;
}

// The lengths the variant's media playlist lists, in order.
std::vector<double> playlistLengths(const LiveSession& s)
{
    std::vector<double> lengths;
    for (const std::string& line : PelloroTest::textLines(runCommand("curl -s -m 20 " + shellQuote(s.playlistURL(VARIANT))).output))
    {
        if (line.compare(0, 8, "#EXTINF:") == 0)
            lengths.push_back(std::atof(line.c_str() + 8));
    }
    return lengths;
}

// As an Apple TV asks, whose requests set the session's quirks for Apple's players.
const char* const APPLE_TV = "AppleCoreMedia/1.0.0.20G165 (Apple TV; U; CPU OS 16_6 like Mac OS X; en_us)";

using Segment = PelloroTest::TsSegment;
using PelloroTest::SourceFrames;
using PelloroTest::sourceFrames;

Segment fetchSegment(const LiveSession& s, int index, const std::string& file)
{
    const CommandResult got =
        runCommand("curl -s -m 300 -A " + shellQuote(APPLE_TV) + " -o " + shellQuote(file) + " -w '%{http_code}' " +
                   shellQuote(s.segmentURL(VARIANT, index, "ts")));
    EXPECT_EQ("200", got.output) << "segment " << index;
    return PelloroTest::readTsSegment(file);
}

const double MILLISECOND = 0.0015; // the rounding of millisecond clocks (Matroska, FLV)

class SeekedSegments : public testing::TestWithParam<Row>
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"ffmpeg", "ffprobe", "curl", "gst-launch-1.0"})
        {
            if (!PelloroTest::haveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        file = GetParam().source->make();
    }

    std::unique_ptr<LiveSession> open() const
    {
        return std::unique_ptr<LiveSession>(
            new LiveSession({GetParam().rendition->option,
                             std::string("--alternative-audio=") + GetParam().source->audio, file}));
    }

    PelloroTest::TempDir dir;
    std::string file;
};

} // namespace

// Each segment alone: ffmpeg decodes it silently; it starts with a PAT and a PMT and then a key
// frame carrying its SPS and PPS; its decoding times only grow; its pictures are the source's
// (passed through: the very frames, with their spacing; transcoded: evenly spaced); it holds what
// the same segment holds in a session that reads the file in order. Where its time starts and
// ends: each segment holds its listed time within one frame (a transcoded one because its encoder
// makes a key frame where the segment starts, a passed-through one because it is cut at the
// source's own key frames), and it ends right where the next begins. A segment past the last
// picture (sound that runs on) holds the sound of its time, and is also fetched first in a fresh
// session.
TEST_P(SeekedSegments, DecodeAloneAndHoldWhatTheyHoldInOrder)
{
    const bool transcoded = GetParam().rendition->transcoded;
    const SourceFrames source = sourceFrames(file);
    ASSERT_FALSE(source.times.empty());

    std::unique_ptr<LiveSession> seeking = open();
    ASSERT_TRUE(seeking->ok()) << seeking->line;
    const std::vector<double> lengths = playlistLengths(*seeking);
    ASSERT_GE(lengths.size(), 4u);
    const int middle = int(lengths.size() / 2);
    const int order[] = {middle, middle + 1, 0};
    std::vector<Segment> reached;
    for (int index : order)
        reached.push_back(fetchSegment(*seeking, index, dir.file("seek-" + std::to_string(index) + ".ts")));

    // Another session reads 0 and then, from two before the middle, in order (the whole file
    // in order when it is short).
    std::unique_ptr<LiveSession> inOrder = open();
    ASSERT_TRUE(inOrder->ok()) << inOrder->line;
    std::vector<int> indices = {0};
    for (int index = std::max(1, middle - 2); index <= middle + 1; ++index)
        indices.push_back(index);
    std::vector<Segment> read;
    for (int index : indices)
        read.push_back(fetchSegment(*inOrder, index, dir.file("order-" + std::to_string(index) + ".ts")));
    const auto inOrderSegment = [&](int index) -> const Segment& {
        return read[std::find(indices.begin(), indices.end(), index) - indices.begin()];
    };

    // Stream time against the source's own clock: segment 0 starts with its first frame.
    ASSERT_FALSE(read[0].pictures.empty());
    const double offset = read[0].presentationTimes().front() - source.times.front();
    // Where the last picture ends, in stream time. Segments past it are read in order too.
    const double pictureEnd =
        source.times.back() + offset +
        (source.times.size() > 1 ? source.times.back() - source.times[source.times.size() - 2] : 0);
    const int last = int(lengths.size()) - 1;
    const auto listedStart = [&](int index) {
        return std::accumulate(lengths.begin(), lengths.begin() + index, 0.0);
    };
    for (int index = indices.back() + 1; index <= last && listedStart(index) >= pictureEnd - MILLISECOND;
         ++index)
    {
        indices.push_back(index);
        read.push_back(fetchSegment(*inOrder, index, dir.file("order-" + std::to_string(index) + ".ts")));
    }
    // Sound alone: from where the segment begins to where it or the sound ends.
    const auto checkSoundAlone = [&](const Segment& segment, int index) {
        const double start = listedStart(index);
        const double soundFrame = 1024.0 / 48000;
        EXPECT_EQ(0, segment.decodeExit);
        EXPECT_EQ("", segment.decodeErrors);
        EXPECT_TRUE(segment.startsWithTables);
        EXPECT_TRUE(segment.pictures.empty());
        ASSERT_FALSE(segment.sounds.empty()) << "an empty segment";
        EXPECT_NEAR(start, segment.sounds.front(), soundFrame);
        EXPECT_GT(segment.sounds.back(), start + lengths[size_t(index)] - 2 * soundFrame);
        EXPECT_EQ(inOrderSegment(index).sounds, segment.sounds);
    };

    for (size_t i = 0; i < reached.size(); ++i)
    {
        const int index = order[i];
        const Segment& segment = reached[i];
        SCOPED_TRACE("segment " + std::to_string(index) + " (" + segment.path + ")");
        const double start = listedStart(index);
        if (start >= pictureEnd - MILLISECOND)
        {
            checkSoundAlone(segment, index);
            continue;
        }
        EXPECT_EQ(0, segment.decodeExit);
        EXPECT_EQ("", segment.decodeErrors);
        EXPECT_TRUE(segment.startsWithTables);
        ASSERT_FALSE(segment.pictures.empty());
        EXPECT_TRUE(segment.startsWithKeyFrameAndParameterSets())
            << "NAL unit types of the first picture: " << testing::PrintToString(segment.firstUnitTypes);
        for (size_t p = 1; p < segment.pictures.size(); ++p)
            EXPECT_GT(segment.pictures[p].dts, segment.pictures[p - 1].dts) << "picture " << p;

        const std::vector<double> times = segment.presentationTimes();
        double frame = times.size() > 1 ? times[1] - times[0] : 0;
        if (transcoded)
        {
            for (size_t p = 1; p < times.size(); ++p)
                EXPECT_NEAR(frame, times[p] - times[p - 1], 0.001) << "picture " << p;
        }
        else
        {
            // The very frames of the source, none left out.
            const auto first = std::lower_bound(source.times.begin(), source.times.end(),
                                                times.front() - offset - MILLISECOND);
            ASSERT_NE(source.times.end(), first);
            const size_t at = size_t(first - source.times.begin());
            for (size_t p = 0; p < times.size(); ++p)
            {
                ASSERT_LT(at + p, source.times.size());
                EXPECT_NEAR(source.times[at + p] + offset, times[p], MILLISECOND) << "picture " << p;
            }
            if (at + times.size() < source.times.size())
                frame = source.times[at + times.size()] - source.times[at + times.size() - 1];
        }

        const double span = times.back() + frame - times.front();
        if (transcoded)
        {
            // Segment 0 starts where the source's pictures start and is listed from 0; the
            // pictures of the segment where they end (sound running on) end with them.
            if (index > 0)
            {
                EXPECT_NEAR(start, times.front(), frame + 0.001);
            }
            EXPECT_NEAR(std::min(lengths[size_t(index)], pictureEnd - start), index > 0 ? span : times.back() + frame,
                        frame + 0.001);
        }
        else
        {
            // Cut at the source's key frames: it begins at its listed start and holds its listed
            // length, as segment 0 does from 0; the pictures of the segment where they end (sound
            // running on) end with them, and its sound runs on to its end.
            if (index > 0)
            {
                EXPECT_NEAR(start, times.front(), MILLISECOND);
            }
            EXPECT_NEAR(std::min(lengths[size_t(index)], pictureEnd - start), index > 0 ? span : times.back() + frame,
                        frame + MILLISECOND);
            if (start + lengths[size_t(index)] > pictureEnd + frame)
            {
                ASSERT_FALSE(segment.sounds.empty());
                EXPECT_GT(segment.sounds.back(), start + lengths[size_t(index)] - 2 * 1024.0 / 48000);
            }
        }

        // The same pictures as in order. Transcoded pictures are resampled to the output's rate
        // from the picture the pipeline starts at, so their times may lie a fraction of a
        // picture apart; pictures without a frame rate (Windows Media) are not, but read from
        // the start of the file its first one is moved to where the file starts.
        const Segment& same = inOrderSegment(index);
        const std::vector<double> sameTimes = same.presentationTimes();
        ASSERT_FALSE(sameTimes.empty());
        EXPECT_EQ(sameTimes.size(), times.size());
        const double tolerance = transcoded ? frame : 0.0001;
        const double lead = transcoded && index == 0 ? source.times.front() - source.start : 0;
        EXPECT_NEAR(sameTimes.front(), times.front(), tolerance + lead);
        EXPECT_NEAR(sameTimes.back(), times.back(), tolerance);
    }
    // The last segment past the picture, the first one a fresh session is asked for.
    if (listedStart(last) >= pictureEnd - MILLISECOND)
    {
        SCOPED_TRACE("segment " + std::to_string(last) + " first");
        ASSERT_NE(indices.end(), std::find(indices.begin(), indices.end(), last)) << "not read in order";
        std::unique_ptr<LiveSession> fresh = open();
        ASSERT_TRUE(fresh->ok()) << fresh->line;
        checkSoundAlone(fetchSegment(*fresh, last, dir.file("last-first.ts")), last);
    }

    // The segment after the middle one goes on right where it ends.
    const std::vector<double> middleTimes = reached[0].presentationTimes();
    const std::vector<double> nextTimes = reached[1].presentationTimes();
    if (!middleTimes.empty() && !nextTimes.empty())
    {
        EXPECT_GT(nextTimes.front(), middleTimes.back());
        EXPECT_LT(nextTimes.front() - middleTimes.back(), 0.21);
        EXPECT_GT(reached[1].pictures.front().dts, reached[0].pictures.back().dts);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, SeekedSegments, testing::ValuesIn(rows()), rowName);

namespace {

// mpv from `start` seconds to the end: its exit code and the lines that are not information.
std::vector<std::string> mpvComplaints(const std::string& url, double start, int& exitCode)
{
    // Untimed, so that the rest of a long file takes no longer than it takes to read.
    const CommandResult played =
        runCommand("timeout 600 mpv --no-config --untimed --vo=null --ao=null --ao-null-untimed "
                   "--msg-level=all=warn,cplayer=info --start=" +
                   std::to_string(start) + " " + shellQuote(url) + " 2>&1");
    exitCode = played.exitCode;
    std::vector<std::string> complaints;
    bool ended = false;
    for (const std::string& line : PelloroTest::textLines(played.output))
    {
        ended = ended || line == "Exiting... (End of file)";
        if (!PelloroTest::mpvInfoLine(line))
            complaints.push_back(line);
    }
    if (!ended)
        complaints.push_back("(mpv did not reach the end)");
    return complaints;
}

class SeekedPlayers : public SeekedSegments
{
};

} // namespace

// A resumed item: hls.js starts in the middle and plays from there without a media error; mpv
// started in the middle plays to the end without a decoder error line.
TEST_P(SeekedPlayers, StartInTheMiddleAndPlayOn)
{
    const double duration = std::atof(
        PelloroTest::ffprobe("-show_entries format=duration -of csv=p=0 " + shellQuote(file)).c_str());
    ASSERT_GT(duration, 10);
    const double middle = duration / 2;

    std::unique_ptr<LiveSession> forHlsJs = open();
    ASSERT_TRUE(forHlsJs->ok()) << forHlsJs->line;
    std::string output;
    const std::vector<PelloroTest::HlsJsReport> reports =
        PelloroTest::hlsJsStartingAt({forHlsJs->masterURL()}, middle, output);
    if (PelloroTest::hlsJsCheck().missing.empty())
    {
        ASSERT_EQ(1u, reports.size()) << output;
        EXPECT_EQ("", reports[0].stalled) << reports[0].line;
        EXPECT_EQ("null", reports[0].fatal) << reports[0].line;
        EXPECT_EQ("", PelloroTest::withoutWaiting(reports[0].errors)) << reports[0].line;
        EXPECT_GE(reports[0].started, middle) << reports[0].line;
        EXPECT_GT(reports[0].frames, 0) << reports[0].line;
    }

    if (!PelloroTest::haveTool("mpv"))
        return;
    std::unique_ptr<LiveSession> forMpv = open();
    ASSERT_TRUE(forMpv->ok()) << forMpv->line;
    int exitCode = -1;
    EXPECT_EQ(std::vector<std::string>(), mpvComplaints(forMpv->masterURL(), middle, exitCode));
    EXPECT_EQ(0, exitCode);
}

INSTANTIATE_TEST_SUITE_P(Files, SeekedPlayers, testing::ValuesIn(rows()), rowName);
