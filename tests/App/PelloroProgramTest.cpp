// The Pelloro program as a user starts it, with an empty home: it opens its window, serves
// HTTP from port 46634, writes its log, and on a window close quits cleanly after its
// one-second drain; after a crash it asks, on its window, whether to restore the queue. curl,
// xdotool, xprop, wmctrl, ss and Python's configparser are the judges.
#include "App/Application.h"
#include "ProgramTestSupport.h"
#include "WindowPlacement.h"

#include "support/ChildProcess.h"
#include "support/Command.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using PelloroTest::ProgramHome;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

typedef std::chrono::steady_clock Clock;

const char* const TRACE_URL = "http://127.0.0.1:46634/dump/memoryTrace";
// A first start scans GStreamer's plug-ins: seconds alone, far more on a busy two-core machine or
// under the sanitizers. Only a program that never gets there fails.
const double START_LIMIT = 180;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Polls every 100 ms until the condition holds; false after the limit.
template <class Condition>
bool within(double seconds, Condition condition)
{
    const Clock::time_point start = Clock::now();
    while (!condition())
    {
        if (secondsSince(start) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string statusOf(const std::string& url)
{
    return runCommand("curl -s -o /dev/null -m 5 -w '%{http_code}' " + shellQuote(url)).output;
}

// Qt's client leader, an unmapped 1x1 window, carries the application's name too: only
// windows a user can see count.
std::string windowsNamedPelloro()
{
    return runCommand("xdotool search --onlyvisible --name '^Pelloro$' 2>/dev/null").output;
}

size_t lineCount(const std::string& text)
{
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n' ? 1 : 0;
    return lines;
}

class PelloroProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* tool : {"curl", "xdotool", "xprop", "wmctrl", "ss"})
        {
            if (!PelloroTest::haveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
        const char* binaryDir = std::getenv("PELLORO_BINARY_DIR");
        ASSERT_NE(binaryDir, nullptr);
        _binary = std::string(binaryDir) + "/App/Pelloro";
        ASSERT_TRUE(Poco::File(_binary).exists()) << _binary;
    }

    void launch()
    {
        _output = _home.path() + "/program-output.log";
        PelloroTest::ChildProcess::Options options;
        // The first start scans GStreamer's plug-ins; as a user's program does, it lets
        // GStreamer's own scanner do that in a child process.
        options.environment = {"HOME=" + _home.path(), "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
                               "XDG_STATE_HOME=",      "XDG_CACHE_HOME=",  "GST_REGISTRY_FORK=yes"};
        options.workingDirectory = _home.path();
        options.outputFile = _output;
        _process.reset(new PelloroTest::ChildProcess({_binary}, options));
        _started = Clock::now();
    }

    // The exit code, or -1 when the program still runs after the limit.
    int waitForExit(double seconds) { return _process->waitForExit(static_cast<int>(seconds * 1000)); }

    std::string programOutput() const { return fileText(_output); }

    ProgramHome _home;
    std::string _binary;
    std::string _output;
    // Stopped with the test if it still runs; ended by a signal the test did not send, it fails
    // the test.
    std::unique_ptr<PelloroTest::ChildProcess> _process;
    Clock::time_point _started;
};

} // namespace

TEST_F(PelloroProgram, ServesOpensItsWindowAndQuitsCleanlyWhenClosed)
{
    launch();
    ASSERT_TRUE(within(START_LIMIT, [] { return statusOf(TRACE_URL) == "200"; })) << programOutput();

    const std::string answer = runCommand("curl -s -D- -m 5 " + std::string(TRACE_URL)).output;
    EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
    EXPECT_NE(answer.find("Content-Length: 5\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 5), "Done.");
    EXPECT_EQ(statusOf(std::string(TRACE_URL) + "/"), "501");
    EXPECT_EQ(statusOf(std::string(TRACE_URL) + "?x=1"), "501");

    std::string windows;
    EXPECT_TRUE(within(START_LIMIT, [&] { return !(windows = windowsNamedPelloro()).empty(); }));
    EXPECT_EQ(lineCount(windows), 1u) << windows;
    EXPECT_EQ(runCommand("wmctrl -l | grep -c ' Pelloro$'").output, "1\n");

    const std::string system =
        runCommand(". /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf '%s %s' \"$NAME\" \"$VERSION_ID\"")
            .output;
    const std::string banner = "Pelloro 1.0.0-beta7 (99.0097, x64) starting on " + system;
    EXPECT_TRUE(within(30, [&] { return fileText(_home.logFile()).find(banner) != std::string::npos; }))
        << fileText(_home.logFile());

    const Clock::time_point closed = Clock::now();
    EXPECT_EQ(runCommand("wmctrl -c Pelloro").exitCode, 0);
    const int code = waitForExit(60);
    const double quitting = secondsSince(closed);
    EXPECT_EQ(code, 0) << programOutput();
    // Sanitizer builds: a report at exit (a leak, a use after free, a race) is a failed exit
    // even where the sanitizer's own exit code did not say so.
    for (const char* report : {"Sanitizer", "runtime error:", "-CRITICAL **", "-Critical: "})
        EXPECT_EQ(programOutput().find(report), std::string::npos) << programOutput();
    EXPECT_GE(quitting, 1.0);

    EXPECT_EQ(runCommand("ss -Hltn 'sport = :46634'").output, "");
    EXPECT_EQ(_home.settingsFlags(), "True True");
    EXPECT_TRUE(_home.makeApplication()->lastRunEndedCleanly());
}

TEST_F(PelloroProgram, KilledRunIsSeenAsUncleanByTheNextStart)
{
    launch();
    ASSERT_TRUE(within(START_LIMIT, [] { return !windowsNamedPelloro().empty(); })) << programOutput();
    _process->kill(SIGKILL);

    EXPECT_EQ(_home.settingsFlags(), "True False");
    EXPECT_FALSE(_home.makeApplication()->lastRunEndedCleanly());
}

TEST_F(PelloroProgram, RestartedWindowOpensWhereItWasClosed)
{
    const auto windowId = [] {
        std::string id = windowsNamedPelloro();
        return id.substr(0, id.find('\n'));
    };
    // Position and size, without the first line: a new window has a new id.
    const auto geometry = [](const std::string& window) {
        const std::string output = runCommand("xdotool getwindowgeometry " + window + " 2>/dev/null").output;
        const size_t lineEnd = output.find('\n');
        return lineEnd == std::string::npos ? std::string() : output.substr(lineEnd + 1);
    };

    launch();
    std::string window;
    ASSERT_TRUE(within(START_LIMIT, [&] { return !(window = windowId()).empty(); })) << programOutput();
    const std::string opened = geometry(window);
    ASSERT_EQ(runCommand("xdotool windowmove " + window + " 137 91").exitCode, 0);
    std::string moved;
    ASSERT_TRUE(within(30, [&] { return (moved = geometry(window)) != opened; })) << opened;
    EXPECT_EQ(runCommand("wmctrl -c Pelloro").exitCode, 0);
    ASSERT_EQ(waitForExit(60), 0) << programOutput();

    launch();
    std::string again;
    ASSERT_TRUE(within(START_LIMIT, [&] { return !(again = windowId()).empty(); })) << programOutput();
    std::string reopened;
    EXPECT_TRUE(within(30, [&] { return (reopened = geometry(again)) == moved; })) << reopened << "instead of\n"
                                                                                    << moved;
    EXPECT_EQ(runCommand("wmctrl -c Pelloro").exitCode, 0);
    EXPECT_EQ(waitForExit(60), 0) << programOutput();
}

namespace {

// The program's log says so when it analyses the stored queue's unplayable file.
const char* const ANALYSED_TEXT_FILE = "Could not determine type of stream";

// The visible window of that exact name, or empty.
std::string windowNamed(const std::string& name)
{
    const std::string pattern = shellQuote("^" + name + "$");
    std::string id = runCommand("xdotool search --onlyvisible --name " + pattern + " 2>/dev/null").output;
    return id.substr(0, id.find('\n'));
}

} // namespace

TEST_F(PelloroProgram, AfterACrashTheStoredQueueComesBackOnlyWhenTheUserSaysSo)
{
    // A stored queue of one file that is not a video; none is current, so none plays.
    const std::string notes = _home.path() + "/notes.txt";
    std::ofstream(notes) << "not a video\n";
    const auto storeQueue = [&]() {
        runCommand("mkdir -p " + shellQuote(_home.path() + "/.local/share/Pelloro"));
        std::ofstream(_home.path() + "/.local/share/Pelloro/PlayQueue.prefs")
            << R"("queue": {"items": [")" << notes << R"("], "currentItemIndex": -1})";
    };

    // A run killed with the queue stored: the next start asks, and No leaves the queue out.
    launch();
    ASSERT_TRUE(within(START_LIMIT, [] { return !windowsNamedPelloro().empty(); })) << programOutput();
    _process->kill(SIGKILL);
    storeQueue();
    ASSERT_EQ(_home.settingsFlags(), "True False");

    launch();
    std::string question;
    ASSERT_TRUE(within(START_LIMIT, [&] { return !(question = windowNamed("Restore Items")).empty(); }))
        << programOutput();
    // The question belongs to the window and shows on it, wherever the window manager put the
    // window after the question was asked.
    const unsigned long window = std::strtoul(windowNamed("Pelloro").c_str(), nullptr, 10);
    std::string placement;
    EXPECT_TRUE(within(30, [&] {
        return (placement = PelloroTest::placementOn(std::strtoul(question.c_str(), nullptr, 10), window)).empty();
    })) << placement;
    // Escape answers No.
    EXPECT_EQ(runCommand("xdotool windowactivate --sync " + question + " key --clearmodifiers Escape").exitCode, 0);
    EXPECT_TRUE(within(30, [&] { return windowNamed("Restore Items").empty(); }));
    EXPECT_EQ(runCommand("wmctrl -c Pelloro").exitCode, 0);
    ASSERT_EQ(waitForExit(60), 0) << programOutput();
    EXPECT_EQ(fileText(_home.logFile()).find(ANALYSED_TEXT_FILE), std::string::npos);

    // After a clean end the queue comes back unasked: its file is analysed.
    launch();
    ASSERT_TRUE(within(START_LIMIT, [] { return !windowsNamedPelloro().empty(); })) << programOutput();
    EXPECT_TRUE(within(60, [&] { return fileText(_home.logFile()).find(ANALYSED_TEXT_FILE) != std::string::npos; }))
        << fileText(_home.logFile());
    EXPECT_TRUE(windowNamed("Restore Items").empty());
    EXPECT_EQ(runCommand("wmctrl -c Pelloro").exitCode, 0);
    EXPECT_EQ(waitForExit(60), 0) << programOutput();
}

namespace {

// Whether the signal waits for the process, not yet handled (/proc's pending-signal masks).
bool signalPending(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, 7, "SigPnd:") == 0 || line.compare(0, 7, "ShdPnd:") == 0)
        {
            const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (mask & (1ull << (signal - 1)))
                return true;
        }
    }
    return false;
}

} // namespace

