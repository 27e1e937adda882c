#include "Networking/TrackerService/TrackerServices.h"

#include "Networking/TrackerService/GenerateServerPin.h"
#include "Networking/TrackerService/ResubmitServerState.h"
#include "Networking/TrackerService/ServerState.h"
#include "Networking/TrackerService/UpdateServerState.h"
#include "Server/Core/InfoUtil.h"

#include <Poco/ThreadPool.h>

#include <atomic>
#include <exception>
#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace TrackerService {

using Foundation::String;

namespace {

const char* const POOL_NAME = "XMPP thread pool";
const int POOL_MIN_THREADS = 2;
const int POOL_MAX_THREADS = 16;
const int POOL_IDLE_SECONDS = 60;

std::atomic<int> pendingJobCount{0};

// Held by a queued job's callable: counts the job until it has run or was dropped.
struct PendingJob
{
    PendingJob() { ++pendingJobCount; }
    ~PendingJob() { --pendingJobCount; }
};

struct Identity
{
    String serverId;
    String remoteId;
    String certificateHash;
    String serverPin;
};

Identity readIdentity()
{
    Core::InfoUtil& info = Core::InfoUtil::instance();
    Identity identity;
    identity.serverId = info.publicServerId();
    identity.remoteId = info.remoteServerId();
    identity.certificateHash = info.getCertificateHash();
    identity.serverPin = info.serverPin();
    return identity;
}

ServerState::Ptr makeState(const Identity& identity, const String& serverPin,
                           const Foundation::List<AddressAndPort::Ptr>& addresses)
{
    ServerState::Ptr state = new ServerState();
    state->serverPin = serverPin;
    state->serverId = identity.serverId;
    state->remoteId = identity.remoteId;
    state->certificateHash = identity.certificateHash;
    state->addresses = addresses;
    return state;
}

} // namespace

TrackerServices::~TrackerServices()
{
    try
    {
        unregisterServer();
    }
    catch (const std::exception& e)
    {
        TAVR_ERROR("Cannot unregister from the tracker: %s", e.what());
    }
}

Foundation::AsyncExecutor& TrackerServices::getExecutor()
{
    // Never destroyed: queued jobs may outlive every static destructor.
    static Poco::FastMutex mutex;
    static Poco::ThreadPool* pool = nullptr;
    static Foundation::AsyncExecutor* executor = nullptr;
    Poco::ScopedLock<Poco::FastMutex> lock(mutex);
    if (!pool)
        pool = new Poco::ThreadPool(POOL_NAME, POOL_MIN_THREADS, POOL_MAX_THREADS, POOL_IDLE_SECONDS);
    if (!executor)
        executor = new Foundation::AsyncExecutor(*pool);
    return *executor;
}

int TrackerServices::pendingJobs()
{
    return pendingJobCount.load();
}

bool TrackerServices::registerServer(Foundation::List<Poco::Net::SocketAddress> addresses)
{
    TrackerMethodCall::interruptAllCalls();
    if (!Core::InfoUtil::instance().isTrackerServiceAllowed())
    {
        TAVR_INFO("Tracker service is remotely disabled");
        return false;
    }
    auto pending = std::make_shared<PendingJob>();
    getExecutor().run([addresses, pending] { return registerServerInternal(addresses); });
    return true;
}

bool TrackerServices::unregisterServer()
{
    TrackerMethodCall::interruptAllCalls();
    if (!Core::InfoUtil::instance().isTrackerServiceAllowed())
    {
        TAVR_INFO("Tracker service is remotely disabled");
        return false;
    }
    auto pending = std::make_shared<PendingJob>();
    getExecutor().run([pending] { return unregisterServerInternal(); });
    return true;
}

bool TrackerServices::generateServerPin(String& serverPin)
{
    serverPin.clear();
    GenerateServerPin generate;
    if (generate(serverPin).code == TRACKER_OK)
        return true;
    TAVR_ERROR("Server pin generation failed!");
    return false;
}

bool TrackerServices::registerServerInternal(Foundation::List<Poco::Net::SocketAddress> addresses)
{
    TAVR_STATIC_INFO("=============================");
    TAVR_STATIC_INFO("Configuring tracker services.");
    TAVR_STATIC_INFO("=============================");
    TAVR_STATIC_INFO("Available network addresses:");
    Foundation::List<AddressAndPort::Ptr> published;
    for (const Poco::Net::SocketAddress& address : addresses.get())
    {
        try
        {
            TAVR_STATIC_INFO("address: %s:%d", address.host().toString().c_str(), static_cast<int>(address.port()));
            published.get().push_back(new AddressAndPort(address, true));
        }
        catch (const std::exception&)
        {
            TAVR_STATIC_ERROR("exception while printing network address");
        }
    }

    const Identity identity = readIdentity();
    String serverPin = identity.serverPin;
    const bool newPin = serverPin.empty();
    if (newPin)
    {
        TAVR_STATIC_INFO("Server pin is empty. Generating new pin");
        GenerateServerPin generate;
        if (generate(serverPin).code != TRACKER_OK)
        {
            TAVR_STATIC_ERROR("Server pin generation failed!");
            TAVR_STATIC_ERROR("Couldn't generate server pin, can't register server to the tracker service!");
            return false;
        }
        // The PIN itself is never logged.
        TAVR_STATIC_INFO("Generated pin: %s", "<hidden>");
    }

    const ServerState::Ptr state = makeState(identity, serverPin, published);
    if (!newPin)
    {
        UpdateServerState update;
        if (update(state).code == TRACKER_OK)
        {
            TAVR_STATIC_INFO("Server state successfully updated");
            return true;
        }
        TAVR_STATIC_INFO("Fast update of server state failed. Resubmitting full server state.");
    }

    ResubmitServerState resubmit;
    if (resubmit(state).code != TRACKER_OK)
    {
        TAVR_STATIC_ERROR("Resubmit of server state failed, server will be most probably invisible to clients!");
        return false;
    }
    if (serverPin.empty())
        TAVR_STATIC_WARNING("Having empty server pin. This should not happen!");
    else if (newPin)
        Core::InfoUtil::instance().setServerPin(serverPin);
    TAVR_STATIC_INFO("Server state successfully resubmitted");
    return true;
}

bool TrackerServices::unregisterServerInternal()
{
    const Identity identity = readIdentity();
    if (identity.serverPin.empty())
    {
        TAVR_STATIC_ERROR("Server pin is empty, unregisterServer() call makes no sense!");
        return false;
    }
    UpdateServerState update;
    if (update(makeState(identity, identity.serverPin, Foundation::List<AddressAndPort::Ptr>())).code != TRACKER_OK)
    {
        TAVR_STATIC_ERROR(
            "Update of server state failed, server will be present as 'available' to all the clients.");
        return false;
    }
    TAVR_STATIC_INFO("Server has been successfully unregistered.");
    return true;
}

} // namespace TrackerService
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
