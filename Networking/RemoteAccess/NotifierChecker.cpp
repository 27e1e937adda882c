/*
 * Links one checker to the shared notifier: setAddressToCheck subscribes, the destructor
 * unsubscribes, and onNetworkChanged translates the connection type into one of the checker's two
 * calls.
 */
#include "Networking/RemoteAccess/NotifierChecker.h"

#include "Networking/RemoteAccess/ConnectionAvailabilityChecker.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

NetworkChangeNotifier* NotifierChecker::_notifier = nullptr;
Poco::FastMutex NotifierChecker::_notifierMutex;

NotifierChecker::NotifierChecker(ConnectionAvailabilityChecker* checker)
    : _checker(checker)
{
}

NotifierChecker::~NotifierChecker()
{
    Poco::FastMutex::ScopedLock lock(_notifierMutex);
    // Null after finalCleanup, or when no checker ever subscribed.
    if (_notifier)
        NetworkChangeNotifier::removeNetworkChangeObserver(this);
}

void NotifierChecker::setAddressToCheck(const Poco::Net::SocketAddress& address)
{
    Poco::FastMutex::ScopedLock lock(_notifierMutex);
    // An existing notifier is kept, so the address of a later call has no effect.
    if (!_notifier)
        _notifier = NetworkChangeNotifier::create(address);
    NetworkChangeNotifier::addNetworkChangeObserver(this);
}

void NotifierChecker::onNetworkChanged(NetworkChangeNotifier::ConnectionType type)
{
    TAVR_DEBUG("network changed; connection type is: %s", NetworkChangeNotifier::connectionTypeToString(type));
    // Every other type counts as available, so moving from one network to another also restarts
    // the server.
    if (type == NetworkChangeNotifier::CONNECTION_NONE)
        _checker->connectionUnavailable();
    else
        _checker->connectionAvailable();
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
