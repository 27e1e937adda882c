// The HTTP server under slow, greedy and failing clients while it serves a live session: the
// session runs in a pelloro-live-session process of its own (tests/tools), fetched with curl
// on 127.0.0.1; slow clients are tests/Server/Core/slow_clients.py, from 127.0.0.2 or from
// 127.0.0.1 itself.
#include "HTTPTestSupport.h"
#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/LiveSessionProcess.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "support/TreePaths.h"
#include "support/Wait.h"

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using PelloroTest::LiveSessionProcess;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::waitUntil;

namespace {

typedef std::chrono::steady_clock Clock;

// Debian's: it starts in a fraction of the time of a wrapper first on the path.
const char* const PYTHON = "/usr/bin/python3";
const int CONNECTIONS_PER_CLIENT = 16; // the server's default
const int HEADER_TIMEOUT_S = 10;       // the server's default
// What a busy machine may add to a deadline before the server acts on it and the slow
// clients see it (a loaded fresh-clone run measured 2.1 s); the slow clients hold on for
// longer than deadline and slack together, so a connection never closed still fails.
const double SLACK_S = 3.0;

std::string movie()
{
    return PelloroTest::mediaFixture(
        "hostile-clients-8s.mkv",
        "-f lavfi -i testsrc2=size=192x108:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 8 "
        "-c:v libx264 -preset veryfast -bf 0 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 2");
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double jsonNumber(const std::string& json, const std::string& name)
{
    std::smatch match;
    if (std::regex_search(json, match, std::regex("\"" + name + "\": ([-0-9.e]+)")))
        return std::atof(match[1].str().c_str());
    return -1;
}

// One fetch with curl: the status ("000" when nothing answered) and the body.
struct Fetch
{
    std::string status;
    std::string body;
};

Fetch fetch(const std::string& url, const PelloroTest::TempDir& dir)
{
    const std::string file = dir.file("fetched");
    ::unlink(file.c_str());
    Fetch result;
    result.status = runCommand("curl -s --compressed -m 30 -o " + shellQuote(file) + " -w '%{http_code}' " +
                               shellQuote(url))
                        .output;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    result.body = all.str();
    return result;
}

// The URIs a playlist names: its lines that are not tags, and the URI attributes of tags,
// I-frame playlists left out.
std::vector<std::string> playlistURIs(const std::string& playlist)
{
    std::vector<std::string> uris;
    std::istringstream lines(playlist);
    std::string line;
    while (std::getline(lines, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (line[0] != '#')
        {
            uris.push_back(line);
            continue;
        }
        std::smatch match;
        if (line.rfind("#EXT-X-I-FRAME-STREAM-INF", 0) != 0 && std::regex_search(line, match, std::regex("URI=\"([^\"]+)\"")))
            uris.push_back(match[1].str());
    }
    return uris;
}

// Fetches the master playlist, every media playlist it names and every segment of those;
// the failures, one line each, and how many segments came.
struct Walk
{
    std::vector<std::string> failures;
    int segments = 0;
};

Walk fetchEverySegment(const LiveSessionProcess& session, const PelloroTest::TempDir& dir)
{
    Walk walk;
    const Fetch master = fetch(session.masterURL(), dir);
    if (master.status != "200")
    {
        walk.failures.push_back("master: " + master.status);
        return walk;
    }
    for (const std::string& media : playlistURIs(master.body))
    {
        const std::string url = media.rfind("http", 0) == 0 ? media : session.url(media);
        const Fetch playlist = fetch(url, dir);
        if (playlist.status != "200")
        {
            walk.failures.push_back(media + ": " + playlist.status);
            continue;
        }
        for (const std::string& segment : playlistURIs(playlist.body))
        {
            const Fetch data = fetch(segment.rfind("http", 0) == 0 ? segment : session.url(segment), dir);
            if (data.status != "200" || data.body.empty())
                walk.failures.push_back(segment + ": " + data.status + ", " + std::to_string(data.body.size()) + " bytes");
            else
                ++walk.segments;
        }
    }
    return walk;
}

// The slow clients in a process of their own: started() returns once their first round of
// connections is open, summary() once they have ended, with the JSON line they print.
class SlowClients
{
public:
    SlowClients(int port, const std::string& source, int count, double interval, double hold, bool reopen = true)
        : _process({PYTHON, PelloroTest::sourcePath("tests/Server/Core/slow_clients.py"), std::to_string(port), source,
                    std::to_string(count), std::to_string(interval), std::to_string(hold), reopen ? "again" : "once"})
        , _hold(hold)
    {
    }

    bool started()
    {
        std::string line;
        return _process.readLine(line, 60000) && line == "started";
    }

    std::string summary()
    {
        std::string line;
        _process.readLine(line, static_cast<int>(_hold * 1000) + 60000);
        return line;
    }

private:
    PelloroTest::ChildProcess _process;
    double _hold;
};

std::set<int> openDescriptors(pid_t pid)
{
    std::set<int> descriptors;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return descriptors;
    while (dirent* entry = ::readdir(listing))
    {
        if (entry->d_name[0] != '.')
            descriptors.insert(std::atoi(entry->d_name));
    }
    ::closedir(listing);
    return descriptors;
}

// The inode of the process's socket that is connected from clientPort to serverPort; 0 when
// there is none.
unsigned long serverSocketInode(pid_t pid, int serverPort, int clientPort)
{
    auto portOf = [](const std::string& address) {
        return static_cast<int>(std::strtol(address.substr(address.rfind(':') + 1).c_str(), nullptr, 16));
    };
    for (const char* table : {"tcp", "tcp6"})
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line))
        {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (fields && portOf(local) == serverPort && portOf(remote) == clientPort)
                return inode;
        }
    }
    return 0;
}

