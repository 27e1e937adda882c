#include "Server/Core/BaseServer.h"

#include "Server/Core/CompoundFactory.h"
#include "Server/Core/HTTPServerConnectionFactory.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/ReferenceOwnershipPolicy.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/ScopedUnlock.h>
#include <Poco/Timespan.h>

#include <climits>
#include <exception>
#include <fstream>
#include <sstream>

namespace Vantrell {
namespace Halvern {
namespace Network {

using Foundation::EnumString;

namespace {

const int LISTEN_BACKLOG = 64;
const int SOCKET_BUFFER_SIZE = 262144;
const int FALLBACK_SOCKET_BUFFER_SIZE = 65536;
const Poco::Timespan SOCKET_TIMEOUT(120, 0);
const char* const SERVER_NAME = "MorvaleServerHD";
const Poco::Timespan KEEP_ALIVE_TIMEOUT(8, 0);
// Poco's default is 10 s: the longest a stop may wait for a dispatcher that missed it.
const Poco::Timespan DISPATCHER_IDLE_TIME(1, 0);
const char* const ADDRESS_IN_USE = "Address already in use";

bool isAddressInUse(const Poco::IOException& exc)
{
    return exc.message().compare(0, std::string(ADDRESS_IN_USE).size(), ADDRESS_IN_USE) == 0;
}

// The interface of the IPv4 default route with the lowest metric; empty when there is none.
std::string defaultRouteInterface()
{
    const unsigned RTF_UP_FLAG = 0x1;
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line); // column titles
    std::string best;
    long bestMetric = LONG_MAX;
    while (std::getline(routes, line))
    {
        std::istringstream fields(line);
        std::string name, destination, gateway, mask;
        unsigned flags = 0;
        long refCount = 0, use = 0, metric = 0;
        if (!(fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >> refCount >> use >> metric >> mask))
            continue;
        if (destination != "00000000" || mask != "00000000" || !(flags & RTF_UP_FLAG))
            continue;
        if (metric < bestMetric)
        {
            best = name;
            bestMetric = metric;
        }
    }
    return best;
}

bool isReachableAddress(const Poco::Net::IPAddress& address)
{
    return !address.isLoopback() && !address.isLinkLocal() && !address.isWildcard();
}

// The first address of the family on the interface, when it is neither loopback nor
// link-local.
bool firstReachableAddress(const Poco::Net::NetworkInterface& networkInterface, Poco::Net::IPAddress::Family family,
                           Poco::Net::IPAddress& address)
{
    for (const Poco::Net::NetworkInterface::AddressTuple& tuple : networkInterface.addressList())
    {
        const Poco::Net::IPAddress& candidate = tuple.get<Poco::Net::NetworkInterface::IP_ADDRESS>();
        if (candidate.family() != family)
            continue;
        if (!isReachableAddress(candidate))
            return false;
        address = candidate;
        return true;
    }
    return false;
}

} // namespace

// Counts one scheduled start attempt for as long as it exists: its end, however it comes (run,
// failed or dropped unrun from the executor's queue), lets waiting stops go on. Keeps the
// server alive meanwhile.
class BaseServer::AttemptTicket
{
public:
    explicit AttemptTicket(BaseServer* server) : _server(server)
    {
        _server->retain();
        _owner = _server;
    }
    ~AttemptTicket() { _server->endAttempt(); }

