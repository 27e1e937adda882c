// One message of the Quennet session protocol: ids, namespace, JSON payload and named binary
// attachments. A value type: copies share attachment bytes until one of them is changed.
// Used on any thread; one instance is not shared between threads without a lock.
#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

#include <json/value.h>

namespace Vantrell {
namespace Halvern {
namespace Quennet {

extern const char* const NAMESPACE_QUENNET_HELLO;     // "urn:quennet-internal:hello"
extern const char* const NAMESPACE_QUENNET_HEARTBEAT; // "urn:quennet-internal:heartbeat"
extern const char* const NAMESPACE_QUENNET_BYE;       // "urn:quennet-internal:bye"

class Message
{
public:
    // A new message id, the other fields empty.
    Message();

    // The namespace and the compact JSON text of payload; no message id.
    Message(const Foundation::String& messageNamespace, const Json::Value& payload);

    Message(const Message& other) = default;
    Message& operator=(const Message& other) = default;

    // A new random UUID in its 36-character lower-case text form.
    static Foundation::String generateMessageId();

    // The payload parsed; what the parser built before an error when it does not parse (a null
    // value for empty text).
    Json::Value jsonPayload() const;
    void setJsonPayload(const Json::Value& payload);

    Foundation::String messageId;
    Foundation::String replyId;
    Foundation::String messageNamespace;
    Foundation::String payload;
    Foundation::Map<Foundation::String, Foundation::Buffer> attachments;
};

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
