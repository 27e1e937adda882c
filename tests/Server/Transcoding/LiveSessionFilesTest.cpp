// Ordinary files, as a new user would play them, through the pelloro-live-session tool: every
// common kind opens a session that ffprobe, GStreamer's playbin and hls.js in Chromium play; a
// truncated file plays up to its cut and fails past it; a broken file fails with its one error
// text at once, and the process goes on serving. Fixtures are short (6 s, small pictures).
#include "HlsClientChecks.h"

#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using PelloroTest::haveDebianGi;
using PelloroTest::LiveSession;
using SessionAnswer = PelloroTest::LiveSessionAnswer;
using PelloroTest::CommandResult;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

const double DURATION = 6;
const double SEEK = 3.6; // 60 % of the fixtures

// A missing outside tool skips the test, or fails it where the machine must have them all (CI).
#define REQUIRE_OR_SKIP(condition, what)                                                                     \
    do                                                                                                       \
    {                                                                                                        \
        if (!(condition))                                                                                    \
        {                                                                                                    \
            if (std::getenv("CI"))                                                                           \
                FAIL() << what << " is needed";                                                              \
            GTEST_SKIP() << what << " is not installed";                                                     \
        }                                                                                                    \
    } while (0)

const std::string PICTURE = "-f lavfi -i testsrc2=size=192x108:rate=25 ";
const std::string SOUND = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";
const std::string LENGTH = "-t 6 ";

// One common kind of file and the profiles a receiver would ask for it (the play queue's form:
// one video profile and the audio to go with it; the streams are the file's own, picked from its
// media information).
struct CommonFile
{
    const char* name;
    std::function<std::string()> make;
    std::vector<std::string> profiles;
    bool video;
};

std::string coverPicture()
{
    return PelloroTest::mediaFixture("files-cover.jpg", "-f lavfi -i color=c=orange:s=64x64 -frames:v 1");
}

const std::vector<CommonFile>& commonFiles()
{
    static const std::vector<CommonFile> files = {
        {"H.264 and AAC in Matroska",
         [] {
             return PelloroTest::mediaFixture("files-h264-aac.mkv",
                                              PICTURE + SOUND + LENGTH +
                                                  "-c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k");
         },
         {"--video=passthrough", "--alternative-audio=passthrough"}, true},
        {"HEVC 10-bit in Matroska",
         [] {
             return PelloroTest::mediaFixture("files-hevc-10bit.mkv",
                                              PICTURE + SOUND + LENGTH +
                                                  "-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le "
                                                  "-x265-params log-level=error:keyint=25 -c:a aac -b:a 64k");
         },
         {"--video=variable-low", "--alternative-audio=passthrough"}, true},
        {"MPEG-2 and MP2 in a transport stream",
         [] {
             return PelloroTest::mediaFixture("files-mpeg2-mp2.ts",
                                              PICTURE + SOUND + LENGTH +
                                                  "-c:v mpeg2video -g 12 -b:v 500k -c:a mp2 -b:a 128k");
         },
         {"--video=variable-low", "--alternative-audio=128"}, true},
        {"Xvid and MP3 in AVI",
         [] {
             return PelloroTest::mediaFixture("files-xvid-mp3.avi", PICTURE + SOUND + LENGTH +
                                                                        "-c:v libxvid -g 25 -q:v 5 -c:a libmp3lame -b:a 96k");
         },
         {"--video=variable-low", "--alternative-audio=128"}, true},
        {"VP9 and Opus in WebM",
         [] {
             return PelloroTest::mediaFixture("files-vp9-opus.webm",
                                              PICTURE + SOUND + LENGTH +
                                                  "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 25 -b:v 300k "
                                                  "-c:a libopus -b:a 64k");
         },
         {"--video=variable-low", "--alternative-audio=128"}, true},
        {"anamorphic H.264 in MP4 with the index at the end",
         [] {
             return PelloroTest::mediaFixture("files-anamorphic.mp4",
                                              "-f lavfi -i testsrc2=size=160x120:rate=25 " + SOUND + LENGTH +
                                                  "-vf setsar=4/3 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p "
                                                  "-c:a aac -b:a 64k");
         },
         {"--video=passthrough", "--alternative-audio=passthrough"}, true},
        {"FLAC with tags and a cover",
         [] {
             return PelloroTest::mediaFixture("files-tagged.flac",
                                              SOUND + "-i " + shellQuote(coverPicture()) + " " + LENGTH +
                                                  "-map 0:a -map 1:v -c:a flac -c:v copy -disposition:v attached_pic "
                                                  "-metadata title=Song -metadata artist=Someone");
         },
         {"--video=passthrough", "--alternative-audio=128"}, false},
        {"MP3",
         [] { return PelloroTest::mediaFixture("files-song.mp3", SOUND + LENGTH + "-c:a libmp3lame -b:a 96k"); },
         {"--video=passthrough", "--alternative-audio=128"}, false},
        {"AAC in M4A",
         [] { return PelloroTest::mediaFixture("files-aac.m4a", SOUND + LENGTH + "-c:a aac -b:a 96k"); },
         {"--video=passthrough", "--alternative-audio=passthrough"}, false},
        {"AC-3 5.1 in Matroska audio",
         [] { return PelloroTest::mediaFixture("files-ac3.mka", SOUND + LENGTH + "-ac 6 -c:a ac3"); },
         {"--video=passthrough", "--alternative-audio=128"}, false},
    };
    return files;
}