    AttemptTicket(const AttemptTicket&) = delete;
    AttemptTicket& operator=(const AttemptTicket&) = delete;

private:
    BaseServer* _server;
    Foundation::AutoPtr<BaseServer> _owner; // released after endAttempt
};

BaseServer::BaseServer(int, bool reuseAddress)
    : _tryPorts(TRY_PORTS)
    , _reuseAddress(reuseAddress)
    , _startStopEvent(true)
    , _state(eServerUndefined)
    , _restartPerformId(0)
    , _serverSocketListening(false)
    , _attempts(0)
    , _maxConnectionsPerClient(Core::InfoUtil::DEFAULT_MAX_CONNECTIONS_PER_CLIENT)
    , _requestHeaderTimeout(HTTPServerConnectionFactory::DEFAULT_REQUEST_HEADER_TIMEOUT_S, 0)
{
}

BaseServer::~BaseServer()
{
    try
    {
        Poco::Mutex::ScopedLock lock(_stateMutex);
        cancelPendingRestartLocked();
        // Joins the accept thread, which may be reporting to this object.
        if (_serverInstance)
        {
            Poco::ScopedUnlock<Poco::Mutex> unlock(_stateMutex);
            _serverInstance->stopAll(true);
        }
        _serverInstance.reset();
        _serverSocket = nullptr;
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Couldn't stop server: %s", exc.displayText().c_str());
    }
    catch (...)
    {
        TAVR_ERROR("Couldn't stop server");
    }
}

void BaseServer::registerFactory(const HTTPRequestHandlerFactory::Ptr& factory)
{
    _factories->push_back(factory);
}

void BaseServer::setDefaultFactory(const HTTPRequestHandlerFactory::Ptr& factory)
{
    _defaultFactory = factory;
}

void BaseServer::setMaxConnectionsPerClient(int limit)
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    _maxConnectionsPerClient = limit > 0 ? limit : 0;
}

int BaseServer::maxConnectionsPerClient() const
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    return _maxConnectionsPerClient;
}

void BaseServer::setRequestHeaderTimeout(const Poco::Timespan& timeout)
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    _requestHeaderTimeout = timeout;
}

Poco::Timespan BaseServer::requestHeaderTimeout() const
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    return _requestHeaderTimeout;
}

// --- State

ServerState BaseServer::state() const
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    return _state;
}

bool BaseServer::isRunning() const
{
    const ServerState current = state();
    return current == eServerStarting || current == eServerRunning;
}

void BaseServer::setState(ServerState state)
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    if (state == _state)
        return;
    TAVR_DEBUG("Setting server state from %s to %s", EnumString<ServerState>::from(_state).c_str(),
               EnumString<ServerState>::from(state).c_str());
    _state = state;
    onStateChanged();
}

bool BaseServer::setStateIfInState(ServerState state, ServerState expected)
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    if (_state != expected)
        return false;
    setState(state);
    return true;
}

// --- Hooks

bool BaseServer::prepareForStart()
{
    return true;
}

void BaseServer::onServerStarted()
{
}

void BaseServer::prepareForStop()
{
}

void BaseServer::onServerStopped()
{
}

void BaseServer::onStateChanged()
{
}

// --- Starting

void BaseServer::beginAttemptLocked()
{
    if (_attempts == 0)
        _startStopEvent.reset();
    ++_attempts;
}

void BaseServer::endAttempt()
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    if (--_attempts == 0)
        _startStopEvent.set();
}

void BaseServer::startServer()
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    if (_state == eServerRunning)
        return;
    // The attempt on its way will serve this request too; two would fight over the socket.
    if (_state == eServerStarting && _attempts > 0)
        return;
    setState(eServerStarting);
    beginAttemptLocked();
    std::shared_ptr<AttemptTicket> ticket(new AttemptTicket(this));
    Foundation::AsyncExecutor::defaultExecutor().run([this, ticket]() { startServerInternal(); });
}

void BaseServer::startServerInternal()
{
    Poco::FastMutex::ScopedLock attemptLock(_attemptMutex);
    try
    {
        runStartAttempt();
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Unexpected exception when trying to start HTTP Server %s\n", exc.displayText().c_str());
        failStartAttempt();
    }
    catch (const std::exception& exc)
    {
        TAVR_ERROR("Unexpected exception when trying to start HTTP Server %s\n", exc.what());
        failStartAttempt();
    }
    catch (...)
    {
        TAVR_ERROR("Unexpected exception when trying to start HTTP Server %s\n", "(unknown exception)");
        failStartAttempt();
    }
}

