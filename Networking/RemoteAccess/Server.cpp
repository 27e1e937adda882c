/*
 * Runs the server's outside reachability as repeatable passes of configureNetworking. A pass lists
 * the interfaces, sets up or stops the port mapping, resolves the external address, rebuilds the
 * list and ends at the tracker. The start hook and the four switches run it with true, the stop
 * hook with false, and the helpers read the stored preferences again to decide between setting up
 * and tearing down. The state mutex guards the pass number, the address list and the published
 * item.
 */
#include "Networking/RemoteAccess/Server.h"

#include "Networking/TrackerService/TrackerRemoteAccess.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/Vector.h"
#include "Server/Transcoding/TranscodingManager.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetworkInterface.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

using Poco::Net::IPAddress;
using Poco::Net::SocketAddress;
typedef Foundation::List<SocketAddress> AddressList;

namespace {

Foundation::SingletonHolder<Server> serverHolder;

const int THREAD_POOL_MIN = 2;
const int THREAD_POOL_MAX = 96;
const int THREAD_POOL_IDLE_S = 60;

// Where configureNetworking checks whether a newer call has overtaken it.
const int CHECKPOINT_PORT_MAPPING = 146;
const int CHECKPOINT_EXTERNAL_ADDRESS = 172;
const int CHECKPOINT_ADDRESS_LIST = 181;

// Stands for "no external address known": updateNetworkInterfaceList tests the host for the
// wildcard.
SocketAddress wildcardAddress()
{
    return SocketAddress(IPAddress::wildcard(IPAddress::IPv4), 0);
}

} // namespace

const char* const Server::SERVICE_TYPE = "_velqornatish._tcp";

class Server::RemoteAccess : public Networking::TrackerService::TrackerRemoteAccess
{
public:
    explicit RemoteAccess(Server& server) : _server(server) {}
    void serverStateChanged() override { _server.onStateChanged(); }

private:
    Server& _server;
};

Server& Server::instance()
{
    return *serverHolder.get();
}

void Server::releaseInstance()
{
    serverHolder.freeInstance();
}

Server::Server(int tryPorts) : Server(tryPorts, ServerServices::defaults())
{
}

Server::Server(int tryPorts, ServerServices services)
    : BaseServer(tryPorts, true)
    , _portMapping(std::move(services.portMapping))
    , _bonjour(std::move(services.bonjour))
    , _tracker(std::move(services.tracker))
    , _externalAddress(std::move(services.externalAddress))
    , _generation(0)
    , _threadPool("Server", THREAD_POOL_MIN, THREAD_POOL_MAX, THREAD_POOL_IDLE_S)
    , _remoteAccess(new RemoteAccess(*this))
{
    // Checked before setRemoteAccess, so a constructor that throws leaves InfoUtil without a
    // pointer to the destroyed _remoteAccess.
    if (!_portMapping || !_bonjour || !_tracker || !_externalAddress)
        throw Poco::InvalidArgumentException("Server needs all of its services");
    Core::InfoUtil::instance().setRemoteAccess(_remoteAccess.get());
}

Server::~Server()
{
    try
    {
        // Stopping has to happen in this destructor: once it ends, virtual calls no longer reach
        // Server's hooks and the members they use are gone.
        stopServer();
        // One past the last state: it has no name, so the published "State" is empty.
        setState(static_cast<ServerState>(eServerStopped + 1));
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Couldn't stop server: %s", exc.displayText().c_str());
    }
    try
    {
        // InfoUtil holds a raw pointer, which must be withdrawn before the _remoteAccess member is
        // destroyed. It has its own try block, so a failed stop does not skip it.
        Core::InfoUtil::instance().setRemoteAccess(nullptr);
    }
    catch (const Poco::Exception& exc)
    {
        // At exit the engine's information may already be gone.
        TAVR_DEBUG("Couldn't withdraw the remote-access information: %s", exc.displayText().c_str());
    }
    // Withdraws any registration left.
    _bonjour.reset();
}

// --- Hooks

bool Server::prepareForStart()
{
    return true;
}

