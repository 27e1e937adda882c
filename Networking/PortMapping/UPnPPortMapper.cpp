/*
 * Finds the UPnP gateway, keeps one TCP port mapping on it and takes that mapping away again.
 * init() comes first: it stores the URL set, service data and addresses that the other calls read
 * under _mutex. mapPort() then searches the gateway's table for an entry of its own, adds one if
 * needed and reads it back; unmapPort() or close(true) deletes it. Library requests run without
 * the mutex, so close() can get in from another thread, interrupt them and leave the clean-up to
 * the last running CallScope. Progress goes to the shared PortMappingState.
 */
#include "Networking/PortMapping/UPnPPortMapper.h"

#include "Networking/PortMapping/UPnPInterrupt.h"

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <miniupnpc/upnpcommands.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace PortMapping {

const char* const UPnPPortMapper::PROTOCOL = "TCP";
const char* const UPnPPortMapper::DESCRIPTION = "ZEBMO";
// Used only to recognise existing entries; new mappings are added under DESCRIPTION.
const char* const UPnPPortMapper::ALTERNATIVE_DESCRIPTION = "MorvaleServerHD";

namespace {

// With port 8080 the text reads "ZEBMO at <client>:8080". isMapped() recognises entries by this
// form and also builds the part before the colon itself, so a change here must be made there too.
Foundation::String mappingDescription(const Foundation::String& description, const Foundation::String& client,
                                      int port)
{
    return description + " at " + client + ":" + Foundation::String::number(port);
}

bool equalIgnoringCase(const std::string& first, const std::string& second)
{
    return Poco::icompare(first, second) == 0;
}

// Needs an IPv4 address, as the raw bytes are read as an in_addr. Host order puts the first octet
// in the top bits, where compareAddresses() starts.
Poco::UInt32 hostOrder(const Poco::Net::IPAddress& address)
{
    return ntohl(reinterpret_cast<const struct in_addr*>(address.addr())->s_addr);
}

} // namespace

// Counts a running init, mapPort or unmapPort. A close from another thread meanwhile only
// interrupts and flags; the last call to leave removes the mapping if asked and frees the URL
// set, so nothing the running call still reads is freed under it.
class UPnPPortMapper::CallScope
{
public:
    explicit CallScope(UPnPPortMapper& mapper) : _mapper(mapper)
    {
        Poco::Mutex::ScopedLock lock(_mapper._mutex);
        ++_mapper._calls;
    }

    ~CallScope()
    {
        bool unmap = false;
        {
            Poco::Mutex::ScopedLock lock(_mapper._mutex);
            // When mapPort() calls unmapPort() the count is 2, and the inner scope only lowers it
            // to 1; a pending close waits for the outer one.
            if (--_mapper._calls > 0 || !_mapper._closePending)
                return;
            _mapper._closePending = false;
            unmap = _mapper._unmapPending;
            _mapper._unmapPending = false;
        }
        // Runs without the mutex because it waits for the gateway. isAvailable() is not asked,
        // since the deferred close() has already cleared _available while the URL set is still
        // held. Nothing may escape, as an exception leaving a destructor ends the program.
        try
        {
            if (unmap && _mapper.isMapped())
                _mapper.removeMapping();
        }
        catch (...)
        {
        }
        Poco::Mutex::ScopedLock lock(_mapper._mutex);
        // Another call may have entered while the mapping was being removed; the URL set must not
        // be freed under it.
        if (_mapper._calls == 0)
            _mapper.release();
    }

private:
    UPnPPortMapper& _mapper;
};

UPnPPortMapper::UPnPPortMapper(PortMappingState::Ptr state)
    : _available(false)
    , _mappedPort(0)
    , _interrupted(false)
    , _state(std::move(state))
    , _calls(0)
    , _closePending(false)
    , _unmapPending(false)
{
    // Null pointers and empty texts mean "no gateway yet"; controlUrl(), isAvailable() and
    // release() test for them, even before the first init().
    std::memset(&_urls, 0, sizeof(_urls));
    std::memset(&_data, 0, sizeof(_data));
    std::memset(_localAddress, 0, sizeof(_localAddress));
    std::memset(_externalAddress, 0, sizeof(_externalAddress));
}

UPnPPortMapper::~UPnPPortMapper()
{
    try
    {
        // Destruction leaves a mapping on the gateway; only close(true) or unmapPort() asks for
        // its removal.
        close(false);
    }
    catch (...)
    {
        TAVR_ERROR("Closing the UPnP port mapper failed");
    }
}

Foundation::String UPnPPortMapper::errorCodeToString(const int& code)
{
    switch (code)
    {
    case SUCCESS: return "success";
    case INVALID_ARGS: return "invalid arguments";
    case ACTION_FAILED: return "action failed";
    case NO_SUCH_ENTRY_IN_ARRAY: return "no such entry in array";
    case WILD_CARD_NOT_PERMITTED_IN_SRC_IP: return "The source IP address cannot be wild-carded";
    case WILD_CARD_NOT_PERMITTED_IN_EXT_PORT: return "The external port cannot be wild-carded";
    case CONFLICT_IN_MAPPING_ENTRY:
        return "The port mapping entry specified conflicts with a mapping assigned previously to another client";
    case SAME_PORT_VALUES_REQUIRED: return "Internal and External port values must be the same";
    case ONLY_PERMANENT_LEASES_SUPPORTED:
        return "The NAT implementation only supports permanent lease times on port mappings";
    case REMOTE_HOST_ONLY_SUPPORTS_WILDCARD:
        return "RemoteHost must be a wildcard and cannot be a specific IP address or DNS name";
    case EXTERNAL_PORT_ONLY_SUPPORTS_WILDCARD:
        return "ExternalPort must be a wildcard and cannot be a specific port value";
    default: return "unknown error";
    }
}

// Counts the leading bits both values share: 0xF0000000 and 0xF8000000 differ in the fifth bit,
// which gives 4. For equal values the bit is shifted out to 0 after 32 rounds, and this ends the
// loop.
int UPnPPortMapper::compareAddresses(Poco::UInt32 first, Poco::UInt32 second)
{
    int shared = 0;
    for (Poco::UInt32 bit = 0x80000000u; bit != 0 && (first & bit) == (second & bit); bit >>= 1)
        ++shared;
    return shared;
}

bool UPnPPortMapper::resolveDomain(const Foundation::String& host, Foundation::String& address)
{
    try
    {
        const Poco::Net::HostEntry entry = Poco::Net::DNS::hostByName(
            host.str(), Poco::Net::DNS::DNS_HINT_AI_CANONNAME | Poco::Net::DNS::DNS_HINT_AI_ADDRCONFIG);
        if (entry.addresses().empty())
            return false;
        // The first address in the resolver's order is taken. On failure the argument is left as
        // it was, so the caller clears it itself.
        address = entry.addresses().front().toString();
        return true;
    }
    catch (const Poco::Exception&)
    {
        TAVR_ERROR("resolveDomain(): exception while resolving host name");
        return false;
    }
}

// The caller owns the list. It can hold devices even when an error was logged, because an
// interrupted search returns what it had found, so callers must check _interrupted as well.
struct UPNPDev* UPnPPortMapper::discover(int delayMs)
{
    int error = UPNPDISCOVER_SUCCESS;
    struct UPNPDev* devices = upnpDiscoverInterruptible(delayMs, &error, [this] { return _interrupted.load(); });
    if (error != UPNPDISCOVER_SUCCESS)
        TAVR_ERROR("upnpDiscover failed\n");
    return devices;
}

// Empty until init() has stored a gateway and again after release().
Foundation::String UPnPPortMapper::controlUrl() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _urls.controlURL ? Foundation::String(_urls.controlURL) : Foundation::String();
}