void BaseServer::runStartAttempt()
{
    // A stop that came in while this attempt waited in the queue has the last word.
    if (state() != eServerStarting)
        return;

    if (!prepareForStart())
    {
        setStateIfInState(eServerStopped, eServerStarting);
        return;
    }

    int port = initialPort();
    int triesLeft = _tryPorts;
    bool onlyAddressInUse = true;
    std::string lastError;
    TAVR_LOG("Starting HTTP Server with initialPort: %i, tryPorts: %i", port, triesLeft);

    while (triesLeft > 0)
    {
        if (state() != eServerStarting)
            return;

        try
        {
            openServerSocket(port);

            HTTPServer* instance = newServerInstance(*_serverSocket);
            int instancePort = -1;
            {
                Poco::Mutex::ScopedLock lock(_stateMutex);
                _serverInstance.reset(instance);
                instance->start();
                instancePort = instance->socket().address().port();
            }
            TAVR_INFO("Started HTTP Server on port %i.", instancePort);

            if (setStateIfInState(eServerRunning, eServerStarting))
            {
                try
                {
                    onServerStarted();
                }
                catch (...)
                {
                    TAVR_ERROR("Exception caught in onServerStarted()");
                }
            }
            return;
        }
        catch (const Poco::IOException& exc)
        {
            // Every failure uses up a try, so a lasting one cannot keep the attempt going.
            --triesLeft;
            if (isAddressInUse(exc))
            {
                TAVR_WARNING("Port %i is already in use. Will try next", port);
                ++port;
            }
            else
            {
                TAVR_ERROR("Exception: %s", exc.message().c_str());
                onlyAddressInUse = false;
                lastError = exc.displayText();
            }
        }
    }

    if (onlyAddressInUse)
        TAVR_ERROR("All requested ports were already in use. Server start failed.");
    else
        TAVR_ERROR("Server start failed after %i tries, last error: %s", _tryPorts, lastError.c_str());
    failStartAttempt();
}

void BaseServer::failStartAttempt()
{
    // Nothing is starting any more: say so, so that isRunning() is false and a stop does not
    // wait. A stop already under way finishes the job itself.
    Poco::Mutex::ScopedLock lock(_stateMutex);
    if (_state != eServerStarting)
        return;
    if (_serverInstance)
    {
        Poco::ScopedUnlock<Poco::Mutex> unlock(_stateMutex);
        stopServerInternal();
    }
    setState(eServerStopped);
}

void BaseServer::openServerSocket(int port)
{
    if (_serverSocket)
    {
        int keptPort = -1;
        try
        {
            if (_serverSocketListening)
                keptPort = _serverSocket->address().port();
        }
        catch (const Poco::Exception&)
        {
        }
        if (keptPort == initialPort())
            return;
        closeServerSocket();
    }

    _serverSocket = createServerSocket();
    _serverSocketListening = false;
    try
    {
        _serverSocket->bind6(Poco::Net::SocketAddress(Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv6),
                                                      static_cast<Poco::UInt16>(port)),
                             _reuseAddress, false, false);
    }
    catch (const Poco::IOException& exc)
    {
        // A busy port is busy for IPv4 too.
        if (isAddressInUse(exc))
            throw;
        bindIPv4Fallback(port);
    }
    catch (const Poco::Exception&)
    {
        bindIPv4Fallback(port);
    }

    _serverSocket->listen(LISTEN_BACKLOG);
    _serverSocketListening = true;

    _serverSocket->setReceiveBufferSize(SOCKET_BUFFER_SIZE);
    if (_serverSocket->getReceiveBufferSize() != SOCKET_BUFFER_SIZE)
        _serverSocket->setReceiveBufferSize(FALLBACK_SOCKET_BUFFER_SIZE);
    _serverSocket->setSendBufferSize(SOCKET_BUFFER_SIZE);
    if (_serverSocket->getSendBufferSize() != SOCKET_BUFFER_SIZE)
        _serverSocket->setSendBufferSize(FALLBACK_SOCKET_BUFFER_SIZE);
    _serverSocket->setReceiveTimeout(SOCKET_TIMEOUT);
    _serverSocket->setSendTimeout(SOCKET_TIMEOUT);
}

