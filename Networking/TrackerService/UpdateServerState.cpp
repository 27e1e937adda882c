#include "Networking/TrackerService/UpdateServerState.h"

#include "Networking/TrackerService/CryptoHelper.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

TrackerError UpdateServerState::operator()(const ServerState::Ptr& state)
{
    Json::Value serialized;
    if (!state->serialize(serialized))
    {
        TAVR_ERROR("Failed to serialize server state");
        return TrackerError(TRACKER_SERIALIZATION_FAILED, "Failed to serialize server state!");
    }
    Json::Value params(Json::objectValue);
    params["serverId"] = state->serverId.str();
    // An unusable key gives an empty text, sent all the same: the tracker then refuses it.
    params["encryptedState"] = CryptoHelper::encryptJson(serialized, state->remoteId).str();
    Json::Value reply;
    const TrackerError error = callMethod(false, "updateServerState", params, reply);
    if (error.code != TRACKER_OK)
        TAVR_ERROR("updateServerState() call failed");
    else
        TAVR_DEBUG("updateServerState() succeeded");
    return error;
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
