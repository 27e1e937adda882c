#include "Networking/Bonjour/BonjourDiscoveryContext.h"

#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

namespace {

// Made on first use and never freed: the back ends' loop threads may still start requests
// while the process exits.
Poco::FastMutex& handleMutex()
{
    static Poco::FastMutex* mutex = new Poco::FastMutex();
    return *mutex;
}

BonjourDiscovery::Handle lastHandle = 0; // guarded by handleMutex()

} // namespace

BonjourDiscoveryContext::BonjourDiscoveryContext()
    : handle(getUniqueHandle())
    , browseDelegate(nullptr)
    , resolveDelegate(nullptr)
    , getAddressDelegate(nullptr)
{
}

BonjourDiscoveryContext::~BonjourDiscoveryContext()
{
}

BonjourDiscovery::Handle BonjourDiscoveryContext::getUniqueHandle()
{
    Poco::FastMutex::ScopedLock lock(handleMutex());
    // After 2^32 requests the count wraps; it never hands out 0 or the invalid handle.
    if (++lastHandle == BonjourDiscovery::INVALID_HANDLE)
        lastHandle = 1;
    return lastHandle;
}

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
