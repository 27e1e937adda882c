// The interface each HTTP endpoint implements to claim the requests it serves. Shared through
// Poco::SharedPtr by the server and its connections; createRequestHandler is called from every
// connection thread at once, so implementations must be safe for that.
#pragma once

#include <Poco/BasicEvent.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/SharedPtr.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class HTTPRequestHandlerFactory
{
public:
    typedef Poco::SharedPtr<HTTPRequestHandlerFactory> Ptr;

    HTTPRequestHandlerFactory();
    virtual ~HTTPRequestHandlerFactory();

    HTTPRequestHandlerFactory(const HTTPRequestHandlerFactory&) = delete;
    HTTPRequestHandlerFactory& operator=(const HTTPRequestHandlerFactory&) = delete;

    // A new handler, owned by the caller, when this endpoint serves the request; null otherwise.
    virtual Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) = 0;

    // Fired by the server when it stops; the flag asks open connections to abort the request
    // they are serving instead of finishing it.
    Poco::BasicEvent<const bool> serverStopped;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
