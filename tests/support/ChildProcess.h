// A program a test runs beside itself (a private dbus-daemon, a D-Bus mock, a tool) and stops
// again by its process id. Its standard output can be read line by line with a time limit;
// standard error goes to the test's own. Used on the test's thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace PelloroTest {

class ChildProcess
{
public:
    // Starts argv (argv[0] looked up on PATH) with the test's environment plus environment
    // ("NAME=value" replaces NAME; "NAME" alone removes it).
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment = std::vector<std::string>());
    // Stops the process if it still runs.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return _pid > 0; }
    pid_t pid() const { return _pid; }

    // One line of standard output without its line feed; false at its end or after timeoutMs.
    bool readLine(std::string& line, int timeoutMs);

    // SIGTERM, then SIGKILL when it has not ended after graceMs; reaps it. The exit code, or
    // -1 when it ended by a signal or never started.
    int stop(int graceMs = 3000);

private:
    pid_t _pid = -1;
    int _stdout = -1;
    std::string _buffered;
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
