// The byte layer of one Quennet session: the opening text, one message per WebSocket frame (or
// length-prefixed on a plain stream socket), bodies with a header block on one zlib stream per
// direction. Owned by its session and used only by the session's loop thread; no lock.
#pragma once

#include "Server/Core/QuennetMessage.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Net/StreamSocket.h>

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace Vantrell {
namespace Halvern {
namespace Quennet {

class Channel
{
public:
    // Reads the opening text; true when it matches.
    virtual bool readHeader() = 0;
    // Writes one message; failures are exceptions.
    virtual bool sendMessage(const Message& message) = 0;
    // True when a whole message was read into message; false when none is complete yet.
    virtual bool receiveMessage(Message& message) = 0;
    virtual ~Channel();
};

class ChannelImpl : public Channel
{
public:
    // What a client sends first, without terminator or length.
    static const char* const OPENING_TEXT; // "Quennet 1.0;"

    // The largest body and the largest inflated header block accepted.
    static const std::size_t MAX_BODY_SIZE = 16 * 1024 * 1024;

    // The socket (a Network::WebSocket or a plain stream socket) must outlive the channel.
    explicit ChannelImpl(Poco::Net::StreamSocket& socket);
    ~ChannelImpl() override;

    ChannelImpl(const ChannelImpl&) = delete;
    ChannelImpl& operator=(const ChannelImpl&) = delete;

    bool readHeader() override;
    bool sendMessage(const Message& message) override;
    bool receiveMessage(Message& message) override;

    // True once the peer has ended the connection: an end of stream, or a WebSocket close
    // frame (answered with a close frame). Nothing more will be read.
    bool peerClosed() const { return _peerClosed; }

    // Bytes that can be read without waiting, including those a select() cannot see.
    int available() const;

    // One message as its body.
    Foundation::Buffer serializeMessage(const Message& message);
    // One body into message; Poco::IOException when it is malformed.
    void deserializeMessage(const Foundation::Vector<unsigned char>& body, Message& message);

private:
    // Exactly count bytes: 0 when the peer closed before the first, else count; a close after
    // the first raises Poco::IOException "Incomplete message received".
    int receiveBytes(void* buffer, int count);

    bool receiveWebSocketMessage(Message& message);
    bool receivePlainMessage(Message& message);
    void deflateBlock(const Foundation::Vector<unsigned char>& fields, Foundation::Vector<unsigned char>& block);
    void inflateBlock(const unsigned char* block, std::size_t size, Foundation::Vector<unsigned char>& fields);

    Poco::Net::StreamSocket& _socket;
    bool _isWebSocket;
    z_stream _deflater;
    z_stream _inflater;
    bool _peerClosed;

    // The plain-socket message being read.
    unsigned char _lengthBytes[4];
    int _lengthBytesIn;
    std::uint32_t _length;
    Foundation::Vector<unsigned char> _body;
};

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
