/*
 * Tries to get a port forwarded and publishes progress and outcome through _state. configure marks
 * itself running and hands over to runAttempt, which installs a mapper with makeCurrent and asks
 * interrupted after the steps that can block. stop, on another thread, closes the current mapper,
 * raises _interrupted and waits on _done until configure has left. The attempt calls init and
 * mapPort without holding _mutex, so stop can get in while they block.
 */
#include "Networking/PortMapping/PortMappingController.h"

#include "Networking/PortMapping/NatPMPPortMapper.h"
#include "Networking/PortMapping/UPnPPortMapper.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace PortMapping {

PortMappingController::PortMappingController()
    : _state(new PortMappingState)
    , _done(Poco::Event::EVENT_AUTORESET)
    , _interrupted(false)
    , _configuring(false)
{
    // Done before the first updateState, since that call already publishes the state.
    Model::ManagerStateItem::registerClass<PortMappingState>();
    _state->updateState(UNINITIALIZED, Foundation::String());
    _done.reset();
}

PortMappingController::~PortMappingController()
{
    try
    {
        stop(false);
    }
    catch (...)
    {
        TAVR_ERROR("Stopping port mapping failed");
    }
}

bool PortMappingController::interrupted()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (!_interrupted)
        return false;
    _state->updateState(MAPPING_FAILED, "Port mapping has been interrupted");
    return true;
}

bool PortMappingController::makeCurrent(std::unique_ptr<IPortMapper> mapper)
{
    std::unique_ptr<IPortMapper> previous;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        // Tested under the same lock that installs the mapper: a stop either finds the new mapper
        // in _mapper and closes it, or has already raised _interrupted and the mapper is dropped
        // here.
        if (_interrupted)
        {
            _state->updateState(MAPPING_FAILED, "Port mapping has been interrupted");
            return false;
        }
        previous = std::move(_mapper);
        _mapper = std::move(mapper);
        if (previous)
            previous->close(false);
    }
    return true;
}

void PortMappingController::publishMapping(IPortMapper& mapper, const char* description, const char* logFormat)
{
    // Read once, so the published state and the log line show the same address and port.
    const Poco::Net::SocketAddress external = mapper.getExternalAddress();
    const std::string host = external.host().toString();
    Foundation::Vector<Foundation::String> interfaces;
    interfaces.pushBack(host);
    _state->updateState(MAPPING_SUCCEEDED, description);
    _state->updateRemotePortAndInterfaces(external.port(), interfaces);
    TAVR_INFO(logFormat, host.c_str(), static_cast<int>(external.port()));
}

bool PortMappingController::configure(const int& port)
{
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        if (_interrupted)
            return false;
        _configuring = true;
    }
    bool result = false;
    try
    {
        result = runAttempt(port);
    }
    catch (...)
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        _configuring = false;
        // An exception also ends the attempt, and a stop waiting on _done would never wake without
        // this signal.
        if (_interrupted)
            _done.set();
        throw;
    }
    // Every end of an attempt wakes a stop that waits for it, not only the checkpoints.
    Poco::Mutex::ScopedLock lock(_mutex);
    _configuring = false;
    // A stop that arrives after the mapping was made turns a successful attempt into false,
    // because it has closed the mapper.
    if (_interrupted)
    {
        _done.set();
        return false;
    }
    return result;
}

