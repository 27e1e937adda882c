// One pelloro-live-session process (tests/tools): a live session of one file served over
// loopback HTTP in a process of its own. Started with pipes for its standard input and output;
// further sessions are opened through its input; ended by closing its input (or by SIGTERM),
// then by its process id if it lingers. It must end with exit code 0 (1 when its first session
// could not be set up); any other end fails the running test (support/ProgramEnd.h). Used on
// the test's thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace PelloroTest {

// What the tool printed for one session.
struct LiveSessionAnswer
{
    bool ok() const { return port > 0 && !sessionId.empty() && error.empty(); }
    // Any field of the line, a string unescaped or a number as written; empty when absent.
    std::string field(const std::string& name) const;

    // The JSON line the tool printed, and its fields.
    std::string line, sessionId, master, key, simple, error;
    int port = 0;
    long milliseconds = -1; // the set-up's time

    static LiveSessionAnswer parse(const std::string& line);
};

class LiveSessionProcess : public LiveSessionAnswer
{
public:
    // tool: the path of pelloro-live-session; arguments: its options and the file. Its standard
    // error goes to errorLog when given, else to ours.
    LiveSessionProcess(const std::string& tool, const std::vector<std::string>& arguments,
                       const std::string& errorLog = std::string());
    ~LiveSessionProcess();

    LiveSessionProcess(const LiveSessionProcess&) = delete;
    LiveSessionProcess& operator=(const LiveSessionProcess&) = delete;

    pid_t pid() const { return _pid; }
    // The process has not ended.
    bool running() const;

    // End it as its callers do: close its standard input, or send it SIGTERM; then wait up to
    // timeoutMs for it, killing it after that (which fails the test). Its exit code, or -1.
    int closeInput(int timeoutMs = 10000);
    int terminate(int timeoutMs = 10000);

    // One more session of the same process, as another client: session options and a file.
    LiveSessionAnswer open(const std::vector<std::string>& arguments, int timeoutMs = 60000);

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::string masterURL() const { return url(master); }
    std::string masterURL(const LiveSessionAnswer& other) const { return url(other.master); }
    std::string playlistURL(const std::string& name) const
    {
        return url("/live-transcoding/playlist/" + sessionId + "/" + name + ".m3u8");
    }
    std::string segmentURL(const std::string& playlist, int index, const std::string& extension) const
    {
        return segmentURL(*this, playlist, index, extension);
    }
    std::string segmentURL(const LiveSessionAnswer& session, const std::string& playlist, int index,
                           const std::string& extension) const
    {
        return url("/live-transcoding/segment/" + session.sessionId + "/" + playlist + "/segment" +
                   std::to_string(index) + "." + extension);
    }

private:
    std::string readLine(int timeoutMs);
    int finish(const char* how, int timeoutMs);

    pid_t _pid = -1;
    int _input = -1;
    int _output = -1;
};

} // namespace PelloroTest
