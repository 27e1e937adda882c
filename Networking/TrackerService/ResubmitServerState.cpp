/*
 * Sends a complete server state to the tracker as the single parameter "state", and hands back the
 * tracker call's result.
 */
#include "Networking/TrackerService/ResubmitServerState.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

// The state is dereferenced at once, so it must not be null.
TrackerError ResubmitServerState::operator()(const ServerState::Ptr& state)
{
    Json::Value serialized;
    // Serialization fails when the address list holds a null entry; the error is then made locally
    // and nothing is sent.
    if (!state->serialize(serialized))
    {
        TAVR_ERROR("Failed to serialize server state");
        return TrackerError(TRACKER_SERIALIZATION_FAILED, "Failed to serialize server state!");
    }
    Json::Value params(Json::objectValue);
    params["state"] = serialized;
    Json::Value reply;
    const TrackerError error = callMethod(true, "resubmitServerState", params, reply);
    if (error.code != TRACKER_OK)
        TAVR_ERROR("resubmitServerState() call failed");
    else
        TAVR_DEBUG("resubmitServerState() succeeded");
    return error;
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
