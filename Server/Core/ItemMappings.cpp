#include "Server/Core/ItemMappings.h"

#include "Server/Core/ManagerState.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

const Foundation::String ItemMappings::_className("ItemMappings");

ItemMappings::ItemMappings()
{
}

ItemMappings::~ItemMappings()
{
}

void ItemMappings::addMapping(const Foundation::String& mappingId, const Mapping& mapping)
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        _mappings[mappingId] = mapping;
    }
    mappingsChanged();
}

void ItemMappings::setActive(const Foundation::String& mappingId, bool active)
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        MappingMap::iterator it = _mappings.get().find(mappingId);
        if (it == _mappings.end() || it->second.active == active)
            return;
        it->second.active = active;
    }
    mappingsChanged();
}

void ItemMappings::removeMapping(const Foundation::String& mappingId)
{
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        _mappings.get().erase(mappingId);
    }
    mappingsChanged();
}

Foundation::Pick<ItemMappings::MappingMap> ItemMappings::activeMappings() const
{
    MappingMap active;
    Poco::FastMutex::ScopedLock lock(_mutex);
    for (const auto& entry : _mappings)
    {
        if (entry.second.active)
            active[entry.first] = entry.second;
    }
    return Foundation::Pick<MappingMap>(active);
}

void ItemMappings::mappingsChanged()
{
    Model::ManagerState::instance().setValue(getClassName(), toJson(), true);
}

void ItemMappings::serialize(Json::Value& json) const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    Json::Value mappings;
    for (const auto& entry : _mappings)
    {
        Json::Value mapping(Json::objectValue);
        mapping["mappingId"] = entry.first.str();
        mapping["path"] = entry.second.path.str();
        mapping["userName"] = entry.second.userName.str();
        mapping["deviceName"] = entry.second.deviceName.str();
        mapping["address"] = entry.second.address.str();
        mapping["active"] = entry.second.active;
        mappings.append(mapping);
    }
    json["mappings"] = mappings;
}

void ItemMappings::deserialize(const Json::Value& json)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _mappings.get().clear();
    for (const Json::Value& element : json["mappings"])
    {
        Mapping mapping;
        mapping.path = element["path"].asString();
        mapping.userName = element["userName"].asString();
        mapping.deviceName = element["deviceName"].asString();
        mapping.address = element["address"].asString();
        mapping.active = element["active"].asBool();
        _mappings[element["mappingId"].asString()] = mapping;
    }
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
