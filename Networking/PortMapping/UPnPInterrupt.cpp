/*
 * Runs the SSDP gateway search on its own UDP socket and lets another thread abort it or mark a
 * running library request as failed. Discovery and requests each have two process-wide atomics: a
 * count of running work, which tells an interrupt whether there is anything to stop, and a count
 * of interrupts, which serves as a generation. Work records the generation when it starts and
 * later compares it, so no flag has to be reset and an old interrupt does not affect work started
 * later. Answers pass from the socket through parseSearchAnswer and a filter for repeated
 * locations into the device list.
 */
#include "Networking/PortMapping/UPnPInterrupt.h"

#include <miniupnpc/upnpcommands.h>

#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace PortMapping {

namespace {

const unsigned char DISCOVERY_TTL = 2;
const char* const SSDP_GROUP = "239.255.255.250";
const int SSDP_PORT = 1900;
const char* const SEARCH_TARGETS[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                      "urn:schemas-upnp-org:service:WANIPConnection:1",
                                      "urn:schemas-upnp-org:service:WANPPPConnection:1", "upnp:rootdevice"};
const int POLL_MS = 100;                                    // how soon an interrupt is seen
const Poco::Timestamp::TimeDiff SEARCH_REPEAT_US = 1000000; // searches again while nothing answered
const Poco::Timestamp::TimeDiff AFTER_FIRST_ANSWER_US = 300000;
// A longer datagram is cut to this size by recv, and only the part that fits is parsed.
const std::size_t ANSWER_SIZE = 1536;
// The 65th distinct location and later ones get no list entry.
const std::size_t MAX_DEVICES = 64;

std::atomic<int> discoveriesRunning(0);
std::atomic<unsigned> discoveryInterrupts(0);
std::atomic<int> requestsRunning(0);
std::atomic<unsigned> requestInterrupts(0);

} // namespace

int upnpDiscoverInterrupt()
{
    if (discoveriesRunning.load() <= 0)
        return 0;
    // The poll itself is not woken: the discovery sees the new count at its next pass, after at
    // most about POLL_MS.
    ++discoveryInterrupts;
    return 1;
}

int upnpConnectInterrupt()
{
    if (requestsRunning.load() <= 0)
        return 0;
    ++requestInterrupts;
    return 1;
}

bool parseSearchAnswer(const char* data, std::size_t size, std::string& location, std::string& searchTarget,
                       std::string& uniqueServiceName)
{
    // Cleared first, so a header the answer lacks leaves an empty string and not the caller's old
    // value.
    location.clear();
    searchTarget.clear();
    uniqueServiceName.clear();
    const std::string text(data, size);
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < text.size())
    {
        std::size_t lineEnd = text.find('\n', lineStart);
        // A last line without a line feed runs to the end of the text; lineStart then lies past
        // the end and the loop stops.
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (first)
        {
            first = false;
            if (line.compare(0, 9, "HTTP/1.1 ") != 0 && line.compare(0, 9, "HTTP/1.0 ") != 0)
                return false;
            // The check above proved that the line has nine characters, so position 9 is in range;
            // on a shorter line compare would throw.
            if (line.compare(9, 3, "200") != 0)
                return false;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // Only the first colon splits the line, so the colons inside a URL stay in the value.
        // Lower-casing makes header names match in any case; of a repeated header the last value
        // counts.
        const std::string key = Poco::toLower(Poco::trim(line.substr(0, colon)));
        const std::string value = Poco::trim(line.substr(colon + 1));
        if (key == "location")
            location = value;
        else if (key == "st")
            searchTarget = value;
        else if (key == "usn")
            uniqueServiceName = value;
    }
    // The prefix is 7 characters long, so something must follow it. An https location fails at its
    // fifth character.
    return location.size() > 7 && location.size() <= MAX_URL_LENGTH && Poco::icompare(location, 0, 7, "http://") == 0;
}

namespace {

// One entry in the form freeUPNPDevlist releases: a single block with its strings behind it.
struct UPNPDev* newDevice(const std::string& location, const std::string& searchTarget,
                          const std::string& uniqueServiceName, struct UPNPDev* next)
{
    // The 3 makes room for the terminating zeros: strings of 40, 20 and 30 characters take 93
    // bytes behind the struct.
    const std::size_t size = sizeof(struct UPNPDev) + location.size() + searchTarget.size() + uniqueServiceName.size() + 3;
    struct UPNPDev* device = static_cast<struct UPNPDev*>(std::malloc(size));
    if (!device)
        return nullptr;
    std::memset(device, 0, size);
    char* text = reinterpret_cast<char*>(device) + sizeof(struct UPNPDev);
    device->descURL = text;
    std::memcpy(text, location.c_str(), location.size() + 1);
    text += location.size() + 1;
    device->st = text;
    std::memcpy(text, searchTarget.c_str(), searchTarget.size() + 1);
    text += searchTarget.size() + 1;
    device->usn = text;
    std::memcpy(text, uniqueServiceName.c_str(), uniqueServiceName.size() + 1);
    device->pNext = next;
    return device;
}

bool sendSearches(int socket)
{
    struct sockaddr_in group;
    std::memset(&group, 0, sizeof(group));
    group.sin_family = AF_INET;
    group.sin_port = htons(SSDP_PORT);
    inet_pton(AF_INET, SSDP_GROUP, &group.sin_addr);
    // One search that got out is enough; the caller fails only when none did.
    bool sent = false;
    for (const char* target : SEARCH_TARGETS)
    {
        const std::string request = std::string("M-SEARCH * HTTP/1.1\r\nHOST: ") + SSDP_GROUP + ":" +
                                    std::to_string(SSDP_PORT) + "\r\nST: " + target +
                                    "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n";
        if (::sendto(socket, request.data(), request.size(), 0, reinterpret_cast<struct sockaddr*>(&group),
                     sizeof(group)) >= 0)
            sent = true;
    }
    return sent;
}

} // namespace

