/*
 * Browses for services, resolves them and looks up host addresses through an Avahi responder that
 * runs inside this process. startMdns() creates the responder on the base class's poll and starts
 * the loop. The three start methods then prepare an Avahi object and store it in the request's
 * context, together with the functions that start and free it. Answers come back through the
 * static reply callbacks, which recover the back end from the userdata pointer, add the error code
 * of a failure and pass the event to the base class.
 */
#include "Networking/Bonjour/BonjourDiscoveryMdnsEmbedded.h"

#include "Networking/Bonjour/AvahiDnsSd.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

namespace {

// The responder's record cache, per interface.
const unsigned CACHE_ENTRIES = 500;

// These six adapters give Avahi's typed functions the one void* signature that a context's
// serviceRef holds. The cast is unchecked, so an object must be stored with the pair made for its
// type.
void freeServiceBrowser(void* object)
{
    avahi_s_service_browser_free(static_cast<AvahiSServiceBrowser*>(object));
}

void startServiceBrowser(void* object)
{
    avahi_s_service_browser_start(static_cast<AvahiSServiceBrowser*>(object));
}

void freeServiceResolver(void* object)
{
    avahi_s_service_resolver_free(static_cast<AvahiSServiceResolver*>(object));
}

void startServiceResolver(void* object)
{
    avahi_s_service_resolver_start(static_cast<AvahiSServiceResolver*>(object));
}

void freeHostNameResolver(void* object)
{
    avahi_s_host_name_resolver_free(static_cast<AvahiSHostNameResolver*>(object));
}

void startHostNameResolver(void* object)
{
    avahi_s_host_name_resolver_start(static_cast<AvahiSHostNameResolver*>(object));
}

} // namespace

Poco::Mutex& mDNSLock()
{
    // C++11 initialises a local static once, even when several threads arrive here first, so there
    // is never a second mutex.
    static Poco::Mutex* lock = new Poco::Mutex();
    return *lock;
}

BonjourDiscovery* newBonjourDiscoveryMdnsEmbedded(bool advertiseAddresses)
{
    BonjourDiscoveryMdnsEmbedded* discovery = new BonjourDiscoveryMdnsEmbedded();
    // A failure is not reported to the caller: _server stays null, no loop runs, and the start
    // methods answer ERROR_SERVICE_NOT_RUNNING.
    discovery->startMdns(advertiseAddresses);
    return discovery;
}

// The -1 stands where the remote back end passes its wait bound of 10000 ms.
BonjourDiscoveryMdnsEmbedded::BonjourDiscoveryMdnsEmbedded()
    : BonjourDiscoveryAvahi(mDNSLock(), -1, true)
    , _server(nullptr)
{
}

Foundation::String BonjourDiscoveryMdnsEmbedded::serviceName()
{
    return "Embedded Discovery Service";
}

void BonjourDiscoveryMdnsEmbedded::startMdns(bool advertiseAddresses)
{
    Poco::Mutex::ScopedLock lock(mDNSLock());
    // The log function is global to the Avahi library, not per server. Setting it first lets
    // messages from avahi_server_new() reach our log as well.
    avahi_set_log_function(&logFromResponder);

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.n_cache_entries_max = CACHE_ENTRIES;
    // Wide-area lookups would ask unicast DNS servers; without them the responder works by
    // multicast only.
    config.enable_wide_area = 0;
    // Shares the mDNS port with a system daemon instead of shutting it out.
    config.disallow_other_stacks = 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.publish_addresses = advertiseAddresses ? 1 : 0;

    int error = AVAHI_OK;
    // Avahi copies the configuration, so it can be freed right after, on success and failure
    // alike. serverCallback() may already run inside this call, while _server is still null.
    AvahiServer* server = avahi_server_new(poll().api(), &config, &serverCallback, this, &error);
    avahi_server_config_free(&config);
    if (!server)
    {
        TAVR_ERROR("mDNS_Init failed %d", error);
        return;
    }
    // Set before the loop starts, because the reply callbacks read the error code of a failure
    // from _server.
    _server = server;
    startLoop();
}

