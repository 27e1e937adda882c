// Files whose picture groups are longer than a segment, passed through as a receiver that takes
// H.264 gets them: x264's default of 250 frames, a 30-fps camera's 8.3 s, a Blu-ray copy, an
// interlaced broadcast, FLV, Matroska without cues, a two-hour film. The playlist lists segments
// of whole picture groups with their true lengths; each segment is fetched in order and, in a
// fresh session, first (a seek or a resume), and must be the same; players started at a
// position show the picture there. Sessions come from the pelloro-live-session tool
// (tests/tools); the files are made with ffmpeg and mkvmerge at test time (support/MediaFixtures).
#include "HlsSegmentReading.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

using PelloroTest::CommandResult;
using PelloroTest::LiveSession;
using PelloroTest::MediaPlaylist;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TsSegment;

namespace {

const char* const VARIANT = "mx0-pl0";
// The rounding of millisecond clocks (Matroska, FLV).
const double MILLISECOND = 0.0015;
// Seconds of a file that ffmpeg and playbin play through, to its end.
const double LONGEST_PLAYED_THROUGH = 300;

// As an Apple TV asks, whose requests set the session's quirks for Apple's players.
const char* const APPLE_TV = "AppleCoreMedia/1.0.0.20G165 (Apple TV; U; CPU OS 16_6 like Mac OS X; en_us)";

class LongPictureGroups : public testing::TestWithParam<PelloroTest::NamedFixture>
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"ffmpeg", "ffprobe", "curl", "mkvmerge"})
        {
            if (!PelloroTest::haveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        file = GetParam().make();
        frames = PelloroTest::sourceFrames(file);
        ASSERT_GE(frames.times.size(), 2u);
        frame = frames.times[1] - frames.times[0];
        duration = std::atof(
            PelloroTest::ffprobe("-show_entries format=duration -of csv=p=0 " + shellQuote(file)).c_str());
    }

    // As the user: the video passed through, the sound as AAC in the same stream.
    std::unique_ptr<LiveSession> open() const
    {
        return std::unique_ptr<LiveSession>(new LiveSession({"--video=passthrough", "--alternative-audio=192", file}));
    }

    TsSegment fetch(const LiveSession& s, size_t index, const std::string& name)
    {
        const std::string path = dir.file(name + "-" + std::to_string(index) + ".ts");
        const CommandResult got =
            runCommand("curl -s -m 300 -A " + shellQuote(APPLE_TV) + " -o " + shellQuote(path) + " -w '%{http_code}' " +
                       shellQuote(s.segmentURL(VARIANT, int(index), "ts")));
        EXPECT_EQ("200", got.output) << name << " segment " << index;
        return PelloroTest::readTsSegment(path);
    }

    PelloroTest::TempDir dir;
    std::string file;
    PelloroTest::SourceFrames frames;
    double frame = 0;    // seconds between the first two pictures
    double duration = 0; // as ffprobe reads the file
};

} // namespace