void Server::onServerStarted()
{
    startConnectionChecker();

    Core::InfoUtil& info = Core::InfoUtil::instance();
    // Waits for the daemon's answer; a failure is logged there and the server goes on without.
    _bonjour->registerService(info.computerName(), SERVICE_TYPE, info.getCertificateHash(), info.publicServerId(),
                              static_cast<uint16_t>(getPort()));

    configureNetworking(true);
}

void Server::prepareForStop()
{
    // With false the pass resolves no external address and unregisters from the tracker; whether
    // the mapping survives depends on the two preferences.
    configureNetworking(false);
}

void Server::onServerStopped()
{
    stopConnectionChecker();

    TAVR_LOG("Stopping bonjour registration");
    _bonjour->unregisterService();
    TAVR_LOG("Server stopped.");

    Transcoding::TranscodingManager::instance().closeAllSessions();
}

void Server::onStateChanged()
{
    // Held across the reads and the update, so that state and port are published as one snapshot.
    Poco::Mutex::ScopedLock lock(stateMutex());
    Core::InfoUtil& info = Core::InfoUtil::instance();
    _stateItem.updateState(state(), getPort(), info.serverPin(), info.isPortMappingEnabled(),
                           info.isExternalAccessAllowed());
}

Poco::ThreadPool& Server::threadPool()
{
    return _threadPool;
}

int Server::initialPort()
{
    return Core::InfoUtil::instance().getInitialPort();
}

void Server::startConnectionChecker()
{
    // The old checker goes first: reset(new ...) alone would construct the new one while the old
    // one was still subscribed.
    _connectionChecker.reset();
    _connectionChecker.reset(new ConnectionAvailabilityChecker);
    _connectionChecker->startChecking();
}

void Server::stopConnectionChecker()
{
    _connectionChecker.reset();
}

// --- Networking

bool Server::stillCurrent(Poco::Int32 generation, int line)
{
    Poco::Mutex::ScopedLock lock(stateMutex());
    // The lock covers just this comparison. A newer pass may begin right after a true answer, and
    // the next checkpoint then catches it.
    if (_generation == generation)
        return true;
    TAVR_INFO("EXIT_IF_INTERRUPTED at line %d", line);
    return false;
}

// Each pass takes a number and compares it at the checkpoints. If one pass holds 1 and a second
// starts and takes 2, the first finds 2 at its next checkpoint and returns false, leaving the
// remaining steps to the second.
bool Server::configureNetworking(bool starting)
{
    Poco::Int32 generation = 0;
    SocketAddress externalAddress = wildcardAddress();
    {
        Poco::Mutex::ScopedLock lock(stateMutex());
        generation = ++_generation;
        // updateNetworkInterfaceList locks the same mutex again, which works because Poco::Mutex
        // is recursive.
        _addresses = updateNetworkInterfaceList(externalAddress);
    }

    // Done without the state mutex, so a newer pass can take its number meanwhile. It comes before
    // the address lookup because getExternalPort answers with the mapped port once there is a
    // mapping.
    configurePortMapping(starting);
    if (!stillCurrent(generation, CHECKPOINT_PORT_MAPPING))
        return false;

    if (starting && isExternalAccessAllowed())
    {
        SocketAddress resolved = externalAddress;
        if (_externalAddress->resolveExternalAddress(resolved))
        {
            // Port 0 means that the lookup gave only a host. With server port 9000 mapped to
            // external port 9001 the address gets 9001; without a mapping it gets 9000.
            if (resolved.port() == 0)
                resolved = SocketAddress(resolved.host(), static_cast<Poco::UInt16>(getExternalPort()));
            TAVR_INFO("Resolved external address: %s", resolved.toString().c_str());
            if (resolved.host().isLoopback())
            {
                TAVR_DEBUG("External address appears to be a loopback address. We will ignore it.");
                resolved = wildcardAddress();
            }
            externalAddress = resolved;
        }
    }
    else
    {
        TAVR_INFO("External access not allowed or networking not starting");
    }
    if (!stillCurrent(generation, CHECKPOINT_EXTERNAL_ADDRESS))
        return false;

    if (isExternalAccessAllowed() && starting)
    {
        Poco::Mutex::ScopedLock lock(stateMutex());
        // Second build of the list: the first one ran before this pass had touched the mapping or
        // looked up the external address.
        _addresses = updateNetworkInterfaceList(externalAddress);
    }
    if (!stillCurrent(generation, CHECKPOINT_ADDRESS_LIST))
        return false;

    return configureTracker(starting);
}

