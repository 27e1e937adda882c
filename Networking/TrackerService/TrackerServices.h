// Registers the remote-access server with the tracker and unregisters it: each as a job on
// the tracker pool ("XMPP thread pool"), which obtains a PIN when the server has none and
// publishes the server's state, first by an encrypted update and, when that fails or the PIN
// is new, by a full resubmission. Held by value by the remote-access server; the jobs read
// everything from InfoUtil and never touch the object, which may be gone when they run.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"

#include <Poco/Net/SocketAddress.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class TrackerServices
{
    TAVR_DECLARE_LOGGING("core.trackerService")

public:
    TrackerServices() = default;
    // Queues an unregistration.
    ~TrackerServices();

    // Aborts every tracker call in flight, then queues the job; false (nothing queued) when
    // the tracker configuration does not allow this engine. Does not wait for the job.
    bool registerServer(Foundation::List<Poco::Net::SocketAddress> addresses);
    bool unregisterServer();

    // True when the tracker gave a PIN.
    bool generateServerPin(Foundation::String& serverPin);

    static Foundation::AsyncExecutor& getExecutor();
    // Jobs queued or running; a snapshot for diagnostics and tests.
    static int pendingJobs();

    // The jobs themselves, run on the tracker pool; callable on any thread.
    static bool registerServerInternal(Foundation::List<Poco::Net::SocketAddress> addresses);
    static bool unregisterServerInternal();

private:
    TrackerServices(const TrackerServices&) = delete;
    TrackerServices& operator=(const TrackerServices&) = delete;
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
