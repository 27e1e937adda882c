// Reads typed values and value maps back from the jsoncpp trees JsonSerializer writes.
// Stateless; any thread may use its own instance.
#pragma once

#include "Server/Core/Value.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class Item;
class ItemId;
class MediaInfo;

class JsonDeserializer
{
public:
    typedef Foundation::Map<Foundation::String, Foundation::Buffer> BufferTable;
    typedef Foundation::Map<Foundation::String, Value> ValueMap;

    // null, numbers, strings and truth values map to their kinds; tagged objects to bytes,
    // fractions and instants; an object with no or an unknown tag to the empty value.
    // With a table, bytes are looked up by their "reference" (none: no bytes); without one
    // they are decoded from "value".
    // Raises the JSON library's exception for members of the wrong JSON type (an array where
    // a value is expected), Poco::SyntaxException for an unreadable instant and
    // Poco::DataFormatException for bad Base64.
    Foundation::Pick<Value> deserializeValue(const Json::Value& json, const BufferTable* buffers) const;

    // One entry per member of an object; null gives an empty map.
    Foundation::Pick<ValueMap> deserializeValueMap(const Json::Value& json, const BufferTable* buffers) const;

    // Loader and server from "loaderId" and "serverId" (default empty), properties from
    // "properties" with bytes inline. Members of the wrong JSON type raise the JSON library's
    // exception.
    Foundation::Pick<ItemId> deserializeItemId(const Json::Value& json) const;

    // A record from its JSON form; empty for null. Missing members read as their defaults;
    // the index members are derived data and are dropped. Members of the wrong JSON type
    // raise the JSON library's exception.
    Foundation::AutoPtr<MediaInfo> deserializeMediaInfo(const Json::Value& json, const BufferTable* buffers) const;

    // An item from its JSON form; empty for null. Identifier texts that name no identifier
    // give the empty identifier; members of the wrong JSON type raise the JSON library's
    // exception.
    Foundation::AutoPtr<Item> deserializeItem(const Json::Value& json, const BufferTable* buffers) const;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
