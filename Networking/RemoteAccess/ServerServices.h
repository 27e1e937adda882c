// The outside services the remote-access server drives while it sets up its networking, each
// behind a small interface so that a test can stand in for it: the gateway's port mapping,
// the address-echo service, the tracker registration and the DNS-SD registration. defaults()
// gives the engine's own.
#pragma once

#include "Networking/Bonjour/Bonjour.h"
#include "Server/Foundation/List.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Network {

// The router port mapping (PortMappingController's calls).
class PortMappingService
{
public:
    virtual ~PortMappingService() = default;
    virtual bool configure(const int& port) = 0;
    virtual void stop(bool unmap) = 0;
    virtual bool isAvailable() = 0;
    virtual bool isMapped() = 0;
    virtual Poco::Net::SocketAddress getExternalAddress() = 0;
    virtual Poco::Net::IPAddress getRealExternalAdress() = 0;
    virtual void setResolvedExternalAddress(const Poco::Net::SocketAddress& resolved) = 0;
};

// The address-echo service (ExternalAddressResolver).
class ExternalAddressService
{
public:
    virtual ~ExternalAddressService() = default;
    virtual bool resolveExternalAddress(Poco::Net::SocketAddress& address) = 0;
};

// The tracker (TrackerServices, and whether the tracker configuration lets this engine in).
class TrackerRegistrationService
{
public:
    virtual ~TrackerRegistrationService() = default;
    virtual bool isTrackerServiceAllowed() = 0;
    virtual bool registerServer(Foundation::List<Poco::Net::SocketAddress> addresses) = 0;
    virtual bool unregisterServer() = 0;
};

struct ServerServices
{
    std::unique_ptr<PortMappingService> portMapping;
    std::unique_ptr<ExternalAddressService> externalAddress;
    std::unique_ptr<TrackerRegistrationService> tracker;
    std::unique_ptr<Networking::Bonjour::Bonjour> bonjour;

    // The port-mapping controller, ExternalAddressResolver, TrackerServices with
    // InfoUtil::isTrackerServiceAllowed(), and Bonjour::createBonjour().
    static ServerServices defaults();
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
