// A program that a test starts and that dies of a signal nobody sent it fails that test, through
// every helper that starts programs and whatever the test itself checks; an end the test asked
// for or expects does not. The planted crashes raise SIGSEGV without leaving a core behind.
#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/LiveSessionProcess.h"
#include "support/ProgramEnd.h"
#include "support/TempDir.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

using PelloroTest::ChildProcess;

namespace {

const char* const RAISE_SIGSEGV = "ulimit -c 0; kill -SEGV $$";

} // namespace

TEST(ProgramEnd, DescribesExitsSignalsAndCores)
{
    EXPECT_EQ(PelloroTest::describeEnd(3 << 8), "exit code 3");
    EXPECT_EQ(PelloroTest::describeEnd(SIGSEGV), "signal 11 (Segmentation fault)");
    EXPECT_EQ(PelloroTest::describeEnd(SIGABRT | 0x80), "signal 6 (Aborted), core dumped");
}

TEST(ProgramEnd, ChildThatRaisesSigsegvFailsItsTestHoweverItIsWaitedFor)
{
    {
        ChildProcess child({"sh", "-c", RAISE_SIGSEGV});
        EXPECT_NONFATAL_FAILURE(child.waitForExit(10000), "ended by signal 11");
    }
    {
        ChildProcess child({"sh", "-c", RAISE_SIGSEGV});
        EXPECT_NONFATAL_FAILURE(
            {
                while (child.running())
                {
                }
            },
            "ended by signal 11");
    }
    {
        // Crashed before the test came to stop it.
        ChildProcess child({"sh", "-c", RAISE_SIGSEGV});
        std::string line;
        child.readLine(line, 10000);
        EXPECT_NONFATAL_FAILURE(child.stop(), "ended by signal 11");
    }
    EXPECT_NONFATAL_FAILURE(PelloroTest::runCommand(RAISE_SIGSEGV), "ended by signal 11");
    // A crash the shell outlives reaches the test as the shell's exit code.
    EXPECT_NONFATAL_FAILURE(PelloroTest::runCommand("sh -c " + PelloroTest::shellQuote(RAISE_SIGSEGV) + "; exit $?"),
                            "exit code 139");
}

TEST(ProgramEnd, LiveSessionToolThatCrashesAtExitFailsItsTest)
{
    PelloroTest::TempDir dir;
    const std::string tool = dir.file("crashing-tool");
    std::ofstream(tool) << "#!/bin/sh\n"
                           "echo '{\"port\":1,\"sessionId\":\"s\",\"error\":\"\"}'\n"
                           "cat >/dev/null\n"
                        << RAISE_SIGSEGV << "\n";
    ::chmod(tool.c_str(), 0755);
    PelloroTest::LiveSessionProcess session(tool, {});
    ASSERT_TRUE(session.ok()) << session.line;
    EXPECT_NONFATAL_FAILURE(session.closeInput(), "ended by signal 11");
}

TEST(ProgramEnd, UnexpectedExitCodeFailsAndExpectedEndsDoNot)
{
    {
        ChildProcess child({"sh", "-c", "exit 3"});
        EXPECT_NONFATAL_FAILURE(child.waitForExit(10000), "ended by exit code 3; expected exit code 0");
    }
    {
        ChildProcess child({"sh", "-c", "exit 3"});
        child.expectExitCodes({3});
        EXPECT_EQ(child.waitForExit(10000), 3);
    }
    {
        // Stopped by the test: death by its SIGTERM is what it asked for.
        ChildProcess child({"sleep", "60"});
        EXPECT_EQ(child.stop(), -1);
    }
    {
        ChildProcess child({"sleep", "60"});
        child.kill(SIGKILL);
    }
    EXPECT_EQ(PelloroTest::runCommand("exit 3").exitCode, 3);
}

TEST(ProgramEnd, ChildThatIgnoresTheStopFailsItsTest)
{
    ChildProcess child({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"});
    std::string line;
    ASSERT_TRUE(child.readLine(line, 10000));
    EXPECT_NONFATAL_FAILURE(child.stop(300), "did not end within 300 ms of SIGTERM");
}
