// A receiver whose user scrubs without pause, against live sessions of the pelloro-live-session
// tool on a two-hour file: random segments fetched whole, cut off midway and two at once
// (seek_storm_client.py). Every request is answered with its segment within 20 s, the pipeline
// never fails, and the tool, stopped with requests still in flight, ends with exit code 0 within
// its bound. Each configuration storms for PELLORO_SEEK_STORM_SECONDS (default 100) seconds;
// run it longer by hand with a larger value. Beside it, one rare stall of the storm, met on
// purpose.
#include "HlsClientChecks.h"

#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using PelloroTest::LiveSession;
using PelloroTest::shellQuote;

namespace {

const int DEFAULT_SECONDS = 100;
// What the tool's own shut-down may take: the server's stop and the sessions' settling.
const int SHUT_DOWN_BOUND_MS = 10000;
const int LEFT_IN_FLIGHT = 4;

struct StormCase
{
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const StormCase& storm, std::ostream* out)
{
    *out << storm.name;
}

int stormSeconds()
{
    const char* text = std::getenv("PELLORO_SEEK_STORM_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : DEFAULT_SECONDS;
}

// Two hours of small pictures with a key frame every two seconds and stereo AAC, in Matroska:
// one minute encoded, then repeated without encoding.
std::string twoHourFile()
{
    const std::string minute = PelloroTest::mediaFixture(
        "storm-minute.mkv", "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=sample_rate=48000 -t 60 "
                            "-c:v libx264 -preset ultrafast -crf 51 -g 50 -pix_fmt yuv420p -c:a aac -b:a 24k -ac 2");
    return PelloroTest::mediaFixture("storm-two-hours.mkv",
                                     "-stream_loop 119 -i " + shellQuote(minute) + " -map 0 -c copy");
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string lastLines(const std::string& text, size_t count)
{
    size_t at = text.size();
    for (size_t lines = 0; at > 0 && lines <= count;)
    {
        if (text[--at] == '\n')
            ++lines;
    }
    return text.substr(at);
}

// The lines of text that contain any of the parts.
std::string linesWith(const std::string& text, const std::vector<std::string>& parts)
{
    std::istringstream lines(text);
    std::string found;
    for (std::string line; std::getline(lines, line);)
    {
        for (const std::string& part : parts)
        {
            if (line.find(part) != std::string::npos)
            {
                found += line + "\n";
                break;
            }
        }
    }
    return found;
}

class SeekStorm : public ::testing::TestWithParam<StormCase>
{
};

} // namespace

TEST_P(SeekStorm, EveryRequestIsAnsweredAndTheToolEndsWithRequestsInFlight)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    if (!PelloroTest::toolFound(::access("/usr/bin/python3", X_OK) == 0, "Debian's python3"))
        GTEST_SKIP() << "Debian's python3 is needed";
    const std::string file = twoHourFile();

    PelloroTest::TempDir dir;
    const std::string log = dir.file("session.log");
    std::vector<std::string> arguments = GetParam().options;
    arguments.push_back("--log=2");
    arguments.push_back(file);
    LiveSession session(arguments, log);
    ASSERT_TRUE(session.ok()) << session.line;

    PelloroTest::ChildProcess client({"/usr/bin/python3", PelloroTest::hlsTestScript("seek_storm_client.py"),
                                      session.masterURL(), std::to_string(stormSeconds()), "--leave",
                                      std::to_string(LEFT_IN_FLIGHT)});
    ASSERT_TRUE(client.started());
    client.expectExitCodes({0, 1});
    std::string summary, left;
    // The storm, the load of the playlists and a last request that may take the full limit.
    const int bound = (stormSeconds() + 120) * 1000;
    ASSERT_TRUE(client.readLine(summary, bound)) << "the client gave no summary";
    EXPECT_NE(std::string::npos, summary.find("\"problems\": []")) << summary;
    ASSERT_TRUE(client.readLine(left, 60000)) << "the client left no request in flight";

    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(0, session.closeInput(SHUT_DOWN_BOUND_MS)) << "with requests in flight";
    const long stopMs =
        long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count());
    EXPECT_LT(stopMs, SHUT_DOWN_BOUND_MS) << "the end of the tool's log:\n" << lastLines(readFile(log), 150);
    EXPECT_GE(client.waitForExit(60000), 0) << "the held requests were not closed by the tool's end";

