// The discovery back end over the system's mDNS daemon (avahi-daemon, reached over D-Bus with
// avahi-client). It exists only when the daemon answered at start; then it is the first entry
// of BonjourDiscovery::availableDiscoveryServices(). Made once, never deleted; its loop runs
// on a pool thread for the life of the process (see BonjourDiscoveryAvahi for the threads).
#pragma once

#include "Networking/Bonjour/BonjourDiscoveryAvahi.h"

#include "Server/Foundation/List.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

class BonjourDiscoveryContextRemote : public BonjourDiscoveryAvahi::AvahiContext
{
};

class BonjourDiscoveryMdnsRemote final : public BonjourDiscoveryAvahi
{
    TAVR_DECLARE_LOGGING("bonjour")

public:
    Foundation::String serviceName() override;

private:
    friend BonjourDiscovery* newBonjourDiscoveryMdnsRemote();

    BonjourDiscoveryMdnsRemote();
    ~BonjourDiscoveryMdnsRemote();

    // Makes the daemon connection when there is none; lock held. 0 or a DNS-SD error code.
    int connect();

    AvahiContext* newContext() override;
    int startBrowse(AvahiContext& context, const std::string& regType) override;
    int startResolve(AvahiContext& context, AvahiIfIndex interface, const std::string& name,
                     const std::string& regType, const std::string& domain) override;
    int startGetAddress(AvahiContext& context, const std::string& hostName) override;
    void beforePass() override;

    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata);
    static void browseReplyCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                    AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                    AvahiLookupResultFlags flags, void* userdata);
    static void resolveReplyCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                     AvahiResolverEvent event, const char* name, const char* type,
                                     const char* domain, const char* hostName, const AvahiAddress* address,
                                     uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags flags,
                                     void* userdata);
    static void addressInfoCallback(AvahiHostNameResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                    AvahiResolverEvent event, const char* name, const AvahiAddress* address,
                                    AvahiLookupResultFlags flags, void* userdata);

    Poco::Mutex _mutexStorage; // the back end's lock (see BonjourDiscoveryAvahi)
    AvahiClient* _client;      // the daemon connection; null after a failure until the next request
    Foundation::List<AvahiClient*> _failedClients; // whose requests the loop still has to end
};

// A new daemon back end, or null when the daemon does not answer.
BonjourDiscovery* newBonjourDiscoveryMdnsRemote();

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
