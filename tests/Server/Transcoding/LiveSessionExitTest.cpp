// The live-session tool ended as its callers end it, right after a segment was sent: the
// segment's sent notice is then still scheduled, half a second later, on the default run loop.
// Every run must end with exit code 0 (LiveSessionProcess fails the test on any other end), two
// hundred times for each way of ending it. Several runs go at once, so the test takes a minute.
#include "HlsClientChecks.h"

#include "support/Command.h"
#include "support/MediaFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

const int RUNS = 200;
const int AT_ONCE = 8;

struct Ending
{
    const char* name;
    bool bySignal; // SIGTERM; otherwise the tool's standard input is closed
};

std::string fetch(const std::string& url)
{
    return runCommand("curl -s --compressed -m 60 " + shellQuote(url)).output;
}

// The first URI of a playlist, as a path on the server.
std::string firstEntry(const std::string& playlist, const std::string& playlistPath)
{
    std::istringstream lines(playlist);
    std::string line;
    while (std::getline(lines, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '/')
            return line;
        return playlistPath.substr(0, playlistPath.rfind('/') + 1) + line;
    }
    return std::string();
}

// One run: a session of the file, its first segment fetched whole, then the ending. Empty when
// all went as it should, else what did not.
std::string runOnce(const std::string& media, const Ending& ending)
{
    PelloroTest::LiveSession session({"--video=passthrough", "--alternative-audio=passthrough", media});
    if (!session.ok())
        return "no session: " + session.line;
    const std::string playlist = firstEntry(fetch(session.masterURL()), session.master);
    const std::string segment = playlist.empty() ? playlist : firstEntry(fetch(session.url(playlist)), playlist);
    if (segment.empty())
        return "no segment in the playlists of " + session.master;
    const std::string got =
        runCommand("curl -s -m 60 -o /dev/null -w '%{http_code}' " + shellQuote(session.url(segment))).output;
    if (got != "200")
        return segment + " answered " + got;
    const int code = ending.bySignal ? session.terminate() : session.closeInput();
    return code == 0 ? std::string() : "exit code " + std::to_string(code);
}

class LiveSessionExit : public ::testing::TestWithParam<Ending>
{
};

} // namespace

TEST_P(LiveSessionExit, EveryRunEndedRightAfterASegmentWasSentExitsWithZero)
{
    if (!PelloroTest::haveTool("curl") || !PelloroTest::haveTool("ffmpeg"))
        GTEST_SKIP() << "curl and ffmpeg are needed";
    const std::string media = PelloroTest::mediaFixture(
        "exit-h264-aac.mkv", "-f lavfi -i testsrc=size=320x240:rate=25:duration=12 -f lavfi -i sine=duration=12 "
                             "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac");

    std::atomic<int> next{0};
    std::mutex mutex; // guards problems
    std::vector<std::string> problems;
    std::vector<std::thread> workers;
    for (int i = 0; i < AT_ONCE; ++i)
    {
        workers.emplace_back([&] {
            while (next++ < RUNS)
            {
                const std::string problem = runOnce(media, GetParam());
                if (!problem.empty())
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    problems.push_back(problem);
                }
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    std::string listed;
    for (const std::string& problem : problems)
        listed += problem + "\n";
    EXPECT_TRUE(problems.empty()) << problems.size() << " of " << RUNS << " runs went wrong:\n" << listed;
}

INSTANTIATE_TEST_SUITE_P(Endings, LiveSessionExit,
                         ::testing::Values(Ending{"InputClosed", false}, Ending{"Sigterm", true}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });
