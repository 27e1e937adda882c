// The tracker method "resubmitServerState" (over TLS): publishes the full server state,
// remote id included, from which the tracker derives the key of later updates.
// Stateless: made on the stack for one call, on a tracker pool thread.
#pragma once

#include "Networking/TrackerService/ServerState.h"
#include "Networking/TrackerService/TrackerMethodCall.h"
#include "Server/Core/Logging.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class ResubmitServerState : public TrackerMethodCall
{
    TAVR_DECLARE_LOGGING("core.trackerService")

public:
    TrackerError operator()(const ServerState::Ptr& state);
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
