// The diagnostic endpoint "/dump/memoryTrace" of the application's server: claims exactly
// that path (any method, no query, no trailing slash). Registered by the engine host; asked
// from every connection thread at once.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"

namespace Vantrell {
namespace Pelloro {

class MemoryTraceRequestHandlerFactory : public Halvern::Network::HTTPRequestHandlerFactory
{
public:
    static const char* const PATH; // "/dump/memoryTrace"

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;
};

} // namespace Pelloro
} // namespace Vantrell
