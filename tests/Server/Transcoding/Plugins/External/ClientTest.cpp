// The encoder client's handling of its child: stub programs (shell scripts) stand in for the
// encoder program, so exit codes, timings and arguments are the test's to choose.
#include "External/Common/Atom.h"
#include "External/Common/Logging.h"
#include "Server/Transcoding/Plugins/External/Client.h"
#include "Server/Transcoding/Plugins/External/EncoderProcess.h"

#include "support/GstTest.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace Vantrell::Halvern::External;
using PelloroTest::threadSleeps;

namespace {

using Clock = std::chrono::steady_clock;

// googletest builds a new fixture for each test, so stubs, log and the files written by children
// live in a folder of that test's own.
class ClientFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PelloroTest::ensureGstInit();
        Logging::init(_dir.file("encoding-client.log"));
    }

    std::string stub(const std::string& name, const std::string& body)
    {
        const std::string path = _dir.file(name);
        // The temporary stream closes at the end of this statement. That matters because Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }

    // Reads the log afresh on each call, so it can be polled while the client is still writing. A
    // log that does not exist yet reads as empty.
    std::string log()
    {
        std::ifstream in(_dir.file("encoding-client.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The search resumes one character after each match, so overlapping matches would count
    // separately.
    int count(const std::string& needle)
    {
        const std::string text = log();
        int n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    // Polls every 20 ms. The predicate is tested before the deadline, so it runs at least once and
    // a condition that comes true during the last sleep still counts.
    template <class Predicate>
    bool waitFor(Predicate predicate, int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!predicate())
        {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // A file the child has not created yet gives an empty list, so callers can wait on the number
    // of lines.
    std::vector<std::string> lines(const std::string& file)
    {
        std::ifstream in(_dir.file(file));
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }

    // Clients are locals of the test bodies, so they are destroyed before this folder object.
    PelloroTest::TempDir _dir;
};

} // namespace

TEST(EncoderProcess, ArgumentsWithASpaceAreQuotedUnlessEmptyOrQuotedAlready)
{
    // Only a space calls for quotes: the empty string stays empty, and text that already carries
    // its quotes is not wrapped a second time.
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"/home/u/Application Support/x", "\"/home/u/Application Support/x\""},
        {"\"already quoted\"", "\"already quoted\""},
        {" ", "\" \""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncoderProcess::quoteArgument(c.in), c.out) << c.in;
}

TEST(EncoderProcess, OnlyTheFourDeliberateExitCodesAvoidARestart)
{
    for (int code : {42, 1073807364, -1073741510, -1073740972})
        EXPECT_TRUE(EncoderProcess::isNormalExitCode(code)) << code;
    // 41 and 43 show that 42 is matched exactly. Zero is in this list too, so a plain success does
    // not count as a deliberate end.
    for (int code : {0, 1, 72, 255, 265, 41, 43})
        EXPECT_FALSE(EncoderProcess::isNormalExitCode(code)) << code;
}

TEST_F(ClientFixture, ArgumentsReachTheChildQuotedAsTheProgramExpects)
{
    // The stub writes each argument on its own line, so quotes that reach it as part of the text
    // show up in the file. Its exit code 42 prevents a restart that would overwrite the file.
    const std::string program = stub("args", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                                  _dir.file("received") + "\"\nexit 42");
    Client client(program, {"with space", "plain", "\"q r\""});
    client.start();
    ASSERT_TRUE(waitFor([&] { return client.hasEnded(); }, 10000));
    EXPECT_EQ(lines("received"), (std::vector<std::string>{"\"with space\"", "plain", "\"q r\""}));
    client.quit();
}

TEST_F(ClientFixture, ExitCode42EndsTheChildForGoodAndPushesFail)
{
    Client client(stub("forty-two", "exit 42"), {});
    client.start();
    ASSERT_TRUE(waitFor([&] { return client.hasEnded(); }, 10000));
    // Leaves time for an unwanted restart to reach the log before the launches are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count("] Starting /"), 1) << log();
    EXPECT_NE(log().find("return code: 42"), std::string::npos) << log();
    // Once the client has ended, a push must come back with false instead of waiting for a child
    // that will not return.
    EXPECT_FALSE(client.pushAtom(new InputDataAtom("s"), true, true));

    const auto before = Clock::now();
    client.quit();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
}

TEST_F(ClientFixture, ChildThatEndsWithOneAfterTwoSecondsIsStartedAgainAfterTheDelay)
{
    const std::string times = _dir.file("times");
    // Each run appends a stamp at its start and another just before it exits, so line three can
    // only come from the second run. The sleep's output is redirected so that it does not hold the
    // script's own standard output open.
    const std::string program = stub("slow-fail", "date +%s%N >> \"" + times + "\"\nsleep 2 >/dev/null\ndate +%s%N >> \"" + times +
                                                      "\"\nexit 1");
    Client client(program, {});
    client.start();
    ASSERT_TRUE(waitFor([&] { return lines("times").size() >= 3; }, 10000)) << log();
    const std::vector<std::string> stamps = lines("times");
    const long long endOfFirst = std::stoll(stamps[1]);
    const long long startOfSecond = std::stoll(stamps[2]);
    // The stamps are in nanoseconds, so the bound is 100 ms. The gap also covers the first shell's
    // exit and the second one's start, hence a lower bound only.
    EXPECT_GE(startOfSecond - endOfFirst, 100LL * 1000 * 1000);
    EXPECT_GE(count("] Starting /"), 2);
    EXPECT_NE(log().find("return code: 1"), std::string::npos) << log();

    // The second run has just begun its two-second sleep, so quitting within a second shows that
    // the client does not wait for it to finish.
    client.setQuitting();
    const auto before = Clock::now();
    client.quit();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(client.currentPid(), 0);
}

TEST_F(ClientFixture, MissingProgramIsTriedThreeTimesThenPushesFailAndQuitReturns)
{
    Client client(_dir.file("no-such-program"), {"a"});
    client.start();
    ASSERT_TRUE(waitFor([&] { return client.hasEnded(); }, 10000)) << log();
    // A fourth attempt would show in the log by now, so the count of three is final and not just a
    // moment in a longer series.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count("] Starting /"), 3) << log();
    EXPECT_NE(log().find("giving up"), std::string::npos) << log();
    EXPECT_FALSE(client.pushAtom(new InputDataAtom("s"), true, true));

    const auto before = Clock::now();
    client.quit();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
}

TEST_F(ClientFixture, QuitKillsARunningChildWithoutRestartWithinASecond)
{
    // exec replaces the shell with sleep, so the pid belongs to the sleeping process itself and no
    // grandchild outlives the kill.
    Client client(stub("sleeper", "exec sleep 30"), {});
    client.start();
    ASSERT_TRUE(waitFor([&] { return client.currentPid() != 0; }, 10000));
    // Taken before quit(), after which currentPid() reads 0.
    const int pid = client.currentPid();

    client.setQuitting();
    const auto before = Clock::now();
    client.quit();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count("] Starting /"), 1) << log();
    // A killed process keeps its /proc entry until its parent has waited for it, so a missing
    // entry shows that the child was reaped as well.
    EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
}

TEST_F(ClientFixture, BlockedProducerOfAVanishedProgramIsReleasedWhenTheClientGivesUp)
{
    // The program keeps reading but never answers: six data atoms fill the window.
    const std::string program = stub("silent", "exec cat > /dev/null");
    Client client(program, {});
    client.start();
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(client.pushAtom(new InputDataAtom("s"), true, true));

    // -1 means the push has not returned, 0 that it was refused and 1 that it was accepted.
    std::atomic<int> seventh{-1};
    // Published by the producer before it pushes, so the test can watch that very thread; 0 means
    // it has not started.
    std::atomic<pid_t> producerTid{0};
    std::thread producer([&] {
        producerTid = PelloroTest::currentThreadId();
        seventh = client.pushAtom(new InputDataAtom("s"), true, true) ? 1 : 0;
    });
    // Closed before the producer waits, the stream would be made anew and take the atom: wait
    // until the producer sleeps (its one blocking point is the full window).
    ASSERT_TRUE(waitFor([&] { return producerTid != 0 && threadSleeps(producerTid); }, 10000));
    // Confirms that the producer sleeps inside the push and has not already returned.
    EXPECT_EQ(seventh, -1);

    // Closing the stream must wake the blocked push and make it return false; otherwise the join
    // below would hang.
    client.closeStream("s");
    producer.join();
    EXPECT_EQ(seventh, 0);
    client.quit();
}

TEST_F(ClientFixture, ChildEndingWithZeroAfterItHadStartedIsStartedAgain)
{
    // Over a second of running counts as a real start, so a plain 0 calls for a restart.
    Client client(stub("short", "sleep 1.2 >/dev/null\nexit 0"), {});
    client.start();
    ASSERT_TRUE(waitFor([&] { return count("] Starting /") >= 2; }, 10000)) << log();
    EXPECT_NE(log().find("return code: 0"), std::string::npos) << log();
    // The restart after a 0 leaves the client active, unlike the exit with 42.
    EXPECT_FALSE(client.hasEnded());
    client.setQuitting();
    client.quit();
}
