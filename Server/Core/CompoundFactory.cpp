/*
 * Picks the handler for a request by asking the factories in list order, then the default factory,
 * and wraps whatever it gets in an HTTPRequestHandlerWrapper. The result is null when nobody takes
 * the request.
 */
#include "Server/Core/CompoundFactory.h"

#include "Server/Core/HTTPRequestHandlerWrapper.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

CompoundFactory::CompoundFactory(const Foundation::List<HTTPRequestHandlerFactory::Ptr>& factories,
                                 const HTTPRequestHandlerFactory::Ptr& defaultFactory)
    : _factories(factories)
    , _defaultFactory(defaultFactory)
{
}

Poco::Net::HTTPRequestHandler* CompoundFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    Poco::Net::HTTPRequestHandler* handler = nullptr;
    for (HTTPRequestHandlerFactory::Ptr& factory : _factories)
    {
        handler = factory->createRequestHandler(request);
        // The first factory to return a handler wins; later ones are not asked, so order matters
        // when several would accept.
        if (handler)
            break;
    }
    if (!handler && _defaultFactory)
        handler = _defaultFactory->createRequestHandler(request);
    if (!handler)
        return nullptr;
    return new HTTPRequestHandlerWrapper(handler);
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
