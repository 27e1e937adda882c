// A Quennet server on one path of the engine's HTTP server: its request-handler factory takes
// requests for that path, upgrades each to a WebSocket and runs a session on the connection's
// thread. Created by createWithServerInfo and owned by its creator, who registers the factory
// with an HTTP server and stops that server before destroying this one.
#pragma once

#include "Server/Core/HTTPRequestHandlerFactory.h"
#include "Server/Core/QuennetServer.h"

namespace Vantrell {
namespace Halvern {
namespace Quennet {

class HTTPServer : public Server
{
public:
    // A new server answering path (compared byte for byte with the request URI).
    static HTTPServer* createWithServerInfo(const ServerInfo& serverInfo, const Foundation::String& path);

    // A new factory bound to this server, owned by the caller; it must not outlive the server.
    virtual Network::HTTPRequestHandlerFactory* createRequestHandlerFactory() = 0;

    const Foundation::String& path() const { return _path; }

protected:
    HTTPServer(const ServerInfo& serverInfo, const Foundation::String& path);

private:
    const Foundation::String _path;
};

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
