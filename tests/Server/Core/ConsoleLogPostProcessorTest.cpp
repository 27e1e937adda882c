/*
 * Sends real text through descriptor 2 and checks what ConsoleLogPostProcessor hands to its
 * callbacks and what reaches the standard error that was there before. The fixture notes the
 * identity of descriptor 2, then calls init(). Each test registers callbacks, writes, ends the
 * capture and unregisters again. Text thus passes from a write to descriptor 2 through the capture
 * thread and the callbacks, in order of registration, into the file behind the fixture's output
 * member. The callbacks run while the test thread waits, so the lines they record sit in one
 * global vector behind a mutex.
 */
#include "Server/Core/ConsoleLogPostProcessor.h"
#include "support/StderrCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Core::ConsoleLogPostProcessor;
using PelloroTest::StderrCapture;

namespace {

std::mutex seenMutex; // guards seen
std::vector<std::string> seen;

void record(String& line)
{
    // The capture loop appends here while the test thread polls through seenLines(), so both sides
    // take the same lock.
    std::lock_guard<std::mutex> guard(seenMutex);
    seen.push_back(line.str());
}

void mask(String& line)
{
    // Only the first match in a line is replaced. Six letters give way to six stars, so the length
    // stays the same.
    const std::string::size_type at = line.str().find("secret");
    if (at != std::string::npos)
        line.str().replace(at, 6, "******");
}

void dropNoise(String& line)
{
    // A line shorter than five characters simply compares unequal. Clearing the line keeps it out
    // of the output, but callbacks registered later are still called, with an empty string.
    if (line.str().compare(0, 5, "noise") == 0)
        line.clear();
}

std::vector<std::string> seenLines()
{
    // Returns a copy made under the lock, so callers can compare or index it while more lines
    // arrive.
    std::lock_guard<std::mutex> guard(seenMutex);
    return seen;
}

void writeToStandardError(const std::string& text)
{
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(2, text.data(), text.size()));
}

// A busy machine (or a sanitizer) may take many seconds for ten thousand lines under signals.
bool waitForLines(size_t count)
{
    // The steady clock keeps the limit correct when the system time is changed during a run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // More lines than asked for also end the wait, so tests compare the full list afterwards.
    // Lines that a callback emptied count too, because record stores them as "".
    while (seenLines().size() < count)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The thread id of the capture loop, 0 when it is not running.
pid_t captureThread()
{
    // Linux lists each thread of the process as a directory here, named after its thread id, with
    // the thread's name in comm.
    DIR* tasks = opendir("/proc/self/task");
    pid_t found = 0;
    // When the directory cannot be opened the condition is null at once and the result stays 0,
    // the same as for no such thread.
    while (dirent* entry = tasks ? readdir(tasks) : nullptr)
    {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.compare(0, 6, "StdErr") == 0)
            found = static_cast<pid_t>(std::atoi(entry->d_name));
    }
    if (tasks)
        closedir(tasks);
    return found;
}

// Captures standard error into a temporary file (the "saved" standard error of the
// post-processor), starts the capture, and ends it again by closing descriptor 2.
class CapturedStandardError : public ::testing::Test
{
protected:
    void SetUp() override
    {
        {
            // The vector is global and outlives each fixture, so lines of an earlier test would
            // otherwise count in this one.
            std::lock_guard<std::mutex> guard(seenMutex);
            seen.clear();
        }
        struct stat info;
        // This must come before init(), which puts its own descriptor in place of 2. Device and
        // inode together identify the file that endCapture() later waits to see there again.
        ASSERT_EQ(0, ::fstat(2, &info));
        _device = info.st_dev;
        _inode = info.st_ino;
        ConsoleLogPostProcessor::init();
    }

    void TearDown() override
    {
        // A test that returned early on a failed assertion still has its capture running. One that
        // ended it must not close descriptor 2 again, since that is the restored standard error by
        // then.
        if (!_ended)
            endCapture();
    }

