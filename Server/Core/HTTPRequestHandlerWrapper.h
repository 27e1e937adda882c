// Wraps every handler the compound factory hands out: the TLS rule of its base runs once per
// request here, and the calling thread's Poco thread-local storage is cleared before and after
// the wrapped handler, because pool threads are reused for other connections. Owns the wrapped
// handler; one object per request.
#pragma once

#include "Server/Core/SecureHTTPRequestHandler.h"

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Network {

class HTTPRequestHandlerWrapper : public SecureHTTPRequestHandler
{
public:
    // Takes ownership of handler.
    explicit HTTPRequestHandlerWrapper(Poco::Net::HTTPRequestHandler* handler);
    ~HTTPRequestHandlerWrapper() override;

    using SecureHTTPRequestHandler::handleRequest;

    // A SecureHTTPRequestHandler gets its three-argument call with secure, any other handler
    // its two-argument one.
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                       bool secure) override;

    // The wrapped handler's answer when it is a SecureHTTPRequestHandler; false otherwise.
    bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) const override;

private:
    std::unique_ptr<Poco::Net::HTTPRequestHandler> _handler;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
