// Runs an outside tool (ffmpeg, curl, iconv, python3 …) through the shell and returns what
// it printed. Tests use these tools as the reference for our own code.
#pragma once

#include <string>

namespace PelloroTest {

struct CommandResult
{
    int exitCode = -1;
    std::string output; // standard output only
};

// Runs `command` with /bin/sh; standard error goes to the test's own. A command that dies by a
// signal fails the running test (support/ProgramEnd.h), whatever the caller checks.
CommandResult runCommand(const std::string& command);

// True when `tool` is found on PATH. With CI set, a missing tool also fails the running test,
// naming the tool: CI installs every tool (scripts/install-deps.sh), and a test that skipped
// there would leave its check unrun behind a green run.
bool haveTool(const std::string& tool);

// The same for a tool found another way (a Python module, a GStreamer element, a browser):
// returns `found`, failing the running test under CI when it is false.
bool toolFound(bool found, const std::string& tool);

// Quotes one argument for /bin/sh.
std::string shellQuote(const std::string& arg);

} // namespace PelloroTest
