// What the tracker publishes about one server: its PIN and identifiers, certificate hash,
// the addresses clients can reach it under, and optional property trees. Built and written on
// one tracker pool thread; shared through AutoPtr.
#pragma once

#include "Networking/TrackerService/AddressAndPort.h"
#include "Networking/TrackerService/ServerStateProperty.h"
#include "Networking/TrackerService/TrackerSerializableObject.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

class ServerState : public TrackerSerializableObject
{
    TAVR_DECLARE_LOGGING("core.trackerService")

public:
    typedef Foundation::AutoPtr<ServerState> Ptr;

    ServerState();

    // The property trees come last, each under its root's own name, so a root named like a
    // fixed member replaces it.
    bool serialize(Json::Value& json) const override;
    // Reads "publicProperties" as a tree; extraProperties is never read.
    bool deserialize(const Json::Value& json) override;

    // Empties the strings and the addresses; the property trees stay.
    void clear();

    bool serializeProperties(const ServerStateProperty::Ptr& properties, Json::Value& json) const;
    bool deserializeProperties(ServerStateProperty::Ptr& properties, const Json::Value& json,
                               const std::string& name);

    Foundation::String serverPin;
    Foundation::String serverId;
    Foundation::String remoteId;
    Foundation::String certificateHash;
    Foundation::List<AddressAndPort::Ptr> addresses;
    ServerStateProperty::Ptr publicProperties;
    ServerStateProperty::Ptr extraProperties;
    Foundation::String addressesHash;

protected:
    ~ServerState() override;
};

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
