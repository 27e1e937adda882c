// The accept loop of one server instance: polls the listening socket every 250 ms, hands each
// accepted connection (with TCP no-delay set) to a Poco dispatcher that runs it on a thread
// pool, and ends on the first lasting error, which it reports to its owner through a callback.
// A temporary shortage (descriptors, memory, buffers) only pauses it. It may limit how many
// connections one client address holds open. Started and stopped by its owner's thread; the
// loop runs on its own accept thread.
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
#include <Poco/Timestamp.h>

#include <atomic>
#include <map>
#include <memory>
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

    // At most limit connections of one client address are open at once; the accept loop
    // closes further ones at once. 0, the default, sets no limit. Set before start().
    void setMaxConnectionsPerClient(int limit);
    int maxConnectionsPerClient() const { return _maxConnectionsPerClient; }

    // Pause of the loop after a temporary accept error.
    static const int TEMPORARY_ERROR_PAUSE_MS = 50;

    // "TCPServer: " and the socket's local address.
    static std::string threadName(const Poco::Net::ServerSocket& socket);

    void run() override;

protected:
    // The factory the owner gave, which makes the connections.
    Poco::Net::TCPServerConnectionFactory::Ptr connectionFactory() const { return _pConnectionFactory; }

private:
    class ClientCounts;
    class CountedConnection;
    class CountingConnectionFactory;

    void init(Poco::Net::TCPServerConnectionFactory::Ptr pFactory, Poco::ThreadPool& threadPool,
              Poco::Net::TCPServerParams::Ptr pParams);
    void acceptOne();
    bool admit(Poco::Net::StreamSocket& connection, const Poco::Net::SocketAddress& client);
    void logRefusal(const std::string& client);
    void pauseAfterTemporaryError(const Poco::Exception& exc);
    void reportError();

    Poco::Net::ServerSocket _socket;
    Foundation::Callback<void> _errorCallback; // called once, on the accept thread, after a failed loop
    Poco::Net::TCPServerConnectionFactory::Ptr _pConnectionFactory;
    std::shared_ptr<ClientCounts> _clientCounts; // shared with the connections it counted
    Poco::Net::TCPServerDispatcher* _pDispatcher; // owned reference
    Poco::Thread _acceptThread;
    std::atomic<bool> _stopped; // written by the owner's thread, read by the accept thread
    int _maxConnectionsPerClient;

    // Used on the accept thread only.
    std::map<std::string, Poco::Timestamp> _refusalsLogged; // client address, when its last refusal was logged
    Poco::Timestamp _temporaryErrorLogged;                   // when the last temporary error was logged; 0: never
    int _temporaryErrorsUnlogged;                            // temporary errors since then
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
