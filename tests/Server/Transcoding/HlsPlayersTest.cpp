// What real players make of live sessions of a 30-s H.264/AAC Matroska file whose video starts
// 21 ms after its audio, transcoded ("variable-720p") and passed through: mpv and ffmpeg, which
// fetch the next segments while one is being made, hls.js, GStreamer's playbin, curl fetching
// segments at once, ffprobe on every segment, and a reader of the transport stream's clock.
// Sessions come from the pelloro-live-session tool (tests/tools), one or more per check.
#include "HlsClientChecks.h"
#include "Plugins/MpegTSMux/TsTestUtil.h"
#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using PelloroTest::CommandResult;
using PelloroTest::LiveSession;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

const double DURATION = 30.021;
const char* const VARIANT = "mx0-pl0";

std::string movie()
{
    // The audio starts at 0, the video (25 fps, B-frames, a key frame every 2 s) 21 ms later.
    return PelloroTest::mediaFixture(
        "hls-players-30s-video-at-21ms.mkv",
        "-itsoffset -0.019 -f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t 30 -c:v libx264 -profile:v high -preset veryfast -bf 2 -g 50 -keyint_min 50 -sc_threshold 0 "
        "-pix_fmt yuv420p -c:a aac -b:a 64k -ac 2");
}

struct Rendition
{
    const char* name;
    const char* video; // the tool's --video option
    bool transcoded;
};

const Rendition TRANSCODED = {"transcoded to 720p", "--video=variable-720p", true};
const Rendition PASSED_THROUGH = {"passed through", "--video=passthrough", false};
const Rendition BOTH[] = {TRANSCODED, PASSED_THROUGH};

std::unique_ptr<LiveSession> openSession(const Rendition& rendition, const std::string& file)
{
    return std::unique_ptr<LiveSession>(new LiveSession({rendition.video, "--alternative-audio=passthrough", file}));
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

long fileSize(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? long(info.st_size) : -1;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The child process of `parent` whose name is `name`, or 0. Any of its threads may have started it.
pid_t childNamed(pid_t parent, const std::string& name)
{
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (!folder)
        return 0;
    pid_t found = 0;
    while (const dirent* task = ::readdir(folder))
    {
        std::istringstream children(readFile(tasks + "/" + task->d_name + "/children"));
        pid_t child = 0;
        while (found == 0 && children >> child)
        {
            std::string comm = readFile("/proc/" + std::to_string(child) + "/comm");
            if (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            if (comm == name)
                found = child;
        }
    }
    ::closedir(folder);
    return found;
}

// A process held stopped (SIGSTOP) until this goes.
class Stopped
{
public:
    explicit Stopped(pid_t pid)
        : _pid(pid)
    {
        ::kill(_pid, SIGSTOP);
    }
    ~Stopped() { resume(); }
    void resume()
    {
        if (_pid > 0)
            ::kill(_pid, SIGCONT);
        _pid = 0;
    }

private:
    pid_t _pid;
};

// Runs each job on a thread of its own and waits for all.
void together(const std::vector<std::function<void()>>& jobs)
{
    std::vector<std::thread> threads;
    for (const std::function<void()>& job : jobs)
        threads.emplace_back(job);
    for (std::thread& thread : threads)
        thread.join();
}

struct Fetch
{
    int curlExit = -1;
    std::string status;
    long size = -1;
};

// One segment with curl: its exit code (18: the body ended before its last chunk), its status
// and the bytes it wrote to file.
Fetch fetch(const LiveSession& s, int index, const std::string& file, const std::string& options = "")
{
    CommandResult run = runCommand("curl -s -m 120 " + options + " -o " + shellQuote(file) +
                                   " -w '%{http_code}' " + shellQuote(s.segmentURL(VARIANT, index, "ts")));
    Fetch result;
    result.curlExit = run.exitCode;
    result.status = run.output;
    result.size = fileSize(file);
    return result;
}

// The lengths the variant's media playlist lists, in order.
std::vector<double> segmentLengths(const LiveSession& s)
{
    std::vector<double> lengths;
    for (const std::string& line : splitLines(runCommand("curl -s -m 20 " + shellQuote(s.playlistURL(VARIANT))).output))
    {
        if (line.compare(0, 8, "#EXTINF:") == 0)
            lengths.push_back(std::atof(line.c_str() + 8));
    }
    return lengths;
}

// Every segment of the variant, fetched one at a time in order as a receiver would.
std::vector<std::string> fetchAll(const LiveSession& s, const PelloroTest::TempDir& dir, const std::string& prefix)
{
    std::vector<std::string> files;
    const size_t count = segmentLengths(s).size();
    for (size_t index = 0; index < count; ++index)
    {
        files.push_back(dir.file(prefix + std::to_string(index) + ".ts"));
        const Fetch got = fetch(s, int(index), files.back());
        EXPECT_EQ(0, got.curlExit) << prefix << index;
        EXPECT_EQ("200", got.status) << prefix << index;
    }
    return files;
}

std::string masterPlaylist(const LiveSession& s)
{
    return runCommand("curl -s -m 20 " + shellQuote(s.masterURL())).output;
}

class HlsPlayers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"ffmpeg", "ffprobe", "curl"})
        {
            if (!PelloroTest::haveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        file = movie();
        const std::string start =
            PelloroTest::ffprobe("-select_streams v -show_entries stream=start_time -of csv=p=0 " + shellQuote(file));
        ASSERT_NEAR(0.021, std::atof(start.c_str()), 0.0005) << "the fixture's video starts late";
    }

    PelloroTest::TempDir dir;
    std::string file;
};

} // namespace


