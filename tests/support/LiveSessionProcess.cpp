#include "support/LiveSessionProcess.h"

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

std::string jsonField(const std::string& json, const std::string& name)
{
    std::smatch match;
    if (std::regex_search(json, match, std::regex("\"" + name + "\":(\"([^\"]*)\"|([-0-9.]+))")))
        return match[2].matched ? match[2].str() : match[3].str();
    return std::string();
}

} // namespace

LiveSessionProcess::LiveSessionProcess(const std::string& tool, const std::vector<std::string>& arguments)
{
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        return;
    // Built before fork: the child may only make async-signal-safe calls.
    std::vector<std::string> copies;
    copies.push_back(tool);
    copies.insert(copies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : copies)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    _pid = ::fork();
    if (_pid == 0)
    {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    _input = input[1];
    _output = output[0];
    // Generous: the tool starts the media framework, slowly under the sanitizers on a busy
    // machine.
    line = readLine(180000);
    port = std::atoi(jsonField(line, "port").c_str());
    sessionId = jsonField(line, "sessionId");
    master = jsonField(line, "master");
    key = jsonField(line, "key");
    simple = jsonField(line, "simple");
    error = jsonField(line, "error");
}

LiveSessionProcess::~LiveSessionProcess()
{
    if (_input >= 0)
        ::close(_input);
    if (_pid > 0)
    {
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 1000 && !ended; ++i)
        {
            ended = ::waitpid(_pid, &status, WNOHANG) == _pid;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended)
        {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
        }
    }
    if (_output >= 0)
        ::close(_output);
}

std::string LiveSessionProcess::readLine(int timeoutMs)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd descriptor{_output, POLLIN, 0};
        if (::poll(&descriptor, 1, 100) <= 0)
            continue;
        char c;
        if (::read(_output, &c, 1) != 1)
            break;
        if (c == '\n')
            break;
        text += c;
    }
    return text;
}

} // namespace PelloroTest
