/*
 * Holds a server's description of itself and publishes it as JSON under the class name. Each
 * update method stores its values and then calls publish(), which passes on the JSON of the whole
 * item rather than the changed field. deserialize() goes the other way and fills the fields from
 * such JSON without publishing.
 */
#include "Server/Core/ServerStateItem.h"

#include "Server/Core/ManagerState.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

const char* const ServerStateItem::PIN_MEMBER = "Pin";
const Foundation::String ServerStateItem::_className("ServerStateItem");

// The port is -1 until the first updateState(); construction itself publishes nothing.
ServerStateItem::ServerStateItem()
    : _state(eServerUndefined)
    , _localPort(-1)
    , _portMapping(false)
    , _externalAccess(false)
{
}

ServerStateItem::~ServerStateItem()
{
}

void ServerStateItem::updateState(const ServerState& state, const int& localPort, const Foundation::String& pin,
                                  const bool& portMapping, const bool& externalAccess)
{
    _state = state;
    _localPort = localPort;
    _pin = pin;
    _portMapping = portMapping;
    _externalAccess = externalAccess;
    publish();
}

void ServerStateItem::updateLocalInterfaces(const Foundation::Vector<Foundation::String>& interfaces)
{
    _localInterfaces = interfaces;
    publish();
}

void ServerStateItem::updateRemoteInterface(const Foundation::String& remoteInterface)
{
    _remoteInterface = remoteInterface;
    publish();
}

void ServerStateItem::publish()
{
    // Naming the PIN member here is what marks it for restricted display; serialize() writes the
    // PIN like any other field.
    Model::ManagerState::instance().setValue(getClassName(), toJson(), false,
                                             Foundation::Set<Foundation::String>{PIN_MEMBER});
}

void ServerStateItem::serialize(Json::Value& json) const
{
    json["State"] = Foundation::EnumString<ServerState>::from(_state);
    json["LocalPort"] = _localPort;
    Json::Value interfaces(Json::arrayValue);
    for (const Foundation::String& address : _localInterfaces)
        interfaces.append(address.str());
    json["LocalInterfaces"] = interfaces;
    json["RemoteInterface"] = _remoteInterface.str();
    json[PIN_MEMBER] = _pin.str();
    json["PortMapping"] = _portMapping;
    json["ExternalAccess"] = _externalAccess;
}

void ServerStateItem::deserialize(const Json::Value& json)
{
    // Checked before any assignment, so a rejected document leaves the item as it was.
    if (!json.isMember("State") || json["State"].isNull())
    {
        TAVR_ERROR("deserialize() failed, json structure doesn't contain all required fields");
        return;
    }
    Foundation::EnumString<ServerState>::to(_state, json["State"].asString());
    // Members other than State may be absent: JsonCpp reads a null value as 0, false or an empty
    // string, so a missing port gives 0, not the initial -1.
    _localPort = json["LocalPort"].asInt();
    _pin = json[PIN_MEMBER].asString();
    _portMapping = json["PortMapping"].asBool();
    _externalAccess = json["ExternalAccess"].asBool();
    const Json::Value& interfaces = json["LocalInterfaces"];
    // A missing or empty list keeps the addresses already held; only a filled one replaces them.
    if (interfaces.isArray() && !interfaces.empty())
    {
        _localInterfaces.clear();
        for (const Json::Value& address : interfaces)
            _localInterfaces.pushBack(address.asString());
    }
    _remoteInterface = json["RemoteInterface"].asString();
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
