// What a Quennet client said about itself in its hello, with the connection's peer address.
// Immutable once built; the server keeps it as session metadata and any thread may read it.
#pragma once

#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

#include <Poco/Net/SocketAddress.h>

namespace Vantrell {
namespace Halvern {
namespace Quennet {

class ClientInfo : public Foundation::RefCountedObject
{
public:
    ClientInfo(const Foundation::String& clientId, const Foundation::String& displayName,
               const Foundation::String& deviceName, const Foundation::String& userAgent, double version,
               const Poco::Net::SocketAddress& address)
        : clientId(clientId)
        , displayName(displayName)
        , deviceName(deviceName)
        , userAgent(userAgent)
        , version(version)
        , address(address)
    {
    }

    const Foundation::String clientId;
    const Foundation::String displayName;
    const Foundation::String deviceName;
    const Foundation::String userAgent;
    const double version;
    const Poco::Net::SocketAddress address;
};

// What the server announces in its hello; copied into the server at creation.
struct ServerInfo
{
    Foundation::String serverId;
    Foundation::String displayName;
    Foundation::String serverName;
    Foundation::String operatingSystemName;
    Foundation::String operatingSystemVersion;
    double version = 0;
};

} // namespace Quennet
} // namespace Halvern
} // namespace Vantrell
