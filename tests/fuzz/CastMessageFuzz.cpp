// A Cast channel frame body as the connection receives it from a receiver: the envelope is
// decoded and its text payload read as JSON.
#include "FuzzSupport.h"
#include "Common/GoogleCastConnection.h"
#include "Common/GoogleCastMessage.h"

using Vantrell::GoogleCast::Connection;
using Vantrell::GoogleCast::Message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Connection::MAX_FRAME_LENGTH)
        return 0;
    Message message;
    Connection::deserializeMessage(message, data, static_cast<int>(size));
    message.jsonPayload();
    Vantrell::Foundation::Vector<unsigned char> bytes;
    Connection::serializeMessage(message, bytes);
    return 0;
}
