// The event kind whose firing calls the callbacks on the firing thread, oldest first. Owned by
// the object that publishes it (for instance the delete event of every object observed through
// WeakPtr); thread rules as EventBase.
#pragma once

#include "Server/Foundation/EventBase.h"

namespace Vantrell {
namespace Foundation {

template <class R, class TL>
class SyncEvent : public EventBase<R, TL, void>
{
    typedef EventBase<R, TL, void> Base;

public:
    SyncEvent() = default;

protected:
    // Skips callbacks unregistered since the snapshot and those whose target can no longer be
    // retained. The target is retained under the event's lock, the call runs without it.
    void fireCallbacks(const List<typename Base::BoundCallbackRecord>& snapshot) const override
    {
        for (const typename Base::BoundCallbackRecord& bound : snapshot.get())
        {
            // Gives the target's reference back when it goes, after the call or an exception.
            Callback<R, NullType> callback;
            bool retained = false;
            if (!this->prepareCall(bound, callback, retained))
                continue;
            if (retained && !callback.isEmpty())
                callback();
        }
    }
};

} // namespace Foundation
} // namespace Vantrell