// The playlist lists segments of whole picture groups: each at least the segment duration (but
// the last), none above the target duration, which is the longest rounded up, and together as
// long as the file. Every segment, fetched in order, holds pictures (none comes empty), starts a
// decoder on its own (PAT, PMT, a key frame with its parameter sets, `ffmpeg -v error` silent),
// begins at its listed start and spans its listed length, each within one frame. In a fresh
// session the middle segment is fetched first, then the next, then segment 0: each holds the same
// pictures as in order.
TEST_P(LongPictureGroups, SegmentsHoldWholePictureGroupsHoweverTheyAreReached)
{
    std::unique_ptr<LiveSession> inOrder = open();
    ASSERT_TRUE(inOrder->ok()) << inOrder->line;
    const MediaPlaylist playlist = PelloroTest::readMediaPlaylist(inOrder->playlistURL(VARIANT));
    const size_t count = playlist.lengths.size();
    ASSERT_GE(count, 4u);
    EXPECT_TRUE(playlist.ended);
    double longest = 0;
    for (size_t i = 0; i < count; ++i)
    {
        longest = std::max(longest, playlist.lengths[i]);
        if (i + 1 < count)
        {
            EXPECT_GE(playlist.lengths[i], 5.0 - MILLISECOND) << "segment " << i;
        }
        EXPECT_LE(playlist.lengths[i], double(playlist.targetDuration)) << "segment " << i;
    }
    EXPECT_EQ(long(std::ceil(longest - 1e-9)), playlist.targetDuration);
    // The total is the analysed duration less the initial time; a transport stream's duration is
    // estimated from its PCRs, which lie up to three frames past its last picture.
    const bool transportStream = file.size() > 3 && file.compare(file.size() - 3, 3, ".ts") == 0;
    const bool m2ts = file.size() > 5 && file.compare(file.size() - 5, 5, ".m2ts") == 0;
    const double durationAllowance = (transportStream || m2ts) ? 3 * frame + MILLISECOND : frame;
    EXPECT_NEAR(duration, playlist.total(), durationAllowance);

    // In order: all of a short file; of the two-hour one the first segments, a run in the middle
    // (the pipeline placed two before it) and the last two.
    const size_t middle = count / 2;
    std::set<size_t> wanted;
    for (size_t i = 0; i < count; ++i)
    {
        if (count <= 20 || i < 2 || (i + 2 >= middle && i <= middle + 1) || i + 2 >= count)
            wanted.insert(i);
    }
    std::map<size_t, TsSegment> read;
    for (size_t index : wanted)
        read[index] = fetch(*inOrder, index, "order");

    // Stream time of the pictures: segment 0 begins at the file's first picture (a transport
    // stream's lies where its demuxer's stream time puts it, 0.78 s in after ffmpeg's defaults).
    ASSERT_FALSE(read[0].pictures.empty());
    const double lead = read[0].presentationTimes().front();
    EXPECT_GE(lead, -MILLISECOND);
    EXPECT_LT(lead, playlist.lengths[0]);
    for (const auto& entry : read)
    {
        const size_t index = entry.first;
        const TsSegment& segment = entry.second;
        SCOPED_TRACE("segment " + std::to_string(index) + " of " + std::to_string(count) + " (" + segment.path + ")");
        ASSERT_FALSE(segment.pictures.empty());
        EXPECT_EQ(0, segment.decodeExit);
        EXPECT_EQ("", segment.decodeErrors);
        EXPECT_TRUE(segment.startsWithTables);
        EXPECT_TRUE(segment.startsWithKeyFrameAndParameterSets())
            << "NAL unit types of the first picture: " << testing::PrintToString(segment.firstUnitTypes);
        for (size_t p = 1; p < segment.pictures.size(); ++p)
            EXPECT_GT(segment.pictures[p].dts, segment.pictures[p - 1].dts) << "picture " << p;
        // Whole picture groups: the source's key frames are where segments begin, and each holds
        // its listed time, segment 0 from 0.
        const std::vector<double> times = segment.presentationTimes();
        const double start = index == 0 ? lead : playlist.startOf(index);
        EXPECT_NEAR(start, times.front(), frame / 2);
        if (index + 1 < count)
        {
            EXPECT_NEAR(playlist.startOf(index + 1), times.back() + frame, frame + MILLISECOND);
        }
        else
        {
            // The last ends where the analysed duration does, which the lead and the duration's
            // estimate may move.
            EXPECT_NEAR(playlist.lengths[index], times.back() + frame - times.front(),
                        frame + lead + std::fabs(playlist.total() - duration) + MILLISECOND);
        }
    }
    // Read whole, the segments hold every picture of the file once.
    if (wanted.size() == count)
    {
        size_t pictures = 0;
        for (const auto& entry : read)
            pictures += entry.second.pictures.size();
        EXPECT_EQ(frames.times.size(), pictures);
    }

    // A fresh session: the middle segment first (a resume), the next, then segment 0 (a seek
    // back); each the same as in order.
    std::unique_ptr<LiveSession> reached = open();
    ASSERT_TRUE(reached->ok()) << reached->line;
    for (size_t index : {middle, middle + 1, size_t(0)})
    {
        SCOPED_TRACE("segment " + std::to_string(index) + " reached first");
        const TsSegment segment = fetch(*reached, index, "reached");
        const TsSegment& same = read[index];
        ASSERT_FALSE(segment.pictures.empty());
        EXPECT_EQ("", segment.decodeErrors);
        EXPECT_TRUE(segment.startsWithTables);
        EXPECT_TRUE(segment.startsWithKeyFrameAndParameterSets());
        EXPECT_EQ(same.pictures.size(), segment.pictures.size());
        const std::vector<double> times = segment.presentationTimes();
        const std::vector<double> sameTimes = same.presentationTimes();
        ASSERT_FALSE(sameTimes.empty());
        EXPECT_NEAR(sameTimes.front(), times.front(), 0.0001);
        EXPECT_NEAR(sameTimes.back(), times.back(), 0.0001);
    }
}

