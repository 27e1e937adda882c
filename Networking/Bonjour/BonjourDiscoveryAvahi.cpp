/*
 * Turns Avahi's browse, resolve and address events into requests that answer in one burst or with
 * one reply, and runs the poll loop that delivers them. The derived class starts the Avahi object
 * of a request, addContext lists its context in _contexts, and later events find it there by
 * object pointer. The event methods translate Avahi's values into DNS-SD terms for browseReply,
 * resolveReply or addressInfo, which call the delegate and end the request once its last answer is
 * in. Ending it unlists the context and queues the object, which the loop frees at the start of a
 * later pass. One recursive lock covers all this state; the loop does not hold it while it waits.
 */
#include "Networking/Bonjour/BonjourDiscoveryAvahi.h"

#include "Networking/Bonjour/AvahiDnsSd.h"

#include "Server/Foundation/AsyncExecutor.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Thread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <netinet/in.h>
#include <sys/socket.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

using Foundation::String;

namespace {

const char* const BROWSE_FAILED = "Bonjour browse failed with error ";
const char* const RESOLVE_FAILED = "Bonjour resolve failed with error ";
const char* const GET_ADDRESS_FAILED = "Bonjour getAddressInfo failed with error ";

String failure(const char* prefix, int errorCode)
{
    return String(prefix) + String::number(errorCode);
}

} // namespace

// Only keeps the reference to the lock and must not take it here: a mutex that is a member of the
// derived class is constructed after this base. The loop does not run until startLoop() is called.
BonjourDiscoveryAvahi::BonjourDiscoveryAvahi(Poco::Mutex& mutex, int maxWaitMs, bool endOnPollError)
    : _mutex(mutex)
    , _maxWaitMs(maxWaitMs)
    , _endOnPollError(endOnPollError)
{
}

BonjourDiscoveryAvahi::~BonjourDiscoveryAvahi()
{
    // Only back ends that never ran a loop are destroyed, so nobody else is inside; the lock
    // belongs to the derived class and is gone by now. Still, leave nothing of Avahi behind.
    for (const ContextPtr& context : _contexts)
        _pendingDeallocations->push_back(context->serviceRef);
    // The objects were queued by hand above, since deferFree would take the lock, which no longer
    // exists. freePending itself takes no lock.
    _contexts.clear();
    freePending();
}

// Delegates are the caller's code: what they throw must not unwind through Avahi's C frames
// or end the loop.
#define BONJOUR_GUARDED(...)                                                                                  \
    do                                                                                                       \
    {                                                                                                        \
        try                                                                                                  \
        {                                                                                                    \
            __VA_ARGS__;                                                                                     \
        }                                                                                                    \
        catch (const Poco::Exception& e)                                                                     \
        {                                                                                                    \
            TAVR_ERROR("Discovery callback failed: %s", e.displayText().c_str());                           \
        }                                                                                                    \
        catch (const std::exception& e)                                                                      \
        {                                                                                                    \
            TAVR_ERROR("Discovery callback failed: %s", e.what());                                          \
        }                                                                                                    \
        catch (...)                                                                                          \
        {                                                                                                    \
            TAVR_ERROR("Discovery callback failed with an unknown exception");                              \
        }                                                                                                    \
    } while (false)

BonjourDiscovery::Handle BonjourDiscoveryAvahi::browse(const String& regType, BrowseDelegate* delegate)
{
    // The context takes its handle on construction, so a request that fails to start uses one up:
    // if 7 fails, the next request gets 8.
    ContextPtr context(newContext());
    context->browseDelegate = delegate;
    int error;
    {
        // Started and listed under one hold of the lock: an answer cannot slip in between.
        Poco::Mutex::ScopedLock lock(_mutex);
        error = startBrowse(*context, AvahiDnsSd::withoutTrailingDot(regType.str()));
        if (error == AvahiDnsSd::NO_ERROR)
            addContext(context);
    }
    // The lock taken above is released before the delegate hears of the failure, so this callback,
    // unlike those of running requests, comes on the caller's thread.
    if (error != AvahiDnsSd::NO_ERROR)
    {
        const String message = failure(BROWSE_FAILED, error);
        TAVR_ERROR("%s", message.c_str());
        if (delegate)
            delegate->onBrowseError(*this, INVALID_HANDLE, message);
        return INVALID_HANDLE;
    }
    // The loop thread may have answered and even ended the request by now, so a delegate can see
    // this handle before the caller does. The local pointer keeps the context alive for this read.
    return context->handle;
}