// FFmpeg-based players fetch the next segments while one is being made. With its default
// options mpv plays each session to the end, from the start and from 20 s, without a warning.
TEST_F(HlsPlayers, MpvPlaysBothRenditionsToTheEndFromTheStartAndFromTwentySeconds)
{
    if (!PelloroTest::haveTool("mpv"))
        GTEST_SKIP() << "mpv is not installed";
    struct Run
    {
        const Rendition* rendition;
        const char* start;
        CommandResult result;
        std::string line;
    };
    std::vector<Run> runs;
    for (const Rendition& rendition : BOTH)
        for (const char* start : {"", "--start=20 "})
            runs.push_back(Run{&rendition, start, CommandResult(), std::string()});
    std::vector<std::function<void()>> jobs;
    for (Run& run : runs)
    {
        jobs.push_back([this, &run] {
            std::unique_ptr<LiveSession> s = openSession(*run.rendition, file);
            run.line = s->line;
            if (!s->ok())
                return;
            run.result = runCommand("timeout 150 mpv --no-config --vo=null --ao=null --msg-level=all=warn,cplayer=info " +
                                    std::string(run.start) + shellQuote(s->masterURL()) + " 2>&1");
        });
    }
    together(jobs);
    for (const Run& run : runs)
    {
        SCOPED_TRACE(std::string(run.rendition->name) + " " + run.start);
        ASSERT_NE(std::string::npos, run.line.find("\"error\":\"\"")) << run.line;
        EXPECT_EQ(0, run.result.exitCode) << run.result.output;
        const std::vector<std::string> lines = splitLines(run.result.output);
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "Exiting... (End of file)")) << run.result.output;
        for (const std::string& line : lines)
            EXPECT_TRUE(PelloroTest::mpvInfoLine(line)) << line;
    }
}

TEST_F(HlsPlayers, FfmpegReadsBothRenditionsSilently)
{
    std::vector<CommandResult> results(2);
    std::vector<std::function<void()>> jobs;
    for (size_t i = 0; i < 2; ++i)
    {
        jobs.push_back([this, i, &results] {
            std::unique_ptr<LiveSession> s = openSession(BOTH[i], file);
            if (s->ok())
                results[i] = runCommand("timeout 120 ffmpeg -nostdin -hide_banner -v error -i " +
                                        shellQuote(s->masterURL()) + " -f null - 2>&1");
        });
    }
    together(jobs);
    for (size_t i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(BOTH[i].name);
        EXPECT_EQ(0, results[i].exitCode);
        EXPECT_EQ("", results[i].output);
    }
}

