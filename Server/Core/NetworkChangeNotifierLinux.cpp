/*
 * Turns the reports of a reachability watcher into a stored connection type plus observer
 * notifications. The constructor takes one reading, calls makeProcessWide() and only then creates
 * the watcher; the destructor calls withdraw() before it destroys it. Both report methods store
 * the type under the mutex first and notify afterwards.
 */
#include "Server/Core/NetworkChangeNotifierLinux.h"

#include "Server/Core/ReachabilityInterface.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

NetworkChangeNotifierLinux::NetworkChangeNotifierLinux(const Poco::Net::SocketAddress& address)
    : NetworkChangeNotifier(networkChangeCalculatorParamsLinux())
    , _addressToCheck(address)
    , _currentConnectionType(CONNECTION_UNKNOWN)
    , _initialized(false)
{
    setInitialConnectionType();
    // Before the watch starts, so that no change it reports is lost.
    makeProcessWide();
    _reachability.reset(new ReachabilityInterface(this, _addressToCheck.host().toString()));
}

NetworkChangeNotifierLinux::~NetworkChangeNotifierLinux()
{
    withdraw();
    _reachability.reset();
}

NetworkChangeNotifier::ConnectionType NetworkChangeNotifierLinux::getCurrentConnectionType() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    // A condition wait can wake without a broadcast, so the flag is checked again each time.
    // wait() gives up _mutex while it sleeps, which lets setInitialConnectionType() store its
    // result.
    while (!_initialized)
        _initializedCondition.wait(_mutex);
    return _currentConnectionType;
}

void NetworkChangeNotifierLinux::setInitialConnectionType()
{
    TAVR_INFO("reading initial connection type");
    ConnectionType type;
    if (ReachabilityInterface::isInternetReachable())
    {
        TAVR_INFO("initial connection type: UNKNOWN (we are connected)");
        type = CONNECTION_UNKNOWN;
    }
    else
    {
        TAVR_INFO("initial connection type: NONE (we are NOT connected)");
        type = CONNECTION_NONE;
    }
    // The reachability query has finished by now, so it never holds up readers. Type and flag
    // change under one lock: a reader that sees the flag also sees the type.
    Poco::FastMutex::ScopedLock lock(_mutex);
    _currentConnectionType = type;
    _initialized = true;
    _initializedCondition.broadcast();
}

void NetworkChangeNotifierLinux::connectionDown()
{
    // Stored before notifying, so an observer that asks for the type gets NONE. The lock is
    // released again on return; holding it here would deadlock such an observer, as a FastMutex is
    // not recursive.
    setCurrentConnectionType(CONNECTION_NONE);
    notifyObserversOfIPAddressChange();
    notifyObserversOfConnectionTypeChange();
}

void NetworkChangeNotifierLinux::connectionAvailable()
{
    setCurrentConnectionType(CONNECTION_UNKNOWN);
    notifyObserversOfIPAddressChange();
    notifyObserversOfConnectionTypeChange();
}

NetworkChangeNotifier::NetworkChangeCalculatorParams NetworkChangeNotifierLinux::networkChangeCalculatorParamsLinux()
{
    NetworkChangeCalculatorParams params;
    // Timespan counts microseconds and MILLISECONDS is 1000 of them, so this is 500000
    // microseconds, half a second.
    params.ipAddressOfflineDelay = Poco::Timespan(500 * Poco::Timespan::MILLISECONDS);
    params.ipAddressOnlineDelay = Poco::Timespan(500 * Poco::Timespan::MILLISECONDS);
    params.connectionTypeOfflineDelay = Poco::Timespan(1000 * Poco::Timespan::MILLISECONDS);
    params.connectionTypeOnlineDelay = Poco::Timespan(500 * Poco::Timespan::MILLISECONDS);
    return params;
}

// Written under the mutex: getCurrentConnectionType() reads it from other threads.
void NetworkChangeNotifierLinux::setCurrentConnectionType(ConnectionType type)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _currentConnectionType = type;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
