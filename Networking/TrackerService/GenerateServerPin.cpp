#include "Networking/TrackerService/GenerateServerPin.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

TrackerError GenerateServerPin::operator()(Foundation::String& serverPin)
{
    serverPin.clear();
    Json::Value reply;
    const TrackerError error = callMethod(true, "generateServerPin", Json::Value(Json::objectValue), reply);
    if (error.code != TRACKER_OK)
    {
        TAVR_ERROR("generateServerPin() call failed");
        return error;
    }
    if (!reply.isMember("serverPin") || reply["serverPin"].isNull())
    {
        TAVR_ERROR("Server pin generation failed!");
        return TrackerError(TRACKER_MALFORMED_REPLY, "Malformed reply, server Id is missing!");
    }
    serverPin = reply["serverPin"].asString();
    // The PIN is what lets a client in: it is never written to a log.
    TAVR_DEBUG("generated server pin: %s", "<hidden>");
    return error;
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