struct UPNPDev* upnpDiscoverInterruptible(int delayMs, int* error, const std::function<bool()>& stopRequested)
{
    ++discoveriesRunning;
    const unsigned generation = discoveryInterrupts.load();
    int status = UPNPDISCOVER_SUCCESS;
    struct UPNPDev* devices = nullptr;
    std::set<std::string> locations;

    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const unsigned char ttl = DISCOVERY_TTL;
    // The order counts: without a socket neither later call is tried. A failure skips the loop but
    // still reaches the clean-up at the end.
    if (udp < 0 || ::setsockopt(udp, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 || !sendSearches(udp))
        status = UPNPDISCOVER_SOCKET_ERROR;

    const Poco::Timestamp start;
    Poco::Timestamp lastSearch;
    // Milliseconds to microseconds, widened before multiplying: 2000 becomes 2000000.
    Poco::Timestamp::TimeDiff end = static_cast<Poco::Timestamp::TimeDiff>(delayMs) * 1000;
    while (status == UPNPDISCOVER_SUCCESS)
    {
        // The counter shows an interrupt since the generation was read. stopRequested() also
        // covers a stop that came just before that, which the counter alone would miss.
        if (discoveryInterrupts.load() != generation || stopRequested())
        {
            status = UPNPDISCOVER_SOCKET_ERROR;
            break;
        }
        const Poco::Timestamp::TimeDiff left = end - start.elapsed();
        if (left <= 0)
            break;
        if (!devices && lastSearch.elapsed() >= SEARCH_REPEAT_US)
        {
            sendSearches(udp); // answers may have been lost
            lastSearch.update();
        }
        struct pollfd readable;
        readable.fd = udp;
        readable.events = POLLIN;
        readable.revents = 0;
        // Rounded up so that a rest below one millisecond does not make poll return at once and
        // spin: 900 us waits 1 ms, 40500 us waits 41 ms, and 500000 us is cut to POLL_MS.
        const int waitMs = static_cast<int>(std::min<Poco::Timestamp::TimeDiff>(left / 1000 + 1, POLL_MS));
        const int ready = ::poll(&readable, 1, waitMs);
        if (ready < 0 && errno != EINTR)
        {
            status = UPNPDISCOVER_SOCKET_ERROR;
            break;
        }
        if (ready <= 0)
            continue;
        char answer[ANSWER_SIZE];
        // poll can report a datagram that is then dropped, for instance for a bad checksum;
        // without MSG_DONTWAIT recv would block past the deadline and any interrupt.
        const ssize_t received = ::recv(udp, answer, sizeof(answer), MSG_DONTWAIT);
        if (received <= 0)
            continue;
        std::string location, searchTarget, uniqueServiceName;
        // One device may answer several search targets and repeated searches with the same
        // location; only the first such answer gets an entry.
        if (!parseSearchAnswer(answer, static_cast<std::size_t>(received), location, searchTarget, uniqueServiceName) ||
            !locations.insert(location).second || locations.size() > MAX_DEVICES)
            continue;
        struct UPNPDev* device = newDevice(location, searchTarget, uniqueServiceName, devices);
        if (!device)
        {
            status = UPNPDISCOVER_MEMORY_ERROR;
            break;
        }
        // Must run before the list is set, as only the first device moves the deadline, and only
        // to an earlier time: with 2000 ms allowed, an answer at 500 ms ends the search at 800 ms,
        // one at 1900 ms still at 2000 ms.
        if (!devices)
            end = std::min(end, start.elapsed() + AFTER_FIRST_ANSWER_US); // other devices answer as fast
        devices = device;
    }
    if (udp >= 0)
        ::close(udp);
    --discoveriesRunning;
    if (error)
        *error = status;
    return devices;
}

// The generation is read before the request is counted, so an interrupt that finds this request
// counted always changes a value already recorded.
UPnPRequest::UPnPRequest() : _generation(requestInterrupts.load())
{
    ++requestsRunning;
}

UPnPRequest::~UPnPRequest()
{
    --requestsRunning;
}

// Call it with the library call as its argument: the argument is evaluated first, so the counter
// is read after the library has returned. Even a success is turned into a failure if an interrupt
// came meanwhile.
int UPnPRequest::result(int libraryResult) const
{
    return requestInterrupts.load() != _generation ? UPNPCOMMAND_HTTP_ERROR : libraryResult;
}

} // namespace PortMapping
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