BonjourDiscovery::Handle BonjourDiscoveryAvahi::resolve(BonjourBrowseItem::Ptr item, ResolveDelegate* delegate)
{
    // The names below are read from the item, so a null one is turned away before a context is
    // made; the delegate gets the null item back.
    if (!item)
    {
        const String message("Invalid resolve item");
        TAVR_ERROR("%s", message.c_str());
        if (delegate)
            delegate->onResolveError(*this, INVALID_HANDLE, item, message);
        return INVALID_HANDLE;
    }
    ContextPtr context(newContext());
    context->resolveDelegate = delegate;
    // The context shares the caller's item: resolveReply writes host, port and TXT entries into
    // this same object on the loop thread, so they are to be read from the callback on.
    context->item = item;
    // Only a real interface narrows the question; the special values (any, local only,
    // unicast, peer-to-peer) ask everywhere.
    const AvahiIfIndex interface = item->interfaceIndex > 0 ? item->interfaceIndex : AVAHI_IF_UNSPEC;
    int error;
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        // All three names go to Avahi without their trailing dot, while the items made by
        // browseEvent carry type and domain with one: "_airplay._tcp." is asked for as
        // "_airplay._tcp".
        error = startResolve(*context, interface, item->instanceName.str(),
                             AvahiDnsSd::withoutTrailingDot(item->regType.str()),
                             AvahiDnsSd::withoutTrailingDot(item->replyDomain.str()));
        if (error == AvahiDnsSd::NO_ERROR)
            addContext(context);
    }
    if (error != AvahiDnsSd::NO_ERROR)
    {
        const String message = failure(RESOLVE_FAILED, error);
        TAVR_ERROR("%s", message.c_str());
        if (delegate)
            delegate->onResolveError(*this, INVALID_HANDLE, item, message);
        return INVALID_HANDLE;
    }
    return context->handle;
}

BonjourDiscovery::Handle BonjourDiscoveryAvahi::getAddress(BonjourBrowseItem::Ptr item, GetAddressDelegate* delegate)
{
    ContextPtr context(newContext());
    context->getAddressDelegate = delegate;
    context->item = item;
    // Stands when the item is null: nothing is started, and the shared failure path below reports
    // a bad parameter along with the null item.
    int error = AvahiDnsSd::ERROR_BAD_PARAM;
    if (item)
    {
        Poco::Mutex::ScopedLock lock(_mutex);
        error = startGetAddress(*context, AvahiDnsSd::withoutTrailingDot(item->hostTarget.str()));
        if (error == AvahiDnsSd::NO_ERROR)
            addContext(context);
    }
    if (error != AvahiDnsSd::NO_ERROR)
    {
        const String message = failure(GET_ADDRESS_FAILED, error);
        TAVR_ERROR("%s", message.c_str());
        if (delegate)
            delegate->onGetAddressError(*this, INVALID_HANDLE, item, message);
        return INVALID_HANDLE;
    }
    return context->handle;
}

void BonjourDiscoveryAvahi::cancel(Handle handle)
{
    // On another thread this waits until a callback in progress has returned, because the loop
    // dispatches under the same lock. Inside a callback the lock is already held by this thread
    // and is simply taken again.
    Poco::Mutex::ScopedLock lock(_mutex);
    // Finished requests are no longer listed and INVALID_HANDLE is never given to a context, so
    // both find nothing here.
    ContextPtr context = contextByHandle(handle);
    if (context)
        removeContext(context);
}

// The loop may call the virtual beforePass() on its own thread at once, so the derived class must
// be ready for that before it calls this.
void BonjourDiscoveryAvahi::startLoop()
{
    // The loop never ends (but on a failing poll where asked to) and keeps the back end,
    // which lives as long as the process, without holding a reference to it.
    Foundation::AsyncExecutor::defaultExecutor().run([this] { run(); });
}

