// Watches the internet connection for the remote-access server and restarts the server when
// the connection comes back, so its outside reachability is rebuilt. The server makes one at
// every start and deletes it at every stop; the network change notifier calls it on the
// default RunLoop's thread.
#pragma once

#include "Server/Core/Logging.h"

#include <atomic>
#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Network {

class NotifierChecker;

class ConnectionAvailabilityChecker
{
    TAVR_DECLARE_LOGGING("core.server")

public:
    ConnectionAvailabilityChecker();
    // Stops listening; waits for a notification being delivered to it.
    ~ConnectionAvailabilityChecker();

    ConnectionAvailabilityChecker(const ConnectionAvailabilityChecker&) = delete;
    ConnectionAvailabilityChecker& operator=(const ConnectionAvailabilityChecker&) = delete;

    // Subscribes to the process-wide notifier, which the first call creates.
    bool startChecking();
    // The checking flag only informs: notifications arrive whether it is set or not.
    bool start();
    bool stop();

    // Restarts the server (asynchronously).
    void connectionAvailable();
    void connectionUnavailable();

    // Deletes the process-wide notifier.
    static void finalCleanup();

private:
    std::unique_ptr<NotifierChecker> _strategy;
    std::atomic<bool> _checking; // set on the server's thread, cleared on the RunLoop's
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
