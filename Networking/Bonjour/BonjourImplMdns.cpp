/*
 * Registers one service with the system's mDNS daemon and blocks until there is an outcome.
 * registerService() drops any earlier registration, builds the TXT record, and creates a
 * ProcessEventsContext that owns the Avahi client and entry group. The context's loop runs on the
 * default executor; Avahi's callbacks, called from its dispatch, set flags that the loop checks
 * before each wait. The context stays in _context after the loop has ended, because the
 * registration lasts only as long as its entry group. Both classes share the owner's mutex, which
 * must not be held while waiting for the loop.
 */
#include "Networking/Bonjour/BonjourImplMdns.h"

#include "Networking/Bonjour/AvahiDnsSd.h"

#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/FutureHolder.h"

#include <avahi-common/error.h>

#include <cerrno>
#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

using Foundation::String;

namespace {

typedef Poco::ScopedLock<Poco::Mutex> ScopedLock;

// Bounds each wait of the loop; a stop wakes it at once.
const int MAX_WAIT_MS = 5000;
const char* const OS_VALUE = "M";

} // namespace

Bonjour* Bonjour::createBonjour()
{
    return new BonjourImplMdns();
}

BonjourImplMdns::~BonjourImplMdns()
{
    unregisterService();
}

// Avahi keeps its lists newest first: entries are added last to first. An entry over DNS-SD's
// limit is left out (the others still go out).
static AvahiStringList* addTxtEntry(AvahiStringList* txt, const char* key, const std::string& value)
{
    const std::string cut = value.substr(0, BonjourImplMdns::MAX_TXT_ENTRY);
    // The key and the "=" count towards the limit. For "Name" they take 4 + 1 = 5 bytes, so a
    // value of up to MAX_TXT_ENTRY - 5 bytes goes in, and with a longer one the list is returned
    // unchanged.
    if (std::strlen(key) + 1 + cut.size() > BonjourImplMdns::MAX_TXT_ENTRY)
        return txt;
    // The length is passed explicitly, so a zero byte in the value does not end it.
    return avahi_string_list_add_pair_arbitrary(txt, key, reinterpret_cast<const uint8_t*>(cut.data()), cut.size());
}

bool BonjourImplMdns::registerService(const String& displayName, const String& regType, const String& certificateHash,
                                      const String& instanceName, uint16_t port)
{
    // There is one registration at a time. This also waits for the loop of the previous one to
    // end.
    unregisterService();
    TAVR_DEBUG("Registering Service %s.%s", displayName.c_str(), regType.c_str());

    AvahiStringList* txt = nullptr;
    txt = addTxtEntry(txt, "OS", OS_VALUE);
    txt = addTxtEntry(txt, "CHash", certificateHash.str());
    txt = addTxtEntry(txt, "Name", displayName.str());

    int error;
    // A placeholder, so that the future can be used after the locked block. It is waited on only
    // once startProcessing() has replaced it.
    Foundation::Future<bool> future(new Foundation::FutureHolder<bool>());
    {
        // Held across both steps, so the new loop, which takes this lock first, cannot look at the
        // context before it is complete.
        ScopedLock lock(_mutex);
        _context.reset(new ProcessEventsContext(*this));
        error = _context->registerService(instanceName.str(), AvahiDnsSd::withoutTrailingDot(regType.str()), port,
                                          txt);
        if (error == AvahiDnsSd::NO_ERROR)
            future = _context->startProcessing();
    }
    // Avahi has taken over the contents when the service was added, so the list is freed on
    // success and failure alike.
    avahi_string_list_free(txt);
    if (error != AvahiDnsSd::NO_ERROR)
    {
        TAVR_ERROR("DNSServiceRegister() failed, error = %d", error);
        unregisterService();
        return false;
    }

    // Waits without the lock, which the loop needs on each pass; holding it here would block both
    // for good.
    future.wait();
    if (future.hasData() && future.data())
    {
        TAVR_DEBUG("DNSServiceRegister() succeeded");
        return true;
    }
    TAVR_ERROR("DNSServiceRegister() failed.");
    return false;
}