// Each pass prepares under the lock, waits without it and dispatches under it again. The wait has
// to be unlocked, or no other thread could start or cancel a request while the loop sleeps.
void BonjourDiscoveryAvahi::run()
{
    Foundation::AsyncExecutor::LongLivedScope longLived;
    // Done before the first pass, because deferFree asks the poll whether it is on the loop thread
    // to decide if a wake-up is needed.
    _poll.attachLoopThread();
    BonjourPoll::Pass pass;
    for (;;)
    {
        {
            // The order matters: objects that beforePass() hands over are freed in the same pass,
            // and the poll is prepared only after both, so it does not wait on behalf of objects
            // already freed. No Avahi callback of this loop is on the stack here, which is why the
            // frees happen at this point.
            Poco::Mutex::ScopedLock lock(_mutex);
            beforePass();
            freePending();
            _poll.prepare(pass, _maxWaitMs);
        }
        const int result = _poll.wait(pass);
        if (result < 0)
        {
            // Saved at once, since logging may overwrite errno.
            const int error = errno;
            // A signal cut the wait short; that is no failure, so a new pass is prepared without
            // logging or sleeping.
            if (error == EINTR)
                continue;
            TAVR_ERROR("poll() returned %d errno %d %s", result, error, std::strerror(error));
            if (_endOnPollError)
                return;
            // A lasting failure must not turn into a busy loop.
            Poco::Thread::sleep(100);
            // The failed wait brought no results, so this pass is not dispatched.
            continue;
        }
        // Held through the whole dispatch, delegate callbacks included: a slow delegate keeps
        // other threads waiting in browse, resolve, getAddress and cancel.
        Poco::Mutex::ScopedLock lock(_mutex);
        _poll.dispatch(pass);
    }
}

// Runs with the lock held from the loop, or from the destructor when no loop exists.
void BonjourDiscoveryAvahi::freePending()
{
    while (!_pendingDeallocations.empty())
    {
        // Copied and taken off the list before it is freed, so the list is consistent if freeing
        // queues more; the loop then frees those too.
        ServiceRef ref = _pendingDeallocations->front();
        _pendingDeallocations->pop_front();
        ref.free(ref.object);
    }
}

// A request often ends inside the Avahi callback of its own object. Queuing the object instead of
// freeing it there leaves it intact until that callback has returned.
void BonjourDiscoveryAvahi::deferFree(const ServiceRef& ref)
{
    // An empty reference has no free function either, and freePending would call that null
    // pointer.
    if (!ref.object)
        return;
    Poco::Mutex::ScopedLock lock(_mutex);
    _pendingDeallocations->push_back(ref);
    // Off the loop thread the loop may be asleep for long: let it free the object now, so a
    // cancelled question stops going out on the network.
    if (!_poll.onLoopThread())
        _poll.wakeUp();
}

// Called with the lock already held by the starting method, so listing and starting cannot be
// separated by an event on the loop thread.
void BonjourDiscoveryAvahi::addContext(ContextPtr context)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _contexts.pushBack(context);
    // Listed first, started second: an event raised from within the start call is matched through
    // _contexts and would otherwise be dropped.
    if (context->serviceRef.start)
        context->serviceRef.start(context->serviceRef.object);
    // The loop may be asleep in a wait prepared before this request existed; waking it makes it
    // prepare a new pass that takes the request into account.
    _poll.wakeUp();
}

// Can be called more than once for a request: a context no longer listed is left alone. Cancelling
// from inside a callback relies on this, as the reply methods may remove the same context again
// afterwards.
void BonjourDiscoveryAvahi::removeContext(ContextPtr context)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _contexts.find(context);
    if (it == _contexts.end())
        return;
    ServiceRef ref = context->serviceRef;
    // Callers further up may still hold the context, so it must not keep a pointer to an object
    // that is about to be freed.
    context->serviceRef = ServiceRef();
    _contexts.erase(it);
    deferFree(ref);
}

