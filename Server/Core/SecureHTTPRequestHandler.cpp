/*
 * Tells from the type of the socket beneath a request whether it came over TLS, then passes that
 * answer to the handler or refuses the request with 403.
 */
#include "Server/Core/SecureHTTPRequestHandler.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

SecureHTTPRequestHandler::~SecureHTTPRequestHandler()
{
}

bool SecureHTTPRequestHandler::isSecure(Poco::Net::HTTPServerRequest& request)
{
    // The abstract request does not expose its socket. Any other implementation counts as plain,
    // so a handler that requires TLS refuses it.
    Poco::Net::HTTPServerRequestImpl* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (!impl)
        return false;
    return dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(impl->socket().impl()) != nullptr;
}

void SecureHTTPRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                             Poco::Net::HTTPServerResponse& response)
{
    const bool secure = isSecure(request);
    // The handler's requirement is asked for plain requests only.
    if (secure || !requiresSecureConnection(request))
    {
        handleRequest(request, response, secure);
        return;
    }
    // The keep-alive decision the connection made stands, so the client may go on.
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
    response.setContentLength(0);
    response.send();
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