// Whether a thread of the process polls the socket with that inode: one of its epoll
// descriptors watches it.
bool socketPolled(pid_t pid, unsigned long inode)
{
    std::ostringstream watched;
    watched << "ino:" << std::hex << inode << " ";
    const std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
    for (int descriptor : openDescriptors(pid))
    {
        std::ifstream in(folder + "/" + std::to_string(descriptor));
        std::ostringstream info;
        info << in.rdbuf();
        if (info.str().find(watched.str()) != std::string::npos)
            return true;
    }
    return false;
}

// A request on a kept-alive connection, answered with a length: the status line, or "" when
// the connection gave no whole answer.
std::string keptAliveRequest(Poco::Net::StreamSocket& socket, const std::string& path)
{
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: identity\r\n\r\n";
    std::string received;
    try
    {
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        char buffer[4096];
        size_t headerEnd = std::string::npos;
        long length = -1;
        while (true)
        {
            if (headerEnd == std::string::npos && (headerEnd = received.find("\r\n\r\n")) != std::string::npos)
            {
                std::smatch match;
                const std::string head = received.substr(0, headerEnd);
                if (std::regex_search(head, match, std::regex("Content-Length: ([0-9]+)", std::regex::icase)))
                    length = std::atol(match[1].str().c_str());
            }
            if (headerEnd != std::string::npos && length >= 0 && received.size() >= headerEnd + 4 + size_t(length))
                return received.substr(0, received.find("\r\n"));
            const int n = socket.receiveBytes(buffer, sizeof(buffer));
            if (n <= 0)
                return std::string();
            received.append(buffer, static_cast<size_t>(n));
        }
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }
}

