// Port mapping through a UPnP Internet Gateway Device (miniupnpc). Before mapping it lists the
// gateway's mappings: one this host made earlier is reused, one of ours to another local port
// is replaced, and the external port asked for is one no listed mapping uses. Owned by the
// port mapping controller; init, mapPort and unmapPort run on its configuring thread, close
// may come from another thread: it then interrupts and flags the mapper closed, and the
// thread inside the mapper frees the gateway's URL set when it leaves.
#pragma once

#include "Networking/PortMapping/IPortMapper.h"
#include "Networking/PortMapping/PortMappingState.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

#include <miniupnpc/miniupnpc.h>

#include <atomic>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace PortMapping {

class UPnPPortMapper : public IPortMapper
{
    TAVR_DECLARE_LOGGING("portmapper.upnp")

public:
    enum UPnPErrorCodes
    {
        SUCCESS = 0,
        INVALID_ARGS = 402,
        ACTION_FAILED = 501,
        NO_SUCH_ENTRY_IN_ARRAY = 714,
        WILD_CARD_NOT_PERMITTED_IN_SRC_IP = 715,
        WILD_CARD_NOT_PERMITTED_IN_EXT_PORT = 716,
        CONFLICT_IN_MAPPING_ENTRY = 718,
        SAME_PORT_VALUES_REQUIRED = 724,
        ONLY_PERMANENT_LEASES_SUPPORTED = 725,
        REMOTE_HOST_ONLY_SUPPORTS_WILDCARD = 726,
        EXTERNAL_PORT_ONLY_SUPPORTS_WILDCARD = 727
    };

    static const int DISCOVERY_DELAY_MS = 5000;
    // The listing of the gateway's mappings stops here even if the gateway goes on answering.
    static const int MAX_LISTED_ENTRIES = 1024;
    static const char* const PROTOCOL;
    static const char* const DESCRIPTION;
    static const char* const ALTERNATIVE_DESCRIPTION;

    explicit UPnPPortMapper(PortMappingState::Ptr state);
    ~UPnPPortMapper() override;

    bool init() override;
    void close(bool unmap) override;
    bool isAvailable() const override;
    bool isMapped() const override;
    bool mapPort(const int& port) override;
    bool unmapPort() override;
    Poco::Net::SocketAddress getExternalAddress() override;

    static Foundation::String errorCodeToString(const int& code);

    // The first address of host, dotted; false when it has none or the lookup fails.
    bool resolveDomain(const Foundation::String& host, Foundation::String& address);
    // The number of leading bits two IPv4 addresses (host byte order) share.
    static int compareAddresses(Poco::UInt32 first, Poco::UInt32 second);

    // Lists the gateway's mappings looking for one of this host's (see the class comment).
    // True with its ports when one maps to an external port; otherwise false, with internal
    // and external port set to the first free ones from the requested port on.
    bool isMapped(const Foundation::String& protocol, const Foundation::String& description,
                  const Foundation::String& alternativeDescription, const Foundation::String& client,
                  int& internalPort, int& externalPort);
    int addPortMapping(const Foundation::String& protocol, const Foundation::String& description,
                       const int& localPort, const int& externalPort);
    bool deletePortMapping(const Foundation::String& protocol, const int& externalPort);
    bool getSpecificPortMappingEntry(const Foundation::String& protocol, const int& externalPort,
                                     Foundation::String& client, int& internalPort);

    Foundation::String localAddress() const;

private:
    class CallScope;

    struct UPNPDev* discover(int delayMs);
    void chooseLocalAddress();
    void release(); // frees the URL set and clears what init found; with _mutex held
    void removeMapping();
    Foundation::String controlUrl() const;
    Foundation::String serviceType() const;

    std::atomic<bool> _available;
    struct UPNPUrls _urls;
    struct IGDdatas _data;
    std::atomic<int> _mappedPort;
    std::atomic<bool> _interrupted;
    mutable Poco::Mutex _mutex; // guards _urls, _data and the two address buffers while another
                                // thread may read them, _calls, and the interrupt calls
    char _localAddress[40];
    char _externalAddress[16];
    PortMappingState::Ptr _state;
    int _calls;         // init, mapPort and unmapPort calls now running
    bool _closePending; // a close came while a call ran; the last call to leave finishes it
    bool _unmapPending; // and it asked for the mapping to be removed
};

} // namespace PortMapping
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
