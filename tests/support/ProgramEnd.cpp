/*
 * Decodes wait statuses and shell exit codes to tell an expected end from a crash.
 * expectOrderlyEnd() accepts or fails a status and words its failure through describeEnd();
 * shellCodeReportsCrash() works on a plain exit code, where a shell has already folded the signal
 * in.
 */
#include "support/ProgramEnd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>

namespace PelloroTest {

namespace {

const int CRASH_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// Long commands (a whole shell line) are named by their start.
std::string shortName(const std::string& program)
{
    const size_t limit = 300;
    return program.size() <= limit ? program : program.substr(0, limit) + "...";
}

} // namespace

std::string describeEnd(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return "exit code " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus))
    {
        const int signal = WTERMSIG(waitStatus);
        std::string text = "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
        if (WCOREDUMP(waitStatus))
            text += ", core dumped";
        return text;
    }
    return "wait status " + std::to_string(waitStatus);
}

bool expectOrderlyEnd(const std::string& program, int waitStatus, const std::vector<int>& codes, int stopSignal)
{
    if (WIFEXITED(waitStatus) && std::count(codes.begin(), codes.end(), WEXITSTATUS(waitStatus)) > 0)
        return true;
    // Zero means no signal was sent, so then a death by any signal fails.
    if (stopSignal != 0 && WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == stopSignal)
        return true;
    std::string expected;
    for (int code : codes)
        expected += (expected.empty() ? "" : " or ") + std::to_string(code);
    // ADD_FAILURE is not fatal and does not return, so the caller still gets false and can clean
    // up.
    ADD_FAILURE() << shortName(program) << " ended by " << describeEnd(waitStatus) << "; expected exit code "
                  << (expected.empty() ? std::string("none") : expected)
                  << (stopSignal != 0 ? " or the signal " + std::to_string(stopSignal) + " the test sent it" : "");
    return false;
}

bool shellCodeReportsCrash(int exitCode)
{
    for (int signal : CRASH_SIGNALS)
    {
        // 139 is 128 + 11, SIGSEGV on Linux, and matches; 143, from SIGTERM, does not.
        if (exitCode == 128 + signal)
            return true;
    }
    return false;
}

void disableCoreDumps()
{
    // The limit survives fork and exec; with the hard limit also 0, an unprivileged process cannot
    // raise it again.
    const rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

} // namespace PelloroTest
