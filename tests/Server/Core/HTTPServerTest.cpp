/*
 * Runs the HTTP server on loopback ports and checks what clients see: status lines, whether a
 * connection is kept or closed, deadlines, limits per client, recovery from failed accepts, and
 * TLS. Most tests register factories that create small handlers, call start(), and then talk to
 * the server through curl, Python or raw sockets. Handlers run on server threads, so what they
 * report goes through atomics or a mutex owned by the test. The last tests drive the accept loop
 * of TCPServer directly, without HTTP on top.
 */
#include "HTTPTestSupport.h"

#include "Server/Core/HTTPServer.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/TCPServer.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <Poco/Exception.h>
#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/ThreadLocal.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Halvern;
using namespace PelloroTest;

namespace {

// A running server with the factories a test registers before start().
class HTTPServerFixture : public ::testing::Test
{
protected:
    // The server is only created here, not started, so that a test can still register factories,
    // change limits or replace the server.
    void SetUp() override
    {
        prepareHTTPServerTests();
        server = new TestServer(findFreePorts(1));
    }

    // Also runs for tests that stopped the server themselves, so stopServer() has to tolerate a
    // second call.
    void TearDown() override
    {
        server->stopServer();
        server = nullptr;
    }

    // The port is read only once the server runs. A failed ASSERT leaves this helper but not the
    // calling test, which then goes on with whatever port holds.
    void start()
    {
        server->startServer();
        ASSERT_TRUE(server->waitForState(Network::eServerRunning));
        port = server->getPort();
        ASSERT_GT(port, 0);
    }

    // Needs start() first: until then the port is -1.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    Vantrell::Foundation::AutoPtr<TestServer> server;
    int port = -1;
};

// With nothing sent before the exception, the server can still answer 500; once "sent" is out, the
// 200 status line has gone and cannot be taken back.
class ThrowingHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit ThrowingHandler(bool afterSending) : _afterSending(afterSending) {}
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        if (_afterSending)
            response.sendBuffer("sent", 4);
        throw Poco::IOException("handler failed");
    }

private:
    bool _afterSending;
};

// Answers with the value it found in a thread-local slot, then leaves a marker there whose
// destruction is counted.
std::atomic<int> markersDestroyed{0};

// Only a marker whose value was changed counts when it is destroyed, so temporaries and copies
// still at zero do not disturb the number.
struct Marker
{
    int value = 0;
    Marker() = default;
    Marker(const Marker&) = default;
    ~Marker()
    {
        if (value != 0)
            ++markersDestroyed;
    }
};

Poco::ThreadLocal<Marker> threadMarker;

class ThreadLocalHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        // A slot is created with the value 0 on a thread's first access, so "found=0" means that
        // nothing from an earlier request on this thread is left.
        const std::string body = "found=" + std::to_string(threadMarker->value);
        threadMarker->value = 42;
        response.sendBuffer(body.data(), body.size());
    }
};

// Writes until the connection breaks; records which thread writes and when the writing broke.
class EndlessHandler : public Poco::Net::HTTPRequestHandler
{
public:
    // Keeps references to the test's atomics, which therefore have to outlive the handler's run.
    EndlessHandler(std::atomic<pid_t>& writer, std::atomic<bool>& broke) : _writer(writer), _broke(broke) {}
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        // The length is not known in advance, so the body goes out in chunks.
        response.setChunkedTransferEncoding(true);
        std::ostream& out = response.send();
        const std::string chunk(16384, 'x');
        // Published before the first write, so the test can watch this thread until it sleeps in a
        // blocked write.
        _writer = currentThreadId();
        while (out.good())
        {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            // Pushes each block towards the socket at once, so a closed connection soon turns up
            // as a bad stream and ends the loop.
            out.flush();
        }
        _broke = true;
    }

private:
    std::atomic<pid_t>& _writer;
    std::atomic<bool>& _broke;
};

// The verbose output goes to stderr and is merged in, so callers can search headers and connection
// notes along with the bodies. The arguments reach the shell as they are, so callers do the
// quoting.
std::string curl(const std::string& arguments)
{
    return runCommand("curl -sv --max-time 20 " + arguments + " 2>&1").output;
}

// Answers with the size of the body it read to its end.
class BodyReadingHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        std::istream& body = request.stream();
        char buffer[16384];
        std::streamsize size = 0;
        // The last, partly filled read sets the stream's fail state but still has bytes to count,
        // hence the second condition. A body of 100006 bytes takes six full reads of 16384 and one
        // of 1702.
        while (body.read(buffer, sizeof(buffer)) || body.gcount() > 0)
            size += body.gcount();
        const std::string text = "read=" + std::to_string(size);
        response.sendBuffer(text.data(), text.size());
    }
};

