/*
 * Accepts connections on one thread and passes them to a Poco dispatcher, keeping a count of open
 * connections for each client address. A count is taken on the accept thread before the socket is
 * queued, moves to the connection object when a pool thread creates it, and is given back when
 * that object is destroyed. Sockets that never get that far are dropped from the count by the
 * accept loop. Errors in the loop are sorted into passing ones, which pause it, and lasting ones,
 * which end it and call the owner back. The owner calls start() and stop() in turn; stop() joins
 * the loop before it stops the dispatcher.
 */
#include "Server/Core/TCPServer.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Timespan.h>

#include <cerrno>
#include <exception>
#include <mutex>

namespace Vantrell {
namespace Halvern {
namespace Network {

namespace {

// In microseconds, so 0.25 s. It bounds how long an idle loop takes to notice _stopped.
const Poco::Timespan POLL_PERIOD(250000);
const int LISTEN_BACKLOG = 64;

// Seconds, then microseconds: 1 s here and 60 s below. Both are compared in microseconds, the unit
// of Poco timestamp differences.
const Poco::Timespan TEMPORARY_ERROR_LOG_PERIOD(1, 0);
const Poco::Timespan REFUSAL_LOG_PERIOD(60, 0);

// Port 0 lets the system choose a free port. A failed bind or listen throws, and so does the
// constructor using this. The returned copy shares the same underlying socket.
Poco::Net::ServerSocket listeningSocket(Poco::UInt16 portNumber)
{
    Poco::Net::ServerSocket socket;
    socket.bind(portNumber);
    socket.listen(LISTEN_BACKLOG);
    return socket;
}

// Shortages that pass by themselves, and a connection the client gave up before we took it.
bool isTemporaryAcceptError(int code)
{
    switch (code)
    {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Needs its own label only where the two values differ; where they are equal it would be a
    // duplicate case and not compile.
    case EWOULDBLOCK:
#endif
        return true;
    default:
        return false;
    }
}

} // namespace

// The open connections of each client address: counted by the accept loop, given back by each
// connection as it ends, on whichever pool thread ends it (connections may outlive the server).
class TCPServer::ClientCounts
{
public:
    // Counts a connection of client unless it has limit open already (0: no limit); the
    // accepted socket stands for it until the connection begins.
    bool admit(const std::string& client, int limit, const Poco::Net::SocketImpl* socket)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A new address starts at 0. With limit 2, two calls raise it to 2 and the third is
        // refused with the count unchanged. A refusal needs at least 1 open, so it never leaves a
        // zero entry behind.
        int& open = _open[client];
        if (limit > 0 && open >= limit)
            return false;
        ++open;
        // Copies of a Poco socket share one SocketImpl, so this pointer still identifies the
        // connection when a pool thread passes it to begin(). It must be recorded before the
        // socket is queued, as that thread may run at once.
        _accepted[socket] = client;
        return true;
    }

    // The connection of an admitted socket begins: its client address.
    std::string begin(const Poco::Net::SocketImpl* socket)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto found = _accepted.find(socket);
        if (found == _accepted.end())
            return std::string();
        // Copied before the erase, which destroys the stored string. With the entry gone, a later
        // begin() or drop() for this socket cannot give the same count back twice.
        std::string client = found->second;
        _accepted.erase(found);
        return client;
    }

    // An admitted socket that never became a connection.
    void drop(const Poco::Net::SocketImpl* socket) { release(begin(socket)); }

    void release(const std::string& client)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto found = _open.find(client);
        if (found == _open.end())
            return;
        // Two open connections go 2, 1, then 0, where the entry is erased, so the map holds only
        // addresses with something open.
        if (--found->second <= 0)
            _open.erase(found);
    }

private:
    std::mutex _mutex; // guards _open and _accepted
    std::map<std::string, int> _open;
    std::map<const Poco::Net::SocketImpl*, std::string> _accepted; // admitted, not yet begun
};

