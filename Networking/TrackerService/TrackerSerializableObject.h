// The base of the objects the server exchanges with the tracker as JSON objects. Shared
// through AutoPtr; no locks (built and written on one thread).
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class TrackerSerializableObject : public Foundation::RefCountedObject
{
public:
    // Writes the members into json (null becomes an object).
    virtual bool serialize(Json::Value& json) const = 0;
    // False when a required member is missing or a value is unusable.
    virtual bool deserialize(const Json::Value& json) = 0;

protected:
    ~TrackerSerializableObject() override {}
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