void Server::configurePortMapping(bool starting)
{
    try
    {
        // Turning a switch off also calls this with starting true; the stored preference then
        // makes isPortMappingRequired false and leads to the branch that stops the mapping.
        if (isPortMappingRequired() && starting)
        {
            // A mapping service that is already available is left as it is, so repeated passes do
            // not configure it again.
            if (!_portMapping->isAvailable())
                _portMapping->configure(getPort());
        }
        else
        {
            // A stop with both switches on keeps the mapping for the next start; switching
            // either off removes it.
            Core::InfoUtil& info = Core::InfoUtil::instance();
            const bool keep = info.isPortMappingEnabled() && info.isExternalAccessAllowed();
            _portMapping->stop(keep ? false : _portMapping->isAvailable());
        }
    }
    catch (const Poco::Exception& exc)
    {
        // Not passed on: the pass continues without a mapping, and the tracker step still gets its
        // turn.
        TAVR_ERROR("Exception caught while configuring port mapping: %s", exc.displayText().c_str());
    }
}

bool Server::configureTracker(bool starting)
{
    if (isExternalAccessAllowed() && starting)
    {
        TAVR_INFO("External access enabled, configuring tracker service");
        if (_tracker->isTrackerServiceAllowed())
        {
            if (_tracker->registerServer(addresses()))
                TAVR_INFO("Server has been successfuly registered at the tracker service");
            else
                TAVR_ERROR("Failed to register server at the tracker service");
        }
        else
        {
            TAVR_INFO("Tracker service is remotely disabled");
        }
        // A refused registration or a disabled tracker service is only logged and still counts as
        // a completed pass.
        return true;
    }

    try
    {
        // Reached on a stop, and also with starting true once external access is switched off,
        // which is how stopExternalAccess withdraws the registration.
        if (_tracker->unregisterServer())
            TAVR_INFO("Server has been successfuly unregistered from the tracker service");
        else
            TAVR_ERROR("Failed to unregister server from the tracker service");
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Exception caught while stopping tracker services: %s", exc.displayText().c_str());
        return false;
    }
    return true;
}

