// Small address checks shared by the request handlers that treat local and remote clients
// differently. Stateless; any thread.
#pragma once

#include <Poco/Net/IPAddress.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

// True for 127.0.0.0/8, ::1 and their IPv4-mapped IPv6 forms (a dual-stack socket reports
// IPv4 clients as ::ffff:a.b.c.d).
bool isLoopbackAddress(const Poco::Net::IPAddress& address);

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