TEST_F(HlsPlayers, HlsJsInHeadlessChromiumPlaysAndSeeksBothRenditions)
{
    const PelloroTest::HlsJsCheck hlsjs = PelloroTest::hlsJsCheck();
    if (!PelloroTest::toolFound(hlsjs.missing.empty(), "hls.js and Chromium"))
        GTEST_SKIP() << hlsjs.missing;

    std::unique_ptr<LiveSession> transcoded = openSession(TRANSCODED, file);
    std::unique_ptr<LiveSession> passedThrough = openSession(PASSED_THROUGH, file);
    ASSERT_TRUE(transcoded->ok()) << transcoded->line;
    ASSERT_TRUE(passedThrough->ok()) << passedThrough->line;
    const std::string script = PelloroTest::hlsTestScript("hlsjs_harness.py");
    CommandResult run = runCommand("timeout 200 /usr/bin/python3 " + shellQuote(script) + " " + shellQuote(hlsjs.web) +
                                   " " + shellQuote(hlsjs.library) + " " + hlsjs.chromium + " 150 20,5 " +
                                   shellQuote(transcoded->masterURL()) + " " + shellQuote(passedThrough->masterURL()));
    ASSERT_EQ(0, run.exitCode) << run.output;
    // One report per session: no fatal error, past both targets, frames shown, and no error but
    // those of a player waiting for data on a busy machine: stalls, and loads hls.js abandons
    // itself ("aborted": a seek away from the fragment in flight, or a slow load given up; a
    // response the server broke off is a fragLoadError).
    const std::regex report("\\{\"url\": \"[^\"]*\", \"fatal\": null, \"errors\": \\[([^\\]]*)\\], \"positions\": "
                            "\\[([0-9.]+), ([0-9.]+)\\], \"frames\": ([0-9]+)\\}");
    const std::regex waiting("\"(mediaError:buffer(StalledError|NudgeOnStall|SeekOverHole)|networkError:aborted)\"(, )?");
    int reports = 0;
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), report), end; it != end; ++it)
    {
        ++reports;
        EXPECT_EQ("", std::regex_replace((*it)[1].str(), waiting, "")) << (*it)[0];
        EXPECT_GE(std::atof((*it)[2].str().c_str()), 20.0);
        EXPECT_GE(std::atof((*it)[3].str().c_str()), 5.0);
        EXPECT_GT(std::atoi((*it)[4].str().c_str()), 0);
    }
    EXPECT_EQ(2, reports) << run.output;
}

TEST_F(HlsPlayers, PlaybinReachesTheEndWithBothHlsDemuxers)
{
    if (!PelloroTest::haveDebianGi())
        GTEST_SKIP() << "Debian's python3-gi is not installed";
    const std::string script = PelloroTest::hlsTestScript("hls_playbin_seek.py");
    for (const Rendition& rendition : BOTH)
    {
        std::unique_ptr<LiveSession> s = openSession(rendition, file);
        ASSERT_TRUE(s->ok()) << s->line;
        for (const char* demuxer : {"GST_PLUGIN_FEATURE_RANK=hlsdemux2:NONE timeout 180 /usr/bin/python3 %s %s eos playbin",
                                    "timeout 180 /usr/bin/python3 %s %s eos playbin3"})
        {
            char command[1024];
            std::snprintf(command, sizeof(command), demuxer, shellQuote(script).c_str(), shellQuote(s->masterURL()).c_str());
            SCOPED_TRACE(std::string(rendition.name) + ": " + command);
            CommandResult played = runCommand(command);
            EXPECT_EQ(0, played.exitCode) << played.output;
            EXPECT_NE(std::string::npos, played.output.find("\"eos\": true")) << played.output;
        }
    }
}