void BaseServer::bindIPv4Fallback(int port)
{
    TAVR_ERROR("binding of server socket in ipv6 mode failed, running in ipv4 mode only!");
    // The failed bind may have left an IPv6 descriptor behind, which takes no IPv4 address.
    _serverSocket = createServerSocket();
    _serverSocket->bind(Poco::Net::SocketAddress(Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv4),
                                                 static_cast<Poco::UInt16>(port)),
                        _reuseAddress, false);
}

void BaseServer::closeServerSocket()
{
    try
    {
        _serverSocket->impl()->shutdown();
    }
    catch (...)
    {
    }
    try
    {
        _serverSocket->close();
    }
    catch (...)
    {
    }
    _serverSocket = nullptr;
    _serverSocketListening = false;
}

Poco::SharedPtr<Poco::Net::ServerSocket> BaseServer::createServerSocket() const
{
    if (Core::InfoUtil::instance().areSecureConnectionsSupported())
        return new Poco::Net::SecureServerSocket();
    return new Poco::Net::ServerSocket();
}

HTTPServer* BaseServer::newServerInstance(const Poco::Net::ServerSocket& socket)
{
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams();
    params->setServerName(SERVER_NAME);
    params->setKeepAliveTimeout(KEEP_ALIVE_TIMEOUT);
    // A dispatcher that finishes a connection just as the server stops misses the stop's wake-up
    // and waits out its idle time before it sees the stop; the pool's destruction waits for it.
    params->setThreadIdleTime(DISPATCHER_IDLE_TIME);

    HTTPRequestHandlerFactory::Ptr factory = new CompoundFactory(_factories, _defaultFactory);
    const Foundation::Callback<void> errorCallback(this, &BaseServer::restartServerOnError);
    std::unique_ptr<HTTPServer> instance(new HTTPServer(factory, errorCallback, threadPool(), socket, params));
    instance->setMaxConnectionsPerClient(maxConnectionsPerClient());
    instance->setRequestHeaderTimeout(requestHeaderTimeout());
    return instance.release();
}

// --- Stopping

void BaseServer::stopServer()
{
    {
        Poco::Mutex::ScopedLock lock(_stateMutex);
        if (_state == eServerStopped || _state == eServerStopping)
            return;
        // A running attempt notices this before its next port and before going to running.
        setState(eServerStopping);
        // A stopped server stays stopped; a rebuild due later would undo this stop.
        cancelPendingRestartLocked();
    }
    prepareForStop();
    waitForServerStartStop();
    stopServerInternal();
    setState(eServerStopped);
}

void BaseServer::waitForServerStartStop()
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    while ((_state == eServerStarting || _state == eServerStopping) && _attempts > 0)
    {
        Poco::ScopedUnlock<Poco::Mutex> unlock(_stateMutex);
        _startStopEvent.wait();
    }
}

void BaseServer::stopServerInternal()
{
    std::unique_ptr<HTTPServer> instance;
    {
        Poco::Mutex::ScopedLock lock(_stateMutex);
        instance.swap(_serverInstance);
    }
    if (!instance)
        return;

    int port = -1;
    try
    {
        port = instance->socket().address().port();
    }
    catch (const Poco::Exception&)
    {
    }
    TAVR_INFO("Stopping HTTP Server on port %i", port);
    try
    {
        instance->stopAll(true);
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Couldn't stop server: %s", exc.displayText().c_str());
        // Its state is unknown: keep it alive rather than destroy it under running threads.
        instance.release();
    }
    instance.reset();
    onServerStopped();
}

// --- Restarting

void BaseServer::cancelPendingRestartLocked()
{
    if (_restartPerformId == 0)
        return;
    try
    {
        Foundation::RunLoop::defaultRunLoop().cancelPerform(_restartPerformId);
    }
    catch (const Poco::Exception&)
    {
    }
    _restartPerformId = 0;
}