Foundation::String UPnPPortMapper::serviceType() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return Foundation::String(_data.first.servicetype);
}

Foundation::String UPnPPortMapper::localAddress() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return Foundation::String(_localAddress);
}

bool UPnPPortMapper::init()
{
    CallScope call(*this);
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        // Withdraws the flag of an earlier close(), which would otherwise end the search at its
        // first pass. The scope is already counted here, so a close() from now on defers its
        // clean-up to this call.
        _interrupted = false;
    }
    _state->updateState(LOOKING_FOR_GATEWAY, "Looking for UPnP gateway");

    struct UPNPDev* devices = discover(DISCOVERY_DELAY_MS);
    if (!devices)
    {
        TAVR_DEBUG("UPnPPortMapper initialization failed, no gateway detected!\n");
        return false;
    }
    if (_interrupted)
    {
        TAVR_DEBUG("Operation has been interrupted\n");
        _available = false;
        freeUPNPDevlist(devices);
        return false;
    }

    // The library fills local copies, and the members change only after success, so other threads
    // do not see a half-filled set.
    struct UPNPUrls urls;
    struct IGDdatas data;
    std::memset(&urls, 0, sizeof(urls));
    std::memset(&data, 0, sizeof(data));
    char lanAddress[40] = {0};
    int found;
    {
        UPnPRequest request;
        found = request.result(UPNP_GetValidIGD(devices, &urls, &data, lanAddress, sizeof(lanAddress)));
    }
    freeUPNPDevlist(devices);
    // Only 1, a connected gateway, is accepted. An interrupted request also ends here, although
    // the library may have filled the URLs by then, so their strings are freed if present.
    if (found != 1)
    {
        if (urls.controlURL || urls.rootdescURL)
            FreeUPNPUrls(&urls);
        TAVR_DEBUG("UPNP_GetValidIGD failed\n");
        TAVR_DEBUG("If your router supports UPnP, please make sure UPnP is enabled!\n");
        _available = false;
        return false;
    }
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        // A repeated init() replaces the set of the earlier one, whose strings would leak
        // otherwise.
        if (_urls.controlURL)
            FreeUPNPUrls(&_urls);
        // The plain struct copy hands the allocated strings to _urls; the local set must not be
        // freed after this.
        _urls = urls;
        _data = data;
        std::memcpy(_localAddress, lanAddress, sizeof(_localAddress));
        _localAddress[sizeof(_localAddress) - 1] = '\0';
    }

    _state->updateState(GATEWAY_LOCATED, "Internet Gateway Device found.");
    TAVR_INFO("Found Internet Gateway Device \"%s\"\n", controlUrl().c_str());
    TAVR_INFO("Local Address is \"%s\"\n", localAddress().c_str());

    // Needs the members stored above: it reads the local address and the control URL and may
    // replace the former.
    chooseLocalAddress();
    _available = true;

    // A close() just before may have cleared _available, and the line above set it again. It had
    // raised _interrupted first, so this check takes the flag back.
    if (_interrupted)
    {
        TAVR_DEBUG("Operation has been interrupted\n");
        _available = false;
        return false;
    }

    // The library's result is not looked at: a port can be mapped without knowing the external
    // address, so init() still succeeds.
    char externalAddress[16] = {0};
    {
        UPnPRequest request;
        UPNP_GetExternalIPAddress(controlUrl().c_str(), serviceType().c_str(), externalAddress);
    }
    externalAddress[sizeof(externalAddress) - 1] = '\0';
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        std::memcpy(_externalAddress, externalAddress, sizeof(_externalAddress));
    }
    if (std::strcmp(externalAddress, "0.0.0.0") == 0)
        TAVR_WARNING("UPNP_GetExternalIPAdress returned 0.0.0.0. Your router's UPnP implementation is horribly "
                     "broken. Try updating your router firmware");
    // The flag is returned instead of true, since a close() during the last request clears it.
    return _available;
}

