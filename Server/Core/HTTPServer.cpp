/*
 * Ties the accept loop to HTTP: each constructor hands TCPServer a new connection factory built on
 * the request-handler factory. A second reference to the latter stays here, because open
 * connections subscribe to its serverStopped event and are reached through it. The timeout calls
 * pass through to the connection factory.
 */
#include "Server/Core/HTTPServer.h"

#include "Server/Core/HTTPServerConnectionFactory.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

HTTPServer::HTTPServer(HTTPRequestHandlerFactory::Ptr pFactory, const Foundation::Callback<void>& errorCallback,
                       Poco::UInt16 portNumber, Poco::Net::HTTPServerParams::Ptr pParams)
    : TCPServer(new HTTPServerConnectionFactory(pParams, pFactory), errorCallback, portNumber, pParams)
    , _pFactory(pFactory)
{
}

HTTPServer::HTTPServer(HTTPRequestHandlerFactory::Ptr pFactory, const Foundation::Callback<void>& errorCallback,
                       const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr pParams)
    : TCPServer(new HTTPServerConnectionFactory(pParams, pFactory), errorCallback, socket, pParams)
    , _pFactory(pFactory)
{
}

HTTPServer::HTTPServer(HTTPRequestHandlerFactory::Ptr pFactory, const Foundation::Callback<void>& errorCallback,
                       Poco::ThreadPool& threadPool, const Poco::Net::ServerSocket& socket,
                       Poco::Net::HTTPServerParams::Ptr pParams)
    : TCPServer(new HTTPServerConnectionFactory(pParams, pFactory), errorCallback, threadPool, socket, pParams)
    , _pFactory(pFactory)
{
}

HTTPServer::~HTTPServer()
{
}

void HTTPServer::stopAll(bool abortCurrent)
{
    // The event runs its delegates in this thread, so with false the call waits here until each
    // connection's request in progress has ended; with true the sockets are shut down without that
    // wait.
    _pFactory->serverStopped.notify(this, abortCurrent);
    stop();
}

void HTTPServer::setRequestHeaderTimeout(const Poco::Timespan& timeout)
{
    connections().setRequestHeaderTimeout(timeout);
}

Poco::Timespan HTTPServer::requestHeaderTimeout() const
{
    return connections().requestHeaderTimeout();
}

// The cast is unchecked, so a constructor added later must pass the same factory type.
HTTPServerConnectionFactory& HTTPServer::connections() const
{
    // Every constructor hands TCPServer one of these.
    return static_cast<HTTPServerConnectionFactory&>(*connectionFactory());
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