// One tool process with a session for every common file, each as a client of its own.
struct CommonSessions
{
    std::unique_ptr<LiveSession> process;
    std::vector<SessionAnswer> sessions; // in the order of commonFiles()

    CommonSessions()
    {
        for (const CommonFile& file : commonFiles())
        {
            std::vector<std::string> arguments = file.profiles;
            arguments.push_back(file.make());
            if (!process)
            {
                process.reset(new LiveSession(arguments));
                sessions.push_back(*process);
            }
            else
                sessions.push_back(process->open(arguments));
        }
    }

    std::string master(size_t index) const { return process->masterURL(sessions[index]); }
};

double ffprobeDuration(const std::string& path)
{
    return std::atof(
        runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shellQuote(path)).output.c_str());
}

struct PlaybinReport
{
    bool eos = false;
    std::string errors;
    double position = -1;
    int videoFrames = 0;
    std::string output;
};

// playbin with fake sinks, as fast as the stream comes, until its end, an error or the limit.
PlaybinReport playToTheEnd(const std::string& url, int limitSeconds)
{
    PlaybinReport report;
    const std::string script = PelloroTest::hlsTestScript("hls_playbin_to_end.py");
    report.output = runCommand("timeout " + std::to_string(limitSeconds + 30) + " /usr/bin/python3 " +
                               shellQuote(script) + " " + shellQuote(url) + " " + std::to_string(limitSeconds))
                        .output;
    report.eos = report.output.find("\"eos\": true") != std::string::npos;
    std::smatch match;
    if (std::regex_search(report.output, match, std::regex("\"errors\": \\[([^\\]]*)\\]")))
        report.errors = match[1].str();
    if (std::regex_search(report.output, match, std::regex("\"position\": (-?[0-9.]+)")))
        report.position = std::atof(match[1].str().c_str());
    if (std::regex_search(report.output, match, std::regex("\"video_frames\": ([0-9]+)")))
        report.videoFrames = std::atoi(match[1].str().c_str());
    return report;
}

void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Status and size of one GET, or "000" when nothing came within the limit.
std::string fetch(const std::string& url, int limitSeconds = 30)
{
    return runCommand("curl -s -m " + std::to_string(limitSeconds) + " -o /dev/null -w '%{http_code} %{size_download}' " +
                      shellQuote(url))
        .output;
}

bool haveClientTools()
{
    return PelloroTest::haveTool("ffmpeg") && PelloroTest::haveTool("ffprobe") && PelloroTest::haveTool("curl");
}

} // namespace

TEST(LiveSessionFiles, FfprobeReadsEveryCommonFileWhole)
{
    REQUIRE_OR_SKIP(haveClientTools(), "ffmpeg, ffprobe and curl");
    CommonSessions all;
    for (size_t i = 0; i < commonFiles().size(); ++i)
    {
        const CommonFile& file = commonFiles()[i];
        SCOPED_TRACE(file.name);
        const SessionAnswer& session = all.sessions[i];
        ASSERT_TRUE(session.ok()) << session.line;
        const double segment = std::atof(session.field("segmentDuration").c_str());
        CommandResult probe = runCommand("timeout 60 ffprobe -v error -show_entries format=duration:stream=codec_type "
                                         "-of default=noprint_wrappers=1 " +
                                         shellQuote(all.master(i)));
        std::smatch duration;
        ASSERT_TRUE(std::regex_search(probe.output, duration, std::regex("duration=([0-9.]+)")))
            << "exit " << probe.exitCode << ": " << probe.output;
        EXPECT_NEAR(ffprobeDuration(file.make()), std::atof(duration[1].str().c_str()), segment) << probe.output;
        EXPECT_NE(std::string::npos, probe.output.find("codec_type=audio")) << probe.output;
        EXPECT_EQ(file.video, probe.output.find("codec_type=video") != std::string::npos) << probe.output;
    }
}

