// Interrupting UPnP work from another thread. The client library at hand (miniupnpc) can
// neither abort a blocked discovery or connect nor bound its discovery (each device type it
// searches waits at least a second), so the SSDP search runs here, waiting in short polls that
// end when interrupted, and hands the library a device list of its own form. A library request
// that an interrupt met while it ran is reported as failed once it returns (within the
// library's own socket time-outs). Process-wide: one UPnP mapper runs at a time, and an
// interrupt aborts every discovery and request in the process.
#pragma once

#include <miniupnpc/miniupnpc.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace PortMapping {

// 1 when a discovery was running and is now told to stop; 0 (and nothing changes) otherwise.
int upnpDiscoverInterrupt();
// 1 when a library request was running and will now be reported as failed; 0 otherwise.
int upnpConnectInterrupt();

// Searches for Internet Gateway Devices by SSDP (IPv4, the default multicast interface, any
// source port, TTL 2) for up to delayMs, or until shortly after the first device answered, an
// interrupt comes or stopRequested() is true. Returns a list for UPNP_GetValidIGD, freed with
// freeUPNPDevlist; error becomes UPNPDISCOVER_SOCKET_ERROR when the socket failed or the search
// was interrupted (the devices found so far are still returned).
struct UPNPDev* upnpDiscoverInterruptible(int delayMs, int* error, const std::function<bool()>& stopRequested);

// The longest description URL taken from an answer.
const std::size_t MAX_URL_LENGTH = 512;

// Reads one SSDP search answer; false for anything but a 200 answer with an http LOCATION.
bool parseSearchAnswer(const char* data, std::size_t size, std::string& location, std::string& searchTarget,
                       std::string& uniqueServiceName);

// Marks one library request as running for upnpConnectInterrupt.
class UPnPRequest
{
public:
    UPnPRequest();
    ~UPnPRequest();
    UPnPRequest(const UPnPRequest&) = delete;
    UPnPRequest& operator=(const UPnPRequest&) = delete;

    // The library's result, or UPNPCOMMAND_HTTP_ERROR when an interrupt came meanwhile.
    int result(int libraryResult) const;

private:
    unsigned _generation;
};

} // namespace PortMapping
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
