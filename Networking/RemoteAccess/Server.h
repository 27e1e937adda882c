// The engine's remote-access server: a BaseServer that, once running, makes itself reachable
// from outside the home network. Every start announces it by DNS-SD, maps its port on the
// gateway, learns its external address, publishes its addresses ("ServerStateItem") and
// registers it at the tracker; every stop undoes what must not outlive it and closes the live
// transcoding sessions. The "ExternalAccess" and "PortMapping" preferences switch the outside
// world on and off. Its owner registers the request-handler factories and starts it.
//
// configureNetworking may run on several threads at once: the latest call wins, an older one
// gives up at its next checkpoint.
#pragma once

#include "Networking/RemoteAccess/ConnectionAvailabilityChecker.h"
#include "Networking/RemoteAccess/ServerServices.h"
#include "Server/Core/BaseServer.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/Logging.h"
#include "Server/Core/ServerStateItem.h"
#include "Server/Foundation/List.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>
#include <Poco/Types.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Network {

class Server : public BaseServer
{
    TAVR_DECLARE_LOGGING("core.server")

public:
    static const char* const SERVICE_TYPE; // "_velqornatish._tcp"

    // The process-wide server, made on first use. Throws Poco::NotFoundException ("Singleton
    // has already been released!") after releaseInstance().
    static Server& instance();
    static void releaseInstance();

    // With the engine's own services.
    explicit Server(int tryPorts = TRY_PORTS);
    // With the given ones (each must be set).
    Server(int tryPorts, ServerServices services);

    // --- BaseServer hooks

    bool prepareForStart() override;
    void onServerStarted() override;
    void prepareForStop() override;
    void onServerStopped() override;
    // Publishes state, port, PIN and the two switches.
    void onStateChanged() override;
    Poco::ThreadPool& threadPool() override;
    int initialPort() override;

    // True when it ran to its end; false when a newer call overtook it or the tracker
    // unregistration threw.
    bool configureNetworking(bool starting);
    // The addresses clients can reach the server at; publishes the local and remote
    // interfaces.
    Foundation::List<Poco::Net::SocketAddress> updateNetworkInterfaceList(
        const Poco::Net::SocketAddress& externalAddress);
    // The gateway's external port while the port is mapped, else the server's own.
    int getExternalPort();
    bool isPortMappingRequired();
    bool isExternalAccessAllowed();

    // The four switches: store the preference, republish, reconfigure. The port-mapping pair
    // answers false at once when the preference already has the asked value.
    bool startPortMapping();
    bool stopPortMapping();
    bool startExternalAccess();
    bool stopExternalAccess();

    // The addresses the last configureNetworking built.
    Foundation::List<Poco::Net::SocketAddress> addresses() const;

protected:
    // Stops the server; the published state ends with an empty "State".
    ~Server() override;

private:
    // Hands InfoUtil the tracker configuration and tells the server of a changed PIN.
    class RemoteAccess;

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // False (logged) when a newer configureNetworking has begun since generation.
    bool stillCurrent(Poco::Int32 generation, int line);
    void configurePortMapping(bool starting);
    bool configureTracker(bool starting);

    // The connection watch of each run: restarts the server when the connection comes back.
    void startConnectionChecker();
    void stopConnectionChecker();

    std::unique_ptr<ConnectionAvailabilityChecker> _connectionChecker; // of the running server; start and stop hooks only
    std::unique_ptr<PortMappingService> _portMapping;
    std::unique_ptr<Networking::Bonjour::Bonjour> _bonjour;
    std::unique_ptr<TrackerRegistrationService> _tracker;
    std::unique_ptr<ExternalAddressService> _externalAddress;
    ServerStateItem _stateItem;                        // guarded by stateMutex()
    Poco::Int32 _generation;                           // guarded by stateMutex()
    Foundation::List<Poco::Net::SocketAddress> _addresses; // guarded by stateMutex()
    Poco::ThreadPool _threadPool;
    std::unique_ptr<RemoteAccess> _remoteAccess;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
