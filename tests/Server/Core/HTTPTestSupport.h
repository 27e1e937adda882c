// Shared pieces of the HTTP server tests: a BaseServer subclass with its own pool and hook
// counters, path-claiming factories and handlers, free-port search, a child process that holds
// ports, and a raw-socket exchange. Used on the test's thread unless said otherwise.
#pragma once

#include "Server/Core/BaseServer.h"
#include "Server/Core/HTTPRequestHandlerFactory.h"
#include "Server/Core/SecureHTTPRequestHandler.h"

#include <Poco/Event.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/ThreadPool.h>

#include <sys/types.h>

#include <thread>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace PelloroTest {

// Once per test program: the default run loop, a plain (non-TLS) server, SIGPIPE ignored as
// the engine host does.
void prepareHTTPServerTests();

// The server under test: counts its hooks (from any thread) and can hold a start in
// prepareForStart until released.
class TestServer : public Vantrell::Halvern::Network::BaseServer
{
public:
    explicit TestServer(int initialPort, int maxThreads = 96);
    ~TestServer() override;

    Poco::ThreadPool& threadPool() override;
    int initialPort() override;

    bool prepareForStart() override;
    void onServerStarted() override { ++started; }
    void prepareForStop() override { ++preparedForStop; }
    void onServerStopped() override { ++stopped; }

    // The accept loop's error report, as the accept thread would make it.
    void reportAcceptLoopError() { restartServerOnError(); }

    // Waits up to timeoutMs for the state; true when reached.
    bool waitForState(Vantrell::Halvern::Network::ServerState expected, int timeoutMs = 10000) const;

    // Next starts block in prepareForStart until releaseStart(); answers allowStart then.
    void holdStart() { _holdStart = true; }
    void releaseStart() { _startReleased.set(); }
    Poco::Event startEntered; // set when prepareForStart is entered

    // Called, when set, as the hooks of the same name are entered: lets a test make a start
    // attempt fail. Set before starting.
    std::function<void()> onInitialPort;
    std::function<void()> onThreadPool;

    std::atomic<bool> allowStart{true};
    std::atomic<int> started{0};
    std::atomic<int> preparedForStop{0};
    std::atomic<int> stopped{0};

private:
    int _initialPort;
    Poco::ThreadPool _pool;
    std::atomic<bool> _holdStart{false};
    Poco::Event _startReleased;
};

// Claims every request whose URI starts with prefix, with a handler made by make; counts
// the requests it was asked about.
class PathFactory : public Vantrell::Halvern::Network::HTTPRequestHandlerFactory
{
public:
    PathFactory(const std::string& prefix, std::function<Poco::Net::HTTPRequestHandler*()> make);
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    std::atomic<int> asked{0};
    std::atomic<int> claimed{0};

private:
    std::string _prefix;
    std::function<Poco::Net::HTTPRequestHandler*()> _make;
};

// Answers 200 with a fixed body and its length, so connections stay alive.
class TextHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit TextHandler(const std::string& body) : _body(body) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    std::string _body;
};

// A SecureHTTPRequestHandler that answers "secure=<0|1>" and records that it ran.
class SecureTextHandler : public Vantrell::Halvern::Network::SecureHTTPRequestHandler
{
public:
    SecureTextHandler(bool requiresSecure, std::atomic<int>& ran) : _requiresSecure(requiresSecure), _ran(ran) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool secure) override;
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest&) const override { return _requiresSecure; }

private:
    bool _requiresSecure;
    std::atomic<int>& _ran;
};

// A free TCP port on both 0.0.0.0 and :: with count - 1 free ports after it.
int findFreePorts(int count);

// A python3 child listening on 127.0.0.1 at each port until destroyed (stopped by its pid).
class PortHolder
{
public:
    explicit PortHolder(const std::vector<int>& ports);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool ready() const { return _ready; }

private:
    pid_t _pid = -1;
    int _stdinFd = -1;
    bool _ready = false;
};

// Sends request on a new connection to 127.0.0.1:port and reads until the server closes or
// timeoutMs passes; closedByServer tells which.
struct RawExchange
{
    std::string response;
    bool closedByServer = false;
    double seconds = 0; // from sending to the end of reading
};
RawExchange rawExchange(int port, const std::string& request, int timeoutMs = 5000);

// Reads from a connection until the server closes it or timeoutMs pass.
RawExchange readUntilClosed(Poco::Net::StreamSocket& socket, int timeoutMs);

// True when something accepts TCP connections on 127.0.0.1:port.
bool isListening(int port);

} // namespace PelloroTest
