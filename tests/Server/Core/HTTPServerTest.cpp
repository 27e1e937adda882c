#include "HTTPTestSupport.h"

#include "Server/Core/HTTPServer.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/TCPServer.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>
#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/ThreadLocal.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace Vantrell::Halvern;
using namespace PelloroTest;

namespace {

// A running server with the factories a test registers before start().
class HTTPServerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        prepareHTTPServerTests();
        server = new TestServer(findFreePorts(1));
    }

    void TearDown() override
    {
        server->stopServer();
        server = nullptr;
    }

    void start()
    {
        server->startServer();
        ASSERT_TRUE(server->waitForState(Network::eServerRunning));
        port = server->getPort();
        ASSERT_GT(port, 0);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    Vantrell::Foundation::AutoPtr<TestServer> server;
    int port = -1;
};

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
        const std::string body = "found=" + std::to_string(threadMarker->value);
        threadMarker->value = 42;
        response.sendBuffer(body.data(), body.size());
    }
};

// Writes until the connection breaks; records when that happened.
class EndlessHandler : public Poco::Net::HTTPRequestHandler
{
public:
    EndlessHandler(std::atomic<bool>& writing, std::atomic<bool>& broke) : _writing(writing), _broke(broke) {}
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override
    {
        response.setChunkedTransferEncoding(true);
        std::ostream& out = response.send();
        const std::string chunk(16384, 'x');
        _writing = true;
        while (out.good())
        {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            out.flush();
        }
        _broke = true;
    }

private:
    std::atomic<bool>& _writing;
    std::atomic<bool>& _broke;
};

