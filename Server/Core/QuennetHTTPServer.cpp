/*
 * Creates the HTTP implementation behind the abstract server type, so that code creating one needs
 * only HTTPServer, and keeps the path that requests are matched against.
 */
#include "Server/Core/QuennetHTTPServer.h"

#include "Server/Core/QuennetHTTPServerImpl.h"

namespace Vantrell {
namespace Halvern {
namespace Quennet {

HTTPServer* HTTPServer::createWithServerInfo(const ServerInfo& serverInfo, const Foundation::String& path)
{
    return new HTTPServerImpl(serverInfo, path);
}

HTTPServer::HTTPServer(const ServerInfo& serverInfo, const Foundation::String& path)
    : Server(serverInfo)
    , _path(path)
{
}

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