class HostileClients : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!PelloroTest::haveTool("ffmpeg") || !PelloroTest::haveTool("curl") || ::access(PYTHON, X_OK) != 0)
            GTEST_SKIP() << "ffmpeg, curl or Debian's python3 is not installed";
        PelloroTest::prepareHTTPServerTests();
        file = movie();
    }

    std::unique_ptr<LiveSessionProcess> startSession(const std::vector<std::string>& options = {})
    {
        std::vector<std::string> arguments = {"--video=passthrough", "--alternative-audio=passthrough",
                                              "--data=" + dir.path()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(file);
        return std::unique_ptr<LiveSessionProcess>(
            new LiveSessionProcess(PelloroTest::treePath("PELLORO_LIVE_SESSION_TOOL"), arguments));
    }

    std::string file;
    PelloroTest::TempDir dir;
};

} // namespace

// 200 connections from one address that trickle their headers cannot take the server: the
// address holds 16 connections at most and each is closed when its header is late. Times are
// the real ones divided by five (a 2-s header deadline, a byte a second, held for 12 s).
TEST_F(HostileClients, SlowClientsFromAnotherAddressLeaveALiveSessionServed)
{
    const int headerTimeout = 2;
    std::unique_ptr<LiveSessionProcess> session = startSession({"--header-timeout=" + std::to_string(headerTimeout)});
    ASSERT_TRUE(session->ok()) << session->line;

    SlowClients slow(session->port, "127.0.0.2", 200, 1.0, 12.0);
    ASSERT_TRUE(slow.started());
    std::future<std::string> summary = std::async(std::launch::async, [&slow] { return slow.summary(); });
    std::vector<std::string> failures;
    int walks = 0;
    int segments = 0;
    do
    {
        const Walk walk = fetchEverySegment(*session, dir);
        failures.insert(failures.end(), walk.failures.begin(), walk.failures.end());
        segments += walk.segments;
        ++walks;
    } while (summary.wait_for(std::chrono::seconds(0)) != std::future_status::ready && walks < 100);

    const std::string result = summary.get();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    EXPECT_GT(segments, 0);
    // Nothing answered the slow ones; they were refused at once or closed at the deadline.
    EXPECT_EQ(jsonNumber(result, "answered"), 0) << result;
    EXPECT_GT(jsonNumber(result, "refused"), 200 - CONNECTIONS_PER_CLIENT) << result;
    EXPECT_GT(jsonNumber(result, "ended"), jsonNumber(result, "refused")) << "none held to its deadline: " << result;
    EXPECT_LT(jsonNumber(result, "longest"), headerTimeout + SLACK_S) << result;
    EXPECT_LT(jsonNumber(result, "longestOpen"), headerTimeout + SLACK_S) << result;
}

