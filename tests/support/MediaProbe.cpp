#include "support/MediaProbe.h"

#include "support/Command.h"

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

} // namespace PelloroTest