// Runs the owner's connection and gives its client's count back when it ends.
class TCPServer::CountedConnection : public Poco::Net::TCPServerConnection
{
public:
    // Takes ownership of connection. The base class gets its own handle to the same socket, as
    // Poco requires one, while the wrapped connection does the work.
    CountedConnection(const Poco::Net::StreamSocket& socket, Poco::Net::TCPServerConnection* connection,
                      const std::shared_ptr<ClientCounts>& counts, const std::string& client)
        : Poco::Net::TCPServerConnection(socket)
        , _connection(connection)
        , _counts(counts)
        , _client(client)
    {
    }

    ~CountedConnection() override
    {
        // The owner's connection is destroyed first, so its place is not given to another one
        // while it is still cleaning up.
        _connection.reset();
        _counts->release(_client);
    }

    void run() override { _connection->run(); }

private:
    std::unique_ptr<Poco::Net::TCPServerConnection> _connection;
    std::shared_ptr<ClientCounts> _counts;
    std::string _client;
};

// Sits between the dispatcher and the owner's factory, so that each connection the dispatcher runs
// carries its client's count with it.
class TCPServer::CountingConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    CountingConnectionFactory(Poco::Net::TCPServerConnectionFactory::Ptr factory, const std::shared_ptr<ClientCounts>& counts)
        : _factory(factory)
        , _counts(counts)
    {
    }

    // Called by the dispatcher on a pool thread. begin() moves the count from the table of
    // accepted sockets to this call, which hands it on to the returned object.
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override
    {
        const std::string client = _counts->begin(socket.impl());
        Poco::Net::TCPServerConnection* connection = nullptr;
        try
        {
            connection = _factory->createConnection(socket);
        }
        catch (...)
        {
            // begin() has already removed the socket's entry, so drop() would find nothing; the
            // count goes back by address instead.
            _counts->release(client);
            throw;
        }
        return new CountedConnection(socket, connection, _counts, client);
    }

private:
    Poco::Net::TCPServerConnectionFactory::Ptr _factory;
    std::shared_ptr<ClientCounts> _counts;
};

// _socket is declared before _acceptThread and so initialised first, which threadName(_socket)
// relies on. The zero timestamp makes the first temporary error count as long past due, so it is
// logged at once.
TCPServer::TCPServer(Poco::Net::TCPServerConnectionFactory::Ptr pFactory,
                     const Foundation::Callback<void>& errorCallback, Poco::UInt16 portNumber,
                     Poco::Net::TCPServerParams::Ptr pParams)
    : _socket(listeningSocket(portNumber))
    , _errorCallback(errorCallback)
    , _clientCounts(std::make_shared<ClientCounts>())
    , _pDispatcher(nullptr)
    , _acceptThread(threadName(_socket))
    , _stopped(true)
    , _maxConnectionsPerClient(0)
    , _temporaryErrorLogged(0)
    , _temporaryErrorsUnlogged(0)
{
    init(pFactory, Poco::ThreadPool::defaultPool(), pParams);
}

TCPServer::TCPServer(Poco::Net::TCPServerConnectionFactory::Ptr pFactory,
                     const Foundation::Callback<void>& errorCallback, const Poco::Net::ServerSocket& socket,
                     Poco::Net::TCPServerParams::Ptr pParams)
    : _socket(socket)
    , _errorCallback(errorCallback)
    , _clientCounts(std::make_shared<ClientCounts>())
    , _pDispatcher(nullptr)
    , _acceptThread(threadName(_socket))
    , _stopped(true)
    , _maxConnectionsPerClient(0)
    , _temporaryErrorLogged(0)
    , _temporaryErrorsUnlogged(0)
{
    init(pFactory, Poco::ThreadPool::defaultPool(), pParams);
}

// The dispatcher keeps a reference to threadPool, so the pool must outlive this server and its
// running connections.
TCPServer::TCPServer(Poco::Net::TCPServerConnectionFactory::Ptr pFactory,
                     const Foundation::Callback<void>& errorCallback, Poco::ThreadPool& threadPool,
                     const Poco::Net::ServerSocket& socket, Poco::Net::TCPServerParams::Ptr pParams)
    : _socket(socket)
    , _errorCallback(errorCallback)
    , _clientCounts(std::make_shared<ClientCounts>())
    , _pDispatcher(nullptr)
    , _acceptThread(threadName(_socket))
    , _stopped(true)
    , _maxConnectionsPerClient(0)
    , _temporaryErrorLogged(0)
    , _temporaryErrorsUnlogged(0)
{
    init(pFactory, threadPool, pParams);
}

