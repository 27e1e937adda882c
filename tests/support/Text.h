// Reading texts the code under test wrote (playlists, logs, protocol messages) line by line.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace PelloroTest {

// The lines of `text` without their line ends; no empty last line for a final line end.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

} // namespace PelloroTest
