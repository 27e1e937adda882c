#include "support/SystemCallTrace.h"

#include "support/Command.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <unistd.h>

namespace PelloroTest {

bool isTracedChild()
{
    const char* value = std::getenv("PELLORO_TRACED_CHILD");
    return value && *value;
}

namespace {

// The strace options of both tracers: reads and vectored reads with the descriptors' paths,
// no data, and every piece of a readv listed so that its requested size can be summed.
const char* const STRACE_OPTIONS = "strace -f -qq -y -s 0 -e abbrev=none -e trace=read,readv";

// The reads of descriptors whose path contains pathPart in an strace log made with -y.
std::vector<TracedRead> readsInLog(const std::string& log, const std::string& pathPart)
{
    std::vector<TracedRead> reads;
    // 1234  read(5</tmp/x/in.mp4>, ""..., 65536) = 65536
    // 1234  readv(5</tmp/x/in.mp4>, [{iov_base=""..., iov_len=32768}, ...], 2) = 65536
    const std::regex line(R"(read\(\d+<([^>]*)>, .*, (\d+)\) += (-?\d+))");
    const std::regex vectored(R"(readv\(\d+<([^>]*)>, +\[(.*)\], \d+\) += (-?\d+))");
    const std::regex piece(R"(iov_len=(\d+))");
    // With several threads strace splits a call into "<unfinished ...>" and "<... read resumed>"
    // lines; join them per thread before matching.
    const std::regex unfinished(R"(^(\d+) +(.*) <unfinished \.\.\.>$)");
    const std::regex resumed(R"(^(\d+) +<\.\.\. readv? resumed>(.*)$)");
    std::map<std::string, std::string> pending;
    std::ifstream in(log);
    std::string text;
    while (std::getline(in, text))
    {
        std::smatch match;
        if (std::regex_match(text, match, unfinished))
        {
            pending[match[1].str()] = match[2].str();
            continue;
        }
        if (std::regex_match(text, match, resumed))
        {
            auto it = pending.find(match[1].str());
            if (it == pending.end())
                continue;
            text = it->second + " " + match[2].str();
            pending.erase(it);
        }
        if (std::regex_search(text, match, vectored))
        {
            if (match[1].str().find(pathPart) == std::string::npos)
                continue;
            long long requested = 0;
            const std::string pieces = match[2].str();
            for (std::sregex_iterator it(pieces.begin(), pieces.end(), piece), end; it != end; ++it)
                requested += std::stoll((*it)[1].str());
            reads.push_back({requested, std::stoll(match[3].str())});
        }
        else if (std::regex_search(text, match, line) && match[1].str().find(pathPart) != std::string::npos)
            reads.push_back({std::stoll(match[2].str()), std::stoll(match[3].str())});
    }
    return reads;
}

} // namespace

TraceResult traceReads(const std::string& gtestFilter, const std::string& pathPart,
                       const std::map<std::string, std::string>& environment)
{
    TraceResult result;
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
        return result;
    self[length] = '\0';

    TempDir dir;
    const std::string log = dir.file("strace.log");
    // LeakSanitizer cannot work under ptrace; the child's leaks are checked when it runs alone.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string command = "env PELLORO_TRACED_CHILD=1 " +
                          shellQuote(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
    for (const auto& entry : environment)
        command += " " + shellQuote(entry.first + "=" + entry.second);
    command += std::string(" ") + STRACE_OPTIONS + " -o " + shellQuote(log) + " " + shellQuote(self) +
               " " + shellQuote("--gtest_filter=" + gtestFilter) + " >&2";
    result.exitCode = runCommand(command).exitCode;

    result.reads = readsInLog(log, pathPart);
    return result;
}

TraceResult traceCommandReads(const std::string& command, const std::string& pathPart)
{
    TraceResult result;
    TempDir dir;
    const std::string log = dir.file("strace.log");
    const char* asan = std::getenv("ASAN_OPTIONS");
    result.exitCode = runCommand("env " + shellQuote(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                                     ":detect_leaks=0") +
                                 " " + STRACE_OPTIONS + " -o " + shellQuote(log) + " " + command +
                                 " >&2")
                          .exitCode;
    result.reads = readsInLog(log, pathPart);
    return result;
}

} // namespace PelloroTest
