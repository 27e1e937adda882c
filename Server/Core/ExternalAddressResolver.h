// Asks the address-echo service (the host of the "AddressEchoHost" preference, port 1112)
// under which address and port the internet sees this machine.
#pragma once

#include "Server/Core/Logging.h"

#include <Poco/Net/SocketAddress.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

class ExternalAddressResolver
{
    TAVR_DECLARE_LOGGING("core.server")

public:
    static const int SERVICE_PORT = 1112;

    // Blocks for the whole exchange. True with `address` replaced by the reply (its port may
    // be 0 when the service reports none); false, with `address` unchanged, on any failure.
    static bool resolveExternalAddress(Poco::Net::SocketAddress& address);
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
