// The connection checker's strategy: listens to the process-wide network change notifier and
// tells its checker whether the connection is down or available again. Owned by its checker;
// called on the default RunLoop's thread.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/NetworkChangeNotifier.h"

#include <Poco/Mutex.h>
#include <Poco/Net/SocketAddress.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class ConnectionAvailabilityChecker;

class NotifierChecker : public NetworkChangeNotifier::NetworkChangeObserver
{
    TAVR_DECLARE_LOGGING("core.server")

public:
    explicit NotifierChecker(ConnectionAvailabilityChecker* checker);
    // Unsubscribes; waits for a notification being delivered to it.
    ~NotifierChecker() override;

    NotifierChecker(const NotifierChecker&) = delete;
    NotifierChecker& operator=(const NotifierChecker&) = delete;

    // Creates the process-wide notifier for address if there is none yet, then subscribes.
    void setAddressToCheck(const Poco::Net::SocketAddress& address);

    void onNetworkChanged(NetworkChangeNotifier::ConnectionType type) override;

    // The notifier the checkers create and share; it outlives them.
    static NetworkChangeNotifier* _notifier;
    static Poco::FastMutex _notifierMutex; // guards _notifier

private:
    ConnectionAvailabilityChecker* _checker; // not owned; owns this object
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
