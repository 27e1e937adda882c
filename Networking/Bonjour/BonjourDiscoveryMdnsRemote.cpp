/*
 * Serves browse, resolve and address requests through the system's mDNS daemon, over a shared
 * Avahi client connection. The start methods first call connect(), which reuses the connection or
 * makes a new one, so the next request after a loss reconnects. When the daemon goes away,
 * clientCallback() only moves the client from _client to _failedClients and wakes the loop.
 * beforePass() then ends that client's requests on the loop thread and queues the client for
 * freeing. Replies reach the base class through the static reply callbacks, as events with an
 * Avahi error code.
 */
#include "Networking/Bonjour/BonjourDiscoveryMdnsRemote.h"

#include "Networking/Bonjour/AvahiDnsSd.h"

#include <avahi-common/error.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

namespace {

// Bounds how long an object of an ended request may wait for the loop to free it.
const int MAX_WAIT_MS = 10000;

// These adapters give Avahi's typed free functions the void* signature of ServiceRef::free. The
// cast is unchecked, so each must be paired with an object of its own type.
void freeServiceBrowser(void* object)
{
    avahi_service_browser_free(static_cast<AvahiServiceBrowser*>(object));
}

void freeServiceResolver(void* object)
{
    avahi_service_resolver_free(static_cast<AvahiServiceResolver*>(object));
}

void freeHostNameResolver(void* object)
{
    avahi_host_name_resolver_free(static_cast<AvahiHostNameResolver*>(object));
}

// Lets a whole connection go through deferFree() in the same way as a browser or resolver; used by
// beforePass().
void freeClient(void* object)
{
    avahi_client_free(static_cast<AvahiClient*>(object));
}

} // namespace

BonjourDiscovery* newBonjourDiscoveryMdnsRemote()
{
    BonjourDiscoveryMdnsRemote* discovery = new BonjourDiscoveryMdnsRemote();
    int error;
    {
        // The inner block releases the lock before the object may be deleted, since the mutex is a
        // member of that object.
        Poco::Mutex::ScopedLock lock(discovery->mutex());
        error = discovery->connect();
    }
    if (error != AvahiDnsSd::NO_ERROR)
    {
        // Nothing runs on it yet: no loop, no client.
        delete discovery;
        return nullptr;
    }
    // Started only once the connection stands. With a loop running, the delete above would pull
    // the object from under its thread.
    discovery->startLoop();
    return discovery;
}

// The base class is constructed before _mutexStorage, so its constructor may keep the reference
// but must not lock it.
BonjourDiscoveryMdnsRemote::BonjourDiscoveryMdnsRemote()
    : BonjourDiscoveryAvahi(_mutexStorage, MAX_WAIT_MS, false)
    , _client(nullptr)
{
}

BonjourDiscoveryMdnsRemote::~BonjourDiscoveryMdnsRemote()
{
    // Only reached when the first connection failed, before anything else was made.
}

Foundation::String BonjourDiscoveryMdnsRemote::serviceName()
{
    return "Remote Discovery Service";
}

// Called at creation and again by each start method, so it must be cheap when connected: it then
// returns at once. After a loss _client is null, and a second client can exist here while the old
// one still waits in _failedClients.
int BonjourDiscoveryMdnsRemote::connect()
{
    if (_client)
        return AvahiDnsSd::NO_ERROR;
    int avahiError = AVAHI_OK;
    // Without the no-fail flag, so a missing daemon is told at once.
    AvahiClient* client =
        avahi_client_new(poll().api(), static_cast<AvahiClientFlags>(0), &clientCallback, this, &avahiError);
    if (!client)
    {
        TAVR_INFO("No mDNS daemon: %s", avahi_strerror(avahiError));
        // A code with no DNS-SD counterpart is reported as a service that is not running, so
        // callers never get ERROR_UNKNOWN from here.
        return AvahiDnsSd::errorFromAvahi(avahiError) == AvahiDnsSd::ERROR_UNKNOWN
                   ? AvahiDnsSd::ERROR_SERVICE_NOT_RUNNING
                   : AvahiDnsSd::errorFromAvahi(avahiError);
    }
    _client = client;
    // The string belongs to the client and is not freed here. It can be null, which must not reach
    // a %s.
    const char* version = avahi_client_get_version_string(client);
    TAVR_INFO("DaemonVersion %s", version ? version : "unknown");
    return AvahiDnsSd::NO_ERROR;
}

