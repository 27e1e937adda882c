// One JSON method call to the tracker: a POST of a JSON object to "/method" on the first
// configured tracker host (port 1112 plain, 1113 over TLS), with every outcome turned into a
// TrackerError. Calls block on the tracker pool's threads; the class keeps the sessions of
// the calls in flight so that interruptAllCalls() can wake them all from any thread.
#pragma once

#include "Networking/TrackerService/TrackerError.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Vector.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/SharedPtr.h>

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class TrackerMethodCall
{
    TAVR_DECLARE_LOGGING("core.trackerService.trackerMethodCall")

public:
    static const int PLAIN_PORT = 1112;
    static const int SECURE_PORT = 1113;
    static const int PROTOCOL_VERSION = 100;

    // Sends params with "name" and "version" set; result receives the whole parsed reply.
    TrackerError callMethod(const bool& secure, const Foundation::String& method, const Json::Value& params,
                            Json::Value& result);

    // The HTTP exchange: response receives the reply body.
    TrackerError sendRequest(const bool& secure, const Foundation::String& request, Foundation::String& response);

    // Wakes every call in flight, which then fails (102, or 103 for a body cut short).
    static void interruptAllCalls();

    // How many calls are in flight, for diagnostics.
    static int callsInFlight();

protected:
    // One call in flight. The session is closed only by the thread that runs the call; other
    // threads only mark it interrupted and shut its connection down.
    struct Call
    {
        Poco::SharedPtr<Poco::Net::HTTPClientSession> session;
        // A duplicate of the connection's descriptor, owned by the call: shutting it down
        // wakes the call, and it cannot be reused while Poco closes the original. -1 until
        // connected.
        int wakeDescriptor = -1; // guarded by _cs
        bool interrupted = false; // guarded by _cs
    };
    typedef Poco::SharedPtr<Call> CallPtr;

private:
    static void add(CallPtr call);
    static void remove(CallPtr call);
    // Raises when the call has been interrupted, so a call woken between two steps stops.
    static void checkInterrupted(CallPtr call);
    // Publishes the connected descriptor; raises when the call was interrupted meanwhile.
    static void connected(CallPtr call);

    static Foundation::List<CallPtr> _clientSessions; // the calls in flight, guarded by _cs
    static Poco::Mutex _cs;
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
