/*
 * Starts browse and resolve requests and gives the caller a handle for cancelling them. Each call
 * takes the next handle, builds a request with the callbacks and time limits, and starts it; the
 * request then runs on its own. Browse and resolve draw on one counter, so a handle names a single
 * request and cancel() can offer it to both kinds.
 */
#include "Common/Browser.h"

#include "Common/BrowseRequest.h"
#include "Common/ResolveRequest.h"

#include <Poco/Exception.h>

namespace Vantrell {
namespace Pelloro {

namespace {

Foundation::SingletonHolder<Browser> _browser;

// Main thread only, like every request.
Browser::Handle _lastHandle = 0;

// Milliseconds, as are the others. A full browse ends after 10 s, or sooner once 5 s have passed
// since the latest answer.
const std::int32_t BROWSE_TIMEOUT = 10000;
const std::int32_t BROWSE_SETTLE_TIME = 5000;
const std::int32_t SINGLE_DEVICE_TIMEOUT = 5000;
// Settling ends the search early only if the last answer comes before about 2 s; after one at 3 s,
// the 5 s timeout comes first.
const std::int32_t SINGLE_DEVICE_SETTLE_TIME = 3000;
const std::int32_t RESOLVE_TIMEOUT = 5000;

const char* const AIRPLAY_TYPE = "_airplay._tcp";
const char* const GOOGLE_CAST_TYPE = "_googlecast._tcp";

} // namespace

Browser& Browser::instance()
{
    return *_browser.get();
}

Browser::Handle Browser::nextBrowserHandle()
{
    // Incremented before use, so the first handle is 1.
    return ++_lastHandle;
}

Browser::Handle Browser::browse(FoundCallback onFound, DoneCallback onDone, ErrorCallback onError)
{
    const Foundation::BasicStringList<Foundation::String> types{AIRPLAY_TYPE, GOOGLE_CAST_TYPE};
    Foundation::AutoPtr<BrowseRequest> request(
        new BrowseRequest(nextBrowserHandle(), types, onFound, onDone, onError, BROWSE_TIMEOUT, BROWSE_SETTLE_TIME));
    // The local reference ends here; the request's registry entry keeps it alive while it runs.
    return request->start();
}

Browser::Handle Browser::browseForSingleDevice(Device::DeviceType type, const Foundation::String& displayName,
                                               FoundCallback callback)
{
    // Every type other than AIRPLAY is searched for as Google Cast.
    const Foundation::BasicStringList<Foundation::String> types{type == Device::AIRPLAY ? AIRPLAY_TYPE
                                                                                        : GOOGLE_CAST_TYPE};
    // Taken before the request exists because the found callback needs it to cancel the search.
    const Handle handle = nextBrowserHandle();
    const Foundation::String wanted = displayName;
    FoundCallback found = [wanted, callback, handle](Device::Ptr device) {
        if (device->displayName() != wanted)
            return;
        if (callback)
            callback(device);
        // Cancelling is silent, so the finished callback does not follow a match with a null
        // device.
        Browser::instance().cancel(handle);
    };
    // Reached when the search ends without a match; a null device tells the caller so.
    DoneCallback finished = [callback]() {
        if (callback)
            callback(Device::Ptr());
    };
    // The message is dropped, so the caller cannot tell a failure from a device that was not
    // found.
    ErrorCallback failed = [callback](const Foundation::String&) {
        if (callback)
            callback(Device::Ptr());
    };
    Foundation::AutoPtr<BrowseRequest> request(new BrowseRequest(handle, types, found, finished, failed,
                                                                 SINGLE_DEVICE_TIMEOUT, SINGLE_DEVICE_SETTLE_TIME));
    return request->start();
}

Browser::Handle Browser::resolve(Device::Ptr device, ResolveCallback callback, bool useCachedAddress)
{
    if (!device)
        throw Poco::NullPointerException("Browser::resolve needs a device");

    if (useCachedAddress)
    {
        const Poco::Net::IPAddress address = device->hostAddress();
        if (!address.isLoopback() && !address.isLinkLocal() && !address.isWildcard() && device->port() != 0)
        {
            TAVR_DEBUG("Using cached bonjour address");
            if (callback)
                callback(true);
        }
    }

    // Port and TXT entries stay: only where the receiver is must be learnt afresh.
    device->browseItem()->hostTarget = Foundation::String();
    // A default-constructed Poco address is the IPv4 wildcard, which the check above does not
    // accept as a cached address.
    device->browseItem()->ipAddress = Poco::Net::IPAddress();

    Foundation::AutoPtr<ResolveRequest> request(
        new ResolveRequest(nextBrowserHandle(), device, callback, RESOLVE_TIMEOUT));
    return request->start();
}

void Browser::cancel(Handle handle)
{
    // The handle does not say which kind of request it names, so both are asked; BrowseRequest
    // ignores one it does not know.
    BrowseRequest::cancel(handle);
    ResolveRequest::cancel(handle);
}

} // namespace Pelloro
} // namespace Vantrell
