// Makes the HTTPServerConnection for each socket the accept loop takes in. Owned by the
// dispatcher of one server instance; called on its accept thread.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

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

private:
    Poco::Net::HTTPServerParams::Ptr _pParams;
    HTTPRequestHandlerFactory::Ptr _pFactory;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