void UPnPPortMapper::chooseLocalAddress()
{
    try
    {
        const Poco::Net::IPAddress reported = Poco::Net::IPAddress::parse(localAddress().str());
        // Any other address stays as reported. A loopback address is of no use as the target of a
        // mapping, because the gateway could not reach this host by it.
        if (!reported.isLoopback())
            return;
        TAVR_INFO("Local address is a loopback address. We will use one of local interfaces instead of it.");

        Foundation::String gatewayText;
        if (!resolveDomain(Poco::URI(controlUrl().str()).getHost(), gatewayText))
            gatewayText.clear();
        const Poco::Net::IPAddress gateway = Poco::Net::IPAddress::parse(gatewayText.str());

        Poco::Net::IPAddress best;
        // Below the lowest possible score, so a first candidate that shares no bit with the
        // gateway is still taken.
        int bestScore = -1;
        for (const Poco::Net::NetworkInterface& networkInterface : Poco::Net::NetworkInterface::list(true, true))
        {
            if (!networkInterface.supportsIPv4() || networkInterface.addressList().empty())
                continue;
            const Poco::Net::IPAddress& address = networkInterface.firstAddress(Poco::Net::IPAddress::IPv4);
            if (address.isLoopback() || !address.isSiteLocal())
                continue;
            const int score = compareAddresses(hostOrder(address), hostOrder(gateway));
            // The address sharing the longest run of leading bits with the gateway most likely
            // lies in its subnet: a score of 24 beats 8. On a tie the earlier interface stays.
            if (score > bestScore)
            {
                bestScore = score;
                best = address;
            }
        }
        const std::string chosen = best.toString();
        {
            Poco::Mutex::ScopedLock lock(_mutex);
            std::strncpy(_localAddress, chosen.c_str(), sizeof(_localAddress) - 1);
            // strncpy writes no terminator when the text fills the space it is given.
            _localAddress[sizeof(_localAddress) - 1] = '\0';
        }
        TAVR_INFO("A new local IP address candidate found: %s.", chosen.c_str());
    }
    catch (const Poco::Exception& exception)
    {
        TAVR_ERROR("Exception while parsing localIp: %s", exception.displayText().c_str());
    }
}

