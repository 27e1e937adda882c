// The serving machinery of one run of a BaseServer: the accept loop of TCPServer with HTTP
// connections that ask one request-handler factory. Built, started, stopped and destroyed by
// its owner's thread; stopAll also tells every open connection to end.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"
#include "Server/Core/HTTPServerConnectionFactory.h"
#include "Server/Core/TCPServer.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Timespan.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class HTTPServer : public TCPServer
{
public:
    HTTPServer(HTTPRequestHandlerFactory::Ptr pFactory, const Foundation::Callback<void>& errorCallback,
               Poco::UInt16 portNumber = 80, Poco::Net::HTTPServerParams::Ptr pParams = new Poco::Net::HTTPServerParams);
    HTTPServer(HTTPRequestHandlerFactory::Ptr pFactory, const Foundation::Callback<void>& errorCallback,
               const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr pParams);
    HTTPServer(HTTPRequestHandlerFactory::Ptr pFactory, const Foundation::Callback<void>& errorCallback,
               Poco::ThreadPool& threadPool, const Poco::Net::ServerSocket& socket,
               Poco::Net::HTTPServerParams::Ptr pParams);

    ~HTTPServer() override;

    // Fires the factory's serverStopped event with abortCurrent, so open connections end (at
    // once with true, after their current request with false), then stops the accept loop.
    void stopAll(bool abortCurrent = false);

    // How long a request's header may take to arrive whole, from its first byte; a connection
    // whose header is late is closed without an answer. 10 s unless set.
    void setRequestHeaderTimeout(const Poco::Timespan& timeout);
    Poco::Timespan requestHeaderTimeout() const;

private:
    HTTPServerConnectionFactory& connections() const;

    HTTPRequestHandlerFactory::Ptr _pFactory;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
