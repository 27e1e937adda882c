// One running browse of the device browser: asks every discovery service for every wanted
// service type, merges the answers into distinct devices and decides when discovery is
// complete. Kept alive by its registry entry while it runs; discovery threads only post its
// answers to the main thread, where every step runs.
#pragma once

#include "Common/Browser.h"
#include "Common/Device.h"

#include "Networking/Bonjour/BonjourDiscovery.h"

#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/BasicStringList.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Timestamp.h>

#include <cstdint>

namespace Vantrell {
namespace Pelloro {

class BrowseRequest : public Foundation::RefCountedObjectWithDeleteEvent,
                      public Halvern::Networking::Bonjour::BonjourDiscovery::BrowseDelegate
{
    TAVR_DECLARE_LOGGING_OWN_TAG("pelloro.browser.browse")

public:
    typedef Halvern::Networking::Bonjour::BonjourDiscovery BonjourDiscovery;
    typedef Halvern::Networking::Bonjour::BonjourBrowseItem BonjourBrowseItem;

    // One discovery service asked for one service type.
    class Question : public Foundation::RefCountedObject
    {
    public:
        enum State
        {
            NO_ANSWER = 0,
            FOUND = 1,        // the last answer was a found service
            NO_MORE_COMING = 2 // the service ended the batch (and the browse)
        };

        Question(BonjourDiscovery* discovery, const Foundation::String& serviceType);
        void updateState(State newState);

        Poco::Timestamp timestamp; // of the last state change; creation before any
        BonjourDiscovery* discovery;
        BonjourDiscovery::Handle browseHandle;
        Foundation::String serviceType;
        State state;
    };

    BrowseRequest(Browser::Handle handle, const Foundation::BasicStringList<Foundation::String>& serviceTypes,
                  Browser::FoundCallback onFound, Browser::DoneCallback onDone, Browser::ErrorCallback onError,
                  std::int32_t timeout, std::int32_t settleTime);

    Browser::Handle start();
    void cancel();
    static void cancel(Browser::Handle handle);

    // Any thread: hand the answer to the main thread.
    void onServiceFound(BonjourDiscovery& discovery, BonjourDiscovery::Handle handle,
                        BonjourBrowseItem::Ptr item) override;
    void onNoMoreComing(BonjourDiscovery& discovery, BonjourDiscovery::Handle handle) override;
    void onBrowseError(BonjourDiscovery& discovery, BonjourDiscovery::Handle handle,
                       const Foundation::String& message) override;

    Halvern::Logging::Tag tavr_getLoggingTag() const;

private:
    ~BrowseRequest() override;

    // One more reference, for a step that may end the request and so drop the registry's.
    Foundation::AutoPtr<BrowseRequest> strongSelf();

    void serviceFound(BonjourDiscovery* discovery, BonjourDiscovery::Handle handle, BonjourBrowseItem::Ptr item);
    void noMoreComing(BonjourDiscovery* discovery, BonjourDiscovery::Handle handle);
    void browseError(BonjourDiscovery* discovery, BonjourDiscovery::Handle handle, const Foundation::String& message);
    void timedOut();
    void checkDone();
    void done();
    bool hasDevice(Device::Ptr device) const;
    Foundation::AutoPtr<Question> findQuestion(BonjourDiscovery* discovery, BonjourDiscovery::Handle handle) const;
    bool anyQuestionReady(Poco::Timestamp& latest) const;

    std::uint64_t checkPerformId;
    std::uint64_t timeoutPerformId;
    Foundation::Vector<Device::Ptr> devices;
    Foundation::Vector<Foundation::AutoPtr<Question>> questions;
    Foundation::BasicStringList<Foundation::String> serviceTypes;
    Browser::FoundCallback onFound;
    Browser::DoneCallback onDone;
    Browser::ErrorCallback onError;
    std::int32_t timeout;
    std::int32_t settleTime;
    Browser::Handle handle;

    // While start() starts the browses, failures reported from inside browse() are only
    // counted; whether the request has failed as a whole is decided once all are started.
    bool _starting = false;
    Foundation::String _lastStartFailure;

    static Foundation::Map<Browser::Handle, Foundation::AutoPtr<BrowseRequest>> _instances;
};

} // namespace Pelloro
} // namespace Vantrell
