#include "Common/PelloroBase/PelloroServer.h"

#include "Common/PelloroBase/EngineSteps.h"
#include "Server/Core/InfoUtil.h"

#include <Poco/Exception.h>

#include <mutex>

namespace Vantrell {
namespace Pelloro {

using Foundation::AutoPtr;

namespace {

const int SERVER_TRY_PORTS = 20;
const int POOL_MIN_THREADS = 2;
const int POOL_MAX_THREADS = 96;
const int POOL_IDLE_SECONDS = 60;

// The holder's own lock: the reference handed out must be taken before a concurrent
// release can drop the last one.
std::mutex holderMutex;               // guards holderInstance and holderReleased
PelloroServer* holderInstance = nullptr; // one reference owned by the holder
bool holderReleased = false;

} // namespace

PelloroServer::PelloroServer(int tryPorts)
    : BaseServer(tryPorts, true)
    , _threadPool("PelloroServer", POOL_MIN_THREADS, POOL_MAX_THREADS, POOL_IDLE_SECONDS)
{
    // One client must not hold every thread of the pool.
    setMaxConnectionsPerClient(Halvern::Core::InfoUtil::instance().maxConnectionsPerClient());
}

PelloroServer::~PelloroServer()
{
    try
    {
        stopServer();
    }
    catch (const Poco::Exception& exc)
    {
        TAVR_ERROR("Stopping the server failed: %s", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        TAVR_ERROR("Stopping the server failed: %s", exc.what());
    }
}

AutoPtr<PelloroServer> PelloroServer::instance()
{
    std::lock_guard<std::mutex> lock(holderMutex);
    if (holderReleased)
        throw Poco::NotFoundException("Singleton has already been released!");
    if (!holderInstance)
        holderInstance = new PelloroServer(SERVER_TRY_PORTS);
    holderInstance->retain();
    return AutoPtr<PelloroServer>(holderInstance);
}

void PelloroServer::releaseInstance()
{
    PelloroServer* taken = nullptr;
    {
        std::lock_guard<std::mutex> lock(holderMutex);
        taken = holderInstance;
        holderInstance = nullptr;
        holderReleased = true;
    }
    // Outside the lock: the last release stops the server, which may take a while.
    if (taken)
        taken->release();
}

void PelloroServer::onServerStarted() {}

void PelloroServer::onServerStopped()
{
    EngineSteps::closeAllTranscodingSessions();
}

Poco::ThreadPool& PelloroServer::threadPool()
{
    return _threadPool;
}

int PelloroServer::initialPort()
{
    return INITIAL_PORT;
}

} // namespace Pelloro
} // namespace Vantrell
