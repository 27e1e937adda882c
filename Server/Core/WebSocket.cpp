/*
 * Adds a payload limit and a byte-vector read to Poco's WebSocket, which does the handshake and
 * the framing. The handshake constructors set the limit once the base class has connected, so it
 * is in force before the first frame is read. Connection state lives in Poco's implementation
 * object, which copies of a socket share.
 */
#include "Server/Core/WebSocket.h"

#include <Poco/Buffer.h>
#include <Poco/Net/WebSocketImpl.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

namespace {

// The unchecked cast relies on the base class refusing any socket whose implementation is not a
// WebSocketImpl.
Poco::Net::WebSocketImpl& implOf(const Poco::Net::Socket& socket)
{
    return *static_cast<Poco::Net::WebSocketImpl*>(socket.impl());
}

} // namespace

WebSocket::WebSocket(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
    : Poco::Net::WebSocket(request, response)
{
    setMaxPayloadSize(MAX_PAYLOAD_SIZE);
}

WebSocket::WebSocket(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                     Poco::Net::HTTPResponse& response)
    : Poco::Net::WebSocket(session, request, response)
{
    setMaxPayloadSize(MAX_PAYLOAD_SIZE);
}

WebSocket::WebSocket(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                     Poco::Net::HTTPResponse& response, Poco::Net::HTTPCredentials& credentials)
    : Poco::Net::WebSocket(session, request, response, credentials)
{
    setMaxPayloadSize(MAX_PAYLOAD_SIZE);
}

// Sets no limit: the shared implementation keeps the one it already has.
WebSocket::WebSocket(const Poco::Net::Socket& socket)
    : Poco::Net::WebSocket(socket)
{
}

WebSocket& WebSocket::operator=(const Poco::Net::Socket& socket)
{
    Poco::Net::WebSocket::operator=(socket);
    return *this;
}

WebSocket::~WebSocket()
{
}

int WebSocket::receiveFrame(Foundation::Vector<unsigned char>& payload, int& flags)
{
    // Cleared before reading, so payload holds no stale bytes if the read throws.
    payload.clear();
    // Starts empty because this Poco overload grows the buffer to fit the frame.
    Poco::Buffer<char> buffer(0);
    const int received = Poco::Net::WebSocket::receiveFrame(buffer, flags);
    if (received <= 0)
    {
        // Poco leaves the flags of an empty frame in place but clears them when the
        // connection ended.
        flags = implOf(*this).frameFlags();
        return flags;
    }
    payload.get().assign(reinterpret_cast<const unsigned char*>(buffer.begin()),
                         reinterpret_cast<const unsigned char*>(buffer.begin()) + buffer.size());
    return flags;
}

int WebSocket::available() const
{
    return impl()->available();
}

std::string WebSocket::acceptForKey(const std::string& key)
{
    return computeAccept(key);
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
