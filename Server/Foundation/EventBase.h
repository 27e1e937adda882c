// The registrations of one event: callbacks kept under a spin lock, each with an id (1, 2, 3,
// ... never reused), snapshotted at every firing. Owned by the object that publishes the
// event; any thread may register, unregister and fire, also from inside a firing.
#pragma once

#include "Server/Foundation/Callback.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/SpinLock.h"
#include "Server/Foundation/TypeList.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace Vantrell {
namespace Foundation {

template <class R, class TL, class X = void>
class EventBase
{
public:
    typedef Callback<R, TL> CallbackType;

    struct CallbackRecord
    {
        CallbackType callback;
        uint64_t id;
    };

    // A registration's callback with one firing's arguments bound.
    struct BoundCallbackRecord
    {
        Callback<R, NullType> callback;
        uint64_t id; // of the registration it came from
    };

    EventBase() = default;

    EventBase(const EventBase&) = delete;
    EventBase& operator=(const EventBase&) = delete;

    // Drops the remaining registrations without calling them.
    virtual ~EventBase() = default;

    // Adds a copy of callback (sharing its handler) after every earlier registration.
    uint64_t registerCallback(const CallbackType& callback)
    {
        // The list node is built outside the lock; the spin lock only covers the splice.
        List<CallbackRecord> added;
        added.get().push_back(CallbackRecord{callback, 0});
        SpinLock::ScopedLock lock(_lock);
        const uint64_t id = ++_lastId;
        added.get().back().id = id;
        _callbacks.get().splice(_callbacks.get().end(), added.get());
        return id;
    }

    // Removes the registration with that id; ids not registered (0, all ones) are ignored.
    void unregisterCallback(uint64_t id)
    {
        // The removed callback is destroyed after the lock is released: giving up its handler
        // may run destructors, which must never run under a spin lock.
        List<CallbackRecord> removed;
        {
            SpinLock::ScopedLock lock(_lock);
            auto& callbacks = _callbacks.get();
            for (auto it = callbacks.begin(); it != callbacks.end(); ++it)
            {
                if (it->id == id)
                {
                    removed.get().splice(removed.get().end(), callbacks, it);
                    break;
                }
            }
        }
    }

    // Calls every callback registered now with these arguments; see fireCallbacks for what
    // is skipped. An exception from a callback ends the firing and reaches the caller.
    template <class... A>
    void fire(const A&... args) const
    {
        List<BoundCallbackRecord> snapshot;
        {
            SpinLock::ScopedLock lock(_lock);
            for (const CallbackRecord& record : _callbacks.get())
                snapshot.get().push_back(BoundCallbackRecord{record.callback.bindAll(args...), record.id});
        }
        fireCallbacks(snapshot);
    }

    // The number of registrations at this moment.
    std::size_t registrationCount() const
    {
        SpinLock::ScopedLock lock(_lock);
        return _callbacks.get().size();
    }

protected:
    virtual void fireCallbacks(const List<BoundCallbackRecord>& snapshot) const = 0;

    // Under the lock, once per bound record about to be called: shares its handler into
    // callback and retains the target, unless the registration has been removed meanwhile.
    // Returns false when the record must be skipped; callback then holds nothing to call.
    bool prepareCall(const BoundCallbackRecord& bound, Callback<R, NullType>& callback, bool& retained) const
    {
        SpinLock::ScopedLock lock(_lock);
        for (const CallbackRecord& record : _callbacks.get())
        {
            if (record.id == bound.id)
            {
                callback = bound.callback;
                retained = callback.retainInstanceOnce();
                return true;
            }
        }
        return false;
    }

private:
    uint64_t _lastId = 0;             // guarded by _lock
    List<CallbackRecord> _callbacks;  // guarded by _lock; oldest first
    mutable SpinLock _lock;
};

} // namespace Foundation
} // namespace Vantrell
