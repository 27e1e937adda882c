// What the benchmarks that compare with a program (ffmpeg) share: running a program and reading
// its wall time, processor time and peak resident memory; medians of alternating runs; the
// rows of the table `make bench` prints. Header-only; used on the benchmark's main thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace PelloroBench {

// One finished program run.
struct Usage
{
    bool ok = false;     // exited with status 0
    double wall = 0;     // seconds from start to exit
    double cpu = 0;      // user plus system seconds of the program and the children it waited for
    long peakKiB = 0;    // the program's peak resident set
    std::string output;  // its standard output
};

inline double cpuSeconds(const struct rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// GNU time, which starts each program for runProcess: a program forked straight from a large
// process starts with that process's resident set counted in its peak (Linux carries the
// parent's pages over into the new program's high-water mark), so the benchmark's own memory
// would be read as the program's. A small intermediate process leaves only its own few pages.
const char* const TIME_PROGRAM = "/usr/bin/time";

// Runs argv (argv[0] looked up on PATH) to its end; standard input is /dev/null, standard error
// goes to ours or, with withErrors, into output too. Not ok, with a line on standard error,
// when GNU time is missing.
inline Usage runProcess(const std::vector<std::string>& argv, bool withErrors = false)
{
    Usage usage;
    if (::access(TIME_PROGRAM, X_OK) != 0)
    {
        std::fprintf(stderr, "%s is missing (Debian package \"time\"): no program's peak memory can be read\n",
                     TIME_PROGRAM);
        return usage;
    }
    char peakFile[] = "/tmp/pelloro-bench-peak-XXXXXX";
    const int peakDescriptor = ::mkstemp(peakFile);
    if (peakDescriptor < 0)
        return usage;
    ::close(peakDescriptor);
    std::vector<std::string> timed = {TIME_PROGRAM, "-f", "%M", "-o", peakFile, "--"};
    timed.insert(timed.end(), argv.begin(), argv.end());
    // Made before the fork: the child of a threaded program may only call what is async-signal-safe.
    std::vector<char*> args;
    for (const std::string& arg : timed)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
    {
        ::unlink(peakFile);
        return usage;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        if (withErrors)
            ::dup2(out[1], 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0)
    {
        ::close(out[0]);
        ::unlink(peakFile);
        return usage;
    }
    char chunk[4096];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) != 0;)
        if (n > 0)
            usage.output.append(chunk, size_t(n));
    ::close(out[0]);
    int status = 0;
    struct rusage resources = {};
    while (::wait4(pid, &status, 0, &resources) < 0)
        ;
    usage.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    usage.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    usage.cpu = cpuSeconds(resources);
    // The last line is the figure; a line before it may say how the program ended.
    if (FILE* peak = std::fopen(peakFile, "r"))
    {
        char line[256];
        while (std::fgets(line, sizeof line, peak))
            usage.peakKiB = std::atol(line);
        std::fclose(peak);
    }
    ::unlink(peakFile);
    if (usage.peakKiB <= 0)
        usage.ok = false;
    return usage;
}

// This program's own file, for running it again as a child (through runProcess, where
// /proc/self/exe would name the intermediate).
inline std::string selfPath()
{
    char self[4096] = {};
    return ::readlink("/proc/self/exe", self, sizeof(self) - 1) > 0 ? std::string(self) : std::string();
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs per side: PELLORO_BENCH_RUNS when set to a positive number (more runs steady the medians
// on a loaded machine), else the benchmark's own count.
inline int runCount(int fallback)
{
    const char* text = std::getenv("PELLORO_BENCH_RUNS");
    const int count = text ? std::atoi(text) : 0;
    return count > 0 ? count : fallback;
}

// One row of the summary table: "BENCH | what | ours | peer | ratio | goal". A comparison
// without both figures is printed as FAILED and makes the benchmark's exit status 1.
class Table
{
public:
    // ratio = ours / peer; goal like "<= 1.5".
    void row(const std::string& what, double ours, double peer, const std::string& unit, const std::string& goal)
    {
        if (ours <= 0 || peer <= 0)
        {
            std::printf("BENCH | %s | FAILED: no figure for %s |\n", what.c_str(), ours <= 0 ? "ours" : "the peer");
            _failed = true;
            return;
        }
        std::printf("BENCH | %s | %.3f %s | %.3f %s | %.2fx | %s |\n", what.c_str(), ours, unit.c_str(), peer,
                    unit.c_str(), ours / peer, goal.c_str());
    }

    // A comparison that could not be made at all.
    void failed(const std::string& what, const std::string& why)
    {
        std::printf("BENCH | %s | FAILED: %s |\n", what.c_str(), why.c_str());
        _failed = true;
    }

    int exitStatus() const { return _failed ? 1 : 0; }

private:
    bool _failed = false;
};

} // namespace PelloroBench
