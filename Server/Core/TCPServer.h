// The accept loop of one server instance: polls the listening socket every 250 ms, hands each
// accepted connection (with TCP no-delay set) to a Poco dispatcher that runs it on a thread
// pool, and ends on the first error, which it reports to its owner through a callback. Started
// and stopped by its owner's thread; the loop runs on its own accept thread.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/Callback.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Network {

class TCPServer : public Poco::Runnable
{
    TAVR_DECLARE_LOGGING("core.server")

public:
    // A new listening socket on portNumber (backlog 64), served on Poco's default pool.
    TCPServer(Poco::Net::TCPServerConnectionFactory::Ptr pFactory, const Foundation::Callback<void>& errorCallback,
              Poco::UInt16 portNumber = 0, Poco::Net::TCPServerParams::Ptr pParams = 0);
    // The given listening socket, served on Poco's default pool.
    TCPServer(Poco::Net::TCPServerConnectionFactory::Ptr pFactory, const Foundation::Callback<void>& errorCallback,
              const Poco::Net::ServerSocket& socket, Poco::Net::TCPServerParams::Ptr pParams = 0);
    // The given listening socket, served on threadPool.
    TCPServer(Poco::Net::TCPServerConnectionFactory::Ptr pFactory, const Foundation::Callback<void>& errorCallback,
              Poco::ThreadPool& threadPool, const Poco::Net::ServerSocket& socket,
              Poco::Net::TCPServerParams::Ptr pParams = 0);

    // Stops the loop and the dispatcher.
    ~TCPServer() override;

    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // Starts the accept thread; a second start without a stop is a programming error.
    void start();

    // Ends the loop (within one poll period), joins the accept thread and stops the
    // dispatcher. Connections already running go on until they end. Does nothing when stopped.
    void stop();

    const Poco::Net::TCPServerParams& params() const;
    int currentThreads() const;
    int totalConnections() const;
    int currentConnections() const;
    int maxConcurrentConnections() const;
    int queuedConnections() const;
    int refusedConnections() const;

    // The listening socket (a handle sharing the owner's).
    const Poco::Net::ServerSocket& socket() const { return _socket; }

    // "TCPServer: " and the socket's local address.
    static std::string threadName(const Poco::Net::ServerSocket& socket);

    void run() override;

private:
    void init(Poco::Net::TCPServerConnectionFactory::Ptr pFactory, Poco::ThreadPool& threadPool,
              Poco::Net::TCPServerParams::Ptr pParams);
    void reportError();

    Poco::Net::ServerSocket _socket;
    Foundation::Callback<void> _errorCallback; // called once, on the accept thread, after a failed loop
    Poco::Net::TCPServerDispatcher* _pDispatcher; // owned reference
    Poco::Thread _acceptThread;
    std::atomic<bool> _stopped; // written by the owner's thread, read by the accept thread
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
