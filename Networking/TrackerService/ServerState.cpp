/*
 * Moves a server's published state between its fields and one JSON object. Strings and addresses
 * are handled here, each address by AddressAndPort, while the property trees go through the
 * separate property serializer and deserializer. Both directions can stop partway, so the output
 * JSON or this object may be left partly filled when false is returned.
 */
#include "Networking/TrackerService/ServerState.h"

#include "Networking/TrackerService/ServerStatePropertyDeserializer.h"
#include "Networking/TrackerService/ServerStatePropertySerializer.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

ServerState::ServerState()
{
    clear();
}

ServerState::~ServerState() {}

void ServerState::clear()
{
    serverPin.clear();
    serverId.clear();
    remoteId.clear();
    certificateHash.clear();
    addresses.get().clear();
    addressesHash.clear();
}

bool ServerState::serialize(Json::Value& json) const
{
    json["serverPin"] = serverPin.str();
    json["serverId"] = serverId.str();
    json["remoteId"] = remoteId.str();
    json["certificateHash"] = certificateHash.str();

    Json::Value list(Json::arrayValue);
    // One null entry fails the whole state instead of being skipped, so a shortened list is never
    // returned as a success.
    for (const AddressAndPort::Ptr& address : addresses.get())
    {
        Json::Value entry;
        if (!address || !address->serialize(entry))
        {
            TAVR_ERROR("Failed to serialize address!");
            return false;
        }
        list.append(entry);
    }
    json["addresses"] = list;
    json["addressesHash"] = addressesHash.str();

    // The key written is the root's own name, but deserialize() looks for "publicProperties", so a
    // tree survives the round trip only if its root has that name.
    serializeProperties(publicProperties, json);
    serializeProperties(extraProperties, json);
    return true;
}

bool ServerState::deserialize(const Json::Value& json)
{
    // Removes earlier addresses, which the loop below would otherwise append to. extraProperties
    // keeps whatever it held.
    clear();
    // All five are checked before any is read, so a missing one leaves the strings and addresses
    // empty. An empty string or an empty array is not null and passes.
    for (const char* member : {"serverPin", "serverId", "remoteId", "certificateHash", "addresses"})
    {
        if (json[member].isNull())
            return false;
    }
    serverPin = json["serverPin"].asString();
    serverId = json["serverId"].asString();
    remoteId = json["remoteId"].asString();
    certificateHash = json["certificateHash"].asString();
    deserializeProperties(publicProperties, json, "publicProperties");

    const Json::Value& list = json["addresses"];
    if (!list.isArray())
        return false;
    for (Json::ArrayIndex i = 0; i < list.size(); ++i)
    {
        AddressAndPort::Ptr address = new AddressAndPort();
        if (!address->deserialize(list[i]))
        {
            TAVR_ERROR("Failed to deserialize address object");
            return false;
        }
        addresses.get().push_back(address);
    }
    // The hash is optional: without it the state still loads, with an empty addressesHash.
    addressesHash = json.isMember("addressesHash") ? json["addressesHash"].asString() : std::string();
    return true;
}

bool ServerState::serializeProperties(const ServerStateProperty::Ptr& properties, Json::Value& json) const
{
    // A state without this tree adds no member at all, not a null one.
    if (properties)
        ServerStatePropertySerializer::serialize(properties->name, properties.get(), json);
    return true;
}

bool ServerState::deserializeProperties(ServerStateProperty::Ptr& properties, const Json::Value& json,
                                        const std::string& name)
{
    // An absent member resets the pointer, so a tree from an earlier read does not linger.
    properties = json.isMember(name) ? ServerStatePropertyDeserializer::deserialize(name, json[name])
                                     : ServerStateProperty::Ptr();
    return true;
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
