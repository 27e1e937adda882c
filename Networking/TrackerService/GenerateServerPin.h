// The tracker method "generateServerPin" (over TLS): a new PIN for this server.
// Stateless: made on the stack for one call, on a tracker pool thread.
#pragma once

#include "Networking/TrackerService/ServerState.h"
#include "Networking/TrackerService/TrackerMethodCall.h"
#include "Server/Core/Logging.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class GenerateServerPin : public TrackerMethodCall
{
    TAVR_DECLARE_LOGGING("core.trackerService")

public:
    TrackerError operator()(Foundation::String& serverPin);
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