TEST(LiveSessionFiles, PlaybinPlaysEveryCommonFileToTheEnd)
{
    REQUIRE_OR_SKIP(haveClientTools(), "ffmpeg, ffprobe and curl");
    REQUIRE_OR_SKIP(haveDebianGi(), "Debian's python3-gi");
    CommonSessions all;
    for (size_t i = 0; i < commonFiles().size(); ++i)
    {
        const CommonFile& file = commonFiles()[i];
        SCOPED_TRACE(file.name);
        ASSERT_TRUE(all.sessions[i].ok()) << all.sessions[i].line;
        const double segment = std::atof(all.sessions[i].field("segmentDuration").c_str());
        const PlaybinReport played = playToTheEnd(all.master(i), 60);
        EXPECT_TRUE(played.eos) << played.output;
        EXPECT_EQ("", played.errors) << played.output;
        EXPECT_EQ(file.video, played.videoFrames > 0) << played.output;
        // A file with pictures is judged by the pictures the sink was given (25 a second): playbin
        // has now and then given every picture of a passthrough session yet stream times only up
        // to 0.245 s (the report lists the segments its sinks saw).
        if (file.video)
            EXPECT_NEAR(DURATION, played.videoFrames / 25.0, segment) << played.output;
        else
            EXPECT_NEAR(DURATION, played.position, segment) << played.output;
    }
}

TEST(LiveSessionFiles, HlsJsPlaysAndSeeksEveryCommonFile)
{
    REQUIRE_OR_SKIP(haveClientTools(), "ffmpeg, ffprobe and curl");
    REQUIRE_OR_SKIP(::access("/usr/bin/python3", X_OK) == 0, "Debian's python3");
    const PelloroTest::HlsJsCheck hlsJs = PelloroTest::hlsJsCheck();
    REQUIRE_OR_SKIP(hlsJs.missing.empty(), "hls.js or Chromium");
    const std::string& web = hlsJs.web;
    const std::string& hlsjs = hlsJs.library;
    const std::string& browser = hlsJs.chromium;

    // Fresh sessions, hls.js their first client.
    CommonSessions all;
    std::string urls;
    for (size_t i = 0; i < commonFiles().size(); ++i)
    {
        ASSERT_TRUE(all.sessions[i].ok()) << commonFiles()[i].name << ": " << all.sessions[i].line;
        urls += " " + shellQuote(all.master(i));
    }
    const std::string script = PelloroTest::hlsTestScript("hlsjs_harness.py");
    CommandResult run = runCommand("timeout 400 /usr/bin/python3 " + shellQuote(script) + " " + shellQuote(web) + " " +
                                   shellQuote(hlsjs) + " " + browser + " 360 " + std::to_string(SEEK) + urls);
    ASSERT_EQ(0, run.exitCode) << run.output;
    // One report per master URL, in order: no fatal error, the first picture or sound, past the
    // seek, and pictures decoded for the files with video.
    const std::regex report("\\{\"url\": \"[^\"]*\", \"fatal\": (null|\"[^\"]*\"), \"errors\": \\[[^\\]]*\\], "
                            "\"positions\": \\[(-?[0-9.]+)\\], \"frames\": ([0-9]+)");
    size_t index = 0;
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), report), end; it != end; ++it, ++index)
    {
        ASSERT_LT(index, commonFiles().size()) << run.output;
        const CommonFile& file = commonFiles()[index];
        SCOPED_TRACE(file.name);
        EXPECT_EQ("null", (*it)[1].str()) << it->str();
        EXPECT_GE(std::atof((*it)[2].str().c_str()), SEEK) << it->str();
        EXPECT_EQ(file.video, std::atoi((*it)[3].str().c_str()) > 0) << it->str();
    }
    EXPECT_EQ(commonFiles().size(), index) << run.output;
}

