// The tracker method "removeServerState" (over TLS): removes a server, proven by its id
// encrypted under the given key.
// Stateless: made on the stack for one call, on a tracker pool thread.
#pragma once

#include "Networking/TrackerService/ServerState.h"
#include "Networking/TrackerService/TrackerMethodCall.h"
#include "Server/Core/Logging.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class RemoveServerState : public TrackerMethodCall
{
    TAVR_DECLARE_LOGGING("core.trackerService")

public:
    TrackerError operator()(const Foundation::String& serverId, const Foundation::String& key);
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