    const std::string failures =
        linesWith(readFile(log), {"Pipeline error", "ended in segment", "engine work still running"});
    EXPECT_TRUE(failures.empty()) << failures;
    std::cout << "[ storm    ] " << summary << "\n[ stopped  ] in " << stopMs << " ms\n";
}

// The storm's rare stall, met on purpose: after a seek nothing is read, so the video's writer
// stops at its limit while the audio renditions run on until they are throttled. A player that
// then asks for the next segments of the video and of its audio, a little past where the audio
// was held, gets both at once: the asked audio is not filled at the throttled pace (50 ms for
// every 21 ms of sound, some 14 s a segment).
TEST(SeekStormRendition, SegmentAskedPastWhereTheAudioWasHeldComesWithItsVideo)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    if (!PelloroTest::haveTool("curl"))
        GTEST_SKIP() << "curl is needed";
    const std::string file = twoHourFile();

    PelloroTest::TempDir dir;
    const std::string log = dir.file("session.log");
    LiveSession session(
        {"--video=passthrough", "--alternative-audio=passthrough", "--alternative-audio=64", "--log=7", file}, log);
    ASSERT_TRUE(session.ok()) << session.line;
    const std::string fetch = "curl -s -m 20 -o /dev/null -w '%{http_code} %{size_download}\\n' ";

    const int start = 500;
    const PelloroTest::CommandResult seek = PelloroTest::runCommand(fetch + shellQuote(session.segmentURL("mx0-pl0", start, "ts")));
    ASSERT_EQ(0, seek.exitCode);
    ASSERT_EQ(0u, seek.output.rfind("200 ", 0)) << seek.output;

    // The video held at its 20 segments, the audio past its 22.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    for (;;)
    {
        text = readFile(log);
        if (text.find("Have too many segments buffered for playlist mx0-pl0 (20), waiting") != std::string::npos &&
            text.find("Have too many segments buffered for playlist mx1-pl0-alt, throttling down") != std::string::npos)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the session never held its deliveries";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Both within the storm's limit, the video without a seek: it is among the next ones.
    const int asked = start + 23;
    const PelloroTest::CommandResult pair = PelloroTest::runCommand(
        fetch + "-Z --parallel-immediate -o /dev/null " +
        shellQuote(session.segmentURL("mx0-pl0", asked, "ts")) + " " +
        shellQuote(session.segmentURL("mx1-pl0-alt", asked, "aac")));
    EXPECT_EQ(0, pair.exitCode) << "a segment was not answered within 20 s: " << pair.output;
    std::istringstream answers(pair.output);
    int answered = 0;
    for (std::string line; std::getline(answers, line); ++answered)
    {
        EXPECT_EQ(0u, line.rfind("200 ", 0)) << line;
        EXPECT_GT(std::atol(line.c_str() + 4), 0) << line;
    }
    EXPECT_EQ(2, answered) << pair.output;
    text = readFile(log);
    EXPECT_EQ(linesWith(text, {"will perform a seek"}),
              linesWith(text, {"Get Segment " + std::to_string(start) + ", mx0-pl0 - segment not found"}));
    EXPECT_EQ(0, session.closeInput(SHUT_DOWN_BOUND_MS));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, SeekStorm,
    ::testing::Values(
        // Two audio renditions, as for a receiver offered surround sound: the video goes into a
        // transport stream of its own.
        StormCase{"PassthroughVideoAlone",
                  {"--video=passthrough", "--alternative-audio=passthrough", "--alternative-audio=64"}},
        // One video and one audio rendition travel together in one transport stream.
        StormCase{"PassthroughWithAudio", {"--video=passthrough", "--alternative-audio=passthrough"}},
        StormCase{"Transcoded", {"--video=variable-low", "--alternative-audio=passthrough"}}),
    [](const ::testing::TestParamInfo<StormCase>& info) { return std::string(info.param.name); });
