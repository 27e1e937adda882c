/*
 * Rebuilds values, identifiers, media records and items from JSON trees. The larger forms are read
 * through deserializeValueMap, which calls deserializeValue for each member; that converts plain
 * JSON kinds itself and leaves the rest to readTagged. The buffer table is handed down unchanged
 * from an item to its media record, streams and values, so their references are looked up in the
 * same table. Absent members are replaced by defaults at the point where they are read.
 */
#include "Server/Core/JsonDeserializer.h"

#include "Server/Core/Item.h"
#include "Server/Core/ItemId.h"
#include "Server/Core/JsonSerializer.h"
#include "Server/Core/MediaInfo.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::Buffer;
using Foundation::Pick;
using Foundation::String;

namespace {

// The tag's member name comes from JsonSerializer, so writer and reader cannot drift apart on it.
// A tag that is missing or not a string gives the empty value.
Value readTagged(const Json::Value& json, const JsonDeserializer::BufferTable* buffers)
{
    const Json::Value& tag = json.get(JsonSerializer::TYPE_PROPERTY, Json::Value());
    if (!tag.isString())
        return Value();
    const std::string kind = tag.asString();
    // A missing "num" or "den" reads as 0.
    if (kind == "fraction")
        return Value(Fraction(json.get("num", 0).asInt(), json.get("den", 0).asInt()));
    if (kind == "timestamp")
    {
        int zone = 0;
        Poco::DateTime instant =
            Poco::DateTimeParser::parse(Poco::DateTimeFormat::RFC1123_FORMAT, json.get("value", "").asString(), zone);
        // The parser returns the time as written and its zone offset in seconds; this subtracts
        // the offset. "10:00:00 +0200" gives zone 7200 and becomes 08:00:00 UTC.
        instant.makeUTC(zone);
        return Value(instant.timestamp());
    }
    if (kind == "buffer")
    {
        const String mimeType = json.get("mimeType", "").asString();
        // A reference that the table lacks gives an empty buffer, but the MIME type is kept.
        if (buffers)
            return Value(buffers->get(json.get("reference", "").asString(), Buffer()), mimeType);
        return Value(Buffer::fromBase64(json.get("value", "").asString()), mimeType);
    }
    return Value();
}

} // namespace

Pick<Value> JsonDeserializer::deserializeValue(const Json::Value& json, const BufferTable* buffers) const
{
    switch (json.type())
    {
    case Json::nullValue:
        return Value();
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        // Integers become doubles too, so whole numbers beyond 2^53 may be rounded.
        return Value(json.asDouble());
    case Json::stringValue:
        return Value(String(json.asString()));
    case Json::booleanValue:
        return Value(json.asBool());
    default:
        return readTagged(json, buffers);
    }
}

Pick<JsonDeserializer::ValueMap> JsonDeserializer::deserializeValueMap(const Json::Value& json,
                                                                        const BufferTable* buffers) const
{
    ValueMap values;
    // Indexing creates the entry, so a member whose value is empty still appears as a key.
    for (const std::string& name : json.getMemberNames())
        deserializeValue(json[name], buffers).apply(values[name]);
    return Pick<ValueMap>(std::move(values));
}

Pick<ItemId> JsonDeserializer::deserializeItemId(const Json::Value& json) const
{
    ItemId itemId(json.get("loaderId", "").asString(), json.get("serverId", "").asString());
    itemId.setProperties(ValueMap(deserializeValueMap(json.get("properties", Json::Value()), nullptr)));
    return Pick<ItemId>(std::move(itemId));
}

Foundation::AutoPtr<MediaInfo> JsonDeserializer::deserializeMediaInfo(const Json::Value& json,
                                                                     const BufferTable* buffers) const
{
    if (json.isNull())
        return Foundation::AutoPtr<MediaInfo>();

    MediaInfo::Ptr record = new MediaInfo;
    // A missing "streams" reads as null, over which the loop makes no pass.
    for (const Json::Value& element : json.get("streams", Json::Value()))
    {
        const MediaInfo::Stream::Type type = static_cast<MediaInfo::Stream::Type>(element.get("type", 0).asInt());
        MediaInfo::Stream::Ptr stream = new MediaInfo::Stream(type, element.get("name", "").asString());
        stream->setProperties(ValueMap(deserializeValueMap(element.get("properties", Json::Value()), buffers)));
        record->addStream(stream);
    }

    const Json::Value errors = json.get("errors", Json::Value());
    if (!errors.isNull())
    {
        for (const Json::Value& error : errors)
            record->errors.insert(error.asString());
    }

    ValueMap properties(deserializeValueMap(json.get("properties", Json::Value()), buffers));
    // The record, which already holds its streams, names its own index properties. They are erased
    // from the map before it is set, so index values stored in the JSON do not get into the
    // record.
    const Foundation::Set<String> indexNames = record->indexedPropertyNames();
    for (const String& name : indexNames)
        properties->erase(name);
    record->setProperties(properties);

    record->mediaInfoType = json.get("mediaInfoType", 0).asInt();
    record->resourceHash = json.get("resourceHash", "").asString();
    return record;
}

Foundation::AutoPtr<Item> JsonDeserializer::deserializeItem(const Json::Value& json, const BufferTable* buffers) const
{
    if (json.isNull())
        return Foundation::AutoPtr<Item>();

    Item::Ptr item = new Item;
    // Here an identifier is a single text read by ItemId::deserialize, not the object form that
    // deserializeItemId takes. A missing or null one leaves the new item's member untouched.
    const Json::Value itemId = json.get("itemId", Json::Value());
    if (!itemId.isNull())
        item->itemId = ItemId::deserialize(itemId.asString());
    const Json::Value originalItemId = json.get("originalItemId", Json::Value());
    if (!originalItemId.isNull())
        item->originalItemId = ItemId::deserialize(originalItemId.asString());
    item->originalResourceHash = json.get("originalResourceHash", "").asString();
    item->itemClass = json.get("itemClass", "").asString();
    item->setProperties(ValueMap(deserializeValueMap(json.get("properties", Json::Value()), buffers)));
    const Json::Value mediaInfo = json.get("mediaInfo", Json::Value());
    // Without this member the item keeps the media info it was constructed with.
    if (!mediaInfo.isNull())
        item->mediaInfo = deserializeMediaInfo(mediaInfo, buffers);
    return item;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
