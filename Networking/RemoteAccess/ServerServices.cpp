/*
 * Forwards the remote-access server's calls to the engine's own networking classes, through
 * adapters kept in an unnamed namespace so that callers see only the interfaces. The port-mapping
 * and tracker adapters each hold their own underlying object, so configure and stop, or register
 * and unregister, must go through the same adapter. The echo adapter holds no state.
 * ServerServices::defaults() builds a fresh set on each call and hands it to the caller.
 */
#include "Networking/RemoteAccess/ServerServices.h"

#include "Networking/PortMapping/PortMappingController.h"
#include "Networking/TrackerService/TrackerServices.h"
#include "Server/Core/ExternalAddressResolver.h"
#include "Server/Core/InfoUtil.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

namespace {

class ControllerPortMapping : public PortMappingService
{
public:
    bool configure(const int& port) override { return _controller.configure(port); }
    void stop(bool unmap) override { _controller.stop(unmap); }
    bool isAvailable() override { return _controller.isAvailable(); }
    bool isMapped() override { return _controller.isMapped(); }
    Poco::Net::SocketAddress getExternalAddress() override { return _controller.getExternalAddress(); }
    Poco::Net::IPAddress getRealExternalAdress() override { return _controller.getRealExternalAdress(); }
    void setResolvedExternalAddress(const Poco::Net::SocketAddress& resolved) override
    {
        _controller.setResolvedExternalAddress(resolved);
    }

private:
    Networking::PortMapping::PortMappingController _controller;
};

class EchoExternalAddress : public ExternalAddressService
{
public:
    bool resolveExternalAddress(Poco::Net::SocketAddress& address) override
    {
        return ExternalAddressResolver::resolveExternalAddress(address);
    }
};

class TrackerRegistration : public TrackerRegistrationService
{
public:
    // The answer comes from the shared InfoUtil instance; registerServer() below forwards its
    // addresses without consulting it.
    bool isTrackerServiceAllowed() override { return Core::InfoUtil::instance().isTrackerServiceAllowed(); }
    bool registerServer(Foundation::List<Poco::Net::SocketAddress> addresses) override
    {
        return _services.registerServer(addresses);
    }
    bool unregisterServer() override { return _services.unregisterServer(); }

private:
    Networking::TrackerService::TrackerServices _services;
};

} // namespace

ServerServices ServerServices::defaults()
{
    ServerServices services;
    services.portMapping.reset(new ControllerPortMapping);
    services.externalAddress.reset(new EchoExternalAddress);
    services.tracker.reset(new TrackerRegistration);
    // The unique_ptr takes ownership of the raw pointer and deletes it along with the rest of the
    // set.
    services.bonjour.reset(Networking::Bonjour::Bonjour::createBonjour());
    // The members are unique_ptrs, so the set can be moved out but not copied.
    return services;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