// Scans the gateway's table for an entry of this client. internalPort brings in the wanted local
// port. On true both ports are those of the entry found, whose local port may differ from the
// wanted one; on false they are the first numbers from the wanted port upwards that the scan did
// not see in use.
bool UPnPPortMapper::isMapped(const Foundation::String& protocol, const Foundation::String& description,
                              const Foundation::String& alternativeDescription, const Foundation::String& client,
                              int& internalPort, int& externalPort)
{
    const int requestedPort = internalPort;
    externalPort = 0;
    std::set<int> usedInternalPorts;
    std::set<int> usedExternalPorts;
    bool found = false;
    const Foundation::String url = controlUrl();
    const Foundation::String service = serviceType();

    // The usual end is the gateway's error for an index behind its last entry, handled below. The
    // limit stops the scan on a gateway that never reports one.
    for (int index = 0; index < MAX_LISTED_ENTRIES && !_interrupted; ++index)
    {
        // Zeroed, so a field the gateway leaves out reads as an empty text or port 0. Six
        // characters hold a five-digit port and its terminator.
        char entryExternalPort[6] = {0};
        char entryClient[16] = {0};
        char entryInternalPort[6] = {0};
        char entryProtocol[4] = {0};
        char entryDescription[80] = {0};
        char entryEnabled[6] = {0};
        char entryRemoteHost[64] = {0};
        char entryDuration[16] = {0};
        int result;
        {
            UPnPRequest request;
            result = request.result(UPNP_GetGenericPortMappingEntry(
                url.c_str(), service.c_str(), Foundation::String::number(index).c_str(), entryExternalPort,
                entryClient, entryInternalPort, entryProtocol, entryDescription, entryEnabled, entryRemoteHost,
                entryDuration));
        }
        if (result != 0)
        {
            TAVR_DEBUG("GetGenericPortMappingEntry() returned %d (%s)\n", result, errorCodeToString(result).c_str());
            break;
        }
        TAVR_INFO("UPNP entry %2d: %s, %5s->%s:%-5s, desc = '%s', remote host = '%s', duration = %s", index,
                  entryProtocol, entryExternalPort, entryClient, entryInternalPort, entryDescription,
                  entryRemoteHost, entryDuration);

        const int entryInternal = std::atoi(entryInternalPort);
        const int entryExternal = std::atoi(entryExternalPort);
        // An entry without a client address may still be ours; its description then decides.
        const bool ours = equalIgnoringCase(entryProtocol, protocol.str()) &&
                          (entryClient[0] == '\0' || equalIgnoringCase(entryClient, client.str()));
        if (ours)
        {
            const std::string text(entryDescription);
            // The text is rebuilt with the entry's own port, so an entry for 8080 must say
            // ":8080", and 8080 must also be the wanted port. An entry with internal port 0 passes
            // the port test too.
            const bool exact =
                (equalIgnoringCase(text, mappingDescription(description, client, entryInternal).str()) ||
                 equalIgnoringCase(text, mappingDescription(alternativeDescription, client, entryInternal).str())) &&
                (entryInternal == 0 || entryInternal == requestedPort);
            if (exact)
            {
                TAVR_INFO("UPNP_GetGenericPortMappingEntry(): port %d is already mapped", entryInternal);
                internalPort = entryInternal;
                externalPort = entryExternal;
                if (externalPort != 0)
                {
                    found = true;
                    break;
                }
                // Without an external port the entry is no usable mapping, so it is deleted and
                // the scan goes on. Unless a later entry matches, externalPort stays 0 and the
                // method returns false with free ports.
                deletePortMapping(PROTOCOL, 0);
                found = true;
            }
            else if ((text.find((description + " at " + client).str()) != std::string::npos ||
                      text.find((alternativeDescription + " at " + client).str()) != std::string::npos) &&
                     entryInternal > 0)
            {
                // The description names this client but is no exact match, for instance an entry
                // for 8080 when 9090 is wanted. Its ports go back to mapPort(), which compares the
                // local one and deletes the entry if it differs.
                TAVR_INFO("UPNP_GetGenericPortMappingEntry(): port %d is already mapped", entryInternal);
                internalPort = entryInternal;
                externalPort = entryExternal;
                found = true;
                break;
            }
        }
        // Collected whatever the protocol or client, so a UDP entry also makes its port number
        // count as used.
        usedInternalPorts.insert(entryInternal);
        usedExternalPorts.insert(entryExternal);
    }

    if (found && externalPort != 0)
        return true;
    // The output arguments may hold ports of an unusable entry, so both start again from the
    // wanted port. They move separately: with 8080 wanted and external ports 8080 and 8081 in use,
    // externalPort becomes 8082 while a free internalPort stays 8080.
    internalPort = requestedPort;
    externalPort = requestedPort;
    while (usedInternalPorts.count(internalPort))
        ++internalPort;
    while (usedExternalPorts.count(externalPort))
        ++externalPort;
    return false;
}

