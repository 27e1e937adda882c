/*
 * Writes a property tree into JSON, the reverse of ServerStatePropertyDeserializer. toJson()
 * converts a value without its name, and serialize() stores the result under a name; the two call
 * each other to walk nested maps. Empty pointers are dropped on the way, so a tree read from
 * [1,null,2] is written as [1,2].
 */
#include "Networking/TrackerService/ServerStatePropertySerializer.h"

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

// The kind is found by dynamic_cast to the exact template instance, so a
// CustomServerStateProperty<int>, say, matches no branch and gives false. A null property does
// too.
bool ServerStatePropertySerializer::toJson(const ServerStateProperty* property, Json::Value& value)
{
    if (auto boolean = dynamic_cast<const CustomServerStateProperty<bool>*>(property))
        value = boolean->value;
    else if (auto number = dynamic_cast<const CustomServerStateProperty<double>*>(property))
        value = number->value;
    else if (auto text = dynamic_cast<const CustomServerStateProperty<std::string>*>(property))
        value = text->value;
    else if (auto map = dynamic_cast<const CustomServerStateProperty<ServerStateProperty::Dictionary>*>(property))
    {
        // Set before the loop so that an empty map comes out as {} and not as null.
        value = Json::Value(Json::objectValue);
        const ServerStateProperty::Dictionary entries = map->value;
        // The map key becomes the member name, whatever name the child itself carries. A child
        // that cannot be converted is left out, and the map still succeeds.
        for (const auto& entry : entries)
            serialize(entry.first, entry.second.get(), value);
    }
    else if (auto array = dynamic_cast<const CustomServerStateProperty<ServerStateProperty::Array>*>(property))
    {
        value = Json::Value(Json::arrayValue);
        for (const ServerStateProperty::Ptr& element : array->value)
        {
            if (!element)
                continue;
            Json::Value item;
            if (toJson(element.get(), item))
                value.append(item);
        }
    }
    else
        return false;
    return true;
}

bool ServerStatePropertySerializer::serialize(const std::string& name, const ServerStateProperty* property,
                                              Json::Value& json)
{
    // Nothing to write counts as success, and json gets no member.
    if (!property)
        return true;
    // Converting into a local first keeps json unchanged on failure; on success the value replaces
    // any member of that name.
    Json::Value value;
    if (!toJson(property, value))
        return false;
    json[name] = value;
    return true;
}

bool ServerStatePropertySerializer::serializeMap(
    const std::string& name, const CustomServerStateProperty<ServerStateProperty::Dictionary>* property,
    Json::Value& json)
{
    // The pointer converts to the base type, and toJson() then finds the map kind again by its
    // cast.
    return serialize(name, property, json);
}

bool ServerStatePropertySerializer::serializeArray(
    const std::string& name, const CustomServerStateProperty<ServerStateProperty::Array>* property,
    Json::Value& json)
{
    return serialize(name, property, json);
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
