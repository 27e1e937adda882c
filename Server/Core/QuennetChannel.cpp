/*
 * Turns messages into bytes and back over a WebSocket or a plain stream socket. sendMessage
 * serializes a body, then sends it as one binary frame or behind a four-byte length;
 * receiveMessage does the reverse, and on a plain socket it collects a body over several calls.
 * Ids, namespace and payload travel compressed, attachments as they are. The deflater and inflater
 * keep their state from one message to the next, so header blocks must be inflated in the order
 * they were deflated, with none left out. Once _peerClosed is set, receiveMessage returns false
 * without reading.
 */
#include "Server/Core/QuennetChannel.h"

#include "Server/Core/WebSocket.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocketImpl.h>

#include <algorithm>
#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Quennet {

namespace {

// The first byte of each body. serializeMessage computes 1, 2, 5 and 6 by arithmetic and
// deserializeMessage checks the range against the last value, so renumbering breaks both.
enum Kind
{
    KIND_MESSAGE = 1,
    KIND_MESSAGE_WITH_ATTACHMENTS = 2,
    KIND_PING = 3,
    KIND_PONG = 4,
    KIND_REPLY = 5,
    KIND_REPLY_WITH_ATTACHMENTS = 6
};

// WebSocket flags hold the final-frame bit and the opcode in one byte: 0x82 is FRAME_FIN plus
// opcode 2, and masking it with 0x0f gives the 2 back.
const int FRAME_FIN = 0x80;
const int FRAME_OPCODE_MASK = 0x0f;
const int OPCODE_CONTINUATION = 0x0;
const int OPCODE_CLOSE = 0x8;
const int OPCODE_PING = 0x9;
const int OPCODE_PONG = 0xa;
const int FRAME_BINARY = 0x82;
const int FRAME_CLOSE = 0x88;
const int FRAME_PONG = 0x8a;

// Writes four bytes, lowest first: 300 is 0x12c and becomes 2c 01 00 00. A larger value than 32
// bits throws, since cutting it would write a length that does not match the bytes behind it.
void appendUInt32(Foundation::Vector<unsigned char>& out, std::size_t value)
{
    if (value > 0xffffffffu)
        throw Poco::IOException("Message field too large");
    for (int shift = 0; shift < 32; shift += 8)
        out.pushBack(static_cast<unsigned char>((value >> shift) & 0xff));
}

void appendBytes(Foundation::Vector<unsigned char>& out, const void* data, std::size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    out.get().insert(out.end(), bytes, bytes + size);
}

void appendString(Foundation::Vector<unsigned char>& out, const Foundation::String& text)
{
    appendUInt32(out, text.size());
    appendBytes(out, text.data(), text.size());
}

// The casts come before the shifts because an unsigned char promotes to a signed int, where a top
// byte of 0x80 or more shifted by 24 would not fit.
std::uint32_t readUInt32LE(const unsigned char* bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

// Reads fields of a body or an inflated header block; every length is checked against the
// bytes left.
class FieldReader
{
public:
    FieldReader(const unsigned char* data, std::size_t size)
        : _data(data)
        , _size(size)
        , _position(0)
    {
    }

    // Returns a pointer into the caller's bytes, valid only as long as they are. Comparing with
    // the remainder avoids the overflow that _position + count could have: with size 10 and
    // position 8, a count of 4 exceeds the 2 left and throws before the position moves.
    const unsigned char* take(std::size_t count)
    {
        if (count > _size - _position)
            throw Poco::IOException("Malformed message: a field runs past the end");
        const unsigned char* start = _data + _position;
        _position += count;
        return start;
    }

    unsigned char byte() { return *take(1); }
    std::uint32_t uint32() { return readUInt32LE(take(4)); }

    Foundation::String string()
    {
        const std::uint32_t length = uint32();
        const unsigned char* start = take(length);
        return Foundation::String(reinterpret_cast<const char*>(start), length);
    }

    // Called after the last field, so that a body with surplus bytes is rejected and not silently
    // accepted.
    void expectEnd() const
    {
        if (_position != _size)
            throw Poco::IOException("Malformed message: bytes after the last field");
    }

private:
    const unsigned char* _data;
    std::size_t _size;
    std::size_t _position;
};

// zlib leaves msg null for some errors; the numeric code stands in then.
std::string zlibError(const z_stream& stream, int code)
{
    return stream.msg ? std::string(stream.msg) : Poco::format("zlib error %d", code);
}

} // namespace

Channel::~Channel()
{
}

const char* const ChannelImpl::OPENING_TEXT = "Quennet 1.0;";

// The transport is settled here, once, from the socket's implementation; a later change of it
// would go unnoticed.
ChannelImpl::ChannelImpl(Poco::Net::StreamSocket& socket)
    : _socket(socket)
    , _isWebSocket(dynamic_cast<Poco::Net::WebSocketImpl*>(socket.impl()) != nullptr)
    , _peerClosed(false)
    , _lengthBytesIn(0)
    , _length(0)
{
    std::memset(_lengthBytes, 0, sizeof(_lengthBytes));
    // zlib reads the allocator fields during initialization, and null there selects its default
    // allocators.
    std::memset(&_deflater, 0, sizeof(_deflater));
    std::memset(&_inflater, 0, sizeof(_inflater));
    if (deflateInit2(&_deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Poco::IOException("Cannot create the header compressor");
    if (inflateInit2(&_inflater, 15) != Z_OK)
    {
        // The destructor does not run when a constructor throws, so the finished deflater has to
        // be released by hand.
        deflateEnd(&_deflater);
        throw Poco::IOException("Cannot create the header decompressor");
    }
    // Plain sockets get the same limit from the length check in receivePlainMessage.
    if (_isWebSocket)
        Network::WebSocket(_socket).setMaxPayloadSize(static_cast<int>(MAX_BODY_SIZE));
}

ChannelImpl::~ChannelImpl()
{
    deflateEnd(&_deflater);
    inflateEnd(&_inflater);
}

int ChannelImpl::available() const
{
    return _socket.impl()->available();
}

// False when the peer closes before sending anything or sends other text; an end partway through
// makes receiveBytes throw. The comparison covers the 12 characters without the terminating null.
bool ChannelImpl::readHeader()
{
    const int length = static_cast<int>(std::strlen(OPENING_TEXT));
    char received[32];
    if (receiveBytes(received, length) != length)
        return false;
    return std::memcmp(received, OPENING_TEXT, length) == 0;
}

// Blocks until count bytes are in and may join several WebSocket frames to get them. Returns
// count, or 0 if the connection ends before the first byte; an end after that throws.
int ChannelImpl::receiveBytes(void* buffer, int count)
{
    char* bytes = static_cast<char*>(buffer);
    int got = 0;
    while (got < count)
    {
        int n = 0;
        if (_isWebSocket)
        {
            Network::WebSocket webSocket(_socket);
            int flags = 0;
            // A frame larger than what is still missing fails before its payload is read.
            n = webSocket.receiveFrame(bytes + got, count - got, flags);
            const int opcode = flags & FRAME_OPCODE_MASK;
            if (n <= 0 && flags == 0)
            {
                n = 0;
            }
            else if (opcode == OPCODE_CLOSE || opcode == OPCODE_PING || opcode == OPCODE_PONG)
            {
                // A ping's payload sits in the unfilled part of the buffer. It is echoed from
                // there and, as got does not advance, overwritten by the next read.
                if (opcode == OPCODE_PING)
                    webSocket.sendFrame(bytes + got, n, FRAME_PONG);
                if (opcode == OPCODE_CLOSE)
                {
                    _peerClosed = true;
                    n = 0;
                }
                else
                {
                    continue;
                }
            }
            else if (n == 0)
            {
                // An empty data frame is no end of the connection, so it must not reach the n <= 0
                // test below.
                continue;
            }
        }
        else
        {
            n = _socket.receiveBytes(bytes + got, count - got);
        }
        if (n <= 0)
        {
            _peerClosed = true;
            if (got == 0)
                return 0;
            throw Poco::IOException("Incomplete message received");
        }
        got += n;
    }
    return got;
}

// A WebSocket frame carries its own length, so only the plain socket needs the prefix. A one-byte
// ping body goes out there as 01 00 00 00 03.
bool ChannelImpl::sendMessage(const Message& message)
{
    const Foundation::Buffer body = serializeMessage(message);
    const Foundation::Vector<unsigned char>& bytes = body.data();
    if (_isWebSocket)
    {
        Network::WebSocket(_socket).sendFrame(bytes.get().data(), static_cast<int>(bytes.size()), FRAME_BINARY);
    }
    else
    {
        Foundation::Vector<unsigned char> framed;
        framed.get().reserve(bytes.size() + 4);
        appendUInt32(framed, bytes.size());
        appendBytes(framed, bytes.get().data(), bytes.size());
        _socket.sendBytes(framed.get().data(), static_cast<int>(framed.size()));
    }
    return true;
}

// False means no message this time: the peer has closed, a control frame was handled, or a plain
// message is still incomplete.
bool ChannelImpl::receiveMessage(Message& message)
{
    if (_peerClosed)
        return false;
    return _isWebSocket ? receiveWebSocketMessage(message) : receivePlainMessage(message);
}

bool ChannelImpl::receiveWebSocketMessage(Message& message)
{
    Network::WebSocket webSocket(_socket);
    Foundation::Vector<unsigned char> payload;
    int flags = 0;
    webSocket.receiveFrame(payload, flags);
    if (flags == 0 && payload.empty())
    {
        _peerClosed = true;
        return false;
    }
    // Control frames are answered here: a ping with a pong of the same payload, a close with
    // a close carrying the same status code; pongs need nothing.
    const int opcode = flags & FRAME_OPCODE_MASK;
    if (opcode == OPCODE_PING)
    {
        webSocket.sendFrame(payload.get().data(), static_cast<int>(payload.size()), FRAME_PONG);
        return false;
    }
    if (opcode == OPCODE_PONG)
        return false;
    if (opcode == OPCODE_CLOSE)
    {
        _peerClosed = true;
        try
        {
            webSocket.sendFrame(payload.get().data(), static_cast<int>(std::min<std::size_t>(payload.size(), 2)),
                                FRAME_CLOSE);
        }
        catch (const Poco::Exception&)
        {
            // The peer may be gone already; it asked for the end anyway.
        }
        return false;
    }
    // One message is one final frame: fragments would be read as separate bodies.
    if (!(flags & FRAME_FIN) || opcode == OPCODE_CONTINUATION)
        throw Poco::IOException("Fragmented message received");
    if (payload.empty())
        throw Poco::IOException("Empty message received");
    deserializeMessage(payload, message);
    return true;
}

// Makes at most two reads per call and keeps its progress in the members. If two length bytes
// arrive, it returns false and the next call continues at the third. An end of the connection
// while reading the length returns false, but one inside the body throws.
bool ChannelImpl::receivePlainMessage(Message& message)
{
    bool readDone = false;
    if (_lengthBytesIn < 4)
    {
        const int n = _socket.receiveBytes(_lengthBytes + _lengthBytesIn, 4 - _lengthBytesIn);
        readDone = true;
        if (n <= 0)
        {
            _peerClosed = true;
            return false;
        }
        _lengthBytesIn += n;
        if (_lengthBytesIn == 4)
        {
            _length = readUInt32LE(_lengthBytes);
            // Checked before the body buffer is sized, so a huge announced length allocates
            // nothing.
            if (_length >= 0x80000000u || _length > MAX_BODY_SIZE)
                throw Poco::IOException(Poco::format("Message too large: %u bytes", static_cast<unsigned>(_length)));
            // A body has at least its kind byte.
            if (_length == 0)
                throw Poco::IOException("Empty message received");
            _body.clear();
        }
    }
    // A second read only when it cannot wait: the loop comes back when more has arrived.
    if (_lengthBytesIn == 4 && _body.size() < _length && (!readDone || _socket.available() > 0))
    {
        const std::size_t held = _body.size();
        const std::size_t missing = _length - held;
        // Grown to full size for the read, then cut to what arrived. With 100 of 1000 bytes held
        // and 300 read, the size goes to 1000 and back to 400, which is where the next read
        // starts.
        _body.get().resize(_length);
        const int n = _socket.receiveBytes(_body.get().data() + held, static_cast<int>(missing));
        _body.get().resize(held + std::max(n, 0));
        if (n <= 0)
        {
            _peerClosed = true;
            throw Poco::IOException("Incomplete message received");
        }
    }
    if (_lengthBytesIn == 4 && _body.size() == _length)
    {
        Foundation::Vector<unsigned char> body;
        // The state is reset before parsing, so the next call starts on a new length even if
        // deserializeMessage throws.
        swap(body, _body);
        _lengthBytesIn = 0;
        _length = 0;
        deserializeMessage(body, message);
        return true;
    }
    return false;
}

Foundation::Buffer ChannelImpl::serializeMessage(const Message& message)
{
    if (message.messageNamespace == NAMESPACE_QUENNET_HEARTBEAT)
    {
        const Json::Value payload = message.jsonPayload();
        // The object test must come first, because JsonCpp does not allow a member lookup by name
        // on a string or number. Heartbeats of another type fall through to the general format.
        if (payload.isObject() && payload["type"].isString())
        {
            const std::string type = payload["type"].asString();
            if (type == "PING" || type == "PONG")
            {
                const unsigned char kind = type == "PING" ? KIND_PING : KIND_PONG;
                return Foundation::Buffer(&kind, &kind + 1);
            }
        }
    }

    const bool isReply = !message.replyId.empty();
    const bool hasAttachments = !message.attachments.empty();
    // A reply with attachments gives 1 + 4 + 1 = 6, and a plain message stays 1.
    const unsigned char kind = static_cast<unsigned char>(1 + (isReply ? 4 : 0) + (hasAttachments ? 1 : 0));

    Foundation::Vector<unsigned char> fields;
    appendString(fields, message.messageId);
    if (isReply)
        appendString(fields, message.replyId);
    appendString(fields, message.messageNamespace);
    appendString(fields, message.payload);
    Foundation::Vector<unsigned char> block;
    deflateBlock(fields, block);

    // Layout: kind, block length, compressed block, then for the attachment kinds a count followed
    // by name, size and data of each.
    Foundation::Buffer body;
    Foundation::Vector<unsigned char>& out = body.mutableData();
    out.pushBack(kind);
    appendUInt32(out, block.size());
    appendBytes(out, block.get().data(), block.size());
    if (hasAttachments)
    {
        appendUInt32(out, message.attachments.size());
        for (const auto& attachment : message.attachments)
        {
            appendString(out, attachment.first);
            appendUInt32(out, attachment.second.size());
            appendBytes(out, attachment.second.data().get().data(), attachment.second.size());
        }
    }
    return body;
}

// Everything is parsed into locals before message is touched, so a malformed body leaves it
// unchanged. Fields that the kind does not carry keep the values the caller passed in.
void ChannelImpl::deserializeMessage(const Foundation::Vector<unsigned char>& body, Message& message)
{
    FieldReader reader(body.get().data(), body.size());
    const unsigned char kind = reader.byte();
    if (kind == 0 || kind > KIND_REPLY_WITH_ATTACHMENTS)
        throw Poco::IOException("Invalid message version");
    if (kind == KIND_PING || kind == KIND_PONG)
    {
        reader.expectEnd();
        message.messageNamespace = NAMESPACE_QUENNET_HEARTBEAT;
        Json::Value payload(Json::objectValue);
        payload["type"] = kind == KIND_PING ? "PING" : "PONG";
        message.setJsonPayload(payload);
        return;
    }

    const std::uint32_t blockSize = reader.uint32();
    if (blockSize == 0)
        throw Poco::IOException("Malformed message: empty header block");
    const unsigned char* block = reader.take(blockSize);
    Foundation::Vector<unsigned char> fields;
    inflateBlock(block, blockSize, fields);

    FieldReader header(fields.get().data(), fields.size());
    Foundation::String messageId = header.string();
    Foundation::String replyId;
    const bool isReply = kind == KIND_REPLY || kind == KIND_REPLY_WITH_ATTACHMENTS;
    if (isReply)
        replyId = header.string();
    Foundation::String messageNamespace = header.string();
    Foundation::String payload = header.string();
    header.expectEnd();

    Foundation::Map<Foundation::String, Foundation::Buffer> attachments;
    const bool hasAttachments = kind == KIND_MESSAGE_WITH_ATTACHMENTS || kind == KIND_REPLY_WITH_ATTACHMENTS;
    if (hasAttachments)
    {
        const std::uint32_t count = reader.uint32();
        // The count needs no check of its own: each entry takes at least eight bytes for its two
        // lengths, so a false count soon runs past the end and throws. Of two attachments with the
        // same name, the later one stays.
        for (std::uint32_t i = 0; i < count; ++i)
        {
            const Foundation::String name = reader.string();
            const std::uint32_t size = reader.uint32();
            const unsigned char* data = reader.take(size);
            attachments[name] = Foundation::Buffer(data, data + size);
        }
    }
    reader.expectEnd();

    message.messageId = messageId;
    if (isReply)
        message.replyId = replyId;
    message.messageNamespace = messageNamespace;
    message.payload = payload;
    if (hasAttachments)
        message.attachments = attachments;
}

// The sync flush pushes out all pending output, so the receiver can inflate this block without
// waiting for the next, while the history stays for later messages.
void ChannelImpl::deflateBlock(const Foundation::Vector<unsigned char>& fields, Foundation::Vector<unsigned char>& block)
{
    block.clear();
    _deflater.next_in = const_cast<Bytef*>(fields.get().data());
    _deflater.avail_in = static_cast<uInt>(fields.size());
    unsigned char chunk[16384];
    do
    {
        _deflater.next_out = chunk;
        _deflater.avail_out = sizeof(chunk);
        const int result = deflate(&_deflater, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_BUF_ERROR)
            throw Poco::IOException("Cannot compress the message header", zlibError(_deflater, result));
        appendBytes(block, chunk, sizeof(chunk) - _deflater.avail_out);
    } while (_deflater.avail_out == 0 || _deflater.avail_in > 0);
}

void ChannelImpl::inflateBlock(const unsigned char* block, std::size_t size, Foundation::Vector<unsigned char>& fields)
{
    fields.clear();
    _inflater.next_in = const_cast<Bytef*>(block);
    _inflater.avail_in = static_cast<uInt>(size);
    unsigned char chunk[16384];
    for (;;)
    {
        _inflater.next_out = chunk;
        _inflater.avail_out = sizeof(chunk);
        const int result = inflate(&_inflater, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_BUF_ERROR && result != Z_STREAM_END)
            throw Poco::IOException(zlibError(_inflater, result));
        appendBytes(fields, chunk, sizeof(chunk) - _inflater.avail_out);
        // A small block can inflate to a very large one. Testing after each chunk keeps the
        // overshoot to at most 16384 bytes.
        if (fields.size() > MAX_BODY_SIZE)
            throw Poco::IOException("Message header too large");
        // Z_BUF_ERROR means no progress was possible, as after output that exactly filled the
        // previous chunk.
        if (result == Z_STREAM_END || result == Z_BUF_ERROR)
            break;
        if (_inflater.avail_in == 0 && _inflater.avail_out > 0)
            break;
    }
    // Input is left over when the stream ends before the block does.
    if (_inflater.avail_in > 0)
        throw Poco::IOException("Malformed message: header block continues past its stream");
}

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
