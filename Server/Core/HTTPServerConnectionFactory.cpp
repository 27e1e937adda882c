#include "Server/Core/HTTPServerConnectionFactory.h"

#include "Server/Core/HTTPServerConnection.h"

#include <Poco/Bugcheck.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

HTTPServerConnectionFactory::HTTPServerConnectionFactory(Poco::Net::HTTPServerParams::Ptr pParams,
                                                         HTTPRequestHandlerFactory::Ptr pFactory)
    : _pParams(pParams)
    , _pFactory(pFactory)
{
    if (!_pFactory)
        Poco::Bugcheck::nullPointer("pFactory", "Server/Core/HTTPServerConnectionFactory", __LINE__);
}

HTTPServerConnectionFactory::~HTTPServerConnectionFactory()
{
}

Poco::Net::TCPServerConnection* HTTPServerConnectionFactory::createConnection(const Poco::Net::StreamSocket& socket)
{
    return new HTTPServerConnection(socket, _pParams, _pFactory);
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