void BaseServer::restartServerOnError()
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    TAVR_DEBUG("Restarting server on error, timeout = %d ms", static_cast<int>(RESTART_DELAY_MS));
    try
    {
        Foundation::RunLoop& runLoop = Foundation::RunLoop::defaultRunLoop();
        runLoop.cancelPerform(_restartPerformId);
        // Names this object without holding it: the run loop retains it around the call and
        // skips the call once it is dying; the destructor cancels what is still pending.
        runLoop.performAfterDelay(Foundation::Callback<void>(this, &BaseServer::restartServerInternal),
                                  RESTART_DELAY_MS, &_restartPerformId);
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Cannot schedule the server restart: %s", exc.displayText().c_str());
    }
}

void BaseServer::restartServer()
{
    Foundation::AsyncExecutor::defaultExecutor().run(Foundation::Callback<void>(
        this, &BaseServer::restartServerInternal, Foundation::ReferenceOwnershipPolicy<BaseServer>()));
}

void BaseServer::restartServerInternal()
{
    {
        Poco::Mutex::ScopedLock lock(_stateMutex);
        if (_state != eServerStarting && _state != eServerRunning)
            return;
    }
    stopServer();

    std::shared_ptr<AttemptTicket> ticket;
    {
        Poco::Mutex::ScopedLock lock(_stateMutex);
        // Another start got in between and is bringing the server up.
        if (_state == eServerStarting && _attempts > 0)
            return;
        setState(eServerStarting);
        beginAttemptLocked();
        ticket.reset(new AttemptTicket(this));
    }
    startServerInternal();
}

// --- Queries

int BaseServer::getPort() const
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    if (!_serverInstance)
        return -1;
    try
    {
        return _serverInstance->socket().address().port();
    }
    catch (const Poco::Exception&)
    {
        return -1;
    }
}

Poco::Net::SocketAddress BaseServer::boundAddress() const
{
    Poco::Mutex::ScopedLock lock(_stateMutex);
    const Poco::Net::IPAddress wildcardIPv4 = Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv4);
    if (!_serverInstance)
        return Poco::Net::SocketAddress(wildcardIPv4, 0);

    const int port = getPort();
    Poco::Net::IPAddress host = wildcardIPv4;
    try
    {
        const Poco::Net::SocketAddress local = _serverInstance->socket().address();
        if (!local.host().isWildcard())
            return local;
        host = local.host();
    }
    catch (const Poco::Exception&)
    {
    }

    Poco::Net::IPAddress reachable;
    if (preferredInterfaceAddress(reachable))
        return Poco::Net::SocketAddress(reachable, static_cast<Poco::UInt16>(port < 0 ? 0 : port));
    return Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port < 0 ? 0 : port));
}

bool BaseServer::preferredInterfaceAddress(Poco::Net::IPAddress& address)
{
    Poco::Net::NetworkInterface::List interfaces;
    try
    {
        interfaces = Poco::Net::NetworkInterface::list(true, true);
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_STATIC_WARNING("Cannot list the network interfaces: %s", exc.displayText().c_str());
        return false;
    }

    // Receivers reach this machine through the interface its default route leaves by; the
    // first interface in the list is often a container bridge or a VPN instead.
    const std::string routeInterface = defaultRouteInterface();
    if (!routeInterface.empty())
    {
        for (const Poco::Net::NetworkInterface& candidate : interfaces)
        {
            if (candidate.name() == routeInterface && candidate.supportsIPv4() &&
                firstReachableAddress(candidate, Poco::Net::IPAddress::IPv4, address))
                return true;
        }
    }
    for (const Poco::Net::NetworkInterface& candidate : interfaces)
    {
        if (candidate.supportsIPv4() && firstReachableAddress(candidate, Poco::Net::IPAddress::IPv4, address))
            return true;
    }
    for (const Poco::Net::NetworkInterface& candidate : interfaces)
    {
        if (candidate.supportsIPv6() && firstReachableAddress(candidate, Poco::Net::IPAddress::IPv6, address))
            return true;
    }
    return false;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
