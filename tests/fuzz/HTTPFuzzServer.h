// The engine's HTTP server for the fuzz targets that speak to it: started once per process on
// a free loopback port with the factories given, in a HOME of its own. Each input goes out on
// a connection of its own, whose sending side is then closed; the answer is read to its end.
#pragma once

#include "support/LoopbackHTTPServer.h"

#include "Server/Core/HTTPRequestHandlerFactory.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

namespace Fuzz {

// Sets HOME and the XDG folders to a new temporary folder, removed at exit: what the engine
// writes of its settings stays out of the user's own.
inline void privateHome()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pelloro-fuzz-home-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        std::abort();
    static const std::string home = pattern;
    setenv("HOME", home.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        setenv(name, (home + "/" + name).c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    });
}

// Aborts unless the server answered in HTTP/1.x or not at all.
inline void requireHTTPAnswer(const std::string& answer)
{
    if (!answer.empty() && answer.compare(0, 7, "HTTP/1.") != 0)
    {
        std::fprintf(stderr, "the answer is no HTTP/1.x:\n%s\n", answer.c_str());
        std::abort();
    }
}

class HTTPServer
{
public:
    explicit HTTPServer(std::initializer_list<Vantrell::Halvern::Network::HTTPRequestHandlerFactory::Ptr> factories)
    {
        std::signal(SIGPIPE, SIG_IGN);
        try
        {
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::IllegalStateException&)
        {
        }
        _server = new PelloroTest::LoopbackHTTPServer(8);
        for (const auto& factory : factories)
            _server->registerFactory(factory);
        // One connection after another, each closed by the client: a closing one must not count
        // against the next.
        _server->setMaxConnectionsPerClient(0);
        _port = _server->startAndWait();
        if (_port <= 0)
        {
            std::fprintf(stderr, "the HTTP server did not start\n");
            std::abort();
        }
    }

    ~HTTPServer()
    {
        if (_server)
            _server->stopServer();
    }

    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // What the server answers to the bytes; aborts when it has not closed the connection
    // within 20 s of the end of the input.
    std::string exchange(const std::string& request)
    {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(_port)));
        // Reset at close: a connection per input would otherwise leave the ports in TIME_WAIT.
        socket.setLinger(true, 0);
        // Sent from a thread of its own: a server that answers before reading everything
        // must not stop the sending.
        std::thread sender([&socket, &request] {
            try
            {
                std::size_t sent = 0;
                while (sent < request.size())
                {
                    const int n = socket.sendBytes(request.data() + sent, static_cast<int>(request.size() - sent));
                    if (n <= 0)
                        break;
                    sent += static_cast<std::size_t>(n);
                }
                socket.shutdownSend();
            }
            catch (const Poco::Exception&)
            {
                // The server closed first.
            }
        });
        std::string answer;
        bool late = false;
        try
        {
            socket.setReceiveTimeout(Poco::Timespan(20, 0));
            char buffer[16384];
            for (;;)
            {
                const int n = socket.receiveBytes(buffer, sizeof(buffer));
                if (n <= 0)
                    break;
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
        catch (const Poco::TimeoutException&)
        {
            late = true;
        }
        catch (const Poco::Exception&)
        {
            // A reset after the answer.
        }
        sender.join();
        socket.close();
        if (late)
        {
            std::fprintf(stderr, "the server kept the connection open 20 s after the input\n");
            std::abort();
        }
        return answer;
    }

private:
    // Counted, as every server is: a start attempt still on the run loop holds it too.
    Vantrell::Foundation::AutoPtr<PelloroTest::LoopbackHTTPServer> _server;
    int _port = 0;
};

} // namespace Fuzz
