// A program a test runs beside itself (a private dbus-daemon, a D-Bus mock, a tool, the program
// itself) and stops again by its process id. Its standard output can be read line by line with a
// time limit, or go to a file with its standard error; standard error goes to the test's own
// otherwise. However it ends, a death by a signal the test did not send it, or an exit code not
// among the expected ones (0 unless told), fails the running test (support/ProgramEnd.h). Used
// on the test's thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace PelloroTest {

class ChildProcess
{
public:
    struct Options
    {
        // "NAME=value" replaces NAME in the test's environment; "NAME" alone removes it.
        std::vector<std::string> environment;
        std::string workingDirectory; // empty: the test's
        // Standard output and error both go to this file (readLine then reads nothing).
        std::string outputFile;
        std::vector<int> exitCodes = {0}; // the codes its end may have
    };

    // Starts argv (argv[0] looked up on PATH) with the test's environment plus environment.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment = std::vector<std::string>());
    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    // Stops the process if it still runs.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return _pid > 0; }
    // The process id while it has not been reaped, else -1.
    pid_t pid() const { return _pid; }

    // The exit codes its end may have from now on.
    void expectExitCodes(const std::vector<int>& codes) { _exitCodes = codes; }

    // One line of standard output without its line feed; false at its end or after timeoutMs.
    bool readLine(std::string& line, int timeoutMs);

    // Whether it still runs; an ended process is reaped and its end judged here.
    bool running();

    // Waits up to timeoutMs for it to end by itself. Its exit code; -1 when it still runs (it
    // is left running) or ended by a signal.
    int waitForExit(int timeoutMs);

    // Ends it on purpose with signal (the test's own doing: its death by it is expected) and
    // reaps it. Whether it died by that signal (it may have ended otherwise meanwhile).
    bool kill(int signal);

    // SIGTERM, then SIGKILL when it has not ended after graceMs (which fails the test); reaps
    // it. The exit code, or -1 when it ended by a signal or never started.
    int stop(int graceMs = 3000);

private:
    void start(const std::vector<std::string>& argv, const Options& options);
    // Judges the end and forgets the process id; sentSignal: the signal the test sent, if any.
    int reaped(int status, int sentSignal);

    pid_t _pid = -1;
    int _stdout = -1;
    std::string _buffered;
    std::string _name;
    std::vector<int> _exitCodes;
};

// A dbus-daemon of the test's own on a fresh socket: stands in for the system or session bus
// of programs pointed at address(). Stopped with the object.
class PrivateBus
{
public:
    PrivateBus();

    bool ok() const { return !_address.empty(); }
    const std::string& address() const { return _address; }

private:
    ChildProcess _daemon;
    std::string _address;
};

} // namespace PelloroTest
