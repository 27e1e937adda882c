/*
 * Converts between a message's text payload and JSON values.
 */
#include "Common/GoogleCastMessage.h"

#include "Server/Core/JsonWriter.h"

#include <json/reader.h>

namespace Vantrell {
namespace GoogleCast {

Message::Message()
    : isBinary(0)
{
}

Message& Message::setJsonPayload(const Json::Value& value)
{
    textPayload = Halvern::Core::JsonWriter::compact(value);
    // binaryPayload keeps its old content; this flag is what marks textPayload as the one in use.
    isBinary = 0;
    return *this;
}

Json::Value Message::jsonPayload() const
{
    Json::Value value;
    Json::Reader reader;
    reader.parse(textPayload.str(), value, true);
    return value;
}

} // namespace GoogleCast
} // namespace Vantrell
