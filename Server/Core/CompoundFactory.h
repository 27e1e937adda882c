// The request-handler factory a server instance hands its connections: asks the registered
// factories in registration order, then the default one, and wraps the handler found so that
// the TLS rule and the per-request thread-local clean-up apply to every request. Immutable
// after construction; called from all connection threads at once.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"
#include "Server/Foundation/List.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

class CompoundFactory : public HTTPRequestHandlerFactory
{
public:
    // defaultFactory may be empty.
    CompoundFactory(const Foundation::List<HTTPRequestHandlerFactory::Ptr>& factories,
                    const HTTPRequestHandlerFactory::Ptr& defaultFactory);

    // An HTTPRequestHandlerWrapper around the first handler a factory returns; null when no
    // factory serves the request. Exceptions of a factory pass through.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    // Never changed after construction.
    Foundation::List<HTTPRequestHandlerFactory::Ptr> _factories;
    HTTPRequestHandlerFactory::Ptr _defaultFactory;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