bool PortMappingController::runAttempt(const int& port)
{
    if (interrupted())
        return false;
    TAVR_INFO("Setting up port mapping");
    TAVR_INFO("Configuring NAT-PMP port forwarding.");
    _state->updateRemotePortAndInterfaces(0, Foundation::Vector<Foundation::String>());
    _state->updateState(SETTING_UP, "Configuring NAT-PMP port forwarding");

    // The configuring thread keeps its own pointer: stop never releases a mapper while an
    // attempt runs, only closes it.
    IPortMapper* natpmp = new NatPMPPortMapper(_state);
    if (!makeCurrent(std::unique_ptr<IPortMapper>(natpmp)))
        return false;
    const bool found = natpmp->init();
    // Asked before found is looked at: a stop makes init fail, which would otherwise pass for a
    // missing gateway and start UPnP.
    if (interrupted())
        return false;

    // Once a gateway has answered, a refused mapping ends the attempt; UPnP is tried only when
    // init failed.
    if (found)
    {
        if (natpmp->mapPort(port))
        {
            publishMapping(*natpmp, "NAT-PMP port mapping succeeded. Server should be accessible from the internet.",
                           "NAT-PMP port mapping succeeded. External address pair: %s:%d");
            return !interrupted();
        }
        _state->updateState(MAPPING_FAILED, "NAT-PMP not authorized. Please enable NAT-PMP in Airport Utility.");
        TAVR_INFO("NAT-PMP port mapping not possible (not authorized). The server is not reachable directly from "
                  "the internet!");
        // Called for its side effect: if a stop is running, the published description becomes the
        // interruption.
        interrupted();
        return false;
    }

    TAVR_INFO("NAT-PMP port mapping not possible, trying UPnP port mapping:");
    {
        // Declared before the lock and therefore destroyed after it, so the mapper's destructor
        // runs with _mutex free.
        std::unique_ptr<IPortMapper> released;
        Poco::Mutex::ScopedLock lock(_mutex);
        released = std::move(_mapper);
    }
    if (interrupted())
        return false;
    _state->updateState(MAPPING_FAILED, "NAT-PMP port mapping not possible");
    _state->updateState(SETTING_UP, "Configuring UPnP port forwarding");

    IPortMapper* upnp = new UPnPPortMapper(_state);
    if (!makeCurrent(std::unique_ptr<IPortMapper>(upnp)))
        return false;
    upnp->init(); // a failed init makes mapPort fail
    if (interrupted())
        return false;

    if (upnp->mapPort(port))
    {
        publishMapping(*upnp, "UPnP port mapping succeeded. Server should be accessible from the internet.",
                       "UPnP port mapping succeeded. External address pair: %s:%d");
        return !interrupted();
    }
    _state->updateState(MAPPING_FAILED,
                        "UPnP port mapping not possible. The server is not reachable directly from the internet.");
    TAVR_INFO("UPnP port mapping not possible. The server is not reachable directly from the internet!");
    interrupted();
    return false;
}

void PortMappingController::stop(bool unmap)
{
    bool wasConfiguring;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        wasConfiguring = _configuring;
        _configuring = false;
        // Closing comes before waiting, as it is what breaks off a blocked init or mapPort.
        // _interrupted is raised in the same locked section, so an attempt that then gets _mutex
        // in interrupted finds it set.
        if (_mapper)
            _mapper->close(unmap);
        _realExternalAddress = Poco::Net::SocketAddress();
        _interrupted = true;
        if (wasConfiguring)
            TAVR_INFO("Stopping port mapping");
    }
    // Waits without _mutex, because configure needs it to finish and signal.
    if (wasConfiguring)
        _done.wait();

    std::unique_ptr<IPortMapper> released;
    Poco::Mutex::ScopedLock lock(_mutex);
    _interrupted = false;
    // A leftover signal would let a later stop return from its wait while configure was still
    // running.
    _done.reset();
    if (_mapper)
    {
        released = std::move(_mapper);
        _state->updateRemotePortAndInterfaces(0, Foundation::Vector<Foundation::String>());
        _state->updateState(MAPPING_STOPPED, "Port mapping disabled");
    }
}

bool PortMappingController::isAvailable()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _mapper && _mapper->isAvailable();
}

bool PortMappingController::isMapped()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _mapper && _mapper->isMapped();
}

Poco::Net::SocketAddress PortMappingController::getExternalAddress()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _mapper ? _mapper->getExternalAddress() : Poco::Net::SocketAddress();
}

Poco::Net::IPAddress PortMappingController::getRealExternalAdress()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _realExternalAddress.host();
}

void PortMappingController::setResolvedExternalAddress(const Poco::Net::SocketAddress& resolved)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // Locks _mutex a second time on this thread, which works because Poco::Mutex is recursive.
    const Poco::Net::SocketAddress mapped = getExternalAddress();
    Foundation::Vector<Foundation::String> interfaces;
    // Only the hosts are compared; a differing port alone does not count as double NAT.
    if (resolved.host() == mapped.host())
    {
        TAVR_INFO("External address and port mapped address appear to be equal. Probability of double NAT is low.");
        _realExternalAddress = mapped;
        interfaces.pushBack(mapped.host().toString());
    }
    else
    {
        TAVR_INFO("Double NAT detected! External address and port mapped address are different.");
        // A resolved port of 0 is replaced by the mapped one: 0 with mapped port 5000 gives 5000,
        // while 6000 stays 6000.
        _realExternalAddress =
            Poco::Net::SocketAddress(resolved.host(), resolved.port() != 0 ? resolved.port() : mapped.port());
        _state->updateState(MAPPING_SUCCEEDED_DOUBLE_NAT,
                            "Double NAT detected! Actual external address and router address are different.");
        interfaces.pushBack(_realExternalAddress.host().toString());
        interfaces.pushBack(mapped.host().toString());
    }
    _state->updateRemotePortAndInterfaces(_realExternalAddress.port(), interfaces);
}

} // namespace PortMapping
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
