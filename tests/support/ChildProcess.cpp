/*
 * Runs a program beside a test through fork and exec, reads its output through a pipe and sees to
 * it that its end is collected and judged. The process id is the central state: it is positive
 * from a successful fork until the child is reaped, and the methods that wait or signal do nothing
 * without it. Wherever a wait status is obtained, it goes through reaped(), which forgets the id
 * and checks the end against the expected exit codes and the signal sent. Timed waits poll every
 * 10 ms, because waitpid has no time limit of its own.
 */
#include "support/ChildProcess.h"

#include "support/ProgramEnd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace PelloroTest {

namespace {

// Without an equals sign find gives npos and substr returns the whole text, so "HOME" and
// "HOME=/root" both yield "HOME".
std::string nameOf(const std::string& assignment)
{
    return assignment.substr(0, assignment.find('='));
}

// The test's environment with the changes applied, built before fork: the child may only
// make async-signal-safe calls.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry)
    {
        const std::string assignment = *entry;
        // An inherited entry is dropped if a change names it. With the changes "LANG=C" and
        // "HOME", both old entries go and only "LANG=C" is added below, which is how a bare name
        // removes a variable.
        bool replaced = false;
        for (const std::string& change : changes)
            replaced = replaced || nameOf(change) == nameOf(assignment);
        if (!replaced)
            result.push_back(assignment);
    }
    for (const std::string& change : changes)
    {
        if (change.find('=') != std::string::npos)
            result.push_back(change);
    }
    return result;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    Options options;
    options.environment = environment;
    start(argv, options);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options)
{
    start(argv, options);
}

// A failure before or at the fork leaves _pid at -1, so started() is false. A failure after it
// shows only as the child's exit code: 126 for the working directory, 127 for the program.
void ChildProcess::start(const std::vector<std::string>& argv, const Options& options)
{
    _exitCodes = options.exitCodes;
    for (const std::string& arg : argv)
        _name += (_name.empty() ? "" : " ") + arg;
    if (argv.empty())
        return;
    // envp and args hold pointers into these strings, so env and argv must stay alive and
    // unchanged until the fork.
    const std::vector<std::string> env = mergedEnvironment(options.environment);
    std::vector<char*> envp;
    for (const std::string& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const char* folder = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

    int output = -1;
    int pipeFds[2] = {-1, -1};
    if (options.outputFile.empty())
    {
        // Close-on-exec keeps the pipe out of other programs the test starts; a stray copy of the
        // write end would hide the end of output. The dup2 copy in the child does not inherit the
        // flag.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        output = pipeFds[1];
    }
    else
    {
        output = ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (output < 0)
        {
            ADD_FAILURE() << "cannot write " << options.outputFile;
            return;
        }
    }
    _pid = ::fork();
    if (_pid == 0)
    {
        ::dup2(output, STDOUT_FILENO);
        if (!options.outputFile.empty())
            ::dup2(output, STDERR_FILENO);
        if (folder && ::chdir(folder) != 0)
            ::_exit(126);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(output);
    if (_pid < 0)
    {
        if (pipeFds[0] >= 0)
            ::close(pipeFds[0]);
        return;
    }
    // With the parent's write end closed above, a read returns 0 once the child's side is gone.
    // With an output file this stays -1 and readLine gives false.
    _stdout = pipeFds[0];
}

ChildProcess::~ChildProcess()
{
    // Stops before closing the pipe: a child still writing to a closed pipe could die of SIGPIPE,
    // which would be judged as an unexpected end.
    stop();
    if (_stdout >= 0)
        ::close(_stdout);
}

bool ChildProcess::readLine(std::string& line, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // The buffer is searched before the deadline is checked, so lines already read are still
        // returned after the time is up or the process has ended. One read of "a\nb\nc" serves two
        // calls, and "c" waits for its line feed.
        const size_t end = _buffered.find('\n');
        if (end != std::string::npos)
        {
            line = _buffered.substr(0, end);
            _buffered.erase(0, end + 1);
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (_stdout < 0 || left <= 0)
            return false;
        pollfd descriptor{_stdout, POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[4096];
        const ssize_t count = ::read(_stdout, chunk, sizeof(chunk));
        if (count <= 0)
            return false;
        _buffered.append(chunk, static_cast<size_t>(count));
    }
}

int ChildProcess::reaped(int status, int sentSignal)
{
    // Cleared first, since the system may give a reaped id to another process, which a later
    // signal would then hit.
    _pid = -1;
    expectOrderlyEnd(_name, status, _exitCodes, sentSignal);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ChildProcess::running()
{
    if (_pid <= 0)
        return false;
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) != _pid)
        return true;
    reaped(status, 0);
    return false;
}

int ChildProcess::waitForExit(int timeoutMs)
{
    if (_pid <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        int status = 0;
        const pid_t done = ::waitpid(_pid, &status, WNOHANG);
        if (done == _pid)
            return reaped(status, 0);
        if ((done < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ChildProcess::kill(int signal)
{
    if (_pid <= 0)
        return false;
    int status = 0;
    // It may have ended by itself meanwhile: that end is judged as it is.
    if (::waitpid(_pid, &status, WNOHANG) == _pid)
    {
        reaped(status, 0);
        return false;
    }
    ::kill(_pid, signal);
    // This wait has no time limit, so the signal must be one that ends the program.
    while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    reaped(status, signal);
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

int ChildProcess::stop(int graceMs)
{
    if (_pid <= 0)
        return -1;
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) == _pid)
        return reaped(status, 0);
    ::kill(_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    for (;;)
    {
        const pid_t done = ::waitpid(_pid, &status, WNOHANG);
        if (done == _pid)
            return reaped(status, SIGTERM);
        // No status can be had here, so the id is dropped without judging the end.
        if (done < 0 && errno != EINTR)
        {
            _pid = -1;
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ADD_FAILURE() << _name << " did not end within " << graceMs << " ms of SIGTERM";
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
            return reaped(status, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// --nofork keeps the daemon in the process whose id is held, so stopping it works;
// --print-address=1 sends the address to the pipe. If no line comes within ten seconds, the
// address stays empty and ok() is false.
PrivateBus::PrivateBus()
    : _daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"})
{
    std::string line;
    if (_daemon.started() && _daemon.readLine(line, 10000) && !line.empty())
        _address = line;
}

} // namespace PelloroTest