// Matches listed requests only. An object waiting to be freed can still raise events; its context
// is gone from the list, so the event methods get null and drop them.
BonjourDiscoveryAvahi::ContextPtr BonjourDiscoveryAvahi::contextByService(void* ref)
{
    if (!ref)
        return ContextPtr();
    for (const ContextPtr& context : _contexts)
        if (context->serviceRef.object == ref)
            return context;
    return ContextPtr();
}

BonjourDiscoveryAvahi::ContextPtr BonjourDiscoveryAvahi::contextByHandle(Handle handle)
{
    for (const ContextPtr& context : _contexts)
        if (context->handle == handle)
            return context;
    return ContextPtr();
}

// Collects the requests first and reports them afterwards, because a delegate may start or cancel
// requests and so change _contexts during the walk. With A, B and C on the owner, if A's delegate
// cancels B, B is skipped and C is still told. Requests started by these delegates are not in the
// collected list and stay untouched.
void BonjourDiscoveryAvahi::failRequests(void* owner, int errorCode)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    Foundation::Vector<ContextPtr> failed;
    for (const ContextPtr& context : _contexts)
        if (context->owner == owner)
            failed.pushBack(context);
    for (ContextPtr context : failed)
    {
        // A delegate called before may have cancelled this one.
        if (!_contexts.contains(context))
            continue;
        // Unlisted before its delegate is told, so a cancel from inside the error callback finds
        // nothing to do.
        removeContext(context);
        const char* prefix = context->browseDelegate ? BROWSE_FAILED
                           : context->resolveDelegate ? RESOLVE_FAILED
                                                      : GET_ADDRESS_FAILED;
        reportError(context, failure(prefix, errorCode));
    }
}

// Logs even when there is no delegate. It passes the request's own handle, whereas a request that
// failed to start is reported with INVALID_HANDLE.
void BonjourDiscoveryAvahi::reportError(ContextPtr context, const String& message)
{
    TAVR_ERROR("%s", message.c_str());
    if (context->browseDelegate)
        BONJOUR_GUARDED(context->browseDelegate->onBrowseError(*this, context->handle, message));
    else if (context->resolveDelegate)
        BONJOUR_GUARDED(context->resolveDelegate->onResolveError(*this, context->handle, context->item, message));
    else if (context->getAddressDelegate)
        BONJOUR_GUARDED(
            context->getAddressDelegate->onGetAddressError(*this, context->handle, context->item, message));
}