// Returns the external port, or -1 on failure. The description carries the local port, by which a
// later isMapped() finds the entry again. The null arguments leave the remote host open and the
// lease time at the library's default.
int UPnPPortMapper::addPortMapping(const Foundation::String& protocol, const Foundation::String& description,
                                   const int& localPort, const int& externalPort)
{
    const Foundation::String client = localAddress();
    int result;
    {
        UPnPRequest request;
        result = request.result(UPNP_AddPortMapping(
            controlUrl().c_str(), serviceType().c_str(), Foundation::String::number(externalPort).c_str(),
            Foundation::String::number(localPort).c_str(), client.c_str(),
            mappingDescription(description, client, localPort).c_str(), protocol.c_str(), nullptr, nullptr));
    }
    if (result == 0)
        return externalPort;
    TAVR_ERROR("%s Port forwarding failed with error %d (%s)\n", protocol.c_str(), result,
               errorCodeToString(result).c_str());
    return -1;
}

// Leaves _mappedPort alone, as it also deletes entries found by a scan; callers keep that field in
// step. Without a stored gateway it returns false and sends nothing.
bool UPnPPortMapper::deletePortMapping(const Foundation::String& protocol, const int& externalPort)
{
    const Foundation::String url = controlUrl();
    if (url.empty())
        return false;
    const Foundation::String service = serviceType();
    TAVR_INFO("Stopping UPnP port mapping on: %s with service type %s", url.c_str(), service.c_str());
    int result;
    {
        UPnPRequest request;
        result = request.result(UPNP_DeletePortMapping(url.c_str(), service.c_str(),
                                                       Foundation::String::number(externalPort).c_str(),
                                                       protocol.c_str(), nullptr));
    }
    if (result == 0)
        return true;
    TAVR_ERROR("%s Port forwarding deletion failed with error %d (%s)\n", protocol.c_str(), result,
               errorCodeToString(result).c_str());
    return false;
}