    // Closing the last write end ends the loop, which puts the saved descriptor back.
    bool endCapture()
    {
        // Set before the close, so TearDown does not close a second time even when the wait below
        // runs out.
        _ended = true;
        ::close(2);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;)
        {
            struct stat info;
            // While nothing is open as descriptor 2, fstat fails and the loop goes on. A match
            // means the saved file is back in place.
            if (::fstat(2, &info) == 0 && info.st_dev == _device && info.st_ino == _inode)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // As a member it is constructed before SetUp runs, so descriptor 2 already leads to its file
    // when the identity is taken.
    StderrCapture output; // what reaches the saved standard error
    dev_t _device = 0;
    ino_t _inode = 0;
    bool _ended = false;
};

TEST_F(CapturedStandardError, PiecesOfALineArriveAsOneLine)
{
    ConsoleLogPostProcessor::registerStandardErrorCallback(record);
    // The first piece has no line feed, so it must be held back until the second completes it.
    // Delivering each write by itself would give "abc" and "def\n".
    writeToStandardError("abc");
    writeToStandardError("def\n");
    ASSERT_TRUE(waitForLines(1));
    ASSERT_TRUE(endCapture());
    ConsoleLogPostProcessor::unregisterStandardErrorCallback(record);
    EXPECT_EQ((std::vector<std::string>{"abcdef\n"}), seenLines());
    EXPECT_EQ("abcdef\n", output.text());
}

TEST_F(CapturedStandardError, CallbacksRewriteOrDropLinesInTurn)
{
    ConsoleLogPostProcessor::registerStandardErrorCallback(mask);
    ConsoleLogPostProcessor::registerStandardErrorCallback(dropNoise);
    ConsoleLogPostProcessor::registerStandardErrorCallback(record);
    writeToStandardError("the secret is out\nnoise from a codec\nplain\n");
    // Three lines are awaited although only two are written out: the dropped one still reaches
    // record, as an empty string.
    ASSERT_TRUE(waitForLines(3));
    ASSERT_TRUE(endCapture());
    ConsoleLogPostProcessor::unregisterStandardErrorCallback(mask);
    ConsoleLogPostProcessor::unregisterStandardErrorCallback(dropNoise);
    ConsoleLogPostProcessor::unregisterStandardErrorCallback(record);
    // Each callback sees what the one before left.
    EXPECT_EQ((std::vector<std::string>{"the ****** is out\n", "", "plain\n"}), seenLines());
    EXPECT_EQ("the ****** is out\nplain\n", output.text());
}

TEST_F(CapturedStandardError, RemovingATwiceRegisteredCallbackRemovesOneRegistration)
{
    ConsoleLogPostProcessor::registerStandardErrorCallback(record);
    ConsoleLogPostProcessor::registerStandardErrorCallback(record);
    ConsoleLogPostProcessor::unregisterStandardErrorCallback(record);
    writeToStandardError("once\n");
    ASSERT_TRUE(waitForLines(1));
    ASSERT_TRUE(endCapture());
    // Takes away the registration that is left, so the next test starts without one.
    ConsoleLogPostProcessor::unregisterStandardErrorCallback(record);
    EXPECT_EQ((std::vector<std::string>{"once\n"}), seenLines());
}

TEST_F(CapturedStandardError, TheUnfinishedLastLineIsDeliveredAtTheEnd)
{
    ConsoleLogPostProcessor::registerStandardErrorCallback(record);
    writeToStandardError("no line feed");
    // There is no waitForLines() before this, because text without a line feed is delivered only
    // when the capture ends.
    ASSERT_TRUE(endCapture());
    ConsoleLogPostProcessor::unregisterStandardErrorCallback(record);
    EXPECT_EQ((std::vector<std::string>{"no line feed"}), seenLines());
    EXPECT_EQ("no line feed", output.text());
}

void ignoreSignal(int) {}

TEST_F(CapturedStandardError, AChildsTenThousandLinesArriveOnceInOrderAndTheEndStopsTheLoop)
{
    ConsoleLogPostProcessor::registerStandardErrorCallback(record);
    // init() may return before the thread runs or has its name, so its id is polled for.
    pid_t loop = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((loop = captureThread()) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(0, loop) << "the capture thread carries its name";

    // Interrupted reads must be retried, not taken for the end.
    struct sigaction action = {};
    // The flags stay zero, without SA_RESTART, so a read interrupted by the signal fails with
    // EINTR instead of being resumed by the kernel. That is the case the capture loop has to
    // handle.
    action.sa_handler = ignoreSignal;
    // The handler stays: a signal sent just before the interrupter ends may still be pending on
    // a capture thread that a busy machine has not run yet, and the default action would end
    // the test program.
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, nullptr));
    std::atomic<bool> writing{true};
    std::thread interrupter([&] {
        while (loop != 0 && writing)
        {
            // tgkill aims at one thread. A signal sent to the whole process could be taken by
            // another thread and leave the read undisturbed.
            syscall(SYS_tgkill, getpid(), loop, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        char line[32];
        for (int i = 0; i < 10000; ++i)
        {
            const int length = snprintf(line, sizeof(line), "line %d\n", i);
            if (::write(2, line, static_cast<size_t>(length)) != length)
                _exit(1);
        }
        // Leaves without running the exit handlers and destructors copied from the parent, which
        // belong to the test program.
        _exit(0);
    }
    int status = 0;
    const pid_t waited = waitpid(child, &status, 0);
    const bool arrived = waitForLines(10000);
    // The signals go on until all lines have arrived, so they also hit the reads that empty the
    // pipe after the child is done. The assertions follow the join because returning with a
    // joinable thread would terminate the program.
    writing = false;
    interrupter.join();
    ASSERT_EQ(child, waited);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(arrived);

    ASSERT_TRUE(endCapture());
    ConsoleLogPostProcessor::unregisterStandardErrorCallback(record);
    const std::vector<std::string> lines = seenLines();
    ASSERT_EQ(10000u, lines.size());
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ("line " + std::to_string(i) + "\n", lines[i]);

    // The loop has finished rather than spinning on the closed pipe.
    if (loop != 0)
    {
        // Polls for up to two seconds, in 200 steps of 10 ms, since descriptor 2 can be back
        // before the thread has left the task list.
        for (int waited = 0; waited < 2000 && captureThread() != 0; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(0, captureThread());
    }
}

TEST_F(CapturedStandardError, CanStartAgainAfterTheEnd)
{
    ASSERT_TRUE(endCapture());
    // Lets TearDown end the second capture if an assertion below fails. The noted device and inode
    // still hold, because the first end put the same file back.
    _ended = false;
    ConsoleLogPostProcessor::init();
    ConsoleLogPostProcessor::registerStandardErrorCallback(record);
    writeToStandardError("again\n");
    ASSERT_TRUE(waitForLines(1));
    ASSERT_TRUE(endCapture());
    ConsoleLogPostProcessor::unregisterStandardErrorCallback(record);
    EXPECT_EQ("again\n", output.text());
}

} // namespace
