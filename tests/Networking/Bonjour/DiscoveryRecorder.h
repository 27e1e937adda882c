// A delegate of all three request kinds that writes down every callback (kind, handle, item,
// message, thread) so tests can wait for and check what a discovery back end delivered.
// Callbacks may come from any thread; an optional hook runs inside each callback.
#pragma once

#include "Networking/Bonjour/BonjourDiscovery.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace BonjourTest {

using Vantrell::Halvern::Networking::Bonjour::BonjourBrowseItem;
using Vantrell::Halvern::Networking::Bonjour::BonjourDiscovery;

struct Event
{
    std::string kind; // found, noMoreComing, browseError, resolved, resolveError, address, addressError
    BonjourDiscovery::Handle handle;
    BonjourBrowseItem::Ptr item;
    std::string message;
    std::thread::id thread;
};

class DiscoveryRecorder : public BonjourDiscovery::BrowseDelegate,
                          public BonjourDiscovery::ResolveDelegate,
                          public BonjourDiscovery::GetAddressDelegate
{
public:
    // Runs inside every callback, after the event is written down.
    std::function<void(BonjourDiscovery&, const Event&)> hook;

    void onServiceFound(BonjourDiscovery& d, BonjourDiscovery::Handle h, BonjourBrowseItem::Ptr item) override
    {
        add(d, {"found", h, item, "", std::this_thread::get_id()});
    }
    void onNoMoreComing(BonjourDiscovery& d, BonjourDiscovery::Handle h) override
    {
        add(d, {"noMoreComing", h, BonjourBrowseItem::Ptr(), "", std::this_thread::get_id()});
    }
    void onBrowseError(BonjourDiscovery& d, BonjourDiscovery::Handle h,
                       const Vantrell::Foundation::String& message) override
    {
        add(d, {"browseError", h, BonjourBrowseItem::Ptr(), message.str(), std::this_thread::get_id()});
    }
    void onServiceResolved(BonjourDiscovery& d, BonjourDiscovery::Handle h, BonjourBrowseItem::Ptr item) override
    {
        add(d, {"resolved", h, item, "", std::this_thread::get_id()});
    }
    void onResolveError(BonjourDiscovery& d, BonjourDiscovery::Handle h, BonjourBrowseItem::Ptr item,
                        const Vantrell::Foundation::String& message) override
    {
        add(d, {"resolveError", h, item, message.str(), std::this_thread::get_id()});
    }
    void onAddressAvailable(BonjourDiscovery& d, BonjourDiscovery::Handle h, BonjourBrowseItem::Ptr item) override
    {
        add(d, {"address", h, item, "", std::this_thread::get_id()});
    }
    void onGetAddressError(BonjourDiscovery& d, BonjourDiscovery::Handle h, BonjourBrowseItem::Ptr item,
                           const Vantrell::Foundation::String& message) override
    {
        add(d, {"addressError", h, item, message.str(), std::this_thread::get_id()});
    }

    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }

    std::vector<std::string> kinds() const
    {
        std::vector<std::string> result;
        for (const Event& e : events())
            result.push_back(e.kind);
        return result;
    }

    // Waits until an event of `kind` has been written down; false after `timeout`.
    bool waitFor(const std::string& kind, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] {
            for (const Event& e : _events)
                if (e.kind == kind)
                    return true;
            return false;
        });
    }

private:
    void add(BonjourDiscovery& discovery, const Event& event)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _events.push_back(event);
        }
        _changed.notify_all();
        if (hook)
            hook(discovery, event);
    }

    mutable std::mutex _mutex; // guards _events
    mutable std::condition_variable _changed;
    std::vector<Event> _events;
};

} // namespace BonjourTest