// False means either that no gateway is known or that the query failed, and the outputs are then
// empty and 0. mapPort() uses it to read back a mapping it has just added.
bool UPnPPortMapper::getSpecificPortMappingEntry(const Foundation::String& protocol, const int& externalPort,
                                                 Foundation::String& client, int& internalPort)
{
    internalPort = 0;
    client.clear();
    if (!isAvailable())
    {
        TAVR_ERROR("getSpecificPortMappingEntry() failed, gateway has not been detected!\n");
        return false;
    }
    char entryClient[16] = {0};
    char entryInternalPort[6] = {0};
    int result;
    {
        UPnPRequest request;
        result = request.result(UPNP_GetSpecificPortMappingEntry(
            controlUrl().c_str(), serviceType().c_str(), Foundation::String::number(externalPort).c_str(),
            protocol.c_str(), nullptr, entryClient, entryInternalPort, nullptr, nullptr, nullptr));
    }
    if (result != 0)
        return false;
    entryClient[sizeof(entryClient) - 1] = '\0';
    entryInternalPort[sizeof(entryInternalPort) - 1] = '\0';
    internalPort = std::atoi(entryInternalPort);
    client = entryClient;
    char external[16];
    {
        // Copied under the mutex, because init() and release() rewrite the buffer.
        Poco::Mutex::ScopedLock lock(_mutex);
        std::memcpy(external, _externalAddress, sizeof(external));
    }
    TAVR_DEBUG("getSpecificPortMappingEntry(): remote %s:%d mapped to local %s:%d\n", external, externalPort,
               client.c_str(), internalPort);
    return true;
}

bool UPnPPortMapper::mapPort(const int& port)
{
    CallScope call(*this);
    if (!isAvailable())
    {
        _mappedPort = 0;
        TAVR_ERROR("Port forwarding failed! Gateway has not been detected\n");
        return false;
    }
    // _mappedPort holds a single port, so an earlier mapping is removed before its number is
    // overwritten and lost.
    if (isMapped())
        unmapPort();

    _state->updateState(MAPPING_VERIFICATION, "Verification of current port mapping configuration.");
    const Foundation::String client = localAddress();
    int internalPort = port;
    int externalPort = port;
    if (isMapped(PROTOCOL, DESCRIPTION, ALTERNATIVE_DESCRIPTION, client, internalPort, externalPort))
    {
        // An entry for the same local port is reused, and its external port may differ from port.
        // An entry for another local port is deleted below.
        if (internalPort == port)
        {
            _mappedPort = externalPort;
            TAVR_INFO("Port forwarding not needed, there is already mapped local port %d to remote port %d", port,
                      externalPort);
            return true;
        }
        TAVR_INFO("Deleting old port mapping (remote port: %d, local port: %d)", externalPort, internalPort);
        // externalPort keeps the deleted entry's number, so the new mapping asks for the external
        // port just freed.
        deletePortMapping(PROTOCOL, externalPort);
    }

    _state->updateState(MAPPING_CONFIGURATION, "Setting up port mapping on UPnP gateway.");
    TAVR_INFO("Setting up port forwarding through gateway \"%s\", service \"%s\". Local address is: %s:%d)",
              controlUrl().c_str(), serviceType().c_str(), client.c_str(), port);

    // Only the external port suggested by isMapped() is used; the local side stays the port the
    // caller asked for.
    const int added = addPortMapping(PROTOCOL, DESCRIPTION, port, externalPort);
    _mappedPort = added < 0 ? 0 : added;
    if (added <= 0)
    {
        TAVR_ERROR("Port forwarding failed. Make sure UPnP is enabled on your router!\n");
        _mappedPort = 0;
        return false;
    }

    Foundation::String mappedClient;
    int mappedInternalPort = 0;
    // Acceptance by the gateway is not taken as proof: the entry is read back and must lead to the
    // wanted local port. A wrong port fails at once, while a failed query goes on to the table
    // scan below.
    if (getSpecificPortMappingEntry(PROTOCOL, added, mappedClient, mappedInternalPort))
    {
        if (mappedInternalPort == port)
        {
            char external[16];
            {
                Poco::Mutex::ScopedLock lock(_mutex);
                std::memcpy(external, _externalAddress, sizeof(external));
            }
            TAVR_INFO("Port forwarding successful! External address %s:%d is now forwarded to %s:%d\n", external,
                      added, client.c_str(), mappedInternalPort);
            return true;
        }
        TAVR_ERROR("Port forwarding failed! Gateway returned invalid local port (%d instead of %d) via reverse check!\n",
                   mappedInternalPort, port);
        _mappedPort = 0;
        return false;
    }
    // isMapped() takes the wanted port from this variable and may have changed it in the first
    // scan, so it is set again. The entry found must also have the external port just added.
    internalPort = port;
    if (isMapped(PROTOCOL, DESCRIPTION, ALTERNATIVE_DESCRIPTION, client, internalPort, externalPort) &&
        externalPort == added)
        return true;
    TAVR_ERROR("Port forwarding failed! Gateway returned invalid local port!\n");
    _mappedPort = 0;
    return false;
}