// curl asking for segments at once, as prefetching players do, gets each of them whole: the
// same bytes as a receiver that fetches one segment at a time. A fetch far ahead moves the
// pipeline, and the answer it cancels ends as a broken transfer, never as a short 200.
TEST_F(HlsPlayers, SegmentsFetchedAtOnceComeWholeAndACancelledOneBreaksOff)
{
    for (const Rendition& rendition : BOTH)
    {
        SCOPED_TRACE(rendition.name);
        std::unique_ptr<LiveSession> alone = openSession(rendition, file);
        std::unique_ptr<LiveSession> pair = openSession(rendition, file);
        std::unique_ptr<LiveSession> three = openSession(rendition, file);
        ASSERT_TRUE(alone->ok() && pair->ok() && three->ok()) << alone->line << pair->line << three->line;

        std::vector<long> sizes;
        for (int index = 0; index < 3; ++index)
        {
            const Fetch got =
                fetch(*alone, index, dir.file(std::string(rendition.transcoded ? "t" : "p") + "-alone" + std::to_string(index)));
            ASSERT_EQ(0, got.curlExit);
            ASSERT_EQ("200", got.status);
            ASSERT_GT(got.size, 10000);
            sizes.push_back(got.size);
        }

        for (const auto& shape : {std::make_pair(pair.get(), 2), std::make_pair(three.get(), 3)})
        {
            // As a player asks: segment 0 first, the next ones as soon as its answer has begun,
            // while it is being made. (Asked before 0, a later one would place the pipeline
            // there first, and 0 would come from a pipeline that seeked back.)
            std::vector<Fetch> fetched(shape.second);
            const std::string name =
                std::string(rendition.transcoded ? "t" : "p") + "-at-once" + std::to_string(shape.second) + "-";
            const std::string headers = dir.file(name + "headers");
            std::thread first([&] { fetched[0] = fetch(*shape.first, 0, dir.file(name + "0"), "-D " + shellQuote(headers)); });
            EXPECT_TRUE(PelloroTest::waitUntil([&] { return fileSize(headers) > 0; }, 60000));
            std::vector<std::function<void()>> jobs;
            for (int index = 1; index < shape.second; ++index)
                jobs.push_back([&, index] { fetched[index] = fetch(*shape.first, index, dir.file(name + std::to_string(index))); });
            together(jobs);
            first.join();
            for (int index = 0; index < shape.second; ++index)
            {
                SCOPED_TRACE(std::to_string(shape.second) + " at once, segment " + std::to_string(index));
                EXPECT_EQ(0, fetched[index].curlExit);
                EXPECT_EQ("200", fetched[index].status);
                EXPECT_EQ(sizes[index], fetched[index].size);
            }
        }

        // Segment 9, asked for while 0 is being made, is too far ahead to wait for: the pipeline
        // moves there, and 0's answer breaks off as a broken transfer, never as a short 200; 9's
        // comes whole (the passed-through rendition has 5-s segments, none that far). The encoder
        // program is held stopped until 0's answer has ended, so that 0 cannot be made in full
        // before 9 is asked for, and 9 is asked for only once the session has taken 0's request
        // (its log says so), however fast or busy the machine.
        if (!rendition.transcoded)
            continue;
        const std::string log = dir.file("moved-log");
        std::unique_ptr<LiveSession> moved(
            new LiveSession({rendition.video, "--alternative-audio=passthrough", "--log=6", file}, log));
        ASSERT_TRUE(moved->ok()) << moved->line;
        pid_t encoder = 0;
        ASSERT_TRUE(PelloroTest::waitUntil([&] { return (encoder = childNamed(moved->pid(), "Strevane")) > 0; }, 30000));
        Stopped held(encoder);
        Fetch zero, nine;
        std::atomic<bool> zeroEnded(false);
        std::thread reader([&] {
            zero = fetch(*moved, 0, dir.file("moved0"));
            zeroEnded = true;
        });
        EXPECT_TRUE(PelloroTest::waitUntil(
            [&] { return readFile(log).find("Get Segment 0, mx0-pl0 - creating segment") != std::string::npos; }, 60000));
        std::thread ahead([&] { nine = fetch(*moved, 9, dir.file("moved9")); });
        EXPECT_TRUE(PelloroTest::waitUntil([&] { return zeroEnded.load(); }, 60000));
        held.resume();
        reader.join();
        ahead.join();
        EXPECT_EQ("200", zero.status);
        EXPECT_EQ(18, zero.curlExit) << "curl 18: transfer closed with outstanding read data remaining";
        EXPECT_LT(zero.size, sizes[0]);
        EXPECT_EQ("200", nine.status);
        EXPECT_EQ(0, nine.curlExit);
        EXPECT_GT(nine.size, 10000);
    }
}

