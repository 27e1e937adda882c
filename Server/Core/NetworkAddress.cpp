/*
 * Recognises loopback in both address families, including IPv4 loopback carried inside IPv6.
 */
#include "Server/Core/NetworkAddress.h"

namespace Vantrell {
namespace Halvern {
namespace Network {

bool isLoopbackAddress(const Poco::Net::IPAddress& address)
{
    if (address.isLoopback())
        return true;
    if (address.family() == Poco::Net::IPAddress::IPv6 && address.isIPv4Mapped())
    {
        const unsigned char* bytes = static_cast<const unsigned char*>(address.addr());
        return bytes[12] == 127;
    }
    return false;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