// Takes the context out under the lock, so of two calls at once only one gets it. With nothing
// registered it does nothing.
void BonjourImplMdns::unregisterService()
{
    std::unique_ptr<ProcessEventsContext> context;
    {
        ScopedLock lock(_mutex);
        context.swap(_context);
    }
    // Deleted without the lock: its loop takes the lock to finish.
    context.reset();
}

// Borrows the owner's mutex, so a context must not outlive its owner; the owner's destructor sees
// to that through unregisterService(). _running is true from the start, which is why _started is
// kept apart to tell whether a loop exists.
BonjourImplMdns::ProcessEventsContext::ProcessEventsContext(BonjourImplMdns& owner)
    : _mutex(&owner._mutex)
    , _client(nullptr)
    , _group(nullptr)
    , _future(new Foundation::FutureHolder<bool>())
    , _running(true)
    , _replied(false)
    , _started(false)
    , _daemonLost(false)
{
}

// Stops the loop, waits for it and only then frees the Avahi objects it uses. The caller must not
// hold the mutex.
BonjourImplMdns::ProcessEventsContext::~ProcessEventsContext()
{
    bool wasRunning;
    bool started;
    {
        ScopedLock lock(*_mutex);
        wasRunning = _running;
        _running = false;
        started = _started;
    }
    // If registration failed, no loop was started and _future is still the placeholder that
    // nothing completes; waiting for it would hang. If the loop has already ended, the wait
    // returns at once.
    if (wasRunning && started)
    {
        _poll.wakeUp();
        _future.wait();
    }
    ScopedLock lock(*_mutex);
    // Freeing the group withdraws the registration.
    if (_group)
        avahi_entry_group_free(_group);
    if (_client)
        avahi_client_free(_client);
}

// The caller holds the mutex. On an error, whatever was made so far stays in _client and _group
// for the destructor to free. Success means only that the request was accepted; the daemon's
// verdict comes later through regReplyCallback().
int BonjourImplMdns::ProcessEventsContext::registerService(const std::string& name, const std::string& regType,
                                                           uint16_t port, AvahiStringList* txt)
{
    _name = name;
    _regType = regType;
    int avahiError = AVAHI_OK;
    // Without the no-fail flag, so a missing daemon is told at once.
    _client = avahi_client_new(_poll.api(), static_cast<AvahiClientFlags>(0), &clientCallback, this, &avahiError);
    if (!_client)
    {
        TAVR_INFO("No mDNS daemon: %s", avahi_strerror(avahiError));
        const int error = AvahiDnsSd::errorFromAvahi(avahiError);
        return error == AvahiDnsSd::ERROR_UNKNOWN ? AvahiDnsSd::ERROR_SERVICE_NOT_RUNNING : error;
    }
    AvahiEntryGroup* group = avahi_entry_group_new(_client, &regReplyCallback, this);
    if (!group)
        return AvahiDnsSd::errorFromAvahi(avahi_client_errno(_client));
    _group = group;
    // The two null pointers select the default domain and this host's own name. The service is
    // offered on all interfaces, over IPv4 and IPv6.
    int result = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                      static_cast<AvahiPublishFlags>(0), name.c_str(),
                                                      regType.c_str(), nullptr, nullptr, port, txt);
    // Nothing is announced until the group is committed, so a service that could not be added is
    // not followed by a commit.
    if (result == AVAHI_OK)
        result = avahi_entry_group_commit(group);
    return AvahiDnsSd::errorFromAvahi(result);
}

// Called with the mutex held, which keeps the loop at its first lock until _future is set. The
// caller and the destructor both wait on this future.
Foundation::Future<bool> BonjourImplMdns::ProcessEventsContext::startProcessing()
{
    _started = true;
    _future = Foundation::AsyncExecutor::defaultExecutor().run([this] { return processEvents(); });
    return _future;
}