BonjourDiscoveryAvahi::AvahiContext* BonjourDiscoveryMdnsRemote::newContext()
{
    return new BonjourDiscoveryContextRemote();
}

int BonjourDiscoveryMdnsRemote::startBrowse(AvahiContext& context, const std::string& regType)
{
    const int error = connect();
    if (error != AvahiDnsSd::NO_ERROR)
        return error;
    // Unlike the embedded back end's prepare calls, this makes a browser that is already active,
    // so no start function is stored. It covers all interfaces, over IPv4 only.
    AvahiServiceBrowser* browser =
        avahi_service_browser_new(_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, regType.c_str(), nullptr,
                                  static_cast<AvahiLookupFlags>(0), &browseReplyCallback, this);
    // The client keeps just its latest error, so it is read before another call on the client can
    // replace it.
    if (!browser)
        return AvahiDnsSd::errorFromAvahi(avahi_client_errno(_client));
    context.serviceRef.object = browser;
    context.serviceRef.free = &freeServiceBrowser;
    // Notes which connection the request was made on. After a reconnect, this tells requests of
    // the lost client, which beforePass() has to end, from those of the new one.
    context.owner = _client;
    return AvahiDnsSd::NO_ERROR;
}

// Resolves on the given interface only. An empty domain becomes null, which Avahi reads as its
// default domain.
int BonjourDiscoveryMdnsRemote::startResolve(AvahiContext& context, AvahiIfIndex interface, const std::string& name,
                                             const std::string& regType, const std::string& domain)
{
    const int error = connect();
    if (error != AvahiDnsSd::NO_ERROR)
        return error;
    // Host, port and TXT only: the address is a request of its own.
    AvahiServiceResolver* resolver = avahi_service_resolver_new(
        _client, interface, AVAHI_PROTO_INET, name.c_str(), regType.c_str(), domain.empty() ? nullptr : domain.c_str(),
        AVAHI_PROTO_INET, AVAHI_LOOKUP_NO_ADDRESS, &resolveReplyCallback, this);
    if (!resolver)
        return AvahiDnsSd::errorFromAvahi(avahi_client_errno(_client));
    context.serviceRef.object = resolver;
    context.serviceRef.free = &freeServiceResolver;
    context.owner = _client;
    return AvahiDnsSd::NO_ERROR;
}

// Asks on all interfaces for an IPv4 address, and does so over IPv4.
int BonjourDiscoveryMdnsRemote::startGetAddress(AvahiContext& context, const std::string& hostName)
{
    const int error = connect();
    if (error != AvahiDnsSd::NO_ERROR)
        return error;
    AvahiHostNameResolver* resolver =
        avahi_host_name_resolver_new(_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, hostName.c_str(), AVAHI_PROTO_INET,
                                     static_cast<AvahiLookupFlags>(0), &addressInfoCallback, this);
    if (!resolver)
        return AvahiDnsSd::errorFromAvahi(avahi_client_errno(_client));
    context.serviceRef.object = resolver;
    context.serviceRef.free = &freeHostNameResolver;
    context.owner = _client;
    return AvahiDnsSd::NO_ERROR;
}

