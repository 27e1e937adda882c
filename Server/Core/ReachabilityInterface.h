// Watches whether the machine can reach the internet in general and tells its notifier when
// that answer changes. "Reachable" means a default route exists over an interface that is up
// and has an address; no probe traffic is sent. A thread of its own reads the kernel's routing
// messages (a NETLINK_ROUTE socket) and calls the handler there; the destructor ends it.
#pragma once

#include "Server/Core/Logging.h"

#include <string>
#include <thread>

namespace Vantrell {
namespace Halvern {
namespace Network {

class NetworkChangeNotifierLinux;

class ReachabilityInterface
{
    TAVR_DECLARE_LOGGING("core.server")

public:
    enum Status
    {
        NOT_REACHABLE,
        REACHABLE_VIA_LOCAL_NETWORK,
        REACHABLE_VIA_CELLULAR // never reported here
    };

    // Starts watching; the answer the notifier holds now is the one later answers are
    // compared with. The host text is not used. Where the kernel refuses the socket, logs an
    // error and watches nothing.
    ReachabilityInterface(NetworkChangeNotifierLinux* notifier, const std::string& host);
    ~ReachabilityInterface();

    ReachabilityInterface(const ReachabilityInterface&) = delete;
    ReachabilityInterface& operator=(const ReachabilityInterface&) = delete;

    // Asks the kernel now; false, with an error logged, when it cannot be asked.
    static bool isInternetReachable();

private:
    void run();
    void handleStatus(Status status);

    NetworkChangeNotifierLinux* _notifier; // not owned; outlives this object
    int _socket;                           // subscribed to link, address and route changes
    int _wakeUp[2];                        // a byte on [1] ends the thread
    bool _lastReachable;                   // the thread's own
    std::thread _thread;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
