#include "support/ChildProcess.h"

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
    if (argv.empty())
        return;
    const std::vector<std::string> env = mergedEnvironment(environment);
    std::vector<char*> envp;
    for (const std::string& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    _pid = ::fork();
    if (_pid == 0)
    {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (_pid < 0)
    {
        ::close(pipeFds[0]);
        return;
    }
    _stdout = pipeFds[0];
}

ChildProcess::~ChildProcess()
{
    stop();
    if (_stdout >= 0)
        ::close(_stdout);
}

bool ChildProcess::readLine(std::string& line, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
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

int ChildProcess::stop(int graceMs)
{
    if (_pid <= 0)
        return -1;
    const pid_t pid = _pid;
    _pid = -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    for (;;)
    {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PrivateBus::PrivateBus()
    : _daemon({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"})
{
    std::string line;
    if (_daemon.started() && _daemon.readLine(line, 10000) && !line.empty())
        _address = line;
}

} // namespace PelloroTest
