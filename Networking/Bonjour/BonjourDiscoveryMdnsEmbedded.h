// The discovery back end over an mDNS responder running inside the process (avahi-core). It
// always exists and is the last entry of BonjourDiscovery::availableDiscoveryServices(), so
// receivers are found even without a system daemon. Made once, never deleted; its loop runs on
// a pool thread for the life of the process. Every use of the responder, from any thread, and
// every pass of answer handling holds the process-wide mDNSLock() (see BonjourDiscoveryAvahi).
#pragma once

#include "Networking/Bonjour/BonjourDiscoveryAvahi.h"

#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

// The lock of the in-process responder and of the embedded back end's requests; recursive.
// Made on first use and never destroyed: the loop thread outlives static destruction.
Poco::Mutex& mDNSLock();

class BonjourDiscoveryContextEmbedded : public BonjourDiscoveryAvahi::AvahiContext
{
};

class BonjourDiscoveryMdnsEmbedded final : public BonjourDiscoveryAvahi
{
    TAVR_DECLARE_LOGGING("bonjour")

public:
    Foundation::String serviceName() override;

private:
    friend BonjourDiscovery* newBonjourDiscoveryMdnsEmbedded(bool advertiseAddresses);

    BonjourDiscoveryMdnsEmbedded();

    // Starts the responder and, when that works, the loop. Requests of a back end whose
    // responder did not start are refused.
    void startMdns(bool advertiseAddresses);

    AvahiContext* newContext() override;
    int startBrowse(AvahiContext& context, const std::string& regType) override;
    int startResolve(AvahiContext& context, AvahiIfIndex interface, const std::string& name,
                     const std::string& regType, const std::string& domain) override;
    int startGetAddress(AvahiContext& context, const std::string& hostName) override;

    static void logFromResponder(AvahiLogLevel level, const char* text);
    static void serverCallback(AvahiServer* server, AvahiServerState state, void* userdata);
    static void browseReplyCallback(AvahiSServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                    AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                    AvahiLookupResultFlags flags, void* userdata);
    static void resolveReplyCallback(AvahiSServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                     AvahiResolverEvent event, const char* name, const char* type,
                                     const char* domain, const char* hostName, const AvahiAddress* address,
                                     uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags flags,
                                     void* userdata);
    static void addressInfoCallback(AvahiSHostNameResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                    AvahiResolverEvent event, const char* name, const AvahiAddress* address,
                                    AvahiLookupResultFlags flags, void* userdata);

    AvahiServer* _server; // null when the responder did not start; guarded by mDNSLock()
};

// A new embedded back end; never null, also when the responder fails to start. With
// `advertiseAddresses` the responder also announces this host's own address records; leave it
// off while a system daemon does that, or the two race for the host name.
BonjourDiscovery* newBonjourDiscoveryMdnsEmbedded(bool advertiseAddresses);

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
