/*
 * Defines the namespaces of the protocol's own messages and converts a message's payload between
 * its stored text and JSON values.
 */
#include "Server/Core/QuennetMessage.h"

#include "Server/Core/InfoUtil.h"

#include <json/reader.h>
#include <json/writer.h>

namespace Vantrell {
namespace Halvern {
namespace Quennet {

const char* const NAMESPACE_QUENNET_HELLO = "urn:quennet-internal:hello";
const char* const NAMESPACE_QUENNET_HEARTBEAT = "urn:quennet-internal:heartbeat";
const char* const NAMESPACE_QUENNET_BYE = "urn:quennet-internal:bye";

Message::Message()
    : messageId(generateMessageId())
{
}

Message::Message(const Foundation::String& messageNamespace_, const Json::Value& payload_)
    : messageNamespace(messageNamespace_)
{
    setJsonPayload(payload_);
}

Foundation::String Message::generateMessageId()
{
    return Core::randomUUID();
}

Json::Value Message::jsonPayload() const
{
    Json::Value value;
    Json::Reader reader;
    reader.parse(payload, value, true);
    return value;
}

void Message::setJsonPayload(const Json::Value& payload_)
{
    Json::FastWriter writer;
    // FastWriter puts the JSON on one line and ends it with a line feed, so an empty object is
    // stored as "{}" plus a newline.
    payload = writer.write(payload_);
}

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