// Refuses the body without reading any of it, and closes.
class RefusingHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE);
        // Announces the close in the answer, so the client does not expect to use the connection
        // again.
        response.setKeepAlive(false);
        response.setContentLength(0);
        response.send().flush();
    }
};

// Steps on by one character after each hit, so overlapping occurrences count too: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A connection to the server from a given local address; nothing sent yet.
std::unique_ptr<Poco::Net::StreamSocket> connectFrom(const std::string& source, int port)
{
    std::unique_ptr<Poco::Net::StreamSocket> socket(new Poco::Net::StreamSocket());
    socket->impl()->bind(Poco::Net::SocketAddress(source, 0), false);
    socket->connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    return socket;
}

} // namespace

TEST_F(HTTPServerFixture, UnclaimedRequestGets501AndTheConnectionCloses)
{
    if (!haveTool("curl"))
        GTEST_SKIP() << "curl is not installed";
    start();
    const std::string output = curl(url("/none"));
    EXPECT_NE(output.find("HTTP/1.1 501 Not Implemented"), std::string::npos) << output;
    EXPECT_NE(output.find("Connection: Close"), std::string::npos) << output;
    EXPECT_EQ(output.find("Server:"), std::string::npos) << output;

    // The raw client does not ask for a close, so the end of the connection is the server's own
    // decision.
    const RawExchange raw = rawExchange(port, "GET /none HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(raw.response.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << raw.response;
    EXPECT_TRUE(raw.closedByServer);
}

TEST_F(HTTPServerFixture, GarbageRequestGets400AndTheConnectionCloses)
{
    start();
    // The line has neither a target nor a version, yet it gets an answer rather than a silent
    // close.
    const RawExchange raw = rawExchange(port, "GARBAGE\r\n\r\n");
    EXPECT_EQ(raw.response.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw.response;
    EXPECT_NE(raw.response.find("Connection: Close"), std::string::npos) << raw.response;
    EXPECT_TRUE(raw.closedByServer);
}

TEST_F(HTTPServerFixture, HandlerFailuresGive500OrEndTheConnection)
{
    server->registerFactory(new PathFactory("/throwBefore", [] { return new ThrowingHandler(false); }));
    server->registerFactory(new PathFactory("/throwAfter", [] { return new ThrowingHandler(true); }));
    start();

    const RawExchange before = rawExchange(port, "GET /throwBefore HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(before.response.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << before.response;
    EXPECT_TRUE(before.closedByServer);

    // What was sent stands; a second request on the connection is never answered.
    const RawExchange after = rawExchange(
        port, "GET /throwAfter HTTP/1.1\r\nHost: x\r\n\r\nGET /throwAfter HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(after.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << after.response;
    EXPECT_EQ(after.response.find("500"), std::string::npos) << after.response;
    // The search starts at 1 to pass over the status line at 0, so a hit would be the start of a
    // second answer.
    EXPECT_EQ(after.response.find("HTTP/1.1", 1), std::string::npos) << after.response;
    EXPECT_TRUE(after.closedByServer);
}

TEST_F(HTTPServerFixture, FactoriesAreAskedInRegistrationOrderThenTheDefault)
{
    // The test keeps shared pointers of its own, so the counters can still be read after the
    // factories were handed to the server.
    Poco::SharedPtr<PathFactory> first = new PathFactory("/both", [] { return new TextHandler("first"); });
    Poco::SharedPtr<PathFactory> second = new PathFactory("/b", [] { return new TextHandler("second"); });
    Poco::SharedPtr<PathFactory> fallback = new PathFactory("/", [] { return new TextHandler("default"); });
    server->registerFactory(first);
    server->registerFactory(second);
    server->setDefaultFactory(fallback);
    start();

    struct Expectation
    {
        const char* path;
        const char* body;
    };
    // A factory takes every path that begins with its own, so "/bother" goes to the first one.
    // "/b" is too short for "/both" and falls to the second, and "/other" matches neither and
    // reaches the default.
    for (const Expectation& e : {Expectation{"/both", "first"}, Expectation{"/bother", "first"},
                                 Expectation{"/b", "second"}, Expectation{"/other", "default"}})
    {
        const RawExchange raw = rawExchange(port, std::string("GET ") + e.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(raw.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << e.path << ": " << raw.response;
        // The body is the end of the answer, so as many characters as the body has are compared
        // from the back.
        EXPECT_EQ(raw.response.substr(raw.response.size() - std::string(e.body).size()), e.body) << e.path;
    }
    // The second factory was asked only for the requests the first did not take.
    EXPECT_EQ(first->asked, 4);
    // Four requests reach the first factory. It takes two, the second is asked about "/b" and
    // "/other", and only "/other" is left for the default.
    EXPECT_EQ(second->asked, 2);
    EXPECT_EQ(fallback->asked, 1);
}

TEST_F(HTTPServerFixture, TlsOnlyHandlerRefusesPlainRequestsWith403AndKeepsTheConnection)
{
    if (!haveTool("curl"))
        GTEST_SKIP() << "curl is not installed";
    std::atomic<int> secureRan{0};
    std::atomic<int> optionalRan{0};
    server->registerFactory(new PathFactory("/secure", [&] { return new SecureTextHandler(true, secureRan); }));
    server->registerFactory(new PathFactory("/optional", [&] { return new SecureTextHandler(false, optionalRan); }));
    server->registerFactory(new PathFactory("/plain", [] { return new TextHandler("plain"); }));
    start();

    // One curl run fetches all three addresses, because only within a single run can it reuse the
    // connection.
    const std::string output = curl(url("/secure") + " " + url("/optional") + " " + url("/plain"));
    EXPECT_NE(output.find("HTTP/1.1 403 Forbidden"), std::string::npos) << output;
    EXPECT_NE(output.find("Content-Length: 0"), std::string::npos) << output;
    // The refusal comes before the handler's own code: the counter would show if it had run.
    EXPECT_EQ(secureRan, 0);
    // The refusal kept the connection alive for the next requests.
    EXPECT_NE(output.find("Re-using existing connection"), std::string::npos) << output;
    EXPECT_NE(output.find("secure=0"), std::string::npos) << output;
    EXPECT_EQ(optionalRan, 1);
    EXPECT_NE(output.find("plain"), std::string::npos) << output;
}

TEST_F(HTTPServerFixture, EachRequestStartsWithEmptyThreadLocalStorageAndFreesItsOwn)
{
    // Two pool threads serve every connection in turn, so threads are reused.
    server = new TestServer(findFreePorts(1), 2);
    server->registerFactory(new PathFactory("/tls", [] { return new ThreadLocalHandler(); }));
    start();
    // The counter belongs to the whole program, so it is cleared just before the requests that are
    // to be counted.
    markersDestroyed = 0;
    const int requests = 6;
    for (int i = 0; i < requests; ++i)
    {
        const RawExchange raw = rawExchange(port, "GET /tls HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_NE(raw.response.find("found=0"), std::string::npos) << raw.response;
    }
    // Each request leaves one marker with the value 42, so six requests on two threads have to
    // destroy six. Markers freed only when their thread ends would leave the count short.
    EXPECT_EQ(markersDestroyed, requests);
}

TEST_F(HTTPServerFixture, KeptAliveConnectionClosesAfterEightIdleSeconds)
{
    server->registerFactory(new PathFactory("/text", [] { return new TextHandler("hello"); }));
    start();
    // Sends one request and then nothing, without asking for a close. The 15 seconds allowed
    // exceed the 8 expected, so the server ends the connection before the client gives up.
    const RawExchange raw = rawExchange(port, "GET /text HTTP/1.1\r\nHost: x\r\n\r\n", 15000);
    EXPECT_NE(raw.response.find("Connection: Keep-Alive"), std::string::npos) << raw.response;
    EXPECT_TRUE(raw.closedByServer);
    // The window around eight seconds leaves room for timer slack and a busy machine.
    EXPECT_GT(raw.seconds, 7.0);
    EXPECT_LT(raw.seconds, 11.0);
}

TEST_F(HTTPServerFixture, StopClosesARunningDownloadAtOnce)
{
    std::atomic<pid_t> writer{0};
    std::atomic<bool> broke{false};
    server->registerFactory(new PathFactory("/endless", [&] { return new EndlessHandler(writer, broke); }));
    start();

    Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    const std::string request = "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n";
    client.sendBytes(request.data(), static_cast<int>(request.size()));
    // The client does not read: the handler soon blocks in a full socket buffer, asleep.
    ASSERT_TRUE(waitUntil([&] { return writer != 0 && threadSleeps(writer); }, 10000));

    const auto before = std::chrono::steady_clock::now();
    server->stopServer();
    // stopServer() may return before the handler has noticed the broken connection, so this waits
    // up to three seconds for it. The time measured covers both the call and this wait.
    for (int i = 0; i < 300 && !broke; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_TRUE(broke);
    EXPECT_LT(seconds, 2.0);
}

TEST_F(HTTPServerFixture, SixtyFourKeepAliveClientsMakeFiftyRequestsEach)
{
    std::mutex clientsMutex;
    std::set<std::string> clients; // client addresses seen, one per connection
    std::atomic<int> served{0};

    class CountingHandler : public Poco::Net::HTTPRequestHandler
    {
    public:
        CountingHandler(std::mutex& mutex, std::set<std::string>& clients, std::atomic<int>& served)
            : _mutex(mutex), _clients(clients), _served(served)
        {
        }
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
        {
            {
                std::lock_guard<std::mutex> guard(_mutex);
                // The address includes the client's port, so a new connection adds an entry while
                // further requests on the same one do not.
                _clients.insert(request.clientAddress().toString());
            }
            ++_served;
            // Echoes what follows the question mark: "/count?3-17" gives "n=3-17", which lets the
            // client detect an answer that belongs to another request.
            const std::string body = "n=" + request.getURI().substr(request.getURI().find('?') + 1);
            response.sendBuffer(body.data(), body.size());
        }

    private:
        std::mutex& _mutex;
        std::set<std::string>& _clients;
        std::atomic<int>& _served;
    };

    server->registerFactory(new PathFactory("/count", [&] { return new CountingHandler(clientsMutex, clients, served); }));
    // All 64 come from 127.0.0.1.
    server->setMaxConnectionsPerClient(64);
    start();

    // http.client quietly opens a new socket when the server has closed the old one, so a lost
    // connection would not show as a failure. The script therefore compares the socket object
    // after every request and counts each change.
    const std::string script =
        "import http.client, sys, threading\n"
        "port = int(sys.argv[1]); failures = []; reconnects = [0]; lock = threading.Lock()\n"
        "def client(k):\n"
        "    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=30)\n"
        "    sock = None\n"
        "    for i in range(50):\n"
        "        try:\n"
        "            conn.request('GET', '/count?%d-%d' % (k, i))\n"
        "            r = conn.getresponse(); body = r.read().decode()\n"
        "            if r.status != 200 or body != 'n=%d-%d' % (k, i):\n"
        "                with lock: failures.append((k, i, r.status, body))\n"
        "        except Exception as e:\n"
        "            with lock: failures.append((k, i, repr(e)))\n"
        "        if sock is not None and conn.sock is not sock:\n"
        "            with lock: reconnects[0] += 1\n"
        "        sock = conn.sock\n"
        "    conn.close()\n"
        "threads = [threading.Thread(target=client, args=(k,)) for k in range(64)]\n"
        "[t.start() for t in threads]; [t.join() for t in threads]\n"
        "print('failures=%d reconnects=%d' % (len(failures), reconnects[0]))\n"
        "print(failures[:5])\n";
    const CommandResult result =
        runCommand("python3 -c " + shellQuote(script) + " " + std::to_string(port));
    EXPECT_EQ(result.exitCode, 0);
    // Only the first line is fixed; the failures listed after it help when the test fails.
    EXPECT_EQ(result.output.rfind("failures=0 reconnects=0\n", 0), 0u) << result.output;
    // 64 clients times 50 requests make 3200 handler runs, and the 64 addresses confirm that each
    // client kept its one connection.
    EXPECT_EQ(served, 64 * 50);
    EXPECT_EQ(clients.size(), 64u);
}

TEST_F(HTTPServerFixture, MalformedRequestLinesGet400AndTheConnectionCloses)
{
    server->registerFactory(new PathFactory("/text", [] { return new TextHandler("hello"); }));
    start();

    struct Case
    {
        std::string line;
        const char* status; // the status line the answer begins with
    };
    // The refused lines lack a valid version or a usable target, or contain a control character.
    // The accepted ones show that the method plays no part in the factory's choice, and that a
    // full URL or "*" is valid but does not begin with "/text".
    const std::vector<Case> cases = {
        // The parser would take the header's name for the version.
        {"GET /text", "HTTP/1.1 400 Bad Request"},
        {"GET /text HTTP/9", "HTTP/1.1 400 Bad Request"},
        {"GET /text HTTP/1.1.1", "HTTP/1.1 400 Bad Request"},
        {"GET /text HTTPS/1.1", "HTTP/1.1 400 Bad Request"},
        {"GET garbage HTTP/1.1", "HTTP/1.1 400 Bad Request"},
        {"GET http:// HTTP/1.1", "HTTP/1.1 400 Bad Request"},
        {"GET /te\x01xt HTTP/1.1", "HTTP/1.1 400 Bad Request"},
        // Well formed: served, or not claimed by any factory.
        {"GET /text HTTP/1.0", "HTTP/1.0 200 OK"},
        {"POST /text HTTP/1.1", "HTTP/1.1 200 OK"},
        {"GET http://127.0.0.1/text HTTP/1.1", "HTTP/1.1 501 Not Implemented"},
        {"OPTIONS * HTTP/1.1", "HTTP/1.1 501 Not Implemented"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        // Asks for the close, so that the well-formed requests end their connection too and one
        // check covers all the rows.
        const RawExchange raw = rawExchange(port, c.line + "\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(raw.response.rfind(std::string(c.status) + "\r\n", 0), 0u) << raw.response;
        EXPECT_TRUE(raw.closedByServer);
    }
}

// The answer is in HTTP/1.1 whatever version the request named; another major version is
// refused.
TEST_F(HTTPServerFixture, OtherHTTPVersionsGet505AndTheConnectionCloses)
{
    server->registerFactory(new PathFactory("/text", [] { return new TextHandler("hello"); }));
    start();
    for (const char* version : {"HTTP/5.1", "HTTP/0.9", "HTTP/2.0"})
    {
        SCOPED_TRACE(version);
        // No Connection header is sent, so the close that follows is the server's doing.
        const RawExchange raw = rawExchange(port, std::string("GET /text ") + version + "\r\nHost: x\r\n\r\n");
        EXPECT_EQ(raw.response.rfind("HTTP/1.1 505 HTTP Version Not Supported\r\n", 0), 0u) << raw.response;
        EXPECT_TRUE(raw.closedByServer);
    }
}

TEST_F(HTTPServerFixture, HeaderArrivingAfterItsDeadlineIsClosedWithoutAnAnswer)
{
    EXPECT_EQ(server->requestHeaderTimeout(), Poco::Timespan(10, 0));
    // Shortened from the default of ten seconds to one to keep the test brief.
    server->setRequestHeaderTimeout(Poco::Timespan(1, 0));
    server->registerFactory(new PathFactory("/text", [] { return new TextHandler("hello"); }));
    start();
    const Poco::Net::SocketAddress address("127.0.0.1", static_cast<Poco::UInt16>(port));

    // One header line every 300 ms: each read is quick, the header never whole in time.
    Poco::Net::StreamSocket trickling(address);
    // Quiet until its first byte: the deadline has not begun.
    Poco::Net::StreamSocket idle(address);
    // From here on the name hides the fixture's start(), which has already been called.
    const auto start = std::chrono::steady_clock::now();
    std::string sent = "GET /text HTTP/1.1\r\n";
    trickling.sendBytes(sent.data(), static_cast<int>(sent.size()));
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i)
    {
        // Doubles as the pause between two header lines: it waits up to 300 ms for an answer or a
        // close.
        const RawExchange part = readUntilClosed(trickling, 300);
        EXPECT_EQ(part.response, "");
        closed = part.closedByServer;
        if (closed)
            break;
        const std::string line = "X-Line: " + std::to_string(i) + "\r\n";
        // The server may close between the read and this write, in which case the write fails.
        // That is no test failure, as the loop's next read detects the close.
        try
        {
            trickling.sendBytes(line.data(), static_cast<int>(line.size()));
        }
        catch (const Poco::Exception&)
        {
            // Closed meanwhile: the next read tells.
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(closed);
    // The reads end at about 0.3, 0.6 and 0.9 seconds, so the close at one second falls into the
    // fourth. The upper bound allows for delays but rules out a deadline that starts again with
    // every line.
    EXPECT_GT(seconds, 0.9);
    EXPECT_LT(seconds, 2.5);

    // A header that comes in two parts within the deadline is served, also after waiting.
    const std::string first = "GET /text HTTP/1.1\r\nHost: x\r\n";
    const std::string rest = "Connection: close\r\n\r\n";
    // This connection has already been silent for longer than the one-second deadline. The clock
    // starts with this first part, and the rest follows 400 ms later, well within it.
    idle.sendBytes(first.data(), static_cast<int>(first.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    idle.sendBytes(rest.data(), static_cast<int>(rest.size()));
    const RawExchange served = readUntilClosed(idle, 5000);
    EXPECT_EQ(served.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served.response;
}

TEST_F(HTTPServerFixture, ConnectionsBeyondTheLimitOfOneClientAreClosedAtOnce)
{
    EXPECT_EQ(server->maxConnectionsPerClient(), 16);
    server->registerFactory(new PathFactory("/text", [] { return new TextHandler("hello"); }));
    start();
    LogCapture log;
    const std::string request = "GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

    // Sixteen quiet connections fill the share of 127.0.0.1.
    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> held;
    // Nothing is sent on these connections, yet each of them takes up a place.
    for (int i = 0; i < 16; ++i)
        held.push_back(connectFrom("127.0.0.1", port));
    for (int i = 0; i < 2; ++i)
    {
        // Without the limit the request would wait for the held connections' 10 s header
        // deadline; half of it leaves room for a sanitizer on a busy machine.
        const RawExchange refused = rawExchange(port, request, 8000);
        // A refused client gets no status line at all, only the close.
        EXPECT_EQ(refused.response, "");
        EXPECT_TRUE(refused.closedByServer);
        EXPECT_LT(refused.seconds, 5.0);
    }
    // Another address has a share of its own.
    std::unique_ptr<Poco::Net::StreamSocket> other = connectFrom("127.0.0.2", port);
    other->sendBytes(request.data(), static_cast<int>(request.size()));
    const RawExchange served = readUntilClosed(*other, 5000);
    EXPECT_EQ(served.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served.response;

    // One of the sixteen ends: its place is free again.
    held.front()->close();
    RawExchange again;
    // The server notices the closed connection with some delay, so the request is repeated until
    // it is served. The last exchange is kept outside the lambda to be shown on failure.
    EXPECT_TRUE(waitUntil([&] { return (again = rawExchange(port, request, 5000)).response.rfind("HTTP/1.1 200 OK", 0) == 0; }))
        << again.response;
    std::vector<std::string> refusals;
    for (const std::string& text : log.texts("core.server"))
    {
        if (text.rfind("Refusing connections from", 0) == 0)
            refusals.push_back(text);
    }
    // At least two connections were refused, and perhaps some of the repeated requests as well,
    // yet the log has to contain a single line.
    ASSERT_EQ(refusals.size(), 1u) << "one line a minute for an address";
    EXPECT_NE(refusals.front().find("127.0.0.1"), std::string::npos) << refusals.front();
}

TEST_F(HTTPServerFixture, RequestWhoseBodyIsLeftUnreadEndsTheConnectionAfterTheAnswer)
{
    server->registerFactory(new PathFactory("/text", [] { return new TextHandler("hello"); }));
    server->registerFactory(new PathFactory("/read", [] { return new BodyReadingHandler(); }));
    start();

    // A body made of requests: read as requests, each would be answered.
    std::string body;
    // Each piece has 31 bytes, so the loop stops after 3226 of them, at 100006 bytes.
    while (body.size() < 100000)
        body += "GET /text HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string next = "GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::ostringstream chunked;
    // The whole body forms one chunk. Its size is written in hexadecimal, 186a6 for 100006 bytes,
    // and the zero-sized chunk ends the body.
    chunked << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
    struct Case
    {
        std::string name;
        std::string request;
    };
    for (const std::string& path : std::vector<std::string>{"/text", "/read"})
    {
        for (const Case& c : {Case{"length", "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body},
                              Case{"chunked", "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                   chunked.str()}})
        {
            SCOPED_TRACE(path + " " + c.name);
            // The next request is sent directly behind the body, so the server can reach it only
            // by finding the exact end of that body. It asks for a close, which ends the
            // connection in the "/read" cases too.
            const RawExchange raw = rawExchange(port, c.request + next, 10000);
            EXPECT_TRUE(raw.closedByServer);
            if (path == "/text")
            {
                // The answer, then the end: neither the body nor the next request is answered.
                EXPECT_EQ(occurrences(raw.response, "HTTP/1.1"), 1u) << raw.response.substr(0, 400);
                EXPECT_EQ(raw.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
            }
            else
            {
                // A body read to its end keeps the connection for the next request.
                EXPECT_EQ(occurrences(raw.response, "HTTP/1.1 200 OK"), 2u) << raw.response;
                EXPECT_NE(raw.response.find("read=" + std::to_string(body.size())), std::string::npos);
            }
        }
    }
}

TEST_F(HTTPServerFixture, AnswerToABodyLeftUnreadReachesTheClient)
{
    if (!haveTool("curl"))
        GTEST_SKIP() << "curl is not installed";
    server->registerFactory(new PathFactory("/refuse", [] { return new RefusingHandler(); }));
    start();
    TempDir dir;
    const std::string upload = dir.file("upload");
    // Eight megabytes are meant to be more than the socket buffers take in, so the client is still
    // sending when the refusal arrives. The temporary stream closes the file before curl opens it.
    std::ofstream(upload) << std::string(8 * 1024 * 1024, 'x');

    // Closing with the body unread would reset the connection under the answer.
    for (const char* options : {"-H 'Expect:'", "-H 'Expect: 100-continue'", "-H 'Transfer-Encoding: chunked'"})
    {
        // Whether a reset overtakes the answer is a matter of timing, so each way of sending is
        // tried five times. The empty Expect header makes curl send the body at once, while
        // 100-continue makes it wait for a go-ahead first.
        for (int i = 0; i < 5; ++i)
        {
            const CommandResult result =
                runCommand("curl -s --max-time 30 -o /dev/null -w '%{http_code}' " + std::string(options) +
                           " --data-binary @" + shellQuote(upload) + " " + shellQuote(url("/refuse")));
            // curl prints nothing but the status code, and a lost answer would not give exactly
            // "413".
            EXPECT_EQ(result.output, "413") << options;
        }
    }
}

TEST_F(HTTPServerFixture, TemporaryAcceptErrorsPauseTheLoopInsteadOfEndingIt)
{
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checks probe memory through a pipe of their own: without a free
    // descriptor they report every virtual call they have not seen yet.
    GTEST_SKIP() << "the sanitizers need free descriptors";
#endif
    server->registerFactory(new PathFactory("/text", [] { return new TextHandler("hello"); }));
    start();
    LogCapture log;

    // The client's descriptor first; then no new descriptor at all for this process, so the
    // server's accepts (and its polls, which take one) fail.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // The limit applies to new descriptors only: the listening socket and the client's stay
    // usable. The hard limit is left as it was, so the old value can be restored.
    lowered.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake from the listening queue, so connecting succeeds although
    // the server cannot accept yet.
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    auto failing = [&] {
        for (const std::string& text : log.texts("core.server"))
        {
            if (text.rfind("Cannot accept a connection for now", 0) == 0)
                return true;
        }
        return false;
    };
    const bool failed = waitUntil(failing, 5000);
    const auto firstReport = std::chrono::steady_clock::now();
    // Long enough for many failed accepts, short of the next report.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Restored before the outcomes gathered so far are checked, since a failed ASSERT returns at
    // once and would leave the process without new descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    const double failingSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstReport).count();
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(failed);

    // The socket object takes over the descriptor and closes it. The request goes out on the
    // connection made during the failures, so an answer shows that it waited in the queue and was
    // accepted afterwards.
    Poco::Net::StreamSocket socket(new Poco::Net::StreamSocketImpl(client));
    const std::string request = "GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    const RawExchange served = readUntilClosed(socket, 5000);
    EXPECT_EQ(served.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served.response;

    const std::vector<std::string> texts = log.texts("core.server");
    // One report a second at most.
    const long reports = std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Cannot accept a connection for now", 0) == 0;
    });
    EXPECT_GE(reports, 1);
    // One report starts the period and each full second may add one: 0.6 seconds allow one report,
    // 2.3 seconds allow three.
    EXPECT_LE(reports, 1 + static_cast<long>(failingSeconds));
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Reporting server error"), texts.end());
    // The loop has to recover by itself, so the server was neither stopped nor left in another
    // state.
    EXPECT_EQ(server->stopped, 0) << "the server was rebuilt";
    EXPECT_EQ(server->state(), Network::eServerRunning);
}

// --- TLS

namespace {

// A server TLS context from a certificate made for the test; the default until reset.
class TestServerContext
{
public:
    explicit TestServerContext(const TempDir& dir)
    {
        const std::string key = dir.file("key.pem");
        const std::string cert = dir.file("cert.pem");
        // The certificate is self-signed, and its key has no passphrase, so nothing prompts during
        // the test. A failing command leaves _ok false and the TLS setup is skipped.
        _ok = runCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                         shellQuote(key) + " -out " + shellQuote(cert) + " >/dev/null 2>&1")
                  .exitCode == 0;
        if (!_ok)
            return;
        Poco::Net::initializeSSL();
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, key, cert, "", Poco::Net::Context::VERIFY_NONE);
        // Makes this the default server context for the whole process, so it has to be in place
        // before the server starts.
        Poco::Net::SSLManager::instance().initializeServer(nullptr, nullptr, context);
    }

    // Takes back the setting that the test turns on. It is shared by the whole process, and later
    // tests expect their servers to speak plain HTTP.
    ~TestServerContext()
    {
        Core::InfoUtil::instance().setAreSecureConnectionsSupported(false);
    }

    bool ok() const { return _ok; }

private:
    bool _ok = false;
};

} // namespace

TEST_F(HTTPServerFixture, OverTlsHandlersLearnTheRequestIsSecure)
{
    if (!haveTool("curl") || !haveTool("openssl"))
        GTEST_SKIP() << "curl or openssl is not installed";
    TempDir dir;
    TestServerContext context(dir);
    ASSERT_TRUE(context.ok());
    // Set before start(), so that the listener is opened with TLS.
    Core::InfoUtil::instance().setAreSecureConnectionsSupported(true);

    std::atomic<int> secureRan{0};
    server->registerFactory(new PathFactory("/secure", [&] { return new SecureTextHandler(true, secureRan); }));
    server->registerFactory(new PathFactory("/plain", [] { return new TextHandler("plain"); }));
    start();

    const std::string https = "https://127.0.0.1:" + std::to_string(port);
    // The certificate is self-signed, so curl needs -k to accept it.
    const std::string output = curl("-k " + https + "/secure " + https + "/plain");
    EXPECT_NE(output.find("secure=1"), std::string::npos) << output;
    EXPECT_EQ(secureRan, 1);
    EXPECT_NE(output.find("plain"), std::string::npos) << output;

    // Plain HTTP gets no answer from a TLS listener.
    const std::string plain = curl(url("/secure"));
    EXPECT_EQ(plain.find("secure="), std::string::npos) << plain;
    // Still one: the plain request did not get as far as the handler.
    EXPECT_EQ(secureRan, 1);
}

// --- Accept loop

namespace {

// Ends as soon as it runs, because the tests below are about accepting connections and not about
// serving them.
class NullConnection : public Poco::Net::TCPServerConnection
{
public:
    using Poco::Net::TCPServerConnection::TCPServerConnection;
    void run() override {}
};

} // namespace

TEST(TCPServer, AcceptLoopEndsOnItsFirstErrorAndReportsItOnce)
{
    prepareHTTPServerTests();
    LogCapture log;
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    std::atomic<int> reports{0};
    // Declared before the server, as is the counter, so that both outlive it.
    Poco::ThreadPool pool(1, 2);
    Network::TCPServer server(new Poco::Net::TCPServerConnectionFactoryImpl<NullConnection>(),
                              Vantrell::Foundation::Callback<void>([&] { ++reports; }), pool, socket);
    server.start();

    // A listening socket that is shut down fails every accept.
    ::shutdown(socket.impl()->sockfd(), SHUT_RDWR);
    for (int i = 0; i < 300 && reports == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Gives a loop that kept running time for a second report; at one poll every 250 ms this
    // covers two more rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(reports, 1);

    server.stop();
    // Stopping after the error must not report it again.
    EXPECT_EQ(reports, 1);
    const std::vector<std::string> texts = log.texts("core.server");
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Exception caught in TCPServer", 0) == 0;
    }));
    // This message marks the final error. The test with exhausted descriptors expects it to be
    // absent, since those failures only pause the loop.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Reporting server error"), texts.end());
    pool.joinAll();
}

TEST(TCPServer, StoppedLoopReportsNothingAndNamesItsThreadAfterTheAddress)
{
    prepareHTTPServerTests();
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    EXPECT_EQ(Network::TCPServer::threadName(socket), "TCPServer: " + socket.address().toString());
    std::atomic<int> reports{0};
    {
        // The inner block destroys the server before the counter is checked, so a report made by
        // its destructor would be counted too.
        Network::TCPServer server(new Poco::Net::TCPServerConnectionFactoryImpl<NullConnection>(),
                                  Vantrell::Foundation::Callback<void>([&] { ++reports; }), socket);
        server.start();
        // A running server refuses a second start with an assertion exception.
        EXPECT_THROW(server.start(), Poco::AssertionViolationException);
        const auto before = std::chrono::steady_clock::now();
        server.stop();
        // The accept loop polls every 250 ms; a busy machine may stretch that a few times.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count(), 5.0);
        // A repeated stop has nothing left to do and must neither hang nor report.
        server.stop();
    }
    EXPECT_EQ(reports, 0);
}