// Players started at a position (hls.js at 25 s and at 60 %, mpv at 60 %) show the picture
// there with no error: hls.js begins within one picture group before it, mpv at the key frame
// after it (a long file: in its last five minutes); ffmpeg and playbin play the file (its last
// five minutes) through to its end.
TEST_P(LongPictureGroups, PlayersStartWhereTheyAreAskedAndPlayThrough)
{
    const double group = frames.longestPictureGroup > 0 ? frames.longestPictureGroup : duration;
    const double sixtyPercent = duration * 0.6;
    for (double start : {25.0, sixtyPercent})
    {
        std::unique_ptr<LiveSession> s = open();
        ASSERT_TRUE(s->ok()) << s->line;
        std::string output;
        const std::vector<PelloroTest::HlsJsReport> reports =
            PelloroTest::hlsJsStartingAt({s->masterURL()}, start, output);
        if (!PelloroTest::hlsJsCheck().missing.empty())
            break;
        SCOPED_TRACE("hls.js from " + std::to_string(start) + " s");
        ASSERT_EQ(1u, reports.size()) << output;
        EXPECT_EQ("", reports[0].stalled) << reports[0].line;
        EXPECT_EQ("null", reports[0].fatal) << reports[0].line;
        EXPECT_EQ("", PelloroTest::withoutWaiting(reports[0].errors)) << reports[0].line;
        EXPECT_GT(reports[0].frames, 0) << reports[0].line;
        // Where the video began the stretch it played without a break to a second past the
        // position: a start past the position, or a jump over a gap after it, shows there.
        EXPECT_GE(reports[0].began, start - group - frame) << reports[0].line;
        EXPECT_LE(reports[0].began, start + 0.5) << reports[0].line;
    }

    // A long file is played through its last minutes: the whole of two hours, or the last 40 %
    // of them, would take longer than the suite may.
    const double playFrom = duration > LONGEST_PLAYED_THROUGH ? duration - LONGEST_PLAYED_THROUGH : 0;
    if (PelloroTest::haveTool("mpv"))
    {
        // mpv plays to the end from where it starts.
        const double mpvStart = std::max(sixtyPercent, playFrom);
        SCOPED_TRACE("mpv from " + std::to_string(mpvStart) + " s");
        std::unique_ptr<LiveSession> s = open();
        ASSERT_TRUE(s->ok()) << s->line;
        const PelloroTest::MpvRun mpv = PelloroTest::mpvFrom(s->masterURL(), mpvStart);
        EXPECT_EQ(std::vector<std::string>(), mpv.complaints);
        EXPECT_EQ(0, mpv.exitCode);
        // mpv reads HLS through FFmpeg's demuxer, which after a seek drops what comes before the
        // first key frame at or after the position: it begins at the next key frame, within one
        // picture group after the position (never on an empty segment, 4-6 s further).
        EXPECT_GE(mpv.playingAt, mpvStart - frame);
        EXPECT_LE(mpv.playingAt, mpvStart + group + frame);
    }

    std::unique_ptr<LiveSession> forFfmpeg = open();
    ASSERT_TRUE(forFfmpeg->ok()) << forFfmpeg->line;
    const std::string seek = playFrom > 0 ? "-ss " + std::to_string(playFrom) + " " : "";
    const CommandResult ffmpeg = runCommand("timeout 900 ffmpeg -nostdin -hide_banner -v error " + seek + "-i " +
                                            shellQuote(forFfmpeg->masterURL()) + " -f null - 2>&1");
    EXPECT_EQ(0, ffmpeg.exitCode);
    EXPECT_EQ("", ffmpeg.output);

    if (PelloroTest::haveDebianGi())
    {
        std::unique_ptr<LiveSession> forPlaybin = open();
        ASSERT_TRUE(forPlaybin->ok()) << forPlaybin->line;
        const CommandResult played =
            runCommand("timeout 930 /usr/bin/python3 " +
                       shellQuote(PelloroTest::hlsTestScript("hls_playbin_to_end.py")) + " " +
                       shellQuote(forPlaybin->masterURL()) + " 900" + (playFrom > 0 ? " " + std::to_string(playFrom) : std::string()));
        EXPECT_EQ(0, played.exitCode) << played.output;
        EXPECT_NE(std::string::npos, played.output.find("\"eos\": true")) << played.output;
        EXPECT_NE(std::string::npos, played.output.find("\"errors\": []")) << played.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, LongPictureGroups, testing::ValuesIn(PelloroTest::longPictureGroupFiles()),
                         testing::PrintToStringParamName());
