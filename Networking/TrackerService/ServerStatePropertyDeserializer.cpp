/*
 * Builds a property tree from a JSON value by recursive descent. deserialize() picks a handler by
 * the value's kind, and the array and object handlers call it again for each child, so recursion
 * goes as deep as the JSON nests. For example, {"a":[1,true,null]} becomes a map whose "a" is an
 * array holding the double 1.0, the bool true and an empty pointer.
 */
#include "Networking/TrackerService/ServerStatePropertyDeserializer.h"

#include <algorithm>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

ServerStateProperty::Ptr ServerStatePropertyDeserializer::deserialize(const std::string& name,
                                                                      const Json::Value& json)
{
    if (json.isNull())
        return ServerStateProperty::Ptr();
    if (json.isString() || json.isNumeric() || json.isBool())
        return handlePrimitive(name, json);
    if (json.isArray())
        return handleArray(name, json);
    // Null, primitives and arrays are gone by now, so only an object is left, which
    // getMemberNames() in handleObject() relies on.
    return handleObject(name, json);
}

ServerStateProperty::Ptr ServerStatePropertyDeserializer::handlePrimitive(const std::string& name,
                                                                          const Json::Value& json)
{
    if (json.isBool())
        return new CustomServerStateProperty<bool>(name, json.asBool());
    if (json.isString())
        return new CustomServerStateProperty<std::string>(name, json.asString());
    // Integers lose their type here: 5 is stored as 5.0, and integers beyond 2^53 may be rounded.
    return new CustomServerStateProperty<double>(name, json.asDouble());
}

ServerStateProperty::Ptr ServerStatePropertyDeserializer::handleArray(const std::string& name,
                                                                      const Json::Value& json)
{
    ServerStateProperty::Array elements;
    for (Json::ArrayIndex i = 0; i < json.size(); ++i)
        elements.push_back(deserialize(std::string(), json[i]));
    return new CustomServerStateProperty<ServerStateProperty::Array>(name, elements);
}

ServerStateProperty::Ptr ServerStatePropertyDeserializer::handleObject(const std::string& name,
                                                                       const Json::Value& json)
{
    std::vector<std::string> names = json.getMemberNames();
    std::sort(names.begin(), names.end());
    ServerStateProperty::Dictionary members;
    // The member name is stored twice, as the map key and as the child's own name.
    for (const std::string& member : names)
        members[member] = deserialize(member, json[member]);
    return new CustomServerStateProperty<ServerStateProperty::Dictionary>(name, members);
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
