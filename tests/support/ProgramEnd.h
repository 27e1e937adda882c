// How a program a test started ended, judged the same way by every helper that starts one
// (ChildProcess, LiveSessionProcess, runCommand, the fakes, the program tests): a death by a
// signal the test did not send, or an exit code the test did not expect, fails the running
// test whatever else it checks. Used on any thread.
#pragma once

#include <string>
#include <vector>

namespace PelloroTest {

// "exit code 3", "signal 11 (Segmentation fault), core dumped".
std::string describeEnd(int waitStatus);

// Fails the running test unless waitStatus (as waitpid gives it) is an exit with one of
// codes, or a death by stopSignal, the signal the test itself sent to end the program (0 when
// it sent none). Returns whether the end was one of those.
bool expectOrderlyEnd(const std::string& program, int waitStatus, const std::vector<int>& codes = {0},
                      int stopSignal = 0);

// A shell reports a command that died by signal N as exit code 128 + N: true for the codes of
// the signals of a crash (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS).
bool shellCodeReportsCrash(int exitCode);

// Makes no core dump of the calling process, for children that crash on purpose.
void disableCoreDumps();

} // namespace PelloroTest
