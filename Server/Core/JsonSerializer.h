// Writes typed values, value maps and property containers into jsoncpp value trees: plain
// JSON for text, numbers and truth values, tagged objects ("__type__") for bytes, fractions
// and instants. Bytes go inline as Base64, or into a caller's table with only a key written.
// Stateless; any thread may use its own instance. Turning the tree into text is
// Core::JsonWriter's job.
#pragma once

#include "Server/Core/PropertyContainer.h"
#include "Server/Core/Value.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class Item;
class ItemId;
class MediaInfo;

class JsonSerializer
{
public:
    typedef Foundation::Map<Foundation::String, Foundation::Buffer> BufferTable;
    typedef Foundation::Map<Foundation::String, Value> ValueMap;

    // "__type__": the member naming the kind of a tagged object.
    static const char* const TYPE_PROPERTY;

    // Each operation replaces target completely. With a table, every buffer gets a fresh
    // UUID key there and only the key is written; without one (null) the bytes go inline.
    void serializeValue(const Value& value, Json::Value& target, BufferTable* buffers) const;

    // An object with one member per entry; no entries give null.
    void serializeValueMap(const ValueMap& values, Json::Value& target, BufferTable* buffers) const;

    // As serializeValueMap over the container's names and values.
    void serializePropertyContainer(const PropertyContainer& container, Json::Value& target,
                                    BufferTable* buffers) const;

    // "loaderId", "serverId" and "properties" (null when there are none), bytes inline.
    void serializeItemId(const ItemId& itemId, Json::Value& target) const;

    // A record, or null for none: "streams" (null without streams), "errors" (only when there
    // are some), "properties" followed by every index name with its value, "mediaInfoType"
    // and "resourceHash".
    void serializeMediaInfo(const Foundation::AutoPtr<MediaInfo>& mediaInfo, Json::Value& target,
                            BufferTable* buffers) const;

    // An item, or null for none: "itemId" as its string form, "originalItemId" and
    // "originalResourceHash" only when not empty, "itemClass", "properties" and "mediaInfo".
    // Identifiers keep their bytes inline; the table reaches the properties and the record.
    void serializeItem(const Foundation::AutoPtr<Item>& item, Json::Value& target, BufferTable* buffers) const;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
