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

} // namespace PelloroTest
