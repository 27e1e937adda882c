// The base of request handlers that need to know whether their request came over TLS and may
// refuse plain connections: the connection calls the two-argument handleRequest, which applies
// the TLS rule and then calls the handler's own three-argument one. One object per request,
// used on the connection's thread.
#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class SecureHTTPRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    ~SecureHTTPRequestHandler() override;

    // Answers 403 with an empty body, without calling the handler, when the handler requires
    // TLS and the request's connection is plain; otherwise calls the three-argument form.
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // secure: the request came over a TLS connection.
    virtual void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                               bool secure) = 0;

    virtual bool requiresSecureConnection(const Poco::Net::HTTPServerRequest& request) const = 0;

    // Whether the connection the request arrived on is a TLS one.
    static bool isSecure(Poco::Net::HTTPServerRequest& request);
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