// A Matroska file cut at half: what lies before the cut plays, a request past it gets an error
// status (the session has its error), and no client is left waiting.
TEST(LiveSessionFiles, TruncatedMatroskaPlaysUpToTheCutAndFailsPastIt)
{
    REQUIRE_OR_SKIP(haveClientTools(), "ffmpeg, ffprobe and curl");
    const std::string whole = PelloroTest::mediaFixture(
        "files-30s.mkv", PICTURE + SOUND + "-t 30 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k");
    PelloroTest::TempDir dir;
    const std::string cut = dir.file("cut.mkv");
    const std::string bytes = readBytes(whole);
    writeBytes(cut, bytes.substr(0, bytes.size() / 2));
    const double end = ffprobeDuration(whole) / 2; // roughly where the data stops

    const std::string log = dir.file("session.log");
    LiveSession s({"--log=2", "--video=passthrough", "--alternative-audio=passthrough", cut}, log);
    ASSERT_TRUE(s.ok()) << s.line;
    const int segmentSeconds = std::atoi(s.field("segmentDuration").c_str());
    ASSERT_GT(segmentSeconds, 0);
    const int lastWhole = int(end) / segmentSeconds - 1; // the last segment wholly before the cut

    // Asked first, past the cut: an error status at once, not an empty segment.
    EXPECT_EQ("500 0", fetch(s.segmentURL("mx0-pl0", lastWhole + 2, "ts")));
    const std::string before = fetch(s.segmentURL("mx0-pl0", lastWhole, "ts"));
    EXPECT_EQ(0u, before.rfind("200 ", 0)) << before;
    EXPECT_GT(std::atoi(before.substr(4).c_str()), 10000) << before;
    EXPECT_EQ("500 0", fetch(s.segmentURL("mx0-pl0", lastWhole + 3, "ts")));
    EXPECT_NE(std::string::npos, readBytes(log).find("Data of mx0-pl0 ended in segment")) << readBytes(log);

    if (haveDebianGi())
    {
        // playbin plays from the start to the cut and ends there.
        LiveSession fresh({"--video=passthrough", "--alternative-audio=passthrough", cut});
        ASSERT_TRUE(fresh.ok()) << fresh.line;
        const PlaybinReport played = playToTheEnd(fresh.masterURL(), 60);
        EXPECT_TRUE(played.eos) << played.output;
        // Judged by the pictures the sink was given (25 a second), which show how far it played
        // whatever segment playbin's demuxer announced (once, under load, one whose stream time
        // put 376 pictures at 0.245 s; the report lists the segments seen).
        const double playedSeconds = played.videoFrames / 25.0;
        EXPECT_GT(playedSeconds, end - segmentSeconds) << played.output;
        EXPECT_LT(playedSeconds, end + segmentSeconds) << played.output;
    }
}

