// The key frames of three two-hour files, ours against ffprobe listing the video packets with
// their flags (-select_streams v -show_entries packet=pts_time,flags) over the same file, in one
// run, alternating, median of each side: a Matroska file and an MP4 read from their container
// indexes (goal: at most 0.5 of ffprobe's time, and well under a second), and a transport stream
// scanned (goal: at most 0.5). The files are 640x360 H.264 at 1.2 Mbit/s with 10-s picture
// groups and AAC, a minute encoded once and looped with -c copy, in a temporary folder.
#include "Server/Transcoding/KeyFrameInput.h"
#include "Server/Transcoding/KeyFrameReader.h"
#include "bench/support/Processes.h"

#include <Poco/File.h>
#include <Poco/TemporaryFile.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Vantrell::Halvern::Model::KeyFrameIndex;
using Vantrell::Halvern::Model::KeyFrameInput;
using Vantrell::Halvern::Model::KeyFrameReader;
using Clock = std::chrono::steady_clock;

namespace {

const int KEY_FRAMES = 720; // two hours of 10-s groups

bool run(const std::string& command)
{
    if (std::system(command.c_str()) == 0)
        return true;
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return false;
}

// Seconds our reader takes for the file; -1 when it does not find every key frame.
double ours(const std::string& path, KeyFrameIndex::Method expected)
{
    const Clock::time_point start = Clock::now();
    KeyFrameInput input(path);
    const KeyFrameIndex index = KeyFrameReader::read(input);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (index.method != expected || index.times.size() != KEY_FRAMES)
    {
        std::fprintf(stderr, "%s: %zu key frames (%s)\n", path.c_str(), index.times.size(), index.problem.c_str());
        return -1;
    }
    return elapsed;
}

// Seconds ffprobe takes to list the file's video packets; -1 when it fails.
double ffprobe(const std::string& path)
{
    const PelloroBench::Usage usage =
        PelloroBench::runProcess({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                  "packet=pts_time,flags", "-of", "csv=p=0", path});
    return usage.ok ? usage.wall : -1;
}

} // namespace

int main()
{
    PelloroBench::Table table;
    Poco::TemporaryFile folder;
    folder.createDirectories();
    const std::string dir = folder.path();
    const std::string minute = dir + "/minute.mkv";
    if (!run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine -t 60 "
             "-c:v libx264 -preset ultrafast -b:v 1200k -x264-params keyint=250:min-keyint=250:scenecut=0 "
             "-pix_fmt yuv420p -c:a aac -b:a 128k '" +
             minute + "'"))
        return 1;
    struct File
    {
        const char* what;
        const char* name;
        KeyFrameIndex::Method method;
        const char* goal;
    };
    const File files[] = {
        {"2-hour MKV, key frames from its Cues", "two-hours.mkv", KeyFrameIndex::CONTAINER_INDEX, "<= 0.5, ours < 1 s"},
        {"2-hour MP4, key frames from its sync samples", "two-hours.mp4", KeyFrameIndex::CONTAINER_INDEX,
         "<= 0.5, ours < 1 s"},
        {"2-hour TS, key frames by a scan", "two-hours.ts", KeyFrameIndex::SCAN, "<= 0.5"},
    };
    const int runs = PelloroBench::runCount(3);
    for (const File& file : files)
    {
        const std::string path = dir + "/" + file.name;
        if (!run("ffmpeg -nostdin -v error -y -stream_loop 119 -i '" + minute + "' -map 0 -c copy '" + path + "'"))
        {
            table.failed(file.what, "ffmpeg could not make the file");
            continue;
        }
        std::vector<double> ourTimes, peerTimes;
        for (int i = 0; i < runs; ++i)
        {
            ourTimes.push_back(ours(path, file.method));
            peerTimes.push_back(ffprobe(path));
        }
        const bool failed =
            std::find_if(ourTimes.begin(), ourTimes.end(), [](double t) { return t < 0; }) != ourTimes.end() ||
            std::find_if(peerTimes.begin(), peerTimes.end(), [](double t) { return t < 0; }) != peerTimes.end();
        if (failed)
            table.failed(file.what, "a run failed");
        else
            table.row(file.what, PelloroBench::median(ourTimes), PelloroBench::median(peerTimes), "s", file.goal);
        Poco::File(path).remove();
    }
    return table.exitStatus();
}
