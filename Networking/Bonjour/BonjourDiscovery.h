// The one interface through which the engine asks DNS-SD questions: browse a service type,
// resolve a found instance, look up its host's IPv4 address. Implemented by the daemon back
// end (avahi-daemon over D-Bus) and the embedded back end (an mDNS responder in process);
// both are made once by availableDiscoveryServices() and live until the process ends.
// Requests may be started and cancelled from any thread; answers arrive on the back end's loop
// thread while it holds its (recursive) lock, so a delegate may start or cancel requests of
// the same back end from inside a callback but must not wait for a thread that needs that lock.
#pragma once

#include "Networking/Bonjour/BonjourBrowseItem.h"

#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"

#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

class BonjourDiscovery
{
public:
    // Names one running request; handles are unique across both back ends and start at 1.
    typedef Poco::UInt32 Handle;

    // What a request operation returns when the request could not be started; its error
    // callback has already run by then, on the caller's thread.
    static const Handle INVALID_HANDLE = 0xFFFFFFFF;

    // The callers keep their delegates alive until the request has finished or is cancelled.
    class BrowseDelegate
    {
    public:
        // One call per instance that appears, with a new item (name, type, domain, interface).
        virtual void onServiceFound(BonjourDiscovery& discovery, Handle handle, BonjourBrowseItem::Ptr item) = 0;
        // The burst of answers is over; the request has finished.
        virtual void onNoMoreComing(BonjourDiscovery& discovery, Handle handle) = 0;
        virtual void onBrowseError(BonjourDiscovery& discovery, Handle handle, const Foundation::String& message) = 0;

    protected:
        ~BrowseDelegate() {}
    };

    class ResolveDelegate
    {
    public:
        // The item passed in, now with hostTarget, servicePort and the TXT entries.
        virtual void onServiceResolved(BonjourDiscovery& discovery, Handle handle, BonjourBrowseItem::Ptr item) = 0;
        virtual void onResolveError(BonjourDiscovery& discovery, Handle handle, BonjourBrowseItem::Ptr item,
                                    const Foundation::String& message) = 0;

    protected:
        ~ResolveDelegate() {}
    };

    class GetAddressDelegate
    {
    public:
        // The item passed in, now with ipAddress and addressTtl.
        virtual void onAddressAvailable(BonjourDiscovery& discovery, Handle handle, BonjourBrowseItem::Ptr item) = 0;
        virtual void onGetAddressError(BonjourDiscovery& discovery, Handle handle, BonjourBrowseItem::Ptr item,
                                       const Foundation::String& message) = 0;

    protected:
        ~GetAddressDelegate() {}
    };

    // Looks for instances of `regType` ("_airplay._tcp") in the default domain on all
    // interfaces; delivers one burst of answers, then onNoMoreComing. A type nobody offers
    // stays silent until cancelled.
    virtual Handle browse(const Foundation::String& regType, BrowseDelegate* delegate) = 0;

    // Looks up host, port and TXT record of the instance the item names, writing them into
    // the item; exactly one callback.
    virtual Handle resolve(BonjourBrowseItem::Ptr item, ResolveDelegate* delegate) = 0;

    // Looks up the IPv4 address of the item's hostTarget, writing it into the item; at most
    // one callback: when the host has no address the request ends silently.
    virtual Handle getAddress(BonjourBrowseItem::Ptr item, GetAddressDelegate* delegate) = 0;

    // Ends a running request; unknown or finished handles are ignored. Once it returns no
    // further answer of the request is handled; called from inside a callback, the answer
    // being handled still completes.
    virtual void cancel(Handle handle) = 0;

    // "Remote Discovery Service" or "Embedded Discovery Service", for log lines.
    virtual Foundation::String serviceName() = 0;

    // The back ends that exist, the daemon one first (when avahi-daemon answered the first
    // call), then the embedded one. Made on the first call; a new list on every call.
    static Foundation::List<BonjourDiscovery*> availableDiscoveryServices();

protected:
    // Never deleted through this interface: the back ends live until the process ends.
    ~BonjourDiscovery() {}
};

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