// Sixteen slow connections of 127.0.0.1 fill its share: a seventeenth is closed at once, and
// served as soon as the header deadline (the real 10 s) has closed them.
TEST_F(HostileClients, SixteenSlowClientsDoNotStopASeventeenthOnceTheirHeadersAreLate)
{
    std::unique_ptr<LiveSessionProcess> session = startSession();
    ASSERT_TRUE(session->ok()) << session->line;

    SlowClients slow(session->port, "127.0.0.1", CONNECTIONS_PER_CLIENT, 5.0, HEADER_TIMEOUT_S + 2 * SLACK_S, false);
    ASSERT_TRUE(slow.started());
    const std::string request = "GET " + session->master + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const PelloroTest::RawExchange refused = PelloroTest::rawExchange(session->port, request);
    EXPECT_EQ(refused.response, "");
    EXPECT_TRUE(refused.closedByServer);

    // Served once the deadline has closed them.
    double servedAt = -1;
    const Clock::time_point start = Clock::now();
    while (servedAt < 0 && secondsSince(start) < HEADER_TIMEOUT_S + 10)
    {
        if (PelloroTest::rawExchange(session->port, request).response.rfind("HTTP/1.1 200 OK", 0) == 0)
            servedAt = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    const std::string result = slow.summary();
    EXPECT_EQ(jsonNumber(result, "opened"), CONNECTIONS_PER_CLIENT) << result;
    EXPECT_EQ(jsonNumber(result, "ended"), CONNECTIONS_PER_CLIENT) << result;
    EXPECT_EQ(jsonNumber(result, "refused"), 0) << result;
    EXPECT_EQ(jsonNumber(result, "answered"), 0) << result;
    EXPECT_LT(jsonNumber(result, "longest"), HEADER_TIMEOUT_S + SLACK_S) << result;
    // Refused until the first slow one's deadline, served by the last one's.
    ASSERT_GT(servedAt, 0);
    EXPECT_GT(servedAt - jsonNumber(result, "firstOpenedAt"), HEADER_TIMEOUT_S - 0.5) << result;
    EXPECT_LT(servedAt - jsonNumber(result, "lastOpenedAt"), HEADER_TIMEOUT_S + SLACK_S) << result;
}

// Accepts that fail for want of descriptors pause the accept loop instead of ending it: the
// server is not rebuilt, so the session and a kept-alive connection survive, connections made
// meanwhile are served once descriptors are free, and no descriptor is left behind.
TEST_F(HostileClients, AcceptsFailingForWantOfDescriptorsLoseNoSessionAndNoDescriptor)
{
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks probe memory through a pipe of their own: without a free
    // descriptor they report every virtual call they have not seen yet.
    GTEST_SKIP() << "the sanitizers need free descriptors";
#endif
    std::unique_ptr<LiveSessionProcess> session = startSession();
    ASSERT_TRUE(session->ok()) << session->line;
    const Walk before = fetchEverySegment(*session, dir);
    ASSERT_TRUE(before.failures.empty()) << before.failures.front();
    const std::string segment = session->url("/live-transcoding/segment/" + session->sessionId + "/mx0-pl0/segment0.ts");

    Poco::Net::StreamSocket keptAlive(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(session->port)));
    ASSERT_EQ(keptAliveRequest(keptAlive, session->master), "HTTP/1.1 200 OK");
    // Its thread waits for the next request: a wait that begins without a free descriptor fails.
    const unsigned long keptAliveInode = serverSocketInode(session->pid(), session->port, keptAlive.address().port());
    ASSERT_NE(keptAliveInode, 0u);
    ASSERT_TRUE(waitUntil([&] { return socketPolled(session->pid(), keptAliveInode); }, 20000));
    const size_t baseline = openDescriptors(session->pid()).size();

    // No new descriptor at all for the server's process.
    rlimit saved{};
    ASSERT_EQ(::prlimit(session->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 0;
    ASSERT_EQ(::prlimit(session->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

    std::vector<std::future<Fetch>> waiting;
    std::vector<std::unique_ptr<PelloroTest::TempDir>> folders;
    for (int i = 0; i < 4; ++i)
    {
        folders.emplace_back(new PelloroTest::TempDir());
        PelloroTest::TempDir* folder = folders.back().get();
        waiting.push_back(std::async(std::launch::async, [segment, folder] { return fetch(segment, *folder); }));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (std::future<Fetch>& fetching : waiting)
        EXPECT_EQ(fetching.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "served without descriptors";
    ASSERT_EQ(::prlimit(session->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);

    // Asked again well within its 8 idle seconds.
    EXPECT_EQ(keptAliveRequest(keptAlive, session->master), "HTTP/1.1 200 OK") << "the connection was cut";
    keptAlive.close();
    for (std::future<Fetch>& fetching : waiting)
    {
        const Fetch result = fetching.get();
        EXPECT_EQ(result.status, "200");
        EXPECT_FALSE(result.body.empty());
    }
    const Walk after = fetchEverySegment(*session, dir);
    EXPECT_TRUE(after.failures.empty()) << after.failures.front();
    EXPECT_EQ(after.segments, before.segments);
    size_t count = 0;
    EXPECT_TRUE(waitUntil([&] { return (count = openDescriptors(session->pid()).size()) <= baseline; }, 10000))
        << count << " descriptors open, " << baseline << " before";
}
