// The key units of a file's first video stream as a live pipeline meets them: the file read by
// "cachedfilesrc", demuxed and parsed by the elements automatic plugging picks ("parsebin"), H.264
// brought to AVC access units and marked by "h264postprocessor" as the passthrough branch does.
// Needs GStreamer with the application's elements registered.
#pragma once

#include <string>
#include <vector>

namespace PelloroTest {

struct KeyUnitProbe
{
    // Running times (nanoseconds) of the PTS of the buffers without GST_BUFFER_FLAG_DELTA_UNIT,
    // in arrival order.
    std::vector<long long> keyTimes;
    // Video buffers seen, key units or not.
    int buffers = 0;
    // Empty when the file played to its end; else why not.
    std::string error;
};

KeyUnitProbe probeKeyUnits(const std::string& path, int timeoutSeconds = 120);

} // namespace PelloroTest
