// Runs one test of the current test program again in a child under strace and reports the
// read() and readv() calls the child made on one file. The child test finds its parameters in the
// environment and skips itself when PELLORO_TRACED_CHILD is not set. Used on the test's thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace PelloroTest {

struct TracedRead
{
    long long requested; // the byte count asked for (of all pieces, for a readv)
    long long returned;  // the call's result
};

struct TraceResult
{
    int exitCode = -1;             // the child's; 0 when its test passed
    std::vector<TracedRead> reads; // in call order
};

// True inside a child started by traceReads.
bool isTracedChild();

// Runs the test named `gtestFilter` of this program under `strace -f -e trace=read,readv` with
// `environment` added, and collects the reads of descriptors whose path contains `pathPart`.
TraceResult traceReads(const std::string& gtestFilter, const std::string& pathPart,
                       const std::map<std::string, std::string>& environment);

// Runs a shell command line (its words quoted by the caller) under the same strace and
// collects the reads the same way; exitCode is the command's.
TraceResult traceCommandReads(const std::string& command, const std::string& pathPart);

} // namespace PelloroTest
