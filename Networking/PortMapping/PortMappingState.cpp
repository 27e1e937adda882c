/*
 * Holds the current picture of port mapping and passes it on as JSON. The two update methods
 * change their fields and publish the whole object while still holding _mutex, and the getters
 * return copies made under the same lock. serialize and deserialize convert between the fields and
 * the JSON form; deserialize changes the fields without publishing them.
 */
#include "Networking/PortMapping/PortMappingState.h"

#include "Server/Core/ManagerState.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace PortMapping {

const Foundation::String PortMappingState::_className("PortMappingState");

PortMappingState::PortMappingState()
    : _status(UNINITIALIZED)
    , _remotePort(0)
{
}

PortMappingState::~PortMappingState()
{
}

// Publishes even when nothing has changed. Port and interfaces keep their earlier values, so
// callers reset them separately, as PortMappingController does when it starts or stops.
void PortMappingState::updateState(const IPortMapperStatus& status, Foundation::String description)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _status = status;
    _description = std::move(description);
    TAVR_DEBUG("Port mapping status %s: %s", Foundation::EnumString<IPortMapperStatus>::from(_status).c_str(),
               _description.c_str());
    publish();
}

void PortMappingState::updateRemotePortAndInterfaces(const int& remotePort,
                                                     Foundation::Vector<Foundation::String> interfaces)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _remotePort = remotePort;
    _interfaces = std::move(interfaces);
    TAVR_DEBUG("Port mapping remote port %d, %u interface(s)", _remotePort, static_cast<unsigned>(_interfaces.size()));
    publish();
}

// Called with the mutex held, so two writers' publications reach the manager state in the
// order of their changes.
void PortMappingState::publish()
{
    Model::ManagerState::instance().setValue(getClassName(), toJson(), false);
}

Foundation::String PortMappingState::statusAsText() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return Foundation::EnumString<IPortMapperStatus>::from(_status);
}

IPortMapperStatus PortMappingState::status() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _status;
}

Foundation::String PortMappingState::description() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _description;
}

int PortMappingState::remotePort() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _remotePort;
}

Foundation::Vector<Foundation::String> PortMappingState::interfaces() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _interfaces;
}

// Takes _mutex itself, which also works on a thread that already holds it, since Poco::Mutex is
// recursive.
void PortMappingState::serialize(Json::Value& json) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    json["Status"] = Foundation::EnumString<IPortMapperStatus>::from(_status);
    json["RemotePort"] = _remotePort;
    json["Description"] = _description.str();
    // Created as an array, so an empty list is written as [] and not as null.
    Json::Value interfaces(Json::arrayValue);
    for (const Foundation::String& address : _interfaces)
        interfaces.append(address.str());
    json["Interfaces"] = interfaces;
}

void PortMappingState::deserialize(const Json::Value& json)
{
    // isObject comes first because isMember is not meant for arrays or plain values. A failed
    // check returns before any field is touched. RemotePort and Interfaces may be missing.
    if (!json.isObject() || !json.isMember("Status") || json["Status"].isNull() || !json.isMember("Description") ||
        json["Description"].isNull())
    {
        TAVR_ERROR("deserialize() failed, json structure doesn't contain all required fields");
        return;
    }
    Poco::Mutex::ScopedLock lock(_mutex);
    Foundation::EnumString<IPortMapperStatus>::to(_status, json["Status"].asString());
    // Members of another type read as their defaults instead of throwing out of here.
    const Json::Value& remotePort = json["RemotePort"];
    // A missing member reads as null, which converts to 0; a text such as "5000" is not
    // convertible and gives 0 as well.
    _remotePort = remotePort.isConvertibleTo(Json::intValue) ? remotePort.asInt() : 0;
    const Json::Value& description = json["Description"];
    _description = description.isConvertibleTo(Json::stringValue) ? description.asString() : std::string();
    // The new list replaces the old one, and a missing or non-array "Interfaces" leaves it empty.
    _interfaces.clear();
    const Json::Value& interfaces = json["Interfaces"];
    if (interfaces.isArray())
    {
        for (const Json::Value& address : interfaces)
        {
            if (address.isConvertibleTo(Json::stringValue))
                _interfaces.pushBack(address.asString());
        }
    }
}

} // namespace PortMapping
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