TEST_F(PelloroProgram, TerminationSignalsEndItAsAConfirmedCloseAndASecondEndsItAtOnce)
{
    // The drain's second and the engine's stop, on a busy machine.
    const double END_LIMIT = 30;
    struct Case
    {
        const char* name;
        int signal;
    };
    const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        _home.writeSettingsFlags(true, false);
        launch();
        ASSERT_TRUE(within(START_LIMIT, [] { return !windowsNamedPelloro().empty(); })) << programOutput();
        ASSERT_EQ(::kill(_process->pid(), c.signal), 0);
        EXPECT_EQ(waitForExit(END_LIMIT), 0) << programOutput();
        EXPECT_NE(fileText(_home.logFile()).find("Ending on signal " + std::to_string(c.signal)), std::string::npos);
        EXPECT_EQ(runCommand("ss -Hltn 'sport = :46634'").output, "");
        // The next start sees a clean end.
        EXPECT_EQ(_home.settingsFlags(), "True True");
    }

    // A question on the screen does not hold the end up, and loses nothing: the queue a crashed
    // run left stays stored, for the next start to bring back unasked.
    const std::string notes = _home.path() + "/notes.txt";
    std::ofstream(notes) << "not a video\n";
    const std::string stored = _home.path() + "/.local/share/Pelloro/PlayQueue.prefs";
    std::ofstream(stored) << R"("queue": {"items": [")" << notes << R"("], "currentItemIndex": -1})";
    _home.writeSettingsFlags(true, false);
    launch();
    ASSERT_TRUE(within(START_LIMIT, [&] { return !windowNamed("Restore Items").empty(); })) << programOutput();
    ASSERT_EQ(::kill(_process->pid(), SIGTERM), 0);
    EXPECT_EQ(waitForExit(END_LIMIT), 0) << programOutput();
    EXPECT_NE(fileText(stored).find(notes), std::string::npos) << fileText(stored);
    EXPECT_EQ(_home.settingsFlags(), "True True");

    // Asked again while it ends (its drain alone lasts a second), it ends at once by the signal.
    launch();
    ASSERT_TRUE(within(START_LIMIT, [] { return !windowsNamedPelloro().empty(); })) << programOutput();
    ASSERT_EQ(::kill(_process->pid(), SIGTERM), 0);
    // Handled, not merged with the second.
    ASSERT_TRUE(within(10, [&] { return !signalPending(_process->pid(), SIGTERM); }));
    EXPECT_TRUE(_process->kill(SIGTERM)) << programOutput();
}
