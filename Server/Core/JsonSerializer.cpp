/*
 * Turns typed values, and the items and media records built from them, into jsoncpp trees.
 * serializeItem() calls serializeMediaInfo(), both pass their properties to
 * serializePropertyContainer(), and that ends in serializeValue(), which picks the JSON form by
 * type. The caller's optional buffer table travels down the same path and collects the bytes that
 * are replaced by keys. Each method resets its target before filling it, so a target must not hold
 * anything still needed.
 */
#include "Server/Core/JsonSerializer.h"

#include "Server/Core/Item.h"
#include "Server/Core/ItemId.h"
#include "Server/Core/MediaInfo.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/UUIDGenerator.h>

#include <cstdint>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

const char* const JsonSerializer::TYPE_PROPERTY = "__type__";

// The stored 64 bits cut to the 32 the form carries.
static Json::Int low32(Poco::Int64 value)
{
    // Keeps the value modulo 2^32, read as signed: 4294967297 becomes 1 and 4294967295 becomes -1.
    return static_cast<Json::Int>(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))));
}

void JsonSerializer::serializeValue(const Value& value, Json::Value& target, BufferTable* buffers) const
{
    // Null turns into an object at the first named member, whereas a leftover string or number
    // would not accept one. It is also the finished form of an empty value.
    target = Json::Value();
    switch (value.type())
    {
    case Value::eTypeEmpty:
        break;
    case Value::eTypeString:
        // The form ends a text at its first zero byte.
        target = Json::Value(std::string(value.string().c_str()));
        break;
    case Value::eTypeNumber:
        target = Json::Value(value.number());
        break;
    case Value::eTypeBool:
        target = Json::Value(value.boolean());
        break;
    case Value::eTypeBuffer:
        target[TYPE_PROPERTY] = "buffer";
        if (buffers)
        {
            // Fresh for each buffer, so one table can serve many calls, and equal bytes met twice
            // get two entries.
            const std::string key = Poco::UUIDGenerator::defaultGenerator().createOne().toString();
            (*buffers)[key] = value.buffer();
            target["reference"] = key;
        }
        else
            target["value"] = value.buffer().base64().str();
        target["mimeType"] = value.mimeType().str();
        break;
    case Value::eTypeFraction:
        target[TYPE_PROPERTY] = "fraction";
        target["num"] = low32(value.fraction().numerator);
        target["den"] = low32(value.fraction().denominator);
        break;
    case Value::eTypeTimestamp:
        target[TYPE_PROPERTY] = "timestamp";
        // This format has whole seconds only; fractions of a second are lost.
        target["value"] = Poco::DateTimeFormatter::format(value.timestamp(), Poco::DateTimeFormat::RFC1123_FORMAT);
        break;
    }
}

void JsonSerializer::serializeValueMap(const ValueMap& values, Json::Value& target, BufferTable* buffers) const
{
    target = Json::Value();
    for (const auto& entry : values)
        serializeValue(entry.second, target[entry.first.str()], buffers);
}

void JsonSerializer::serializePropertyContainer(const PropertyContainer& container, Json::Value& target,
                                                BufferTable* buffers) const
{
    target = Json::Value();
    for (const String& name : container.propertyNames())
        serializeValue(container.property(name, Value::emptyValue()), target[name.str()], buffers);
}

void JsonSerializer::serializeItemId(const ItemId& itemId, Json::Value& target) const
{
    target = Json::Value(Json::objectValue);
    target["loaderId"] = itemId.loaderId.str();
    // Null rather than a table, because this method has none to offer its caller: bytes are
    // written in full.
    serializePropertyContainer(itemId, target["properties"], nullptr);
    target["serverId"] = itemId.serverId.str();
}

void JsonSerializer::serializeMediaInfo(const Foundation::AutoPtr<MediaInfo>& mediaInfo, Json::Value& target,
                                        BufferTable* buffers) const
{
    target = Json::Value();
    if (!mediaInfo)
        return;

    // Taking the reference already creates the member as null; the first append() makes it an
    // array.
    Json::Value& streams = target["streams"];
    for (const MediaInfo::Stream::Ptr& stream : mediaInfo->streams)
    {
        // Skipped without a placeholder, so positions in the JSON array can differ from those in
        // the record.
        if (!stream)
            continue;
        Json::Value element;
        element["name"] = stream->name.str();
        element["type"] = static_cast<int>(stream->type);
        serializePropertyContainer(*stream, element["properties"], buffers);
        streams.append(element);
    }

    for (const String& error : mediaInfo->errors)
        target["errors"].append(error.str());

    Json::Value& properties = target["properties"];
    // Has to run before the index names are added, since it resets the object. An index name equal
    // to a property name replaces that property's value.
    serializePropertyContainer(*mediaInfo, properties, buffers);
    const Foundation::Set<String> indexNames = mediaInfo->indexedPropertyNames();
    for (const String& name : indexNames)
        properties[name.str()] = mediaInfo->indexedProperty(name).str();

    target["mediaInfoType"] = mediaInfo->mediaInfoType;
    target["resourceHash"] = mediaInfo->resourceHash.str();
}

void JsonSerializer::serializeItem(const Foundation::AutoPtr<Item>& item, Json::Value& target,
                                   BufferTable* buffers) const
{
    target = Json::Value();
    if (!item)
        return;

    // The identifier's own string form, not the object serializeItemId() writes.
    target["itemId"] = item->itemId.serialize().str();
    if (!item->originalItemId.isEmpty())
        target["originalItemId"] = item->originalItemId.serialize().str();
    if (!item->originalResourceHash.empty())
        target["originalResourceHash"] = item->originalResourceHash.str();
    target["itemClass"] = item->itemClass.str();
    serializePropertyContainer(*item, target["properties"], buffers);
    // An item without a record still gets the member, with the value null.
    serializeMediaInfo(item->mediaInfo, target["mediaInfo"], buffers);
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
