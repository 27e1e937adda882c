// What the daemon and the embedded discovery back ends share: the request bookkeeping, the
// event loop on a pool thread and the answer handlers. The back ends supply the Avahi calls
// that start a request (avahi-client or avahi-core) and the lock (the daemon back end its own,
// the embedded one the process-wide lock of the in-process responder).
//
// Threads: requests start and cancel on any thread; Avahi is only ever entered with the lock
// held; answers and therefore all delegate callbacks of running requests come from the loop
// thread with the lock held. The lock is recursive, so delegates may start or cancel requests
// from inside a callback.
#pragma once

#include "Networking/Bonjour/BonjourDiscovery.h"
#include "Networking/Bonjour/BonjourDiscoveryContext.h"
#include "Networking/Bonjour/BonjourPoll.h"

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Vector.h"

#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/strlst.h>

#include <Poco/Mutex.h>

#include <string>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

class BonjourDiscoveryAvahi : public BonjourDiscovery
{
    TAVR_DECLARE_LOGGING("bonjour")

public:
    Handle browse(const Foundation::String& regType, BrowseDelegate* delegate) override;
    Handle resolve(BonjourBrowseItem::Ptr item, ResolveDelegate* delegate) override;
    Handle getAddress(BonjourBrowseItem::Ptr item, GetAddressDelegate* delegate) override;
    void cancel(Handle handle) override;

    // An Avahi request object of either API, the function that frees it and, for objects
    // made in two steps, the one that starts it once the request is listed.
    struct ServiceRef
    {
        void* object = nullptr;
        void (*free)(void* object) = nullptr;
        void (*start)(void* object) = nullptr;
    };

    // One running request as the back ends keep it; read and written under the lock.
    class AvahiContext : public BonjourDiscoveryContext
    {
    public:
        ServiceRef serviceRef; // null until started, null again once handed over for freeing
        void* owner = nullptr; // the Avahi client or server the request was made on

        // A browse's burst: Avahi reports its end ("all for now") apart from the answers, so
        // the newest found instance waits here until the next event tells whether it was the
        // burst's last answer.
        bool answered = false;
        bool allForNow = false;
        BonjourBrowseItem::Ptr heldItem;
    };
    typedef Foundation::AutoPtr<AvahiContext> ContextPtr;

protected:
    // `mutex` guards every use of Avahi and the request lists; the derived class owns it.
    // `maxWaitMs` bounds one wait of the loop (negative: only Avahi's timers bound it);
    // `endOnPollError` ends the loop when poll() fails for another reason than a signal.
    BonjourDiscoveryAvahi(Poco::Mutex& mutex, int maxWaitMs, bool endOnPollError);
    ~BonjourDiscoveryAvahi();

    // A fresh context of the back end's own kind.
    virtual AvahiContext* newContext() = 0;

    // Start the Avahi request of the context, filling its serviceRef and owner; called with
    // the lock held. When serviceRef.start is set it is called right after the request is
    // listed, under the same hold of the lock. Return 0 or a DNS-SD error code. The names are without trailing dots;
    // an empty domain asks for the default one.
    virtual int startBrowse(AvahiContext& context, const std::string& regType) = 0;
    virtual int startResolve(AvahiContext& context, AvahiIfIndex interface, const std::string& name,
                             const std::string& regType, const std::string& domain) = 0;
    virtual int startGetAddress(AvahiContext& context, const std::string& hostName) = 0;

    // Runs at the start of every pass of the loop, with the lock held.
    virtual void beforePass() {}

    // Starts the loop on a thread of the default AsyncExecutor, held for the process's life.
    void startLoop();

    // Answers, from the back end's C callbacks on the loop thread. Each finds the request by
    // its Avahi object, turns Avahi's event into the DNS-SD answer and handles it.
    void browseEvent(void* ref, AvahiBrowserEvent event, AvahiIfIndex interface, const char* name, const char* type,
                     const char* domain, int avahiError);
    void resolveEvent(void* ref, AvahiResolverEvent event, const char* hostName, Poco::UInt16 port,
                      AvahiStringList* txt, int avahiError);
    void addressEvent(void* ref, AvahiResolverEvent event, const char* hostName, const AvahiAddress* address,
                      int avahiError);

    // Ends every running request made on `owner`, telling each delegate `errorCode`; lock held.
    void failRequests(void* owner, int errorCode);

    // Frees the object at the start of the loop's next pass, after what was handed over before.
    void deferFree(const ServiceRef& ref);

    BonjourPoll& poll() { return _poll; }
    Poco::Mutex& mutex() { return _mutex; }

private:
    void run();
    void freePending();
    void addContext(ContextPtr context);
    void removeContext(ContextPtr context);
    ContextPtr contextByService(void* ref);
    ContextPtr contextByHandle(Handle handle);

    // The answers in DNS-SD terms.
    void browseReply(ContextPtr context, unsigned flags, int errorCode, BonjourBrowseItem::Ptr item);
    void resolveReply(ContextPtr context, int errorCode, const Foundation::String& hostTarget,
                      Poco::UInt16 port, const Foundation::String& txtRecord);
    void addressInfo(ContextPtr context, unsigned flags, int errorCode, const Foundation::String& hostName,
                     const AvahiAddress* address, Poco::UInt32 ttl);
    void reportError(ContextPtr context, const Foundation::String& message);

    Poco::Mutex& _mutex;
    const int _maxWaitMs;
    const bool _endOnPollError;
    BonjourPoll _poll;
    Foundation::Vector<ContextPtr> _contexts;           // the running requests
    Foundation::List<ServiceRef> _pendingDeallocations; // oldest first
};

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