bool UPnPPortMapper::unmapPort()
{
    CallScope call(*this);
    if (!isAvailable())
    {
        TAVR_ERROR("Port unmapping failed, gateway has not been detected!\n");
        return false;
    }
    if (_mappedPort <= 0)
    {
        TAVR_ERROR("Port unmapping failed, remote port is invalid!\n");
        return false;
    }
    removeMapping();
    return true;
}

// The gateway's answer is ignored: the port is forgotten even if the deletion failed, and
// unmapPort() still returns true. The reset comes last, as the deletion needs the number.
void UPnPPortMapper::removeMapping()
{
    _state->updateState(MAPPING_DEREGISTRATION, "Stopping port mapping on UPnP gateway.");
    deletePortMapping(PROTOCOL, _mappedPort);
    TAVR_DEBUG("Stopping port forwarding through gateway \"%s\", service \"%s\"\n", controlUrl().c_str(),
               serviceType().c_str());
    _mappedPort = 0;
}

void UPnPPortMapper::close(bool unmap)
{
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        // Raised before the interrupts, so a discovery that misses the changed counter still finds
        // the flag through its stop callback.
        _interrupted = true;
        upnpDiscoverInterrupt();
        upnpConnectInterrupt();
        if (_calls > 0)
        {
            // The running call finishes the close as it leaves.
            _closePending = true;
            // Joined with "or", so a later close(false) does not cancel the removal an earlier
            // close(true) asked for.
            _unmapPending = _unmapPending || unmap;
            _available = false;
            return;
        }
    }
    // No call is running here, so this thread removes the mapping itself. The request for it
    // starts after the interrupts above and records the newer generation, so they do not make it
    // fail.
    if (unmap && isMapped() && isAvailable())
        removeMapping();
    Poco::Mutex::ScopedLock lock(_mutex);
    release();
}

// The caller must hold _mutex and no call may be running, since the URL strings are freed here.
// Zeroing the pointers lets it run again without freeing them twice.
void UPnPPortMapper::release()
{
    if (_urls.controlURL || _urls.rootdescURL)
        FreeUPNPUrls(&_urls);
    std::memset(&_urls, 0, sizeof(_urls));
    std::memset(&_data, 0, sizeof(_data));
    std::memset(_localAddress, 0, sizeof(_localAddress));
    std::memset(_externalAddress, 0, sizeof(_externalAddress));
    _mappedPort = 0;
    _available = false;
}

bool UPnPPortMapper::isAvailable() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // The flag alone is not enough: requests need a control URL, and a gateway description may
    // have given none.
    return _available && _urls.controlURL && _urls.controlURL[0] != '\0';
}

bool UPnPPortMapper::isMapped() const
{
    return _mappedPort != 0;
}

Poco::Net::SocketAddress UPnPPortMapper::getExternalAddress()
{
    Poco::Net::IPAddress address;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        // The gateway's text is parsed as an address only: it never reaches a name lookup.
        if (!Poco::Net::IPAddress::tryParse(_externalAddress, address) ||
            address.family() != Poco::Net::IPAddress::IPv4)
            return Poco::Net::SocketAddress();
    }
    // Before a port is mapped the result carries the external address with port 0.
    return Poco::Net::SocketAddress(address, static_cast<Poco::UInt16>(_mappedPort.load()));
}

} // namespace PortMapping
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
