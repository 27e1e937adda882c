// The engine host over a real start: its HTTP server is driven with curl on 127.0.0.1. The
// program runs in a network namespace of its own (tests/support/private-net.sh), so the port
// 46634 is ours. An engine starts once per process (its default run loop and its server
// singleton are process-wide), which is how ctest runs these tests: one process each.
#include "Common/PelloroBase/PelloroBase.h"
#include "Common/PelloroBase/PelloroServer.h"
#include "Server/Core/ErrorHandler.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/RunLoop.h"

#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/StderrCapture.h"
#include "support/TempDir.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Foundation::AsyncExecutor;
using Vantrell::Foundation::Future;
using Vantrell::Pelloro::PelloroBase;
using Vantrell::Pelloro::PelloroServer;
using PelloroTest::LogCapture;
using PelloroTest::runCommand;

namespace {

int programArgc = 1;
char programName[] = "pelloro-test";
char* programArgvStorage[] = {programName, nullptr};
char** programArgv = programArgvStorage;

bool engineRanInThisProcess = false;

// Generous: a first start scans every GStreamer plug-in into a fresh registry, slowly on a
// busy machine under the sanitizers. The program's own 15 s wait is the program's business.
const int START_LIMIT_MS = 90000;
const std::chrono::seconds STOP_LIMIT(60);

std::string url(int port, const std::string& path)
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The status code curl gets, or "000" when nothing answers.
std::string statusOf(const std::string& target, const std::string& method = "GET")
{
    return runCommand("curl -s -o /dev/null -m 5 -X " + method + " -w '%{http_code}' " +
                      PelloroTest::shellQuote(target))
        .output;
}

// Waits until the server has a port; -1 when it got none within 60 s.
int waitForServerPort()
{
    for (int i = 0; i < 1200; ++i)
    {
        const int port = PelloroServer::instance()->getPort();
        if (port > 0)
            return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

bool listening(int port)
{
    return runCommand("ss -Hltn 'sport = :" + std::to_string(port) + "'").output.find(std::to_string(port)) !=
           std::string::npos;
}

// The system name and version as the system's os-release file gives them.
std::string systemNameAndVersion()
{
    return runCommand(". /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf '%s %s' \"$NAME\" \"$VERSION_ID\"")
        .output;
}

size_t countOf(const std::vector<std::string>& texts, const std::string& text)
{
    size_t count = 0;
    for (const std::string& t : texts)
        count += t == text ? 1 : 0;
    return count;
}

class EngineHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (engineRanInThisProcess)
            GTEST_SKIP() << "an engine starts once per process; run this test alone (as ctest does)";
        engineRanInThisProcess = true;
        // The engine keeps its caches and logs in the user's folders: a fresh home of our own.
        setenv("HOME", _home.path().c_str(), 1);
        for (const char* variable : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
            unsetenv(variable);
        _base.reset(new PelloroBase(programArgc, programArgv));
    }

    void TearDown() override
    {
        // A test that failed may leave its engine running, with a stop waiting on the host:
        // destroying the host under it would hang the program instead of failing it.
        if (_result && !_result->available())
            _base.release();
    }

    void startOnExecutor()
    {
        PelloroBase* base = _base.get();
        _result.reset(new Future<int>(AsyncExecutor::defaultExecutor().run([base] { return base->start(); })));
    }

    // Stops on a thread of its own, so a stop that never returns fails the test instead of
    // hanging it (the thread is left behind then).
    bool stopWithin(std::chrono::seconds limit)
    {
        return detachedStop().wait_for(limit) == std::future_status::ready;
    }

    std::future<void> detachedStop()
    {
        std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
        PelloroBase* base = _base.get();
        std::thread([base, done] {
            base->stop();
            done->set_value();
        }).detach();
        return done->get_future();
    }

    // Throws Poco::TimeoutException when start() has not returned in time.
    int startResult()
    {
        _result->wait(START_LIMIT_MS);
        return _result->data();
    }

    PelloroTest::TempDir _home;
    std::unique_ptr<PelloroBase> _base;
    std::unique_ptr<Future<int>> _result;
};

} // namespace

TEST(PelloroBaseInstance, SecondInstanceIsRefused)
{
    PelloroBase first(programArgc, programArgv);
    try
    {
        PelloroBase second(programArgc, programArgv);
        FAIL() << "a second engine host was made";
    }
    catch (const Poco::IllegalStateException& exc)
    {
        EXPECT_EQ(exc.message(), "PelloroBase instance already exists!");
    }
}

TEST_F(EngineHost, ServesTheMemoryTraceFromPort46634AndStopsInOrder)
{
    LogCapture log;
    Poco::ErrorHandler* before = Poco::ErrorHandler::get();
    EXPECT_FALSE(_base->waitForStart(50));

    startOnExecutor();
    ASSERT_TRUE(_base->waitForStart(START_LIMIT_MS));
    EXPECT_NE(dynamic_cast<Vantrell::Halvern::Network::ErrorHandler*>(Poco::ErrorHandler::get()), nullptr);
    const int port = waitForServerPort();
    ASSERT_EQ(port, PelloroServer::INITIAL_PORT);
    EXPECT_EQ(PelloroServer::instance()->initialPort(), 46634);

    const std::string answer = runCommand("curl -s -D- -m 5 " + url(port, "/dump/memoryTrace")).output;
    EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
    EXPECT_NE(answer.find("Content-Length: 5\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 9), "\r\n\r\nDone.") << answer;
    EXPECT_EQ(statusOf(url(port, "/dump/memoryTrace"), "POST"), "200");

    // Only the exact path is this endpoint's; nothing else answers these yet.
    const char* others[] = {"/dump/memoryTrace/", "/dump/memoryTrace?x=1", "/dump/memorytrace", "/dump/memoryTrace2",
                            "/dump/"};
    for (const char* path : others)
        EXPECT_EQ(statusOf(url(port, path)), "501") << path;

    ASSERT_TRUE(stopWithin(STOP_LIMIT));
    EXPECT_EQ(startResult(), 0);
    EXPECT_EQ(Poco::ErrorHandler::get(), before);
    EXPECT_FALSE(listening(port));
    EXPECT_EQ(statusOf(url(port, "/dump/memoryTrace")), "000");
    try
    {
        PelloroServer::instance();
        FAIL() << "the server outlived its release";
    }
    catch (const Poco::NotFoundException& exc)
    {
        EXPECT_EQ(exc.message(), "Singleton has already been released!");
    }

    const std::vector<std::string> texts = log.texts("pelloro.base");
    EXPECT_EQ(countOf(texts, "Pelloro 1.0.0-beta7 (99.0097, x64) starting on " + systemNameAndVersion()), 1u);
    // Every service is there: nothing is reported missing.
    EXPECT_EQ(countOf(texts, "live transcoding: not built yet"), 0u);
}

TEST_F(EngineHost, MemoryTraceAsksTheActiveLeaksTracer)
{
    setenv("GST_TRACERS", "leaks", 1);
    setenv("GST_DEBUG", "0", 1);
    gst_init(nullptr, nullptr);
    int emitted = 0;
    GList* tracers = gst_tracing_get_active_tracers();
    ASSERT_NE(tracers, nullptr) << "GStreamer made no leaks tracer";
    for (GList* item = tracers; item; item = item->next)
    {
        if (std::string(G_OBJECT_TYPE_NAME(item->data)) == "GstLeaksTracer")
            g_signal_connect_swapped(item->data, "log-live-objects", G_CALLBACK(+[](int* count) { ++*count; }),
                                     &emitted);
    }

    startOnExecutor();
    ASSERT_TRUE(_base->waitForStart(START_LIMIT_MS));
    const int port = waitForServerPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(runCommand("curl -s -m 5 " + url(port, "/dump/memoryTrace")).output, "Done.");
    EXPECT_EQ(emitted, 1);
    ASSERT_TRUE(stopWithin(STOP_LIMIT));
    EXPECT_EQ(startResult(), 0);
    g_list_free_full(tracers, gst_object_unref);
}

TEST_F(EngineHost, TakesTheNextPortWhenTheFirstIsBusy)
{
    PelloroTest::ChildProcess::Options options;
    options.workingDirectory = "/tmp";
    PelloroTest::ChildProcess occupant({"python3", "-m", "http.server", "46634"}, options);
    bool occupied = false;
    for (int i = 0; i < 100 && !occupied; ++i)
    {
        occupied = statusOf(url(46634, "/")) == "200";
        if (!occupied)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    if (occupied)
    {
        startOnExecutor();
        EXPECT_TRUE(_base->waitForStart(START_LIMIT_MS));
        const int port = waitForServerPort();
        EXPECT_EQ(port, 46635);
        EXPECT_EQ(runCommand("curl -s -m 5 " + url(46635, "/dump/memoryTrace")).output, "Done.");
        EXPECT_EQ(statusOf(url(46634, "/dump/memoryTrace")), "404"); // the occupant's answer
        EXPECT_TRUE(stopWithin(STOP_LIMIT));
        EXPECT_EQ(startResult(), 0);
    }
    occupant.kill(SIGKILL);
    ASSERT_TRUE(occupied) << "python3 -m http.server did not take the port";
}

TEST_F(EngineHost, FailedStartReturnsMinusOneAndStopStillReturns)
{
    // The server singleton is gone, so registering the first factory throws.
    PelloroServer::releaseInstance();
    LogCapture log;
    PelloroTest::StderrCapture stderrText;

    startOnExecutor();
    EXPECT_EQ(startResult(), -1);
    stderrText.restore();
    EXPECT_NE(stderrText.text().find("Unhandled exception: Not found: Singleton has already been released!\n"),
              std::string::npos)
        << stderrText.text();
    EXPECT_EQ(countOf(log.texts("pelloro.base"),
                      "Unhandled exception: Not found: Singleton has already been released!\n"),
              1u);
    EXPECT_FALSE(_base->waitForStart(100));
    EXPECT_TRUE(stopWithin(STOP_LIMIT));
}

TEST_F(EngineHost, StopBeforeTheLoopExistsEndsTheStart)
{
    std::future<void> stopping = detachedStop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    LogCapture log;
    startOnExecutor();
    EXPECT_EQ(startResult(), 0);
    EXPECT_EQ(stopping.wait_for(STOP_LIMIT), std::future_status::ready);
    EXPECT_FALSE(_base->waitForStart(100));
    EXPECT_EQ(countOf(log.texts("pelloro.base"), "Stopped before the engine loop ran"), 1u);
    EXPECT_FALSE(listening(PelloroServer::INITIAL_PORT));
}

namespace {

// Stands for what a scheduled entry keeps alive (a stopped playback's session): notes whether
// the engine's services were still there when it went.
struct Held
{
    explicit Held(std::atomic<int>* released) : released(released) {}
    ~Held()
    {
        try
        {
            PelloroServer::instance();
            *released = 1;
        }
        catch (const Poco::Exception&)
        {
            *released = 2;
        }
    }

    std::atomic<int>* released;
};

} // namespace

TEST_F(EngineHost, OrderlyStopDropsWhatTheDefaultRunLoopStillHolds)
{
    startOnExecutor();
    ASSERT_TRUE(_base->waitForStart(START_LIMIT_MS));

    // Due long after the stop: left to the exit, it would go while the process's statics go.
    std::atomic<int> released{0};
    std::atomic<bool> ran{false};
    {
        std::shared_ptr<Held> held = std::make_shared<Held>(&released);
        Vantrell::Foundation::RunLoop::defaultRunLoop().performAfterDelay(
            Vantrell::Foundation::Callback<void>([held, &ran]() { ran = true; }), 600000);
    }
    EXPECT_EQ(released, 0);

    ASSERT_TRUE(stopWithin(STOP_LIMIT));
    EXPECT_EQ(startResult(), 0);
    EXPECT_EQ(released, 1) << "dropped after the services had gone (2) or not at all (0)";
    EXPECT_FALSE(ran);

    // What comes later is dropped at once.
    std::atomic<int> late{0};
    {
        std::shared_ptr<Held> held = std::make_shared<Held>(&late);
        Vantrell::Foundation::RunLoop::defaultRunLoop().performAfterDelay(
            Vantrell::Foundation::Callback<void>([held]() {}), 10);
    }
    EXPECT_NE(late, 0);
}
