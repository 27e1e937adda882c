// Writes property trees into JSON: each property becomes the member of its name (map entries
// take the map key as name; array elements are written without one).
#pragma once

#include "Networking/TrackerService/ServerStateProperty.h"

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class ServerStatePropertySerializer
{
public:
    // Nothing written for a null property (true); false for a kind outside the five.
    static bool serialize(const std::string& name, const ServerStateProperty* property, Json::Value& json);
    static bool serializeMap(const std::string& name,
                             const CustomServerStateProperty<ServerStateProperty::Dictionary>* property,
                             Json::Value& json);
    static bool serializeArray(const std::string& name,
                               const CustomServerStateProperty<ServerStateProperty::Array>* property,
                               Json::Value& json);

private:
    // The JSON form of one property; false for an unknown kind.
    static bool toJson(const ServerStateProperty* property, Json::Value& value);
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
