/*
 * Runs shell commands through popen and turns the way they ended into an exit code and, after a
 * crash, a test failure. The search for a tool uses the same runner: the shell is asked for the
 * quoted name, and its answer goes to the check that makes a missing tool a failure under CI.
 */
#include "support/Command.h"

#include "support/ProgramEnd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

namespace PelloroTest {

CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    // Without a pipe the result keeps its defaults: exit code -1 and no output.
    if (!pipe)
        return result;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
        result.output.append(buf, n);
    int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A crash fails the test whatever it does with the exit code; the shell reports a crash of
    // a command it did not replace itself with as 128 + the signal.
    if (WIFSIGNALED(status))
        expectOrderlyEnd(command, status, {});
    else if (shellCodeReportsCrash(result.exitCode))
        ADD_FAILURE() << command.substr(0, 300) << " crashed: the shell reports exit code " << result.exitCode
                      << ", signal " << result.exitCode - 128 << " (" << strsignal(result.exitCode - 128) << ")";
    return result;
}

bool haveTool(const std::string& tool)
{
    return toolFound(runCommand("command -v " + shellQuote(tool) + " >/dev/null 2>&1").exitCode == 0, tool);
}

bool toolFound(bool found, const std::string& tool)
{
    const char* ci = std::getenv("CI");
    // An unset or empty CI, "false" and "0" all count as not running under CI.
    if (!found && ci && *ci && std::string(ci) != "false" && std::string(ci) != "0")
        ADD_FAILURE() << tool << " is not installed, and CI is set: scripts/install-deps.sh installs it";
    return found;
}

std::string shellQuote(const std::string& arg)
{
    std::string out = "'";
    for (char c : arg)
    {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

} // namespace PelloroTest
