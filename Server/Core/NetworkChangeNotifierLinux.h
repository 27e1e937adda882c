// The notifier of this platform: learns about changes from the kernel's routing tables through
// a ReachabilityInterface, whose thread reports them as raw events. The current type is set at
// construction and then by that thread (or connectionDown()/connectionAvailable()); it is read
// from any thread.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/NetworkChangeNotifier.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>
#include <Poco/Net/SocketAddress.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Network {

class ReachabilityInterface;

class NetworkChangeNotifierLinux : public NetworkChangeNotifier
{
    TAVR_DECLARE_LOGGING("core.server")

public:
    // The address is kept but not used: reachability is the machine's general internet
    // reachability.
    explicit NetworkChangeNotifierLinux(const Poco::Net::SocketAddress& address);
    // Stops watching before the observers go.
    ~NetworkChangeNotifierLinux() override;

    ConnectionType getCurrentConnectionType() const override;

    void setInitialConnectionType();
    void connectionDown();
    void connectionAvailable();

    static NetworkChangeCalculatorParams networkChangeCalculatorParamsLinux();

private:
    void setCurrentConnectionType(ConnectionType type);

    const Poco::Net::SocketAddress _addressToCheck;
    mutable Poco::FastMutex _mutex; // guards _currentConnectionType and _initialized
    mutable Poco::Condition _initializedCondition;
    ConnectionType _currentConnectionType;
    bool _initialized;
    std::unique_ptr<ReachabilityInterface> _reachability;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
