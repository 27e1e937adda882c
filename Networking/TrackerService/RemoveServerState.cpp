/*
 * Asks the tracker to drop a server, sending the id both in plain form and encrypted as proof of
 * the key.
 */
#include "Networking/TrackerService/RemoveServerState.h"

#include "Networking/TrackerService/CryptoHelper.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

TrackerError RemoveServerState::operator()(const Foundation::String& serverId, const Foundation::String& key)
{
    Json::Value params(Json::objectValue);
    params["serverId"] = serverId.str();
    // Despite the member's name this is no digest but the Base64 ciphertext of the id, which a
    // holder of the same key and vector can decrypt and compare with serverId.
    params["verificationHash"] = CryptoHelper::encryptString(serverId, key).str();
    Json::Value reply;
    const TrackerError error = callMethod(true, "removeServerState", params, reply);
    if (error.code != TRACKER_OK)
        TAVR_ERROR("removeServerState() call failed");
    else
        TAVR_DEBUG("removeServerState() succeeded");
    return error;
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
