// Reads property trees back from JSON: booleans, numbers (as doubles) and strings become
// primitive properties, arrays and objects become array and map properties; null becomes an
// empty pointer, which stays inside arrays and maps.
#pragma once

#include "Networking/TrackerService/ServerStateProperty.h"

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class ServerStatePropertyDeserializer
{
public:
    static ServerStateProperty::Ptr deserialize(const std::string& name, const Json::Value& json);
    static ServerStateProperty::Ptr handlePrimitive(const std::string& name, const Json::Value& json);
    static ServerStateProperty::Ptr handleArray(const std::string& name, const Json::Value& json);
    static ServerStateProperty::Ptr handleObject(const std::string& name, const Json::Value& json);
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
