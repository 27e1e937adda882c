/*
 * Starts the live session tool as a child process and talks to it through pipes: a request is one
 * line of arguments, an answer one line of JSON. The constructor waits for the first answer and
 * stores it in the object's own base part; later sessions are asked for over the same pipes.
 * Closing the input and sending SIGTERM both end in one function that waits for the child, judges
 * how it ended and forgets its process id, so ending it again just returns -1.
 */
#include "support/LiveSessionProcess.h"

#include "support/Command.h"
#include "support/ProgramEnd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace PelloroTest {

namespace {

// A field of the tool's JSON line: a string (unescaped) or a number, empty when absent.
std::string jsonField(const std::string& json, const std::string& name)
{
    std::smatch match;
    // Group 2 is the inside of a quoted string, where an escaped quote does not end the match, and
    // group 3 is a number. `name` becomes part of the pattern, so it must hold no regex
    // characters.
    if (!std::regex_search(json, match, std::regex("\"" + name + "\":(\"((?:[^\"\\\\]|\\\\.)*)\"|([-0-9.]+))")))
        return std::string();
    if (!match[2].matched)
        return match[3].str();
    const std::string text = match[2].str();
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\\' || i + 1 >= text.size())
            out += text[i];
        else if (text[i + 1] == 'u' && i + 5 < text.size())
        {
            out += char(std::strtol(text.substr(i + 2, 4).c_str(), nullptr, 16));
            i += 5;
        }
        else
            out += text[++i];
    }
    return out;
}

} // namespace

std::string LiveSessionAnswer::field(const std::string& name) const
{
    return jsonField(line, name);
}

LiveSessionAnswer LiveSessionAnswer::parse(const std::string& line)
{
    LiveSessionAnswer answer;
    answer.line = line;
    answer.port = std::atoi(jsonField(line, "port").c_str());
    answer.sessionId = jsonField(line, "sessionId");
    answer.master = jsonField(line, "master");
    answer.key = jsonField(line, "key");
    answer.simple = jsonField(line, "simple");
    answer.error = jsonField(line, "error");
    const std::string ms = jsonField(line, "ms");
    // -1 marks an absent time, so that a measured 0 stays distinct; an absent port simply becomes
    // 0.
    answer.milliseconds = ms.empty() ? -1 : std::atol(ms.c_str());
    return answer;
}

LiveSessionProcess::LiveSessionProcess(const std::string& tool, const std::vector<std::string>& arguments,
                                       const std::string& errorLog)
{
    int input[2], output[2];
    // Close-on-exec keeps the parent's pipe ends out of the tool. If the tool inherited the write
    // end of its own input, closing it here would never show as end of file. dup2 leaves the flag
    // off on the copies the tool does use.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        return;
    // Built before fork: the child may only make async-signal-safe calls.
    std::vector<std::string> copies;
    copies.push_back(tool);
    copies.insert(copies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `copies`, which must not be changed or grow from
    // here until execv.
    for (std::string& argument : copies)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    const int log = errorLog.empty() ? -1 : ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // After the fork each side needs only its own ends. The parent closes the child's, or its own
    // copy of the output's write end would hide the tool's exit from readLine. A failed execv
    // leaves through _exit with 127, which skips the exit handlers inherited from the test
    // program.
    _pid = ::fork();
    if (_pid == 0)
    {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        if (log >= 0)
            ::dup2(log, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    if (log >= 0)
        ::close(log);
    _input = input[1];
    _output = output[0];
    // Generous: the tool starts the media framework, slowly under the sanitizers on a busy
    // machine.
    static_cast<LiveSessionAnswer&>(*this) = LiveSessionAnswer::parse(readLine(180000));
}

LiveSessionProcess::~LiveSessionProcess()
{
    // The tool is ended while its output pipe is still open, so its last writes do not meet a
    // closed pipe.
    closeInput();
    if (_output >= 0)
        ::close(_output);
}

int LiveSessionProcess::closeInput(int timeoutMs)
{
    if (_input >= 0)
    {
        ::close(_input);
        // Keeps a second call, such as the destructor's after an explicit one, from closing a
        // descriptor number that may since belong to something else.
        _input = -1;
    }
    return finish("its input closed", timeoutMs);
}

int LiveSessionProcess::terminate(int timeoutMs)
{
    if (_pid > 0)
        ::kill(_pid, SIGTERM);
    return finish("SIGTERM", timeoutMs);
}

int LiveSessionProcess::finish(const char* how, int timeoutMs)
{
    if (_pid <= 0)
        return -1;
    const pid_t pid = _pid;
    // Cleared before the wait, since the system may reuse the id once the child is reaped; later
    // calls then neither signal nor wait for it.
    _pid = -1;
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ended && std::chrono::steady_clock::now() < deadline)
    {
        // waitpid has no timeout of its own, so it is polled every 10 ms until the deadline.
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended)
    {
        // Where its threads wait tells why it did not end, where gdb is at hand.
        const std::string threads = runCommand("command -v gdb >/dev/null && timeout 60 gdb -batch -p " +
                                               std::to_string(pid) + " -ex 'thread apply all bt' 2>&1")
                                        .output;
        // The stacks were taken while the process was still alive. It is then killed and reaped,
        // so that a hung tool does not outlive the test.
        ADD_FAILURE() << "pelloro-live-session did not end within " << timeoutMs << " ms of " << how << "\n"
                      << threads;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // The tool says 1 when its first session could not be set up.
    expectOrderlyEnd("pelloro-live-session (ended by " + std::string(how) + ")", status, {ok() ? 0 : 1});
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool LiveSessionProcess::running() const
{
    if (_pid <= 0)
        return false;
    // Looks without reaping: how it ended is judged when it is ended.
    siginfo_t info = {};
    // WNOWAIT leaves the exit status for finish to collect. waitid also returns 0 when the child
    // has not ended, and only si_pid tells the cases apart: it stays 0 while the child runs.
    return ::waitid(P_PID, id_t(_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

LiveSessionAnswer LiveSessionProcess::open(const std::vector<std::string>& arguments, int timeoutMs)
{
    std::string request;
    // Joined by single spaces with no quoting: "a" and "b" are sent as "a b" and a newline.
    for (const std::string& argument : arguments)
        request += (request.empty() ? "" : " ") + argument;
    request += "\n";
    // If the request does not go out whole, a default answer is returned without waiting for a
    // reply.
    if (::write(_input, request.data(), request.size()) != ssize_t(request.size()))
        return LiveSessionAnswer();
    return LiveSessionAnswer::parse(readLine(timeoutMs));
}

std::string LiveSessionProcess::readLine(int timeoutMs)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd descriptor{_output, POLLIN, 0};
        // Each poll lasts at most 100 ms so that the deadline is looked at regularly; a timeout
        // and a poll error both go round again.
        if (::poll(&descriptor, 1, 100) <= 0)
            continue;
        char c;
        // Reading single bytes leaves whatever follows the newline in the pipe for the next call.
        // End of file, a read error and the deadline also end the line, and the text received so
        // far is returned.
        if (::read(_output, &c, 1) != 1)
            break;
        if (c == '\n')
            break;
        text += c;
    }
    return text;
}

} // namespace PelloroTest