// Works through the lost clients in the order they failed; there can be several if the daemon went
// away again after a reconnect.
void BonjourDiscoveryMdnsRemote::beforePass()
{
    // The requests of a lost connection end here, on the loop thread, before the connection
    // itself is freed after their Avahi objects.
    while (!_failedClients.empty())
    {
        AvahiClient* client = _failedClients->front();
        _failedClients->pop_front();
        // Has to come before the client is queued: avahi_client_free() also frees the browsers and
        // resolvers still attached to the client, so freeing one of those later would touch
        // released memory.
        failRequests(client, AvahiDnsSd::ERROR_SERVICE_NOT_RUNNING);
        ServiceRef ref;
        ref.object = client;
        ref.free = &freeClient;
        deferFree(ref);
    }
}

// Avahi calls this from inside the client's own code, so the client is not freed here but handed
// to the loop. The lock may already be held by this thread, which works because Poco::Mutex is
// recursive.
void BonjourDiscoveryMdnsRemote::clientCallback(AvahiClient* client, AvahiClientState state, void* userdata)
{
    BonjourDiscoveryMdnsRemote* self = static_cast<BonjourDiscoveryMdnsRemote*>(userdata);
    if (!self || state != AVAHI_CLIENT_FAILURE)
        return;
    Poco::Mutex::ScopedLock lock(self->mutex());
    // During avahi_client_new the client is not ours yet; connect() reports that failure.
    if (client != self->_client)
        return;
    TAVR_STATIC_ERROR("Lost the mDNS daemon: %s", avahi_strerror(avahi_client_errno(client)));
    // From here on connect() makes a new client instead of reusing the dead one.
    self->_client = nullptr;
    self->_failedClients->push_back(client);
    // Ends a wait in progress, so the failed requests are dealt with now and not when the wait
    // runs out.
    self->poll().wakeUp();
}

void BonjourDiscoveryMdnsRemote::browseReplyCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                                                     AvahiProtocol, AvahiBrowserEvent event, const char* name,
                                                     const char* type, const char* domain, AvahiLookupResultFlags,
                                                     void* userdata)
{
    BonjourDiscoveryMdnsRemote* self = static_cast<BonjourDiscoveryMdnsRemote*>(userdata);
    if (!self)
        return;
    // Asks the browser for its client instead of using _client, which may be null or already a
    // newer connection when a failure is delivered.
    const int avahiError =
        event == AVAHI_BROWSER_FAILURE ? avahi_client_errno(avahi_service_browser_get_client(browser)) : AVAHI_OK;
    self->browseEvent(browser, event, interface, name, type, domain, avahiError);
}

void BonjourDiscoveryMdnsRemote::resolveReplyCallback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                                                      AvahiResolverEvent event, const char*, const char*, const char*,
                                                      const char* hostName, const AvahiAddress*, uint16_t port,
                                                      AvahiStringList* txt, AvahiLookupResultFlags, void* userdata)
{
    BonjourDiscoveryMdnsRemote* self = static_cast<BonjourDiscoveryMdnsRemote*>(userdata);
    if (!self)
        return;
    const int avahiError =
        event == AVAHI_RESOLVER_FAILURE ? avahi_client_errno(avahi_service_resolver_get_client(resolver)) : AVAHI_OK;
    // Service name, type and domain are not passed on, so the resolver pointer identifies the
    // request. The address is left out because startResolve() asked for none.
    self->resolveEvent(resolver, event, hostName, port, txt, avahiError);
}

void BonjourDiscoveryMdnsRemote::addressInfoCallback(AvahiHostNameResolver* resolver, AvahiIfIndex, AvahiProtocol,
                                                     AvahiResolverEvent event, const char* name,
                                                     const AvahiAddress* address, AvahiLookupResultFlags,
                                                     void* userdata)
{
    BonjourDiscoveryMdnsRemote* self = static_cast<BonjourDiscoveryMdnsRemote*>(userdata);
    if (!self)
        return;
    // As with the other replies, the error comes from the resolver's own client, and only for a
    // failure; for other events the client's last error has no meaning.
    const int avahiError = event == AVAHI_RESOLVER_FAILURE
                               ? avahi_client_errno(avahi_host_name_resolver_get_client(resolver))
                               : AVAHI_OK;
    self->addressEvent(resolver, event, name, address, avahiError);
}

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
