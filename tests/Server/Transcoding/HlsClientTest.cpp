// Real HLS clients (curl, ffprobe, ffmpeg, GStreamer's playbin, hls.js in Chromium) against live
// sessions served by the pelloro-live-session tool. The fixture is short (16 s, 1-s key frames,
// small frames, video passed through) and the seek targets are scaled to it. It has no B-frames;
// a short one of its own with B-frames checks their decode times.
#include "HlsClientChecks.h"
#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include "Server/Foundation/Buffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using PelloroTest::CommandResult;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::haveDebianGi;
using PelloroTest::LiveSession;

namespace {

const double DURATION = 16;
const double SEEK = 10;      // stands for the 40 s of a one-minute file
const double SEEK_BACK = 3;  // stands for its 10 s

std::string movie()
{
    return PelloroTest::mediaFixture(
        "hls-clients-16s-no-b-frames.mkv",
        "-f lavfi -i testsrc2=size=192x108:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 16 "
        "-c:v libx264 -profile:v high -preset veryfast -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p "
        "-c:a aac -b:a 64k -ac 2");
}

std::string movieWithBFrames()
{
    return PelloroTest::mediaFixture(
        "hls-clients-6s-b-frames.mkv",
        "-f lavfi -i testsrc2=size=192x108:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 "
        "-c:v libx264 -profile:v high -preset veryfast -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p "
        "-c:a aac -b:a 64k -ac 2");
}

class HlsClients : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!PelloroTest::haveTool("ffmpeg") || !PelloroTest::haveTool("ffprobe") || !PelloroTest::haveTool("curl"))
            return;
        file = new std::string(movie());
    }

    static void TearDownTestSuite()
    {
        videoAndAlternativeAudio.reset();
        withAudioOnlyVariant.reset();
        encrypted.reset();
        hlsJs.reset();
        delete file;
        file = nullptr;
    }

    void SetUp() override
    {
        if (!file)
            GTEST_SKIP() << "ffmpeg, ffprobe or curl is not installed";
    }

    // (a) passthrough video with an alternative audio rendition.
    static LiveSession& sessionA()
    {
        if (!videoAndAlternativeAudio)
            videoAndAlternativeAudio.reset(
                new LiveSession({"--video=passthrough", "--alternative-audio=passthrough", *file}));
        return *videoAndAlternativeAudio;
    }

    // (b) also an audio group with an audio-only variant.
    static LiveSession& sessionB()
    {
        if (!withAudioOnlyVariant)
            withAudioOnlyVariant.reset(new LiveSession(
                {"--video=passthrough", "--alternative-audio=passthrough", "--audio=passthrough", *file}));
        return *withAudioOnlyVariant;
    }

    // A session of hls.js's own, as a new playback would open: after other clients have read and
    // seeked in a session, hls.js stalls at the end of its first seek's buffer (see the notes).
    static LiveSession& sessionForHlsJs()
    {
        if (!hlsJs)
            hlsJs.reset(new LiveSession({"--video=passthrough", "--alternative-audio=passthrough", *file}));
        return *hlsJs;
    }

    static LiveSession& sessionEncrypted()
    {
        if (!encrypted)
            encrypted.reset(new LiveSession({"--video=passthrough", "--alternative-audio=passthrough", "--encrypt", *file}));
        return *encrypted;
    }

    PelloroTest::TempDir dir;

    static std::string* file;
    static std::unique_ptr<LiveSession> videoAndAlternativeAudio;
    static std::unique_ptr<LiveSession> withAudioOnlyVariant;
    static std::unique_ptr<LiveSession> encrypted;
    static std::unique_ptr<LiveSession> hlsJs;
};

std::string* HlsClients::file = nullptr;
std::unique_ptr<LiveSession> HlsClients::videoAndAlternativeAudio;
std::unique_ptr<LiveSession> HlsClients::withAudioOnlyVariant;
std::unique_ptr<LiveSession> HlsClients::encrypted;
std::unique_ptr<LiveSession> HlsClients::hlsJs;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

} // namespace

