// Reading media files with ffprobe, the judge of what the pipelines wrote.
#pragma once

#include <string>
#include <vector>

namespace PelloroTest {

// The standard output of `ffprobe -v error <args>`; `args` must already be shell-quoted.
std::string ffprobe(const std::string& args);

// The number on each line of `text` that holds a digit, in order (for `-of csv=p=0` answers);
// other lines are skipped.
std::vector<double> numbers(const std::string& text);

// A packet of a file's first video stream as ffprobe lists it; times in its stream's time base
// (90 kHz ticks for a transport stream).
struct VideoPacket
{
    long long pts = 0, dts = 0;
    bool key = false;
};

// Every packet of the first video stream of path, in file (decode) order.
std::vector<VideoPacket> videoPackets(const std::string& path);

} // namespace PelloroTest