// Avahi reports a burst's end ("all for now") as an event of its own, while a DNS-SD answer
// says on itself whether more are coming. So the newest found instance is held back until the
// next event shows whether it was the burst's last answer: then it is delivered without
// more-coming and the request ends with it. Before any answer, "all for now" delivers nothing
// (a type nobody offers stays silent); after it, every answer stands alone and ends the request.
void BonjourDiscoveryAvahi::browseEvent(void* ref, AvahiBrowserEvent event, AvahiIfIndex interface, const char* name,
                                        const char* type, const char* domain, int avahiError)
{
    // Nothing may unwind into Avahi's C frames.
    BONJOUR_GUARDED([&] {
        Poco::Mutex::ScopedLock lock(_mutex);
        ContextPtr context = contextByService(ref);
        if (!context)
            return;
        const String instanceName(name ? name : "");
        const String regType = AvahiDnsSd::withTrailingDot(type);
        const String replyDomain = AvahiDnsSd::withTrailingDot(domain);
        // Used for removals only: before "all for now" a removal leaves the request running, after
        // it the removal ends the request.
        const unsigned moreComing = context->allForNow ? 0 : AvahiDnsSd::FLAG_MORE_COMING;
        // Kept in a local because the cases below replace or clear heldItem before they deliver
        // the old one.
        BonjourBrowseItem::Ptr held = context->heldItem;

        switch (event)
        {
        // For instances A, B, C and then "all for now": A is held; B takes its place and A is
        // delivered; C takes its place and B is delivered; "all for now" delivers C, then
        // onNoMoreComing, and the request ends.
        case AVAHI_BROWSER_NEW:
        {
            // Avahi's negative "unspecified" index becomes 0, which resolve() in turn takes as a
            // question on every interface.
            BonjourBrowseItem::Ptr item(
                new BonjourBrowseItem(instanceName, regType, replyDomain, interface > 0 ? interface : 0));
            context->answered = true;
            if (context->allForNow)
            {
                browseReply(context, AvahiDnsSd::FLAG_ADD, AvahiDnsSd::NO_ERROR, item);
                return;
            }
            // Stored before the delegate runs, so the context is up to date whatever the callback
            // does.
            context->heldItem = item;
            if (held)
                browseReply(context, AvahiDnsSd::FLAG_ADD | AvahiDnsSd::FLAG_MORE_COMING, AvahiDnsSd::NO_ERROR, held);
            return;
        }
        case AVAHI_BROWSER_REMOVE:
        {
            context->answered = true;
            context->heldItem = BonjourBrowseItem::Ptr();
            // An instance that leaves again before it was reported is never reported.
            const bool heldLeft = held && held->instanceName == instanceName && held->regType == regType &&
                                  held->replyDomain == replyDomain;
            if (held && !heldLeft)
                browseReply(context, AvahiDnsSd::FLAG_ADD | AvahiDnsSd::FLAG_MORE_COMING, AvahiDnsSd::NO_ERROR, held);
            // The delegate may have cancelled the request while it was given the held instance.
            // With more-coming set and no item, the reply calls nobody; without it, onNoMoreComing
            // follows and the request ends.
            if (_contexts.contains(context))
                browseReply(context, moreComing, AvahiDnsSd::NO_ERROR, BonjourBrowseItem::Ptr());
            return;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            if (!context->answered)
            {
                context->allForNow = true;
                return;
            }
            // Nothing is held if the last event was a removal. If A appears and leaves again
            // before the burst ends, the delegate gets onNoMoreComing alone.
            context->heldItem = BonjourBrowseItem::Ptr();
            browseReply(context, held ? AvahiDnsSd::FLAG_ADD : 0, AvahiDnsSd::NO_ERROR, held);
            return;
        // An instance still held is not delivered; the error ends the request in its place.
        case AVAHI_BROWSER_FAILURE:
            browseReply(context, 0, AvahiDnsSd::errorFromAvahi(avahiError), BonjourBrowseItem::Ptr());
            return;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            return;
        }
    }());
}

// The flags decide what happens: FLAG_ADD with an item reports an instance, and a missing
// FLAG_MORE_COMING ends the request. An error code overrides both.
void BonjourDiscoveryAvahi::browseReply(ContextPtr context, unsigned flags, int errorCode,
                                        BonjourBrowseItem::Ptr item)
{
    BrowseDelegate* delegate = context->browseDelegate;
    if (errorCode != AvahiDnsSd::NO_ERROR)
    {
        reportError(context, failure(BROWSE_FAILED, errorCode));
        removeContext(context);
        return;
    }
    if ((flags & AvahiDnsSd::FLAG_ADD) && item && delegate)
        BONJOUR_GUARDED(delegate->onServiceFound(*this, context->handle, item));
    // Not checked against a cancel made in onServiceFound just before: the answer in hand
    // completes with onNoMoreComing, and removing the context a second time does nothing.
    if (!(flags & AvahiDnsSd::FLAG_MORE_COMING))
    {
        if (delegate)
            BONJOUR_GUARDED(delegate->onNoMoreComing(*this, context->handle));
        removeContext(context);
    }
}

void BonjourDiscoveryAvahi::resolveEvent(void* ref, AvahiResolverEvent event, const char* hostName,
                                         Poco::UInt16 port, AvahiStringList* txt, int avahiError)
{
    // Nothing may unwind into Avahi's C frames.
    BONJOUR_GUARDED([&] {
        Poco::Mutex::ScopedLock lock(_mutex);
        ContextPtr context = contextByService(ref);
        if (!context)
            return;
        // Host, port and TXT data are read only for a found service; a failure passes empty
        // values, which resolveReply does not look at.
        if (event == AVAHI_RESOLVER_FOUND)
            resolveReply(context, AvahiDnsSd::NO_ERROR, AvahiDnsSd::withTrailingDot(hostName), port,
                         AvahiDnsSd::txtWireForm(txt));
        else
            resolveReply(context, AvahiDnsSd::errorFromAvahi(avahiError), String(), 0, String());
    }());
}

void BonjourDiscoveryAvahi::resolveReply(ContextPtr context, int errorCode, const String& hostTarget,
                                         Poco::UInt16 port, const String& txtRecord)
{
    // A resolve ends with its first answer, whatever it says.
    removeContext(context);
    if (errorCode != AvahiDnsSd::NO_ERROR)
    {
        reportError(context, failure(RESOLVE_FAILED, errorCode));
        return;
    }
    if (!context->item)
    {
        reportError(context, String("Invalid resolve item"));
        return;
    }
    // Filled in completely before the delegate is called, which receives this same item.
    BonjourBrowseItem& item = *context->item;
    item.hostTarget = hostTarget;
    item.servicePort = port;
    // Passed with its length because TXT data in wire form may contain zero bytes, which would cut
    // a C string short.
    item.parseTxtRecord(reinterpret_cast<const unsigned char*>(txtRecord.str().data()),
                        static_cast<int>(txtRecord.str().size()));
    if (context->resolveDelegate)
        BONJOUR_GUARDED(context->resolveDelegate->onServiceResolved(*this, context->handle, context->item));
}

void BonjourDiscoveryAvahi::addressEvent(void* ref, AvahiResolverEvent event, const char* hostName,
                                         const AvahiAddress* address, int avahiError)
{
    // Nothing may unwind into Avahi's C frames.
    BONJOUR_GUARDED([&] {
        Poco::Mutex::ScopedLock lock(_mutex);
        ContextPtr context = contextByService(ref);
        if (!context)
            return;
        const String host = AvahiDnsSd::withTrailingDot(hostName);
        // Only an IPv4 answer counts. Any other found address falls through with NO_ERROR and no
        // address, which ends the request without a callback.
        if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET)
        {
            // The event carries no lifetime for the address, so the fixed ADDRESS_TTL is stored
            // with it.
            addressInfo(context, AvahiDnsSd::FLAG_ADD, AvahiDnsSd::NO_ERROR, host, address, AvahiDnsSd::ADDRESS_TTL);
            return;
        }
        int errorCode = event == AVAHI_RESOLVER_FOUND ? AvahiDnsSd::NO_ERROR : AvahiDnsSd::errorFromAvahi(avahiError);
        // No answer in time, or none at all, means the host has no address: not an error.
        if (errorCode == AvahiDnsSd::ERROR_TIMEOUT || errorCode == AvahiDnsSd::ERROR_NO_SUCH_NAME)
            errorCode = AvahiDnsSd::NO_ERROR;
        // A timeout, for example, arrives here as NO_ERROR without FLAG_ADD: addressInfo removes
        // the request and returns without calling the delegate.
        addressInfo(context, 0, errorCode, host, nullptr, 0);
    }());
}

void BonjourDiscoveryAvahi::addressInfo(ContextPtr context, unsigned flags, int errorCode, const String& hostName,
                                        const AvahiAddress* address, Poco::UInt32 ttl)
{
    // The first answer ends the request, so it is unlisted before any outcome is looked at, the
    // silent one included.
    removeContext(context);
    if (errorCode != AvahiDnsSd::NO_ERROR)
    {
        reportError(context, failure(GET_ADDRESS_FAILED, errorCode));
        return;
    }
    TAVR_TRACE("hostname  = %s", hostName.c_str());
    TAVR_TRACE("sa_family = %d", AF_INET);
    if (!(flags & AvahiDnsSd::FLAG_ADD) || !address || !context->item)
        return;
    struct in_addr ipv4;
    ipv4.s_addr = address->data.ipv4.address;
    context->item->ipAddress = Poco::Net::IPAddress(&ipv4, sizeof(ipv4));
    context->item->addressTtl = ttl;
    if (context->getAddressDelegate)
        BONJOUR_GUARDED(context->getAddressDelegate->onAddressAvailable(*this, context->handle, context->item));
}

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