TEST_F(HlsClients, CurlReadsPlaylistsAndSegmentsOfALiveSession)
{
    LiveSession& s = sessionA();
    ASSERT_TRUE(s.ok()) << s.line;

    // GStreamer's way of asking: identity only, so plain text.
    CommandResult plain = runCommand("curl -s -m 20 -H 'Accept-Encoding: identity' " + shellQuote(s.masterURL()));
    EXPECT_EQ(0u, plain.output.find("#EXTM3U\n#EXT-X-VERSION:4\n")) << plain.output;
    EXPECT_NE(std::string::npos, plain.output.find("/mx0-pl0.m3u8\n")) << plain.output;
    // No User-Agent and no Accept-Encoding at all: still answered, in plain text.
    CommandResult bare = runCommand("curl -s -m 20 -H 'User-Agent:' -D - " + shellQuote(s.masterURL()));
    EXPECT_EQ(0u, bare.output.find("HTTP/1.1 200")) << bare.output;
    EXPECT_EQ(std::string::npos, bare.output.find("Content-Encoding")) << bare.output;
    EXPECT_NE(std::string::npos, bare.output.find("\r\n\r\n#EXTM3U\n")) << bare.output;
    // Asked for, it is compressed.
    CommandResult packed = runCommand("curl -s -m 20 -H 'Accept-Encoding: gzip' -D - -o /dev/null " + shellQuote(s.masterURL()));
    EXPECT_NE(std::string::npos, packed.output.find("Content-Encoding: gzip")) << packed.output;

    const std::string segment = dir.file("segment1.ts");
    CommandResult fetched = runCommand("curl -s -m 60 -H 'User-Agent:' -o " + shellQuote(segment) +
                                       " -w '%{http_code}' " + shellQuote(s.segmentURL("mx0-pl0", 1, "ts")));
    EXPECT_EQ("200", fetched.output);
    CommandResult decoded =
        runCommand("timeout 60 ffmpeg -nostdin -hide_banner -v error -i " + shellQuote(segment) + " -f null - 2>&1");
    EXPECT_EQ(0, decoded.exitCode);
    EXPECT_EQ("", decoded.output);
}

