#include "Server/Core/JsonSerializer.h"

#include "Server/Core/ItemId.h"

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
    return static_cast<Json::Int>(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))));
}

void JsonSerializer::serializeValue(const Value& value, Json::Value& target, BufferTable* buffers) const
{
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
    serializePropertyContainer(itemId, target["properties"], nullptr);
    target["serverId"] = itemId.serverId.str();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
