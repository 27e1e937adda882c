// What the suites that drive live sessions with real HLS clients share: the session of the
// pelloro-live-session tool built with the tests, and what the client checks beside it need
// installed. Header-only.
#pragma once

#include "support/Command.h"
#include "support/LiveSessionProcess.h"
#include "support/TreePaths.h"

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace PelloroTest {

// A session of the pelloro-live-session tool built with the tests.
class LiveSession : public LiveSessionProcess
{
public:
    explicit LiveSession(const std::vector<std::string>& arguments, const std::string& errorLog = std::string())
        : LiveSessionProcess(treePath("PELLORO_LIVE_SESSION_TOOL"), arguments, errorLog)
    {
    }
};

// A client script of this folder, by its file name.
inline std::string hlsTestScript(const std::string& name)
{
    return sourcePath("tests/Server/Transcoding/" + name);
}

// The hls.js check (hlsjs_harness.py): its web folder, the library, Chromium, and what of them is
// not installed (empty when all are).
struct HlsJsCheck
{
    std::string web, library, chromium, missing;
};

inline HlsJsCheck hlsJsCheck()
{
    HlsJsCheck check;
    check.web = sourcePath("tests/web");
    check.library = check.web + "/node_modules/hls.js/dist/hls.min.js";
    for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    {
        if (::access(candidate, X_OK) == 0)
            check.chromium = candidate;
    }
    if (::access(check.library.c_str(), R_OK) != 0)
        check.missing = "hls.js is not installed (scripts/install-deps.sh installs it from npm when it can)";
    else if (check.chromium.empty())
        check.missing = "Chromium is not installed";
    return check;
}

// What mpv prints that is no complaint about the stream: its information lines, and the notices
// of a machine too busy to play in real time (the audio output ran dry, audio and video drifted
// apart while waiting).
inline bool mpvInfoLine(const std::string& line)
{
    const char* const busy[] = {"Audio device underrun detected.", "Audio/Video desynchronisation detected!",
                                "hardware, temporary CPU spikes, broken drivers",
                                "position will not match to the video"};
    for (const char* notice : busy)
    {
        if (line.compare(0, std::strlen(notice), notice) == 0)
            return true;
    }
    return line.empty() || line.compare(0, 5, " (+) ") == 0 || line.compare(0, 4, "AO: ") == 0 ||
           line.compare(0, 4, "VO: ") == 0 || line == "Exiting... (End of file)";
}

// Debian's python3 with GStreamer's introspection, which hls_playbin_seek.py runs on.
inline bool haveDebianGi()
{
    return toolFound(::access("/usr/bin/python3", X_OK) == 0 &&
                         runCommand("/usr/bin/python3 -c 'import gi' 2>/dev/null").exitCode == 0,
                     "Debian's python3-gi");
}

} // namespace PelloroTest