// The dispatcher is given the counting wrapper, while connectionFactory() keeps returning the
// owner's own factory. With null pParams Poco uses its default parameters.
void TCPServer::init(Poco::Net::TCPServerConnectionFactory::Ptr pFactory, Poco::ThreadPool& threadPool,
                     Poco::Net::TCPServerParams::Ptr pParams)
{
    _pConnectionFactory = pFactory;
    _pDispatcher = new Poco::Net::TCPServerDispatcher(new CountingConnectionFactory(pFactory, _clientCounts),
                                                      threadPool, pParams);
}

void TCPServer::setMaxConnectionsPerClient(int limit)
{
    // Negative values also mean no limit: -3 is stored as 0.
    _maxConnectionsPerClient = limit > 0 ? limit : 0;
}

TCPServer::~TCPServer()
{
    try
    {
        stop();
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Stopping the TCP server failed: %s", exc.displayText().c_str());
    }
    catch (...)
    {
        TAVR_ERROR("Stopping the TCP server failed");
    }
    // Released rather than deleted, because the dispatcher is reference counted and pool threads
    // still running connections hold references of their own.
    _pDispatcher->release();
}

void TCPServer::start()
{
    if (!_stopped)
        Poco::Bugcheck::assertion("_stopped", "Server/Core/TCPServer", __LINE__);
    // Cleared before the thread starts; otherwise run() could see the old value and return at
    // once.
    _stopped = false;
    _acceptThread.start(*this);
}

// The accept thread is joined before the dispatcher stops, so nothing is queued on a stopped
// dispatcher. After a loop that ended by an error _stopped is still false, so this call is still
// needed to join it. It must not run on the accept thread, which would wait for itself.
void TCPServer::stop()
{
    if (_stopped)
        return;
    _stopped = true;
    _acceptThread.join();
    _pDispatcher->stop();
}

// Each pass waits for a connection or a timeout and then reads _stopped again. Temporary errors
// use continue and keep the loop going; other exceptions break out to reportError().
void TCPServer::run()
{
    while (!_stopped)
    {
        bool readable = false;
        try
        {
            readable = _socket.poll(POLL_PERIOD, Poco::Net::Socket::SELECT_READ);
        }
        catch (const Poco::Exception& exc)
        {
            // Polling takes a descriptor of its own.
            if (isTemporaryAcceptError(exc.code()))
            {
                pauseAfterTemporaryError(exc);
                continue;
            }
            TAVR_ERROR("Exception caught in TCPServer while polling the socket: %s", exc.displayText().c_str());
            break;
        }
        catch (const std::exception& exc)
        {
            TAVR_ERROR("std::exception caught in TCPServer while polling the socket: %s", exc.what());
            break;
        }
        catch (...)
        {
            TAVR_ERROR("unknown exception caught in TCPServer while polling the socket!");
            break;
        }
        if (!readable)
            continue;

        try
        {
            acceptOne();
        }
        catch (const Poco::Exception& exc)
        {
            // Rebuilding the server would cut every open connection for a shortage that passes
            // by itself.
            if (isTemporaryAcceptError(exc.code()))
            {
                pauseAfterTemporaryError(exc);
                continue;
            }
            TAVR_ERROR("Exception caught in TCPServer: %s", exc.displayText().c_str());
            break;
        }
        catch (const std::exception& exc)
        {
            TAVR_ERROR("std::exception caught in TCPServer: %s", exc.what());
            break;
        }
        catch (...)
        {
            TAVR_ERROR("unknown exception caught in TCPServer");
            break;
        }
    }
    reportError();
}

