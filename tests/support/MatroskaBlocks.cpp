/*
 * Runs mkvinfo and mpv on a file and picks the wanted facts out of what they print. Neither
 * function looks at the exit code: the printed text alone decides, so text without the expected
 * lines gives empty tracks and flags, or false.
 */
#include "support/MatroskaBlocks.h"

#include "support/Command.h"

#include <regex>
#include <sstream>

namespace PelloroTest {

MatroskaBlockFlags matroskaBlockFlags(const std::string& path)
{
    MatroskaBlockFlags flags;
    const std::string info = runCommand("mkvinfo -v " + shellQuote(path)).output;
    std::istringstream lines(info);
    std::string line, number;
    std::smatch m;
    // A key block reads "Simple block: key, track number 1,", so whether the optional first group
    // matched is the key flag itself.
    const std::regex trackNumber("Track number: ([0-9]+)"), trackType("Track type: (audio|video)"),
        block("Simple block: (key, )?track number ([0-9]+),");
    while (std::getline(lines, line))
    {
        // The track entries precede the blocks, so both track numbers are known by the first
        // block; blocks of further tracks are dropped.
        if (std::regex_search(line, m, block))
        {
            if (m[2] == flags.audioTrack)
                flags.audio.push_back(m[1].matched);
            else if (m[2] == flags.videoTrack)
                flags.video.push_back(m[1].matched);
        }
        else if (std::regex_search(line, m, trackNumber))
            number = m[1];
        else if (std::regex_search(line, m, trackType))
            (m[1] == "audio" ? flags.audioTrack : flags.videoTrack) = number;
    }
    return flags;
}

bool mpvCallsItBroken(const std::string& path)
{
    const std::string said = runCommand("timeout 60 mpv --no-config --vo=null --ao=null --untimed --ao-null-untimed " +
                                        shellQuote(path) + " 2>&1")
                                 .output;
    return said.find("This is a broken file!") != std::string::npos;
}

} // namespace PelloroTest
