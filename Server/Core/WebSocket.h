// The engine's WebSocket (RFC 6455, version 13): the handshake and single frames over Poco's
// implementation, plus a whole frame read into a byte vector whatever its announced size, up
// to MAX_PAYLOAD_SIZE. Ping, pong, close and fragments are left to the caller. One thread at a
// time reads from it; the connection's owner holds it.
#pragma once

#include "Server/Foundation/Vector.h"

#include <Poco/Net/HTTPCredentials.h>
#include <Poco/Net/WebSocket.h>

#include <string>

namespace Vantrell {
namespace Halvern {
namespace Network {

class WebSocket : public Poco::Net::WebSocket
{
public:
    // The largest payload a frame may announce: larger ones fail with WS_ERR_PAYLOAD_TOO_BIG
    // before any payload byte is read.
    static const int MAX_PAYLOAD_SIZE = 16 * 1024 * 1024;

    // The server handshake on a request of the engine's HTTP server; throws
    // Poco::Net::WebSocketException when the request is no valid handshake, and then nothing
    // has been written to the response.
    WebSocket(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    // The client handshake through a session; credentials answer one 401.
    WebSocket(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
              Poco::Net::HTTPResponse& response);
    WebSocket(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
              Poco::Net::HTTPResponse& response, Poco::Net::HTTPCredentials& credentials);

    // Shares a socket whose implementation is a WebSocket's; others raise
    // Poco::InvalidArgumentException "Cannot assign incompatible socket".
    explicit WebSocket(const Poco::Net::Socket& socket);
    WebSocket& operator=(const Poco::Net::Socket& socket);

    ~WebSocket() override;

    using Poco::Net::WebSocket::receiveFrame;

    // Replaces payload with one frame's payload and returns the frame's flags byte, also stored
    // in flags. A connection closed between frames gives an empty payload and flags 0; closed
    // inside a frame, WS_ERR_INCOMPLETE_FRAME.
    int receiveFrame(Foundation::Vector<unsigned char>& payload, int& flags);

    // Bytes that can be read without waiting, counting those the HTTP layer had read ahead
    // of the handshake's end: a select() on the descriptor does not see those.
    int available() const;

    // The "Sec-WebSocket-Accept" value for a client's key.
    static std::string acceptForKey(const std::string& key);
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
