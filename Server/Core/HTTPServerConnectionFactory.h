// Makes the HTTPServerConnection for each socket the accept loop takes in, all sharing one
// request-header timer. Owned by the dispatcher of one server instance; called on its pool
// threads.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"
#include "Server/Core/RequestHeaderTimer.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Timespan.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Network {

class HTTPServerConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    // pFactory must not be empty.
    HTTPServerConnectionFactory(Poco::Net::HTTPServerParams::Ptr pParams, HTTPRequestHandlerFactory::Ptr pFactory);
    ~HTTPServerConnectionFactory() override;

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

    // Default time a request's header may take to arrive whole, from its first byte.
    static constexpr int DEFAULT_REQUEST_HEADER_TIMEOUT_S = 10;

    // Applies to requests that begin afterwards.
    void setRequestHeaderTimeout(const Poco::Timespan& timeout);
    Poco::Timespan requestHeaderTimeout() const;

private:
    Poco::Net::HTTPServerParams::Ptr _pParams;
    HTTPRequestHandlerFactory::Ptr _pFactory;
    std::shared_ptr<RequestHeaderTimer> _pHeaderTimer; // shared with the connections, which may outlive this
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
