// The process-wide entry to receiver discovery for the user-interface side: lists AirPlay and
// Cast receivers, finds a remembered one again, resolves a chosen one to address and port.
// Every call starts a request known by a handle; everything, callbacks included, happens on
// the main thread (MainLoop).
#pragma once

#include "Common/Device.h"

#include "Server/Core/Logging.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"

#include <Poco/Types.h>

#include <functional>

namespace Vantrell {
namespace Pelloro {

class Browser
{
    TAVR_DECLARE_LOGGING("pelloro.browser")

public:
    // Browse and resolve requests share one sequence, starting at 1.
    typedef Poco::UInt32 Handle;

    typedef std::function<void(Device::Ptr)> FoundCallback;
    typedef std::function<void()> DoneCallback;
    typedef std::function<void(const Foundation::String&)> ErrorCallback;
    typedef std::function<void(bool)> ResolveCallback;

    static Browser& instance();

    // Both receiver kinds on every discovery service: onFound once per distinct device, then
    // exactly one of onDone (complete after 5 s of quiet, or at the 10 s limit) and onError
    // (every question failed), unless cancelled first.
    Handle browse(FoundCallback onFound, DoneCallback onDone, ErrorCallback onError);

    // Calls back exactly once (unless cancelled): with the receiver of that type whose display
    // name equals `displayName` byte for byte, or with an empty pointer when none is found.
    Handle browseForSingleDevice(Device::DeviceType type, const Foundation::String& displayName,
                                 FoundCallback callback);

    // Fills the device's browse item with the receiver's current host, port, address and TXT
    // entries; the first discovery service to deliver an address wins, within 5 s. With
    // useCachedAddress and a usable address already known, calls back true at once as well.
    Handle resolve(Device::Ptr device, ResolveCallback callback, bool useCachedAddress);

    // Ends the browse or resolve request under `handle` without any further callback; a
    // handle of no running request is ignored.
    void cancel(Handle handle);

    static Handle nextBrowserHandle();

private:
    friend class Foundation::SingletonHolder<Browser>;
    Browser() {}
};

} // namespace Pelloro
} // namespace Vantrell