TEST_F(HlsClients, ReaderJoiningAProgressiveStreamGetsTheFirstReadersBytes)
{
    LiveSession& s = sessionA();
    ASSERT_TRUE(s.ok()) << s.line;
    ASSERT_FALSE(s.simple.empty()) << s.line;
    std::string path = s.simple;
    path.replace(path.find("${TIME}"), 7, "0");
    const std::string url = s.url(path);
    const std::string first = dir.file("first.mkv"), second = dir.file("second.mkv"), headers = dir.file("headers");

    // A slow first reader, so the second joins while the stream still flows.
    std::thread reader([&] { runCommand("curl -s -m 60 --limit-rate 150k -o " + shellQuote(first) + " " + shellQuote(url)); });
    for (int i = 0; i < 200; ++i)
    {
        struct stat info;
        if (::stat(first.c_str(), &info) == 0 && info.st_size > 20000)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    runCommand("curl -s -m 60 -r 1000- -D " + shellQuote(headers) + " -o " + shellQuote(second) + " " + shellQuote(url));
    reader.join();

    const std::string answer = readFile(headers);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 206")) << answer;
    EXPECT_NE(std::string::npos, answer.find("Content-Range: bytes 1000-*/*\r\n")) << answer;
    const std::string whole = readFile(first);
    ASSERT_GT(whole.size(), 1000u);
    EXPECT_EQ(whole.size() - 1000, readFile(second).size());
    EXPECT_EQ(0, runCommand("cmp -s -i 1000:0 " + shellQuote(first) + " " + shellQuote(second)).exitCode);
    CommandResult decoded = runCommand("timeout 60 ffmpeg -nostdin -hide_banner -v error -i " + shellQuote(first) + " -f null - 2>&1");
    EXPECT_EQ("", decoded.output);
}

TEST_F(HlsClients, EncryptedSegmentDecryptsWithTheSessionKeyAndDecodes)
{
    LiveSession& s = sessionEncrypted();
    ASSERT_TRUE(s.ok()) << s.line;
    ASSERT_FALSE(s.key.empty()) << s.line;
    const std::string key = Vantrell::Foundation::Buffer::fromBase64(s.key).hex().str();
    ASSERT_EQ(32u, key.size());

    CommandResult playlist = runCommand("curl -s -m 20 --compressed " + shellQuote(s.playlistURL("mx0-pl0")));
    std::smatch iv;
    ASSERT_TRUE(std::regex_search(playlist.output, iv,
                                  std::regex("#EXT-X-KEY:METHOD=AES-128,URI=\"key://[0-9a-f-]{36}\",IV=0x([0-9A-F]{32})")))
        << playlist.output;

    const std::string cipher = dir.file("segment0.ts.enc"), clear = dir.file("segment0.ts");
    runCommand("curl -s -m 60 -o " + shellQuote(cipher) + " " + shellQuote(s.segmentURL("mx0-pl0", 0, "ts")));
    EXPECT_EQ(0u, readFile(cipher).size() % 16);
    CommandResult decrypted = runCommand("openssl enc -d -aes-128-cbc -K " + key + " -iv " + iv[1].str() + " -in " +
                                         shellQuote(cipher) + " -out " + shellQuote(clear));
    ASSERT_EQ(0, decrypted.exitCode);
    CommandResult decoded = runCommand("timeout 60 ffmpeg -nostdin -hide_banner -v error -i " + shellQuote(clear) + " -f null - 2>&1");
    EXPECT_EQ(0, decoded.exitCode);
    EXPECT_EQ("", decoded.output);
}

namespace {

// ffprobe finds the whole duration, H.264 and (withAudio) AAC.
void checkFfprobe(LiveSession& s, bool withAudio = true)
{
    ASSERT_TRUE(s.ok()) << s.line;
    SCOPED_TRACE(s.line);
    // Probing a whole segment: on a loaded machine the first audio packets can come late in it.
    CommandResult probe = runCommand("timeout 60 ffprobe -v error -analyzeduration 10000000 -probesize 20000000 "
                                     "-show_entries format=duration:stream=codec_name -of default=noprint_wrappers=1 " +
                                     shellQuote(s.masterURL()));
    EXPECT_NE(std::string::npos, probe.output.find("codec_name=h264")) << probe.output;
    if (withAudio)
    {
        EXPECT_NE(std::string::npos, probe.output.find("codec_name=aac")) << probe.output;
    }
    std::smatch duration;
    ASSERT_TRUE(std::regex_search(probe.output, duration, std::regex("duration=([0-9.]+)"))) << probe.output;
    EXPECT_NEAR(DURATION, std::atof(duration[1].str().c_str()), 0.5);
}

// ffmpeg plays 4 s from the seek silently.
void checkFfmpegSeek(LiveSession& s)
{
    ASSERT_TRUE(s.ok()) << s.line;
    SCOPED_TRACE(s.line);
    CommandResult played = runCommand("timeout 60 ffmpeg -nostdin -hide_banner -v error -ss " +
                                      std::to_string(int(SEEK)) + " -i " + shellQuote(s.masterURL()) +
                                      " -t 4 -f null - 2>&1");
    EXPECT_EQ(0, played.exitCode);
    EXPECT_EQ("", played.output);
}

// playbin plays 2 s, seeks (flush, key unit) and 2 s later is past the target, with hlsdemux2
// (which only playbin3 plugs in) and with hlsdemux.
void checkPlaybin(LiveSession& s)
{
    ASSERT_TRUE(s.ok()) << s.line;
    const std::string script = PelloroTest::hlsTestScript("hls_playbin_seek.py");
    struct Demuxer
    {
        const char* environment;
        const char* playbin;
        const char* name;
    };
    const Demuxer demuxers[] = {{"", "playbin3", "hlsdemux2"},
                                {"GST_PLUGIN_FEATURE_RANK=hlsdemux2:NONE ", "playbin", "hlsdemux"}};
    for (const Demuxer& demuxer : demuxers)
    {
        SCOPED_TRACE(std::string(demuxer.name) + " " + s.masterURL());
        CommandResult played = runCommand(std::string(demuxer.environment) + "timeout 150 /usr/bin/python3 " +
                                          shellQuote(script) + " " + shellQuote(s.masterURL()) + " " +
                                          std::to_string(SEEK) + " " + demuxer.playbin);
        EXPECT_EQ(0, played.exitCode) << played.output;
        EXPECT_NE(std::string::npos, played.output.find("\"" + std::string(demuxer.name) + "\"")) << played.output;
    }
}

} // namespace

TEST_F(HlsClients, FfprobeReadsTheMasterPlaylist)
{
    checkFfprobe(sessionA(), false);
}

// A session first read at segment 1 starts its pipeline at the key frame before 5 s: the tail of
// segment 0 cut there must not be served as segment 0 (ffprobe then found only H.264 now and then).
TEST_F(HlsClients, FfprobeFindsAudioInTheFirstSegment)
{
    LiveSession& s = sessionA();
    ASSERT_TRUE(s.ok()) << s.line;
    runCommand("curl -s -m 60 -o /dev/null " + shellQuote(s.segmentURL("mx0-pl0", 1, "ts")));
    checkFfprobe(s);
}

// ffmpeg reads the start of segment 0, the session seeks for later segments, and the pipeline is
// rebuilt: every stream must keep its PID, or ffmpeg's H.264 parser gets audio ("missing picture
// in access unit") and nothing is decoded.
TEST_F(HlsClients, FfmpegSeeksIntoTheSessionSilently)
{
    // A session of its own, so that ffmpeg's reads are its first requests.
    LiveSession fresh({"--video=passthrough", "--alternative-audio=passthrough", *file});
    checkFfmpegSeek(fresh);
}

// Passed-through pictures in B-frame order: decode times rise through every segment, from the
// stream's first picture on.
TEST_F(HlsClients, PassedThroughBFramesDecodeSilently)
{
    LiveSession s({"--video=passthrough", "--alternative-audio=passthrough", movieWithBFrames()});
    ASSERT_TRUE(s.ok()) << s.line;
    for (int index : {0, 1})
    {
        const std::string segment = dir.file("b-frames" + std::to_string(index) + ".ts");
        runCommand("curl -s -m 60 -o " + shellQuote(segment) + " " + shellQuote(s.segmentURL("mx0-pl0", index, "ts")));
        CommandResult decoded =
            runCommand("timeout 60 ffmpeg -nostdin -hide_banner -v error -i " + shellQuote(segment) + " -f null - 2>&1");
        EXPECT_EQ(0, decoded.exitCode) << "segment " << index;
        EXPECT_EQ("", decoded.output) << "segment " << index;
    }
}

TEST_F(HlsClients, PlaybinPlaysAndSeeksWithBothHlsDemuxers)
{
    if (!haveDebianGi())
        GTEST_SKIP() << "Debian's python3-gi is not installed";
    checkPlaybin(sessionA());
}

// The audio-only variant's session: its audio rendition is the second playlist of the audio
// muxer (mx1-pl1-alt). ffmpeg asks for the rendition's first segment before anything of the
// variant, so that request alone has to start the pipeline.
TEST_F(HlsClients, AudioOnlyVariantSessionPlaysInEveryClient)
{
    checkFfprobe(sessionB());
    checkFfmpegSeek(sessionB());
    if (haveDebianGi())
        checkPlaybin(sessionB());
}

TEST_F(HlsClients, HlsJsInHeadlessChromiumPlaysAndSeeks)
{
    const PelloroTest::HlsJsCheck hlsjs = PelloroTest::hlsJsCheck();
    if (!PelloroTest::toolFound(hlsjs.missing.empty(), "hls.js and Chromium"))
        GTEST_SKIP() << hlsjs.missing;
    const std::string& web = hlsjs.web;
    LiveSession& a = sessionForHlsJs();
    ASSERT_TRUE(a.ok()) << a.line;

    const std::string script = PelloroTest::hlsTestScript("hlsjs_harness.py");
    CommandResult run = runCommand("timeout 200 /usr/bin/python3 " + shellQuote(script) + " " + shellQuote(web) + " " +
                                   shellQuote(hlsjs.library) + " " + hlsjs.chromium + " 150 " + std::to_string(SEEK) + "," +
                                   std::to_string(SEEK_BACK) + " " + shellQuote(a.masterURL()));
    ASSERT_EQ(0, run.exitCode) << run.output;
    // One report per master URL: no fatal error, past both targets, frames decoded.
    const std::regex report("\\{\"url\": \"[^\"]*\", \"fatal\": null, \"errors\": \\[[^\\]]*\\], \"positions\": "
                            "\\[([0-9.]+), ([0-9.]+)\\], \"frames\": ([0-9]+)\\}");
    int reports = 0;
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), report), end; it != end; ++it)
    {
        ++reports;
        EXPECT_GE(std::atof((*it)[1].str().c_str()), SEEK);
        EXPECT_GE(std::atof((*it)[2].str().c_str()), SEEK_BACK);
        EXPECT_GT(std::atoi((*it)[3].str().c_str()), 0);
    }
    EXPECT_EQ(1, reports) << run.output;
}

