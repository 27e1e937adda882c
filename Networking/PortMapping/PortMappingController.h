// Runs one router port-mapping attempt for the remote-access server: NAT-PMP first, UPnP when
// NAT-PMP finds no gateway. Owns the current mapper and the published port-mapping state.
// configure blocks on the calling thread; stop may come from any other thread and interrupts
// it, waiting until configure has answered.
#pragma once

#include "Networking/PortMapping/IPortMapper.h"
#include "Networking/PortMapping/PortMappingState.h"
#include "Server/Core/Logging.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace PortMapping {

class PortMappingController
{
    TAVR_DECLARE_LOGGING("portmapper")

public:
    PortMappingController();
    virtual ~PortMappingController();

    // True when a mapping of port exists at the end.
    bool configure(const int& port);
    // Ends a running configure, closes and releases the mapper (removing its mapping first
    // when unmap is true).
    void stop(bool unmap);

    bool isAvailable();
    bool isMapped();
    Poco::Net::SocketAddress getExternalAddress();
    Poco::Net::IPAddress getRealExternalAdress();
    // The address an outside service saw for this server: decides whether there is a second
    // NAT in front of the gateway.
    void setResolvedExternalAddress(const Poco::Net::SocketAddress& resolved);

    PortMappingState::Ptr state() const { return _state; }

private:
    // The attempt itself; false when no mapping exists at the end or a stop interrupted it.
    bool runAttempt(const int& port);
    // True (after publishing the interruption) when a stop is running: the attempt gives up.
    bool interrupted();
    // Publishes the mapper's external address as the mapping that succeeded.
    void publishMapping(IPortMapper& mapper, const char* description, const char* logFormat);
    // False (the mapper discarded) when a stop came first.
    bool makeCurrent(std::unique_ptr<IPortMapper> mapper);

    std::unique_ptr<IPortMapper> _mapper;
    PortMappingState::Ptr _state;
    Poco::Mutex _mutex; // guards every field here
    Poco::Event _done;  // set when configure answers while a stop waits
    Poco::Net::SocketAddress _realExternalAddress;
    bool _interrupted;
    bool _configuring;
};

} // namespace PortMapping
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
