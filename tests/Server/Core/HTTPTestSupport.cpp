/*
 * Lets tests drive a BaseServer subclass and observe it through real loopback sockets.
 * findFreePorts picks a base port by trial binds, and PortHolder can occupy ports from a separate
 * process. TestServer's hooks run test callbacks or block on an event, so a test can steer a start
 * from another thread. rawExchange, readUntilClosed and isListening then show what a client sees,
 * while the factories and handlers supply simple answers.
 */
#include "HTTPTestSupport.h"

#include "Server/Core/InfoUtil.h"
#include "Server/Foundation/RunLoop.h"
#include "support/ProgramEnd.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace PelloroTest {

using namespace Vantrell::Halvern;

void prepareHTTPServerTests()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        try
        {
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::IllegalStateException&)
        {
        }
    });
    // Outside call_once, so each call turns secure connections off again even if an earlier test
    // turned them on.
    Core::InfoUtil::instance().setAreSecureConnectionsSupported(false);
}

// --- TestServer

TestServer::TestServer(int initialPort, int maxThreads)
    : BaseServer(20, true)
    , _initialPort(initialPort)
    , _pool("TestServer", 2, maxThreads, 60)
{
}

TestServer::~TestServer()
{
    // Stopped here rather than in the base destructor, where virtual calls would no longer reach
    // this class's hooks. The join follows so that no pool thread is still working when the
    // members are destroyed.
    stopServer();
    _pool.joinAll();
}

Poco::ThreadPool& TestServer::threadPool()
{
    // An exception thrown by the callback leaves through this hook in place of the pool, which is
    // how a test makes the attempt fail.
    if (onThreadPool)
        onThreadPool();
    return _pool;
}

int TestServer::initialPort()
{
    if (onInitialPort)
        onInitialPort();
    return _initialPort;
}

bool TestServer::prepareForStart()
{
    // Signalled before the wait, so a test can wait for entry, act while the start is held, then
    // call releaseStart. The release event resets itself after one waiter, and _holdStart stays
    // true, so a later start needs its own release. allowStart is read last and may be changed
    // during the hold.
    startEntered.set();
    if (_holdStart)
        _startReleased.wait();
    return allowStart;
}

bool TestServer::waitForState(Network::ServerState expected, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (state() == expected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look catches a change made during the final sleep; with timeoutMs 0 it is the only
    // look.
    return state() == expected;
}

// --- Factories and handlers

PathFactory::PathFactory(const std::string& prefix, std::function<Poco::Net::HTTPRequestHandler*()> make)
    : _prefix(prefix)
    , _make(make)
{
}

Poco::Net::HTTPRequestHandler* PathFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    ++asked;
    // A plain text prefix, not a path segment: "/a" also claims "/abc". A URI shorter than the
    // prefix compares unequal and is declined.
    if (request.getURI().compare(0, _prefix.size(), _prefix) != 0)
        return nullptr;
    ++claimed;
    return _make();
}

void TextHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    response.setContentType("text/plain");
    response.sendBuffer(_body.data(), _body.size());
}

void SecureTextHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                                      bool secure)
{
    ++_ran;
    const std::string body = secure ? "secure=1" : "secure=0";
    response.sendBuffer(body.data(), body.size());
}

// --- Ports

namespace {

bool canBind(const Poco::Net::SocketAddress& address)
{
    try
    {
        Poco::Net::ServerSocket socket;
        // Address and port reuse are off so that a port in use makes the bind fail. The IPv6
        // socket is IPv6-only, so its wildcard does not also cover IPv4. The socket closes on
        // return: this probes the port without reserving it.
        if (address.family() == Poco::Net::SocketAddress::IPv6)
            socket.bind6(address, false, false, true);
        else
            socket.bind(address, false, false);
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

bool isFree(int port)
{
    const Poco::UInt16 p = static_cast<Poco::UInt16>(port);
    return canBind(Poco::Net::SocketAddress(Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv4), p)) &&
           canBind(Poco::Net::SocketAddress(Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv6), p));
}

} // namespace