// A transport-stream source goes through our demuxer, whose streams are named after their PIDs.
// The first two segments are read in order, as a player does: the source carries its parameter
// sets before its first picture only.
TEST_F(HlsClients, TransportStreamSourceDecodesSilently)
{
    const std::string source = PelloroTest::mediaFixture(
        "hls-clients-8s.ts",
        "-f lavfi -i testsrc2=size=192x108:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 8 "
        "-c:v libx264 -profile:v high -preset veryfast -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p "
        "-c:a aac -b:a 64k -ac 2");
    LiveSession s({"--video=passthrough", "--alternative-audio=passthrough", "--video-stream=video_0100",
                   "--audio-stream=audio_0101", source});
    ASSERT_TRUE(s.ok()) << s.line;
    const std::string segments = dir.file("ts-source.ts");
    for (int index : {0, 1})
    {
        const std::string segment = dir.file("ts-source" + std::to_string(index) + ".ts");
        runCommand("curl -s -m 60 -o " + shellQuote(segment) + " " + shellQuote(s.segmentURL("mx0-pl0", index, "ts")));
        EXPECT_GT(std::ifstream(segment, std::ios::binary | std::ios::ate).tellg(), 10000) << "segment " << index;
        runCommand("cat " + shellQuote(segment) + " >> " + shellQuote(segments));
    }
    CommandResult decoded =
        runCommand("timeout 60 ffmpeg -nostdin -hide_banner -v error -i " + shellQuote(segments) + " -f null - 2>&1");
    EXPECT_EQ(0, decoded.exitCode);
    EXPECT_EQ("", decoded.output);
}
