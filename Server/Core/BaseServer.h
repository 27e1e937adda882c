// The engine's HTTP server as its owner sees it: started and stopped, it probes 20 ports from
// initialPort() for a free one, listens dual-stack (plain or TLS), serves connections on the
// subclass's thread pool through the registered request-handler factories, and rebuilds
// itself 3000 ms after its accept loop fails. Subclasses supply the first port and the pool
// and may follow every step through the virtual hooks.
//
// Reference-counted and held by AutoPtr. The owner's thread starts, stops, registers and
// queries; start attempts run on the default AsyncExecutor, delayed restarts on the default
// RunLoop, error reports arrive on the accept thread.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"
#include "Server/Core/HTTPServer.h"
#include "Server/Core/Logging.h"
#include "Server/Core/ServerState.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObject.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/SharedPtr.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Network {

class BaseServer : public Foundation::RefCountedObject
{
    TAVR_DECLARE_LOGGING("core.server")

public:
    // Consecutive ports one start attempt tries, from initialPort() upwards.
    static const int TRY_PORTS = 20;
    // Delay of a rebuild after the accept loop failed, counted from the last failure.
    static const std::uint32_t RESTART_DELAY_MS = 3000;

    // The first argument is not used: an attempt always tries TRY_PORTS ports. reuseAddress
    // is passed to every bind of the listening socket.
    BaseServer(int tryPorts, bool reuseAddress);

    // Owners call stopServer() first; a server instance still running is torn down here.
    ~BaseServer() override;

    BaseServer(const BaseServer&) = delete;
    BaseServer& operator=(const BaseServer&) = delete;

    // Appends a factory; factories are asked in registration order. Not locked: register
    // before starting. Factories registered later take effect at the next start.
    void registerFactory(const HTTPRequestHandlerFactory::Ptr& factory);

    // The factory asked when no registered one takes a request; may be empty.
    void setDefaultFactory(const HTTPRequestHandlerFactory::Ptr& factory);

    // At most limit connections of one client address are open at once; further ones are
    // closed as soon as they are accepted. 0: no limit. 16 unless set; takes effect at the
    // next start.
    void setMaxConnectionsPerClient(int limit);
    int maxConnectionsPerClient() const;

    // How long a request's header may take to arrive whole, from its first byte; a connection
    // whose header is late is closed without an answer. 10 s unless set; takes effect at the
    // next start.
    void setRequestHeaderTimeout(const Poco::Timespan& timeout);
    Poco::Timespan requestHeaderTimeout() const;

    // Hands a start attempt to the default executor and returns at once. Does nothing while
    // running or while an attempt is already on its way. The outcome shows in state(), the
    // hooks and the log: eServerRunning, or eServerStopped after the attempt gave up.
    void startServer();

    // Returns when the server is stopped: waits for a start attempt in progress, stops the
    // running instance and cancels a pending restart. The listening socket stays open for
    // the next start.
    void stopServer();

    // A full stop and a start attempt, on the default executor; only while starting or
    // running.
    void restartServer();

    ServerState state() const;

    // True while starting or running.
    bool isRunning() const;

    // The local port of the running instance; -1 when there is none.
    int getPort() const;

    // An address clients on the network can reach this server at: the listening address when
    // bound to a specific one; else the first IPv4 address of the interface that carries the
    // default route, else the first IPv4 address of any interface that is neither loopback
    // nor link-local, else such an IPv6 address, else the wildcard. 0.0.0.0:0 when not running.
    Poco::Net::SocketAddress boundAddress() const;

    // --- Hooks

    // First step of every start attempt; false cancels it (state eServerStopped).
    virtual bool prepareForStart();
    // After the state moved from eServerStarting to eServerRunning.
    virtual void onServerStarted();
    // During a stop, once the state is eServerStopping, before waiting for a start attempt.
    virtual void prepareForStop();
    // After a server instance has been stopped.
    virtual void onServerStopped();
    // After every actual change of the state, with the state mutex held.
    virtual void onStateChanged();

    // The pool that serves connections; must outlive every server instance.
    virtual Poco::ThreadPool& threadPool() = 0;
    // The first port a start attempt tries.
    virtual int initialPort() = 0;

protected:
    // The state mutex (recursive): subclasses guard what their hooks share with it, since
    // onStateChanged() runs with it held.
    Poco::Mutex& stateMutex() const { return _stateMutex; }

    void setState(ServerState state);
    // Sets state only when the current one is expected; true when it did.
    bool setStateIfInState(ServerState state, ServerState expected);

    // A new, not yet started, server instance over socket with a compound factory of the
    // current factories.
    HTTPServer* newServerInstance(const Poco::Net::ServerSocket& socket);

    // The accept loop's error report: (re)schedules a rebuild RESTART_DELAY_MS from now on the
    // default run loop.
    void restartServerOnError();

    // Waits until no start attempt is scheduled or running (at once when none is).
    void waitForServerStartStop();

private:
    class AttemptTicket;
    friend class AttemptTicket;

    void startServerInternal();
    void runStartAttempt();
    void failStartAttempt();
    void restartServerInternal();
    void stopServerInternal();
    void beginAttemptLocked();
    void endAttempt();
    void cancelPendingRestartLocked();
    void openServerSocket(int port);
    void bindIPv4Fallback(int port);
    void closeServerSocket();
    Poco::SharedPtr<Poco::Net::ServerSocket> createServerSocket() const;

    static bool preferredInterfaceAddress(Poco::Net::IPAddress& address);

    const int _tryPorts;
    const bool _reuseAddress;
    Poco::Event _startStopEvent; // auto-reset; set when the last scheduled attempt has ended
    ServerState _state;
    std::unique_ptr<HTTPServer> _serverInstance;
    std::uint64_t _restartPerformId;                       // 0 when no restart is pending
    Poco::SharedPtr<Poco::Net::ServerSocket> _serverSocket; // outlives instances; used by attempts only
    bool _serverSocketListening;                           // _serverSocket got as far as listening
    Foundation::List<HTTPRequestHandlerFactory::Ptr> _factories;
    HTTPRequestHandlerFactory::Ptr _defaultFactory;
    int _attempts;                    // start attempts scheduled or running
    int _maxConnectionsPerClient;
    Poco::Timespan _requestHeaderTimeout;
    mutable Poco::Mutex _stateMutex;  // guards _state, _serverInstance, _restartPerformId, _attempts and the two limits
    Poco::FastMutex _attemptMutex;    // held by a running attempt: attempts share _serverSocket
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