bool BonjourImplMdns::ProcessEventsContext::processEvents()
{
    Foundation::AsyncExecutor::LongLivedScope longLived;
    _poll.attachLoopThread();
    BonjourPoll::Pass pass;
    for (;;)
    {
        {
            // The flags are checked before each wait, the first one included: a callback may
            // already have run inside registerService(), and then no further event need come.
            ScopedLock lock(*_mutex);
            if (!_group)
                return false;
            if (_daemonLost)
            {
                // A lost daemon is an error only while the service is wanted; during a stop it
                // counts as an ordinary end.
                if (_running)
                {
                    TAVR_ERROR("DNSServiceRefSockFD returned invalid value (%i)",
                               pass.fds.size() > 1 ? pass.fds[1].fd : -1);
                    return false;
                }
                TAVR_INFO("mDNS thread has been interrupted from the outside.");
                return true;
            }
            // One answer ends the loop; a stop from outside too.
            if (_replied || !_running)
                return true;
            _poll.prepare(pass, MAX_WAIT_MS);
        }
        // Waits without the lock, so the destructor can clear _running meanwhile and wake the
        // poll.
        const int result = _poll.wait(pass);
        if (result < 0)
        {
            // Saved at once, since later calls, logging among them, may change errno.
            const int error = errno;
            // A signal cut the wait short. The next round checks the flags again and prepares a
            // fresh pass.
            if (error == EINTR)
                continue;
            TAVR_ERROR("DNSServiceProcessResult returned %d (bonjour descriptor: %i)\n", error,
                       pass.fds.size() > 1 ? pass.fds[1].fd : -1);
            return false;
        }
        // Callbacks run inside dispatch() with the lock held and take it again, so the mutex has
        // to be recursive, as Poco::Mutex is.
        ScopedLock lock(*_mutex);
        _poll.dispatch(pass);
    }
}

// Only leaves a flag for the loop. The client cannot be freed here, as Avahi is still running its
// code; the destructor does that. It may also run inside avahi_client_new(), before _client is
// set.
void BonjourImplMdns::ProcessEventsContext::clientCallback(AvahiClient*, AvahiClientState state, void* context)
{
    if (state != AVAHI_CLIENT_FAILURE || !context)
        return;
    ProcessEventsContext* self = static_cast<ProcessEventsContext*>(context);
    ScopedLock lock(*self->_mutex);
    self->_daemonLost = true;
}

void BonjourImplMdns::ProcessEventsContext::regReplyCallback(AvahiEntryGroup* group, AvahiEntryGroupState state,
                                                             void* context)
{
    if (!context)
        return;
    ProcessEventsContext* self = static_cast<ProcessEventsContext*>(context);
    AvahiClient* client = avahi_entry_group_get_client(group);
    // Avahi was given the type without its trailing dot; the names reported here get one, so
    // "_http._tcp" is logged as "_http._tcp.".
    const String domain = AvahiDnsSd::withTrailingDot(client ? avahi_client_get_domain_name(client) : "local");
    const String regType = AvahiDnsSd::withTrailingDot(self->_regType.c_str());
    switch (state)
    {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->regReply(AvahiDnsSd::FLAG_ADD, AvahiDnsSd::NO_ERROR, self->_name.c_str(), regType.c_str(),
                       domain.c_str());
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        self->regReply(0, AvahiDnsSd::ERROR_NAME_CONFLICT, self->_name.c_str(), regType.c_str(), domain.c_str());
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        self->regReply(0, AvahiDnsSd::errorFromAvahi(client ? avahi_client_errno(client) : AVAHI_ERR_FAILURE),
                       self->_name.c_str(), regType.c_str(), domain.c_str());
        break;
    default:
        // Not yet an answer: uncommitted or still registering.
        break;
    }
}

// Logs the answer and marks it as received. The loop sees the mark at its next check, after
// dispatch() has returned.
void BonjourImplMdns::ProcessEventsContext::regReply(unsigned flags, int errorCode, const char* name,
                                                     const char* regType, const char* domain)
{
    TAVR_DEBUG("Got a reply for service %s.%s%s: ", name, regType, domain);
    if (errorCode == AvahiDnsSd::NO_ERROR)
    {
        if (flags & AvahiDnsSd::FLAG_ADD)
            TAVR_DEBUG("Name now registered and active");
        else
            TAVR_DEBUG("Name registration removed");
    }
    else if (errorCode == AvahiDnsSd::ERROR_NAME_CONFLICT)
        TAVR_DEBUG("Name in use, please choose another");
    else
        TAVR_DEBUG("Error %d\n", errorCode);
    ScopedLock lock(*_mutex);
    _replied = true;
}

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
