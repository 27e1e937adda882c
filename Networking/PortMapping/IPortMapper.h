// One way of asking the home gateway to forward an external TCP port to a local one. The port
// mapping controller owns one mapper at a time and drives it on its configuring thread; only
// close may come from another thread, to interrupt a call blocked in the network.
#pragma once

#include "Networking/PortMapping/IPortMapperStatus.h"

#include <Poco/Net/SocketAddress.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace PortMapping {

class IPortMapper
{
public:
    // Finds the gateway; true when ports can be mapped now.
    virtual bool init() = 0;
    // Ends the connection to the gateway, removing a mapping first when unmap is true.
    // Interrupts an init or mapPort running on another thread.
    virtual void close(bool unmap) = 0;
    virtual bool isAvailable() const = 0;
    virtual bool isMapped() const = 0;
    virtual bool mapPort(const int& port) = 0;
    virtual bool unmapPort() = 0;
    // The gateway's external address and the mapped external port; 0.0.0.0:0 before known.
    virtual Poco::Net::SocketAddress getExternalAddress() = 0;
    virtual ~IPortMapper() {}
};

} // namespace PortMapping
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