namespace {

// The decoding times of a segment's packets, from ffprobe: video and audio, each in order.
void decodeTimes(const std::string& segment, std::vector<double>& video, std::vector<double>& audio)
{
    const std::string text =
        PelloroTest::ffprobe("-show_entries packet=codec_type,dts_time -of csv=p=0 " + shellQuote(segment));
    for (const std::string& line : splitLines(text))
    {
        const size_t comma = line.find(',');
        if (comma == std::string::npos || line.compare(comma + 1, 3, "N/A") == 0)
            continue;
        const double dts = std::atof(line.c_str() + comma + 1);
        if (line.compare(0, comma, "video") == 0)
            video.push_back(dts);
        else if (line.compare(0, comma, "audio") == 0)
            audio.push_back(dts);
    }
}

// The type of the first slice NAL unit of the segment's first picture (5: IDR), as FFmpeg's
// header tracer reads it.
int firstSliceType(const std::string& segment)
{
    const std::string trace = runCommand("ffmpeg -nostdin -hide_banner -i " + shellQuote(segment) +
                                         " -map 0:v -frames:v 1 -c copy -bsf:v trace_headers -f null - 2>&1")
                                  .output;
    const std::regex nal("nal_unit_type +[01]+ = ([0-9]+)");
    for (std::sregex_iterator it(trace.begin(), trace.end(), nal), end; it != end; ++it)
    {
        const int type = std::atoi((*it)[1].str().c_str());
        if (type == 1 || type == 5)
            return type;
    }
    return -1;
}

} // namespace

// Every listed segment holds frames (the last one too: a tail shorter than a frame is no
// segment of its own), decoding times only grow from segment to segment, and every segment of
// the transcoded rendition starts with an IDR picture.
TEST_F(HlsPlayers, EverySegmentHoldsFramesInDecodeOrderAndTranscodedOnesStartWithAnIdr)
{
    for (const Rendition& rendition : BOTH)
    {
        SCOPED_TRACE(rendition.name);
        std::unique_ptr<LiveSession> s = openSession(rendition, file);
        ASSERT_TRUE(s->ok()) << s->line;
        const std::vector<double> lengths = segmentLengths(*s);
        ASSERT_FALSE(lengths.empty());
        double total = 0;
        for (double length : lengths)
        {
            EXPECT_GE(length, 0.04) << "no listed segment is shorter than a frame";
            total += length;
        }
        EXPECT_NEAR(DURATION, total, 0.01);

        const std::vector<std::string> segments = fetchAll(*s, dir, std::string(rendition.transcoded ? "t" : "p"));
        double lastVideo = -1, lastAudio = -1;
        for (size_t index = 0; index < segments.size(); ++index)
        {
            SCOPED_TRACE("segment " + std::to_string(index));
            std::vector<double> video, audio;
            decodeTimes(segments[index], video, audio);
            EXPECT_FALSE(video.empty());
            EXPECT_FALSE(audio.empty());
            for (double dts : video)
            {
                EXPECT_GT(dts, lastVideo);
                lastVideo = dts;
            }
            for (double dts : audio)
            {
                EXPECT_GT(dts, lastAudio);
                lastAudio = dts;
            }
            if (rendition.transcoded)
            {
                const std::string first = PelloroTest::ffprobe("-select_streams v -read_intervals %+#1 -show_entries "
                                                               "frame=key_frame,pict_type -of csv=p=0 " +
                                                               shellQuote(segments[index]));
                EXPECT_EQ(0u, first.find("1,I")) << first;
                EXPECT_EQ(5, firstSliceType(segments[index]));
            }
        }
    }
}

namespace {

// "avc1." and the profile and level bytes ffprobe reads from the stream.
std::string avcFromFfprobe(const std::string& segment, std::string& resolution)
{
    const std::string text = PelloroTest::ffprobe("-select_streams v -show_entries stream=profile,level,width,height "
                                                  "-of default=noprint_wrappers=1 " + shellQuote(segment));
    std::string profile;
    int level = 0, width = 0, height = 0;
    for (const std::string& line : splitLines(text))
    {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "profile")
            profile = value;
        else if (key == "level")
            level = std::atoi(value.c_str());
        else if (key == "width")
            width = std::atoi(value.c_str());
        else if (key == "height")
            height = std::atoi(value.c_str());
    }
    resolution = std::to_string(width) + "x" + std::to_string(height);
    const int idc = profile == "High" ? 100 : profile == "Main" ? 77 : profile.find("Baseline") != std::string::npos ? 66 : 0;
    // The constraint byte is not read: two dots stand for it.
    char codec[32];
    std::snprintf(codec, sizeof(codec), "avc1.%02x..%02x", idc, level);
    return codec;
}

} // namespace