// Each broken file gets its one error text, within 5 s; the process then serves the next session.
TEST(LiveSessionFiles, BrokenFilesFailWithTheirOneErrorAndTheProcessServesOn)
{
    REQUIRE_OR_SKIP(haveClientTools(), "ffmpeg, ffprobe and curl");
    PelloroTest::TempDir dir;
    const std::string good = commonFiles()[0].make();
    LiveSession s({"--video=passthrough", "--alternative-audio=passthrough", good});
    ASSERT_TRUE(s.ok()) << s.line;

    const std::string garbage = dir.file("garbage.mp4");
    std::string noise;
    unsigned state = 12345;
    for (int i = 0; i < 65536; ++i)
    {
        state = state * 1103515245u + 12345u;
        noise += char((state >> 16) & 0xFF);
    }
    writeBytes(garbage, noise);
    const std::string empty = dir.file("empty.mkv");
    writeBytes(empty, "");
    const std::string folder = dir.file("folder.mkv");
    ::mkdir(folder.c_str(), 0755);
    const std::string pipe = dir.file("pipe.mkv");
    ::mkfifo(pipe.c_str(), 0600);
    // An MP4 cut before its index (written at the end).
    const std::string indexless = dir.file("indexless.mp4");
    writeBytes(indexless, readBytes(commonFiles()[5].make()).substr(0, 30000));

    struct Broken
    {
        std::string path;
        std::vector<std::string> profiles;
        std::string error;
        int times;
    };
    const std::vector<std::string> usual = {"--video=passthrough", "--alternative-audio=passthrough"};
    // Garbage and the index-less MP4 once answered differently from run to run: tried 20 times.
    const std::vector<Broken> cases = {
        {garbage, usual, "Could not determine type of stream.", 20},
        {empty, usual, "Stream contains no data.", 1},
        {folder, usual, "\"" + folder + "\" is a directory.", 1},
        {pipe, usual, "\"" + pipe + "\" is not a regular file.", 1},
        {indexless, usual, "This file contains no playable streams.", 20},
        {good, {}, "Nothing to play: no video or audio profile was requested.", 1},
        {commonFiles()[2].make(), {"--video=passthrough", "--alternative-audio=128", "--video-stream=video_0",
                                   "--audio-stream=audio_0"},
         "Nothing to play: the file has no stream 'video_0' or 'audio_0'.", 1},
    };
    for (const Broken& c : cases)
    {
        for (int i = 0; i < c.times; ++i)
        {
            SCOPED_TRACE(c.path + " #" + std::to_string(i));
            std::vector<std::string> arguments = c.profiles;
            arguments.push_back(c.path);
            const SessionAnswer answer = s.open(arguments, 30000);
            EXPECT_EQ(c.error, answer.error) << answer.line;
            EXPECT_TRUE(answer.sessionId.empty()) << answer.line;
            EXPECT_GE(answer.milliseconds, 0) << answer.line;
            EXPECT_LT(answer.milliseconds, 5000) << answer.line;
        }
    }

    // A file deleted while it streams: the open file is served on, nothing waits for ever, and
    // the next session for its path fails.
    const std::string doomed = dir.file("doomed.mkv");
    writeBytes(doomed, readBytes(good));
    const SessionAnswer streaming = s.open({"--video=passthrough", "--alternative-audio=passthrough", doomed});
    ASSERT_TRUE(streaming.ok()) << streaming.line;
    EXPECT_EQ(0u, fetch(s.segmentURL(streaming, "mx0-pl0", 0, "ts")).rfind("200 ", 0));
    ASSERT_EQ(0, ::unlink(doomed.c_str()));
    EXPECT_NE("000", fetch(s.segmentURL(streaming, "mx0-pl0", 1, "ts")).substr(0, 3));
    const SessionAnswer gone = s.open({"--video=passthrough", "--alternative-audio=passthrough", doomed});
    EXPECT_EQ("File not found: " + doomed, gone.error) << gone.line;
    EXPECT_LT(gone.milliseconds, 5000) << gone.line;

    EXPECT_TRUE(s.running());
    const SessionAnswer next = s.open({"--video=passthrough", "--alternative-audio=passthrough", good});
    ASSERT_TRUE(next.ok()) << next.line;
    const std::string served = fetch(s.segmentURL(next, "mx0-pl0", 0, "ts"));
    EXPECT_EQ(0u, served.rfind("200 ", 0)) << served;
}

// Passing video through copies it into transport streams announced as H.264: asked for a stream
// of another kind, the set-up fails at once with the reason, as for any request the file cannot
// serve, instead of opening a session whose every segment fails.
TEST(LiveSessionFiles, PassthroughOfVideoThatIsNotH264FailsAtSetUpSayingWhy)
{
    REQUIRE_OR_SKIP(haveClientTools(), "ffmpeg, ffprobe and curl");
    struct Refused
    {
        std::function<std::string()> make;
        std::string kind;
    };
    const std::vector<Refused> cases = {
        {[] {
             return PelloroTest::mediaFixture("files-wmv2-wma.wmv",
                                              PICTURE + SOUND + LENGTH + "-c:v wmv2 -c:a wmav2 -b:a 64k");
         },
         "Windows Media Video 8"},
        {commonFiles()[2].make, "MPEG-2 Video (Main Profile)"},
        {commonFiles()[1].make, "H.265 (Main 10 Profile)"},
        {commonFiles()[4].make, "VP9"},
        {[] {
             return PelloroTest::mediaFixture("files-theora-vorbis.ogv",
                                              PICTURE + SOUND + LENGTH + "-c:v libtheora -q:v 5 -c:a libvorbis");
         },
         "Theora"},
    };
    const std::string good = commonFiles()[0].make();
    LiveSession s({"--video=passthrough", "--alternative-audio=passthrough", good});
    ASSERT_TRUE(s.ok()) << s.line;
    for (const Refused& c : cases)
    {
        SCOPED_TRACE(c.kind);
        const SessionAnswer answer = s.open({"--video=passthrough", "--alternative-audio=passthrough", c.make()});
        EXPECT_EQ("The video can't be passed through: it is " + c.kind + ", and only H.264 can be.", answer.error)
            << answer.line;
        EXPECT_TRUE(answer.sessionId.empty()) << answer.line;
        EXPECT_LT(answer.milliseconds, 5000) << answer.line;
    }
    // The process serves on.
    const std::string served = fetch(s.segmentURL("mx0-pl0", 0, "ts"));
    EXPECT_EQ(0u, served.rfind("200 ", 0)) << served;
}
