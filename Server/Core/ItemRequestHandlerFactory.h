// Claims the requests of the direct item stream ("/itemDirectStream...") for
// ItemRequestHandler. Shared by the server's connections; stateless.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

class ItemRequestHandlerFactory : public HTTPRequestHandlerFactory
{
public:
    ~ItemRequestHandlerFactory() override;

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
