// Read throughput of cachedfilesrc against stock filesrc: a file (1 GiB unless a size in MiB is
// given as the first argument) is read to the end through "<source> ! fakesink", both with
// the default 4 KiB block size and the file in the page cache. Each source runs five times in
// turn (PELLORO_BENCH_RUNS changes that); the medians count. The goal is a throughput ratio of
// at least 0.9.
#include "Server/Transcoding/Plugins/Other/CachedFileSrc.h"
#include "bench/support/Processes.h"

#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string makeFile(long long mebibytes)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/cachedfilesrc-bench-XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        std::perror("mkstemp");
        std::exit(1);
    }
    std::vector<unsigned char> chunk(1024 * 1024);
    for (long long m = 0; m < mebibytes; ++m) {
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<unsigned char>(i * 31 + m);
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            std::perror("write");
            std::exit(1);
        }
    }
    close(fd);
    return name.data();
}

// Seconds to read the whole file through `source`; exits on a pipeline error.
double readThrough(const char* source, const std::string& path)
{
    std::string description = std::string(source) + " location=\"" + path + "\" ! fakesink";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (!pipeline) {
        std::fprintf(stderr, "cannot build: %s\n", description.c_str());
        std::exit(1);
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    auto start = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        std::fprintf(stderr, "%s failed\n", source);
        std::exit(1);
    }
    gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    cached_file_src_register();

    const long long mebibytes = argc > 1 ? std::atoll(argv[1]) : 1024;
    std::string path = makeFile(mebibytes);
    readThrough("filesrc", path); // into the page cache

    std::vector<double> times[2];
    const char* sources[2] = {"filesrc", "cachedfilesrc"};
    for (int round = 0, rounds = PelloroBench::runCount(5); round < rounds; ++round) {
        for (int s = 0; s < 2; ++s)
            times[s].push_back(readThrough(sources[s], path));
    }
    unlink(path.c_str());

    double median[2];
    for (int s = 0; s < 2; ++s) {
        median[s] = PelloroBench::median(times[s]);
        std::printf("%-14s %8.1f MiB/s (%.3f s for %lld MiB)\n", sources[s], mebibytes / median[s], median[s], mebibytes);
    }
    PelloroBench::Table table;
    // Times, so the goal reads as throughput >= 0.9.
    table.row("cachedfilesrc read time vs filesrc", median[1], median[0], "s", "<= 1.11 (throughput >= 0.9)");
    return table.exitStatus();
}
