// One message of the Cast channel in the client's own form: a plain value, copied freely
// between the session control and the connection's loop thread. The connection turns it into
// the wire envelope and back.
#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/String.h"

#include <json/value.h>

#include <cstdint>

namespace Vantrell {
namespace GoogleCast {

class Message
{
public:
    // Empty ids, namespace and payloads; a text message.
    Message();

    // Writes value as compact JSON followed by a line feed (members in ascending key order)
    // into textPayload and makes this a text message. Returns this message, so a call can be
    // handed straight on.
    Message& setJsonPayload(const Json::Value& value);

    // textPayload read as JSON. The outcome is not checked: a text that is not JSON gives
    // whatever the reader built, a null value for one that does not even begin like JSON,
    // and members of null read as empty strings and zeros.
    Json::Value jsonPayload() const;

    // Empty ids are replaced by the connection's defaults when the message is sent.
    Foundation::String sourceId;
    Foundation::String destinationId;
    Foundation::String nameSpace;
    int32_t isBinary; // 1: binaryPayload is the payload; 0: textPayload is
    Foundation::String textPayload;
    Foundation::Buffer binaryPayload;
};

} // namespace GoogleCast
} // namespace Vantrell