BonjourDiscoveryAvahi::AvahiContext* BonjourDiscoveryMdnsEmbedded::newContext()
{
    return new BonjourDiscoveryContextEmbedded();
}

// Objects are made in two steps, so that nothing the responder answers at once can reach the
// back end before the request is listed.
int BonjourDiscoveryMdnsEmbedded::startBrowse(AvahiContext& context, const std::string& regType)
{
    if (!_server)
        return AvahiDnsSd::ERROR_SERVICE_NOT_RUNNING;
    // Browses on all interfaces but over IPv4 only; the null domain selects Avahi's default one.
    AvahiSServiceBrowser* browser =
        avahi_s_service_browser_prepare(_server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, regType.c_str(), nullptr,
                                        static_cast<AvahiLookupFlags>(0), &browseReplyCallback, this);
    // The server keeps just its latest error, so it is read before any other call on the server
    // can replace it.
    if (!browser)
        return AvahiDnsSd::errorFromAvahi(avahi_server_errno(_server));
    // Object, free and start belong together. The remote back end leaves start unset, since its
    // objects run as soon as they are made.
    context.serviceRef.object = browser;
    context.serviceRef.free = &freeServiceBrowser;
    context.serviceRef.start = &startServiceBrowser;
    context.owner = _server;
    return AvahiDnsSd::NO_ERROR;
}

// Asks on the given interface, while browsing and address lookups ask on all of them. An empty
// domain is passed as null, which Avahi reads as its default domain.
int BonjourDiscoveryMdnsEmbedded::startResolve(AvahiContext& context, AvahiIfIndex interface, const std::string& name,
                                               const std::string& regType, const std::string& domain)
{
    if (!_server)
        return AvahiDnsSd::ERROR_SERVICE_NOT_RUNNING;
    // Host, port and TXT only: the address is a request of its own.
    AvahiSServiceResolver* resolver = avahi_s_service_resolver_prepare(
        _server, interface, AVAHI_PROTO_INET, name.c_str(), regType.c_str(), domain.empty() ? nullptr : domain.c_str(),
        AVAHI_PROTO_INET, AVAHI_LOOKUP_NO_ADDRESS, &resolveReplyCallback, this);
    if (!resolver)
        return AvahiDnsSd::errorFromAvahi(avahi_server_errno(_server));
    context.serviceRef.object = resolver;
    context.serviceRef.free = &freeServiceResolver;
    context.serviceRef.start = &startServiceResolver;
    context.owner = _server;
    return AvahiDnsSd::NO_ERROR;
}

int BonjourDiscoveryMdnsEmbedded::startGetAddress(AvahiContext& context, const std::string& hostName)
{
    if (!_server)
        return AvahiDnsSd::ERROR_SERVICE_NOT_RUNNING;
    AvahiSHostNameResolver* resolver = avahi_s_host_name_resolver_prepare(
        _server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, hostName.c_str(), AVAHI_PROTO_INET,
        static_cast<AvahiLookupFlags>(0), &addressInfoCallback, this);
    if (!resolver)
        return AvahiDnsSd::errorFromAvahi(avahi_server_errno(_server));
    context.serviceRef.object = resolver;
    context.serviceRef.free = &freeHostNameResolver;
    context.serviceRef.start = &startHostNameResolver;
    context.owner = _server;
    return AvahiDnsSd::NO_ERROR;
}

// Maps Avahi's levels to ours, with notices and below one step lower: a notice is logged as info,
// an info message as debug, and the rest as trace.
void BonjourDiscoveryMdnsEmbedded::logFromResponder(AvahiLogLevel level, const char* text)
{
    switch (level)
    {
    case AVAHI_LOG_ERROR:
        // The text goes in as an argument, not as the format, so a percent sign in it is printed
        // as it stands.
        TAVR_STATIC_ERROR("%s", text);
        break;
    case AVAHI_LOG_WARN:
        TAVR_STATIC_WARNING("%s", text);
        break;
    case AVAHI_LOG_NOTICE:
        TAVR_STATIC_INFO("%s", text);
        break;
    case AVAHI_LOG_INFO:
        TAVR_STATIC_DEBUG("%s", text);
        break;
    default:
        TAVR_STATIC_TRACE("%s", text);
        break;
    }
}

