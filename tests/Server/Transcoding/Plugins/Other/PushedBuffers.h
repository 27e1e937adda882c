// Runs a pipeline in the element launcher with GStreamer's log tracer on and reads back the
// timestamps of every buffer one pad pushed, as a developer would from the trace.
#pragma once

#include "support/Command.h"
#include "support/Launcher.h"
#include "support/TempDir.h"

#include <gst/gst.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace PelloroTest {

struct PushedBuffer
{
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClockTime dts = GST_CLOCK_TIME_NONE;
    GstClockTime duration = GST_CLOCK_TIME_NONE;
};

struct TracedRun
{
    int exitCode = -1;
    std::string output;
    std::vector<PushedBuffer> buffers;
};

// "0:00:01.500000000" as printed by GST_TIME_FORMAT; the "99:99:…" of none is none.
inline GstClockTime parseClockTime(const std::string& text)
{
    unsigned hours = 0, minutes = 0, seconds = 0, nanoseconds = 0;
    if (text.rfind("99:99:99", 0) == 0 ||
        std::sscanf(text.c_str(), "%u:%u:%u.%u", &hours, &minutes, &seconds, &nanoseconds) != 4)
        return GST_CLOCK_TIME_NONE;
    return ((hours * 60ULL + minutes) * 60ULL + seconds) * GST_SECOND + nanoseconds;
}

// Runs `description` and collects what the pad "element:pad" pushed, in order.
inline TracedRun traceLauncher(const std::string& description, const std::string& pad)
{
    static TempDir data; // one registry for every run of the program
    TracedRun run;
    CommandResult result = runLauncher(description, "XDG_DATA_HOME=" + shellQuote(data.path()) +
                                                        " GST_DEBUG_NO_COLOR=1 GST_TRACERS=log GST_DEBUG=GST_BUFFER:7");
    run.exitCode = result.exitCode;
    const std::regex line("do_push_buffer_pre:<" + pad + R"re(>.* pts ([^,]+), dts ([^,]+), dur ([^,]+),)re");
    std::istringstream lines(result.output);
    std::string text;
    std::smatch match;
    while (std::getline(lines, text)) {
        if (text.find("do_push_buffer_pre") == std::string::npos) {
            run.output += text + "\n";
            continue;
        }
        if (std::regex_search(text, match, line))
            run.buffers.push_back({parseClockTime(match[1]), parseClockTime(match[2]), parseClockTime(match[3])});
    }
    return run;
}

} // namespace PelloroTest
