/*
 * Gives every connection the same parameters, request-handler factory and header timer, so a
 * changed timeout reaches connections already open as well as new ones.
 */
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
    , _pHeaderTimer(std::make_shared<RequestHeaderTimer>(Poco::Timespan(DEFAULT_REQUEST_HEADER_TIMEOUT_S, 0)))
{
    // An empty factory is refused here, while the server is being built, rather than at the first
    // connection, whose constructor makes the same check.
    if (!_pFactory)
        Poco::Bugcheck::nullPointer("pFactory", "Server/Core/HTTPServerConnectionFactory", __LINE__);
}

HTTPServerConnectionFactory::~HTTPServerConnectionFactory()
{
}

Poco::Net::TCPServerConnection* HTTPServerConnectionFactory::createConnection(const Poco::Net::StreamSocket& socket)
{
    return new HTTPServerConnection(socket, _pParams, _pFactory, _pHeaderTimer);
}

void HTTPServerConnectionFactory::setRequestHeaderTimeout(const Poco::Timespan& timeout)
{
    // Changes the timer in place: connections hold pointers to it, and a replacement would leave
    // them on the old timeout.
    _pHeaderTimer->setTimeout(timeout);
}

Poco::Timespan HTTPServerConnectionFactory::requestHeaderTimeout() const
{
    return _pHeaderTimer->timeout();
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