// The master playlist names the profile and level the segments carry, their picture size and,
// once segments were made, a rate within a factor of two of their measured peak. It is plain
// text for curl, which does not ask for gzip.
TEST_F(HlsPlayers, MasterAnnouncesTheCodecsSizeAndPeakRateOfTheSegments)
{
    for (const Rendition& rendition : BOTH)
    {
        SCOPED_TRACE(rendition.name);
        std::unique_ptr<LiveSession> s = openSession(rendition, file);
        ASSERT_TRUE(s->ok()) << s->line;
        const std::string headers = runCommand("curl -s -m 20 -D - -o /dev/null " + shellQuote(s->masterURL())).output;
        EXPECT_EQ(std::string::npos, headers.find("Content-Encoding")) << headers;
        const std::string before = masterPlaylist(*s);

        const std::vector<double> lengths = segmentLengths(*s);
        const std::vector<std::string> segments = fetchAll(*s, dir, std::string(rendition.transcoded ? "t" : "p"));
        ASSERT_EQ(lengths.size(), segments.size());
        double peak = 0;
        for (size_t index = 0; index < segments.size(); ++index)
            peak = std::max(peak, fileSize(segments[index]) * 8.0 / lengths[index]);
        const std::string after = masterPlaylist(*s);

        std::string resolution;
        const std::string avc = avcFromFfprobe(segments[0], resolution);
        const std::string masters[] = {before, after};
        for (const std::string& master : masters)
        {
            std::smatch variant;
            ASSERT_TRUE(std::regex_search(master, variant,
                                          std::regex("#EXT-X-STREAM-INF:BANDWIDTH=([0-9]+),CODECS=\"(avc1\\.[0-9a-f]{6}),"
                                                     "mp4a\\.40\\.2\",RESOLUTION=([0-9x]+),")))
                << master;
            const std::string codec = variant[2].str();
            EXPECT_EQ(avc.substr(0, 7), codec.substr(0, 7)) << "profile: " << codec << " for " << avc;
            EXPECT_EQ(avc.substr(9), codec.substr(9)) << "level: " << codec << " for " << avc;
            EXPECT_EQ(resolution, variant[3].str());
            if (&master == &masters[1])
            {
                const double bandwidth = std::atof(variant[1].str().c_str());
                EXPECT_LE(bandwidth, 2 * peak);
                EXPECT_GE(bandwidth, peak / 2);
            }
        }
    }
}

// The program clock reference goes out at least every 100 ms (40 ms with every picture at
// 25 fps), also across segments, and also where pictures come twice a second (the cellular
// variant), when the audio brings it.
TEST_F(HlsPlayers, ProgramClockReferencesComeAtMostAHundredMillisecondsApart)
{
    const Rendition cellular = {"cellular, 2 fps", "--video=32", true};
    for (const Rendition& rendition : {TRANSCODED, PASSED_THROUGH, cellular})
    {
        SCOPED_TRACE(rendition.name);
        std::unique_ptr<LiveSession> s = openSession(rendition, file);
        ASSERT_TRUE(s->ok()) << s->line;
        const std::vector<std::string> segments = fetchAll(*s, dir, std::string("pcr-") + rendition.video + "-");
        uint64_t last = 0;
        uint64_t largest = 0;
        for (size_t index = 0; index < segments.size(); ++index)
        {
            const std::string bytes = readFile(segments[index]);
            ASSERT_EQ(0u, bytes.size() % 188) << index;
            int clocks = 0;
            for (const MpegTsTest::Packet& packet :
                 MpegTsTest::parsePackets(MpegTsTest::Bytes(bytes.begin(), bytes.end())))
            {
                if (!packet.hasPcr)
                    continue;
                ++clocks;
                if (last)
                {
                    EXPECT_GT(packet.pcr, last) << "segment " << index;
                    largest = std::max(largest, packet.pcr - last);
                }
                last = packet.pcr;
            }
            EXPECT_GT(clocks, 0) << "segment " << index;
        }
        EXPECT_LE(largest, uint64_t(27000000 / 10)) << largest / 27000.0 << " ms";
    }
}
