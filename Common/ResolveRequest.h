// One running resolution of the device browser: every discovery service resolves the device's
// instance to host and port, then looks up the host's address; the first address wins and is
// written into the device's browse item. Kept alive by its registry entry while it runs;
// discovery threads only post answers to the main thread, where every step runs.
#pragma once

#include "Common/Browser.h"
#include "Common/Device.h"

#include "Networking/Bonjour/BonjourDiscovery.h"

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <cstdint>

namespace Vantrell {
namespace Pelloro {

class ResolveRequest : public Foundation::RefCountedObjectWithDeleteEvent,
                       public Halvern::Networking::Bonjour::BonjourDiscovery::ResolveDelegate,
                       public Halvern::Networking::Bonjour::BonjourDiscovery::GetAddressDelegate
{
    TAVR_DECLARE_LOGGING_OWN_TAG("pelloro.browser.resolve")

public:
    typedef Halvern::Networking::Bonjour::BonjourDiscovery BonjourDiscovery;
    typedef Halvern::Networking::Bonjour::BonjourBrowseItem BonjourBrowseItem;

    // One discovery service's resolve and then address lookup, on its own copy of the item,
    // so the services never write the device's item.
    class Question : public Foundation::RefCountedObjectWithDeleteEvent
    {
    public:
        Question(BonjourDiscovery* discovery, const BonjourBrowseItem& source);
        void runResolve(BonjourDiscovery::ResolveDelegate* delegate);
        void runGetAddress(BonjourDiscovery::GetAddressDelegate* delegate);

        BonjourDiscovery* discovery;
        BonjourDiscovery::Handle operationHandle; // the resolve, then the address lookup
        BonjourBrowseItem::Ptr item;
    };

    ResolveRequest(Browser::Handle handle, Device::Ptr device, Browser::ResolveCallback callback,
                   std::int32_t timeout);

    Browser::Handle start();
    void cancel();
    static void cancel(Browser::Handle handle);

    // Any thread: hand the answer to the main thread.
    void onServiceResolved(BonjourDiscovery& discovery, BonjourDiscovery::Handle handle,
                           BonjourBrowseItem::Ptr item) override;
    void onResolveError(BonjourDiscovery& discovery, BonjourDiscovery::Handle handle, BonjourBrowseItem::Ptr item,
                        const Foundation::String& message) override;
    void onAddressAvailable(BonjourDiscovery& discovery, BonjourDiscovery::Handle handle,
                            BonjourBrowseItem::Ptr item) override;
    void onGetAddressError(BonjourDiscovery& discovery, BonjourDiscovery::Handle handle, BonjourBrowseItem::Ptr item,
                           const Foundation::String& message) override;

    Halvern::Logging::Tag tavr_getLoggingTag() const;

private:
    ~ResolveRequest() override;

    // One more reference, for a step that may end the request and so drop the registry's.
    Foundation::AutoPtr<ResolveRequest> strongSelf();

    void serviceResolved(BonjourDiscovery* discovery, BonjourDiscovery::Handle handle);
    void addressAvailable(BonjourDiscovery* discovery, BonjourDiscovery::Handle handle, BonjourBrowseItem::Ptr item);
    void failed(BonjourDiscovery* discovery, BonjourDiscovery::Handle handle, const Foundation::String& message,
                const char* format);
    void timedOut();
    void done();
    Foundation::AutoPtr<Question> findQuestion(BonjourDiscovery* discovery, BonjourDiscovery::Handle handle) const;

    Foundation::Vector<Foundation::AutoPtr<Question>> questions;
    Device::Ptr device;
    Browser::ResolveCallback callback;
    std::int32_t timeout;
    std::uint64_t timeoutPerformId;
    Browser::Handle handle;

    // While start() starts the questions, failures reported from inside resolve() are only
    // counted; whether the request has failed as a whole is decided once all are started.
    bool _starting = false;
    Foundation::String _lastStartFailure;
    Foundation::String _lastStartFailureService;

    static Foundation::Map<Browser::Handle, Foundation::AutoPtr<ResolveRequest>> _instances;
};

} // namespace Pelloro
} // namespace Vantrell