std::string curl(const std::string& arguments)
{
    return runCommand("curl -sv --max-time 20 " + arguments + " 2>&1").output;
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

    const RawExchange raw = rawExchange(port, "GET /none HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(raw.response.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << raw.response;
    EXPECT_TRUE(raw.closedByServer);
}

TEST_F(HTTPServerFixture, GarbageRequestGets400AndTheConnectionCloses)
{
    start();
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
    EXPECT_EQ(after.response.find("HTTP/1.1", 1), std::string::npos) << after.response;
    EXPECT_TRUE(after.closedByServer);
}

TEST_F(HTTPServerFixture, FactoriesAreAskedInRegistrationOrderThenTheDefault)
{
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
    for (const Expectation& e : {Expectation{"/both", "first"}, Expectation{"/bother", "first"},
                                 Expectation{"/b", "second"}, Expectation{"/other", "default"}})
    {
        const RawExchange raw = rawExchange(port, std::string("GET ") + e.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(raw.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << e.path << ": " << raw.response;
        EXPECT_EQ(raw.response.substr(raw.response.size() - std::string(e.body).size()), e.body) << e.path;
    }
    // The second factory was asked only for the requests the first did not take.
    EXPECT_EQ(first->asked, 4);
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

    const std::string output = curl(url("/secure") + " " + url("/optional") + " " + url("/plain"));
    EXPECT_NE(output.find("HTTP/1.1 403 Forbidden"), std::string::npos) << output;
    EXPECT_NE(output.find("Content-Length: 0"), std::string::npos) << output;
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
    markersDestroyed = 0;
    const int requests = 6;
    for (int i = 0; i < requests; ++i)
    {
        const RawExchange raw = rawExchange(port, "GET /tls HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_NE(raw.response.find("found=0"), std::string::npos) << raw.response;
    }
    EXPECT_EQ(markersDestroyed, requests);
}

TEST_F(HTTPServerFixture, KeptAliveConnectionClosesAfterEightIdleSeconds)
{
    server->registerFactory(new PathFactory("/text", [] { return new TextHandler("hello"); }));
    start();
    const RawExchange raw = rawExchange(port, "GET /text HTTP/1.1\r\nHost: x\r\n\r\n", 15000);
    EXPECT_NE(raw.response.find("Connection: Keep-Alive"), std::string::npos) << raw.response;
    EXPECT_TRUE(raw.closedByServer);
    EXPECT_GT(raw.seconds, 7.0);
    EXPECT_LT(raw.seconds, 11.0);
}

TEST_F(HTTPServerFixture, StopClosesARunningDownloadAtOnce)
{
    std::atomic<bool> writing{false};
    std::atomic<bool> broke{false};
    server->registerFactory(new PathFactory("/endless", [&] { return new EndlessHandler(writing, broke); }));
    start();

    Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    const std::string request = "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n";
    client.sendBytes(request.data(), static_cast<int>(request.size()));
    // The client does not read: the handler soon blocks in a full socket buffer.
    for (int i = 0; i < 500 && !writing; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(writing);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto before = std::chrono::steady_clock::now();
    server->stopServer();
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
                _clients.insert(request.clientAddress().toString());
            }
            ++_served;
            const std::string body = "n=" + request.getURI().substr(request.getURI().find('?') + 1);
            response.sendBuffer(body.data(), body.size());
        }

    private:
        std::mutex& _mutex;
        std::set<std::string>& _clients;
        std::atomic<int>& _served;
    };

    server->registerFactory(new PathFactory("/count", [&] { return new CountingHandler(clientsMutex, clients, served); }));
    start();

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
    EXPECT_EQ(result.output.rfind("failures=0 reconnects=0\n", 0), 0u) << result.output;
    EXPECT_EQ(served, 64 * 50);
    EXPECT_EQ(clients.size(), 64u);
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
        _ok = runCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                         shellQuote(key) + " -out " + shellQuote(cert) + " >/dev/null 2>&1")
                  .exitCode == 0;
        if (!_ok)
            return;
        Poco::Net::initializeSSL();
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, key, cert, "", Poco::Net::Context::VERIFY_NONE);
        Poco::Net::SSLManager::instance().initializeServer(nullptr, nullptr, context);
    }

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
    Core::InfoUtil::instance().setAreSecureConnectionsSupported(true);

    std::atomic<int> secureRan{0};
    server->registerFactory(new PathFactory("/secure", [&] { return new SecureTextHandler(true, secureRan); }));
    server->registerFactory(new PathFactory("/plain", [] { return new TextHandler("plain"); }));
    start();

    const std::string https = "https://127.0.0.1:" + std::to_string(port);
    const std::string output = curl("-k " + https + "/secure " + https + "/plain");
    EXPECT_NE(output.find("secure=1"), std::string::npos) << output;
    EXPECT_EQ(secureRan, 1);
    EXPECT_NE(output.find("plain"), std::string::npos) << output;

    // Plain HTTP gets no answer from a TLS listener.
    const std::string plain = curl(url("/secure"));
    EXPECT_EQ(plain.find("secure="), std::string::npos) << plain;
    EXPECT_EQ(secureRan, 1);
}

// --- Accept loop

namespace {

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
    Poco::ThreadPool pool(1, 2);
    Network::TCPServer server(new Poco::Net::TCPServerConnectionFactoryImpl<NullConnection>(),
                              Vantrell::Foundation::Callback<void>([&] { ++reports; }), pool, socket);
    server.start();

    // A listening socket that is shut down fails every accept.
    ::shutdown(socket.impl()->sockfd(), SHUT_RDWR);
    for (int i = 0; i < 300 && reports == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(reports, 1);

    server.stop();
    EXPECT_EQ(reports, 1);
    const std::vector<std::string> texts = log.texts("core.server");
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Exception caught in TCPServer", 0) == 0;
    }));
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
        Network::TCPServer server(new Poco::Net::TCPServerConnectionFactoryImpl<NullConnection>(),
                                  Vantrell::Foundation::Callback<void>([&] { ++reports; }), socket);
        server.start();
        EXPECT_THROW(server.start(), Poco::AssertionViolationException);
        const auto before = std::chrono::steady_clock::now();
        server.stop();
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count(), 1.0);
        server.stop();
    }
    EXPECT_EQ(reports, 0);
}
