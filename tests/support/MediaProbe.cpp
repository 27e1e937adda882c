/*
 * Turns ffprobe's text answers into numbers and packets. The runs go through ffprobe(), which
 * passes on the output and drops the exit code, so a failed run shows up only as missing lines.
 */
#include "support/MediaProbe.h"

#include "support/Command.h"

#include <cstdio>
#include <sstream>

namespace PelloroTest {

std::string ffprobe(const std::string& args)
{
    return runCommand("ffprobe -v error " + args).output;
}

std::vector<double> numbers(const std::string& text)
{
    std::vector<double> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line.find_first_of("0123456789") != std::string::npos)
            values.push_back(std::stod(line));
    return values;
}

std::vector<VideoPacket> videoPackets(const std::string& path)
{
    std::istringstream lines(
        ffprobe("-select_streams v:0 -show_entries packet=pts,dts,flags -of csv=p=0 " + shellQuote(path)));
    std::vector<VideoPacket> packets;
    std::string line;
    while (std::getline(lines, line))
    {
        VideoPacket packet;
        char flags[8] = {0};
        // Both times must convert: "3600,0,K__" gives pts 3600, dts 0 and a key packet, while
        // "N/A,0,K__" converts nothing and is skipped.
        if (std::sscanf(line.c_str(), "%lld,%lld,%7s", &packet.pts, &packet.dts, flags) < 2)
            continue;
        packet.key = flags[0] == 'K';
        packets.push_back(packet);
    }
    return packets;
}

} // namespace PelloroTest
