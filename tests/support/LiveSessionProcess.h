// One pelloro-live-session process (tests/tools): a live session of one file served over
// loopback HTTP in a process of its own. Started with pipes for its standard input and output;
// ended by closing its input, then by its process id if it lingers. Used on the test's thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace PelloroTest {

class LiveSessionProcess
{
public:
    // tool: the path of pelloro-live-session; arguments: its options and the file.
    LiveSessionProcess(const std::string& tool, const std::vector<std::string>& arguments);
    ~LiveSessionProcess();

    LiveSessionProcess(const LiveSessionProcess&) = delete;
    LiveSessionProcess& operator=(const LiveSessionProcess&) = delete;

    bool ok() const { return port > 0 && !sessionId.empty() && error.empty(); }
    pid_t pid() const { return _pid; }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string masterURL() const { return url(master); }
    std::string playlistURL(const std::string& name) const
    {
        return url("/live-transcoding/playlist/" + sessionId + "/" + name + ".m3u8");
    }
    std::string segmentURL(const std::string& playlist, int index, const std::string& extension) const
    {
        return url("/live-transcoding/segment/" + sessionId + "/" + playlist + "/segment" + std::to_string(index) + "." +
                   extension);
    }

    // The JSON line the tool printed, and its fields.
    std::string line, sessionId, master, key, simple, error;
    int port = 0;

private:
    std::string readLine(int timeoutMs);

    pid_t _pid = -1;
    int _input = -1;
    int _output = -1;
};

} // namespace PelloroTest
