// The engine's HTTP server for tests and test tools: a BaseServer with its own pool on a free
// port, started and stopped by its owner, serving through the factories registered before
// start, over plain HTTP. Header-only; link `core`. The default run loop must be initialised.
#pragma once

#include "Server/Core/BaseServer.h"
#include "Server/Core/InfoUtil.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <string>
#include <thread>

namespace PelloroTest {

class LoopbackHTTPServer : public Vantrell::Halvern::Network::BaseServer
{
public:
    // maxThreads bounds the connections served at once.
    explicit LoopbackHTTPServer(int maxThreads = 32)
        : BaseServer(TRY_PORTS, true)
        , _pool(2, maxThreads)
        , _initialPort(freePort())
    {
        // Plain HTTP: receivers and test clients fetch live streams without TLS.
        Vantrell::Halvern::Core::InfoUtil::instance().setAreSecureConnectionsSupported(false);
    }

    ~LoopbackHTTPServer() override { stopServer(); }

    Poco::ThreadPool& threadPool() override { return _pool; }
    int initialPort() override { return _initialPort; }

    // Starts and waits up to timeoutMs for the port; -1 when the server did not come up.
    int startAndWait(int timeoutMs = 10000)
    {
        startServer();
        for (int waited = 0; waited < timeoutMs; waited += 10)
        {
            if (getPort() > 0)
                return getPort();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return getPort();
    }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(getPort()) + path;
    }

    // A port nothing listens on right now.
    static int freePort()
    {
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        const int port = probe.address().port();
        probe.close();
        return port;
    }

private:
    Poco::ThreadPool _pool;
    int _initialPort;
};

} // namespace PelloroTest