AddressList Server::updateNetworkInterfaceList(const SocketAddress& externalAddress)
{
    AddressList result;
    if (!isRunning())
    {
        Poco::Mutex::ScopedLock lock(stateMutex());
        // A server that is not running has no reachable interfaces, so the published ones are
        // emptied as well.
        _stateItem.updateLocalInterfaces(Foundation::Vector<Foundation::String>());
        _stateItem.updateRemoteInterface(Foundation::String());
        return result;
    }

    try
    {
        const int port = getPort();
        if (port <= 0)
        {
            TAVR_ERROR("Server's port is invalid, most probably the server has thrown an exception and it is not "
                       "running!!!");
            return result;
        }
        const Poco::UInt16 serverPort = static_cast<Poco::UInt16>(port);

        Foundation::Vector<Foundation::String> localInterfaces;
        // The two arguments limit the list to interfaces that have an IP address and are up.
        for (const Poco::Net::NetworkInterface& networkInterface : Poco::Net::NetworkInterface::list(true, true))
        {
            if (!networkInterface.supportsIPv4() && !networkInterface.supportsIPv6())
                continue;
            const Poco::Net::NetworkInterface::AddressList& interfaceAddresses = networkInterface.addressList();
            if (interfaceAddresses.empty())
                continue;
            // An interface is judged by its first address alone.
            const IPAddress& address = interfaceAddresses.front().get<Poco::Net::NetworkInterface::IP_ADDRESS>();
            if (address.isLoopback() || address.isLinkLocal())
                continue;
            result->push_back(SocketAddress(address, serverPort));
            // A private address goes into both the result and the published local interfaces, a
            // public one into the result only.
            if (address.isSiteLocal())
                localInterfaces->push_back(address.toString());
        }

        const bool externalKnown = !externalAddress.host().isWildcard();
        {
            Poco::Mutex::ScopedLock lock(stateMutex());
            _stateItem.updateLocalInterfaces(localInterfaces);
            _stateItem.updateRemoteInterface(externalKnown ? Foundation::String(externalAddress.host().toString())
                                                           : Foundation::String());
        }

        const bool mappingAvailable = _portMapping->isAvailable();
        const SocketAddress mappedAddress = _portMapping->getExternalAddress();
        // Without an available mapping the service's address is disregarded, whatever it holds.
        const IPAddress mapped = mappingAvailable ? mappedAddress.host() : IPAddress::wildcard(IPAddress::IPv4);
        IPAddress externalHost = IPAddress::wildcard(IPAddress::IPv4);
        // With both addresses known, the mapping service is given the resolved one and picks the
        // host. With one known, that one is used. With neither, the host stays the wildcard and is
        // not added with the server's port.
        if (externalKnown && !mapped.isWildcard())
        {
            // The gateway compares what the outside saw with its own address: a second NAT.
            _portMapping->setResolvedExternalAddress(externalAddress);
            externalHost = _portMapping->getRealExternalAdress();
        }
        else if (externalKnown)
        {
            externalHost = externalAddress.host();
        }
        else if (!mapped.isWildcard())
        {
            externalHost = mapped;
        }

        if (!externalHost.isWildcard())
            result->push_back(SocketAddress(externalHost, serverPort));
        // A gateway port that differs gives a second entry. With server port 9000 and mapped port
        // 9001 the external host is listed with both; if the ports are equal, once.
        if (mappingAvailable && mappedAddress.port() != serverPort)
            result->push_back(SocketAddress(externalHost, mappedAddress.port()));
    }
    catch (const Poco::Exception& exc)
    {
        // The entries added before the exception are still returned.
        TAVR_ERROR("Exception caught in updateNetworkInterfaceList(): %s", exc.displayText().c_str());
    }
    return result;
}

int Server::getExternalPort()
{
    Poco::Mutex::ScopedLock lock(stateMutex());
    if (_portMapping->isMapped())
        return _portMapping->getExternalAddress().port();
    return getPort();
}

bool Server::isPortMappingRequired()
{
    Core::InfoUtil& info = Core::InfoUtil::instance();
    // Running is part of the condition, so preferences that are on do not count while the server
    // is down.
    return info.isPortMappingEnabled() && info.isExternalAccessAllowed() && isRunning();
}

bool Server::isExternalAccessAllowed()
{
    return Core::InfoUtil::instance().isExternalAccessAllowed() && isRunning();
}

AddressList Server::addresses() const
{
    Poco::Mutex::ScopedLock lock(stateMutex());
    return _addresses;
}

// --- Switches

bool Server::startPortMapping()
{
    if (Core::InfoUtil::instance().isPortMappingEnabled())
        return false;
    // Stored before the pass starts, since configureNetworking reads the preference back instead
    // of taking it as an argument.
    Core::InfoUtil::instance().enablePortMapping(true);
    onStateChanged();
    return configureNetworking(true);
}

bool Server::stopPortMapping()
{
    if (!Core::InfoUtil::instance().isPortMappingEnabled())
        return false;
    Core::InfoUtil::instance().enablePortMapping(false);
    onStateChanged();
    // Still true, because the server keeps running: the preference alone ends the mapping, while
    // false would also unregister the server from the tracker.
    return configureNetworking(true);
}

bool Server::startExternalAccess()
{
    // No check of the old value here, so a repeated call runs a full pass and registers at the
    // tracker again.
    Core::InfoUtil::instance().enableExternalAccess(true);
    onStateChanged();
    return configureNetworking(true);
}

bool Server::stopExternalAccess()
{
    Core::InfoUtil::instance().enableExternalAccess(false);
    onStateChanged();
    // The pass now finds external access off, so it stops the mapping, skips the address lookup
    // and unregisters from the tracker, all without stopping the server.
    return configureNetworking(true);
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