int findFreePorts(int count)
{
    // Away from the ephemeral range, so clients' own ports do not take ours meanwhile.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 30000);
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        const int base = pick(random);
        bool allFree = true;
        // Stops at the first taken port and draws a new base. With count 3 and base 25000 it tries
        // 25000, 25001 and 25002; a base of 30000 would reach 30002.
        for (int i = 0; i < count && allFree; ++i)
            allFree = isFree(base + i);
        if (allFree)
            return base;
    }
    throw Poco::RuntimeException("no free port range");
}

PortHolder::PortHolder(const std::vector<int>& ports)
{
    // Ports 8001 and 8002 become "8001,8002" inside the Python list. The child prints "ready" only
    // after every port is listening; a failed bind ends it with nothing printed.
    std::string list;
    for (int port : ports)
        list += (list.empty() ? "" : ",") + std::to_string(port);
    const std::string script =
        "import socket, sys\n"
        "held = []\n"
        "for port in [" + list + "]:\n"
        "    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
        "    s.bind(('127.0.0.1', port))\n"
        "    s.listen(1)\n"
        "    held.append(s)\n"
        "sys.stdout.write('ready\\n')\n"
        "sys.stdout.flush()\n"
        "sys.stdin.read()\n";

    int out[2];
    int in[2];
    if (pipe(out) != 0 || pipe(in) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Without this the child would hold the write end of its own stdin and never see it close.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    const char* argv[] = {"python3", "-c", script.c_str(), nullptr};
    const int rc = posix_spawnp(&_pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copy of the write end, so the read below returns 0 if the child dies
    // before reporting.
    close(out[1]);
    close(in[0]);
    if (rc != 0)
    {
        // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling it.
        _pid = -1;
        close(out[0]);
        close(in[1]);
        return;
    }
    // stdin stays open in the child until we kill it.
    char line[16] = {};
    const ssize_t n = read(out[0], line, sizeof(line) - 1);
    _ready = n > 0 && std::string(line, static_cast<size_t>(n)).find("ready") == 0;
    close(out[0]);
    _stdinFd = in[1];
}

PortHolder::~PortHolder()
{
    // The guard matters: kill with -1 would signal every process we may signal. stdin is closed
    // only after the wait, since closing it earlier would let the child exit by itself.
    if (_pid > 0)
    {
        kill(_pid, SIGTERM);
        int status = 0;
        waitpid(_pid, &status, 0);
        PelloroTest::expectOrderlyEnd("python3 (holding ports)", status, {0}, SIGTERM);
    }
    if (_stdinFd >= 0)
        close(_stdinFd);
}

// --- Raw exchanges

RawExchange rawExchange(int port, const std::string& request, int timeoutMs)
{
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    const auto start = std::chrono::steady_clock::now();
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    const int elapsedMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    // Sending uses up part of the budget: 200 ms of 5000 leaves 4800 for reading. The time is then
    // overwritten to include the sending, but not the connect.
    RawExchange result = readUntilClosed(socket, std::max(0, timeoutMs - elapsedMs));
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

RawExchange readUntilClosed(Poco::Net::StreamSocket& socket, int timeoutMs)
{
    RawExchange result;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Waits in 50 ms slices so the deadline is checked even when the server is silent. On a
        // timeout the bytes received so far are returned and closedByServer stays false.
        if (!socket.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ))
            continue;
        int n = 0;
        try
        {
            n = socket.receiveBytes(buffer, sizeof(buffer));
        }
        catch (const Poco::Exception&)
        {
            n = 0; // a reset is an end too
        }
        if (n <= 0)
        {
            result.closedByServer = true;
            break;
        }
        result.response.append(buffer, static_cast<size_t>(n));
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

bool isListening(int port)
{
    try
    {
        // The probe is a real connection, which the server may see open and close without a
        // request. A connect that takes over a second counts as not listening.
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), Poco::Timespan(1, 0));
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

} // namespace PelloroTest
