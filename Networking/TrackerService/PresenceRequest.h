// The small message that names a server and the hash of its address list.
#pragma once

#include "Networking/TrackerService/TrackerSerializableObject.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class PresenceRequest : public TrackerSerializableObject
{
public:
    typedef Foundation::AutoPtr<PresenceRequest> Ptr;

    bool serialize(Json::Value& json) const override;
    bool deserialize(const Json::Value& json) override;
    void clear();

    Foundation::String serverId;
    Foundation::String addressesHash;

protected:
    ~PresenceRequest() override;
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
