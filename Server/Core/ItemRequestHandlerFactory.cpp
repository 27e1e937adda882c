/*
 * Creates a new handler for each request whose URI begins with the stream's path, and returns null
 * for others.
 */
#include "Server/Core/ItemRequestHandlerFactory.h"

#include "Server/Core/ItemRequestHandler.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

ItemRequestHandlerFactory::~ItemRequestHandlerFactory()
{
}

Poco::Net::HTTPRequestHandler* ItemRequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request)
{
    // 17 is the prefix's length; a query after it still matches.
    if (request.getURI().compare(0, 17, "/itemDirectStream") == 0)
        return new ItemRequestHandler;
    return nullptr;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