// Once admit() has counted the connection, each way out must either leave the socket with the
// dispatcher or drop its count, or the address would lose a place for good.
void TCPServer::acceptOne()
{
    Poco::Net::SocketAddress client;
    Poco::Net::StreamSocket connection = _socket.acceptConnection(client);
    if (!admit(connection, client))
        return;
    try
    {
        connection.setNoDelay(true);
        // Only the accept thread queues connections on this dispatcher, so a change in the refused
        // total across enqueue() is due to this socket.
        const int refusedBefore = _pDispatcher->refusedConnections();
        _pDispatcher->enqueue(connection);
        // A full queue drops the socket without a word.
        if (_pDispatcher->refusedConnections() != refusedBefore)
            _clientCounts->drop(connection.impl());
    }
    catch (...)
    {
        _clientCounts->drop(connection.impl());
        // Passed on so that run() can decide by the error code whether to pause or to end.
        throw;
    }
}

bool TCPServer::admit(Poco::Net::StreamSocket& connection, const Poco::Net::SocketAddress& client)
{
    // The host without its port: connections from ports 5001 and 5002 of one host share a count.
    const std::string address = client.host().toString();
    if (_clientCounts->admit(address, _maxConnectionsPerClient, connection.impl()))
        return true;
    logRefusal(address);
    connection.close();
    return false;
}

// The period runs from the last logged refusal, since silent ones do not update the time. After a
// line at 0 s, refusals at 10 s and 59 s stay silent and one at 60 s is logged. The clean-up may
// erase this client's old entry too, so found is not used after it.
void TCPServer::logRefusal(const std::string& client)
{
    const Poco::Timestamp now;
    auto found = _refusalsLogged.find(client);
    if (found != _refusalsLogged.end() && now - found->second < REFUSAL_LOG_PERIOD.totalMicroseconds())
        return;
    // Forget addresses whose minute has passed, so the table stays small.
    for (auto entry = _refusalsLogged.begin(); entry != _refusalsLogged.end();)
    {
        if (now - entry->second >= REFUSAL_LOG_PERIOD.totalMicroseconds())
            entry = _refusalsLogged.erase(entry);
        else
            ++entry;
    }
    _refusalsLogged[client] = now;
    TAVR_WARNING("Refusing connections from %s: it has %i open already", client.c_str(), _maxConnectionsPerClient);
}

// The pause keeps the loop from spinning, because a connection that could not be accepted may
// leave the socket readable. At 50 ms a pass, a lasting shortage gives at most about 20 errors a
// second: the first is reported at once, later ones as a total about once a second.
void TCPServer::pauseAfterTemporaryError(const Poco::Exception& exc)
{
    ++_temporaryErrorsUnlogged;
    if (_temporaryErrorLogged.isElapsed(TEMPORARY_ERROR_LOG_PERIOD.totalMicroseconds()))
    {
        TAVR_WARNING("Cannot accept a connection for now (%i times since the last report): %s",
                     _temporaryErrorsUnlogged, exc.displayText().c_str());
        _temporaryErrorLogged.update();
        _temporaryErrorsUnlogged = 0;
    }
    Poco::Thread::sleep(TEMPORARY_ERROR_PAUSE_MS);
}

void TCPServer::reportError()
{
    // A loop ended by stop() has nothing to report.
    if (_stopped || _errorCallback.isEmpty())
        return;
    TAVR_WARNING("Reporting server error");
    // _stopped stays false here, so the owner has to call stop() before it can start() again.
    _errorCallback();
}

const Poco::Net::TCPServerParams& TCPServer::params() const
{
    return _pDispatcher->params();
}

int TCPServer::currentThreads() const
{
    return _pDispatcher->currentThreads();
}

int TCPServer::totalConnections() const
{
    return _pDispatcher->totalConnections();
}

int TCPServer::currentConnections() const
{
    return _pDispatcher->currentConnections();
}

int TCPServer::maxConcurrentConnections() const
{
    return _pDispatcher->maxConcurrentConnections();
}

int TCPServer::queuedConnections() const
{
    return _pDispatcher->queuedConnections();
}

// Counts what the dispatcher turned away. Connections over the per-client limit are closed in
// admit() before they reach it and are not included.
int TCPServer::refusedConnections() const
{
    return _pDispatcher->refusedConnections();
}

// Static, so the constructors can call it while the object is still being built. The address comes
// from the bound socket, so it shows the real port even when port 0 was asked for.
std::string TCPServer::threadName(const Poco::Net::ServerSocket& socket)
{
    return "TCPServer: " + socket.address().toString();
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
