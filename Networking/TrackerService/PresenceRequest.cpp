/*
 * Carries a server id and an address-list hash to and from JSON as two strings. Reading needs both
 * members.
 */
#include "Networking/TrackerService/PresenceRequest.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

PresenceRequest::~PresenceRequest() {}

void PresenceRequest::clear()
{
    serverId.clear();
    addressesHash.clear();
}

bool PresenceRequest::serialize(Json::Value& json) const
{
    json["serverId"] = serverId.str();
    json["addressesHash"] = addressesHash.str();
    return true;
}

bool PresenceRequest::deserialize(const Json::Value& json)
{
    // Clearing before the check means a refused message leaves both fields empty rather than
    // holding values from an earlier one.
    clear();
    if (json["serverId"].isNull() || json["addressesHash"].isNull())
        return false;
    serverId = json["serverId"].asString();
    addressesHash = json["addressesHash"].asString();
    return true;
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