// Works on the `server` argument alone and ignores the userdata, so it does not depend on _server,
// which is set only after avahi_server_new() has returned.
void BonjourDiscoveryMdnsEmbedded::serverCallback(AvahiServer* server, AvahiServerState state, void*)
{
    if (state == AVAHI_SERVER_COLLISION)
    {
        // Another host answers to our name: take the next free one, as any responder does.
        char* name = avahi_alternative_host_name(avahi_server_get_host_name(server));
        TAVR_STATIC_WARNING("Host name conflict, retrying with %s", name);
        // The new name can collide too, which leads back here: "box" may become "box-2" and then
        // "box-3".
        avahi_server_set_host_name(server, name);
        // The name was allocated by Avahi, so it has to go back through avahi_free().
        avahi_free(name);
    }
    else if (state == AVAHI_SERVER_FAILURE)
    {
        TAVR_STATIC_ERROR("mDNS responder failed: %s", avahi_strerror(avahi_server_errno(server)));
    }
}

void BonjourDiscoveryMdnsEmbedded::browseReplyCallback(AvahiSServiceBrowser* browser, AvahiIfIndex interface,
                                                       AvahiProtocol, AvahiBrowserEvent event, const char* name,
                                                       const char* type, const char* domain, AvahiLookupResultFlags,
                                                       void* userdata)
{
    // The userdata was stored as a pointer to this very class; casting it to the base class
    // instead would not be valid.
    BonjourDiscoveryMdnsEmbedded* self = static_cast<BonjourDiscoveryMdnsEmbedded*>(userdata);
    if (!self)
        return;
    const int avahiError = event == AVAHI_BROWSER_FAILURE ? avahi_server_errno(self->_server) : AVAHI_OK;
    // The name is null for events about the browse as a whole, such as AVAHI_BROWSER_ALL_FOR_NOW,
    // and is passed on like that.
    self->browseEvent(browser, event, interface, name, type, domain, avahiError);
}

// Drops the service's name, type and domain, so the resolver pointer is what ties the answer to
// its request. The address is ignored because startResolve() asked for none.
void BonjourDiscoveryMdnsEmbedded::resolveReplyCallback(AvahiSServiceResolver* resolver, AvahiIfIndex,
                                                        AvahiProtocol, AvahiResolverEvent event, const char*,
                                                        const char*, const char*, const char* hostName,
                                                        const AvahiAddress*, uint16_t port, AvahiStringList* txt,
                                                        AvahiLookupResultFlags, void* userdata)
{
    BonjourDiscoveryMdnsEmbedded* self = static_cast<BonjourDiscoveryMdnsEmbedded*>(userdata);
    if (!self)
        return;
    const int avahiError = event == AVAHI_RESOLVER_FAILURE ? avahi_server_errno(self->_server) : AVAHI_OK;
    self->resolveEvent(resolver, event, hostName, port, txt, avahiError);
}

void BonjourDiscoveryMdnsEmbedded::addressInfoCallback(AvahiSHostNameResolver* resolver, AvahiIfIndex,
                                                       AvahiProtocol, AvahiResolverEvent event, const char* name,
                                                       const AvahiAddress* address, AvahiLookupResultFlags,
                                                       void* userdata)
{
    BonjourDiscoveryMdnsEmbedded* self = static_cast<BonjourDiscoveryMdnsEmbedded*>(userdata);
    if (!self)
        return;
    // The error code is read only for a failure: the server's last error may be left over from
    // another call and says nothing about a good answer.
    const int avahiError = event == AVAHI_RESOLVER_FAILURE ? avahi_server_errno(self->_server) : AVAHI_OK;
    self->addressEvent(resolver, event, name, address, avahiError);
}

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
