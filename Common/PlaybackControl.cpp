/*
 * Keeps the delegate list shared by the receiver controls, walks it for notifications, and makes
 * the control that callers get by default.
 */
#include "Common/PlaybackControl.h"

#include "Common/CompoundPlaybackControl.h"

namespace Vantrell {
namespace Pelloro {

PlaybackControl::PlaybackControl() {}

PlaybackControl::~PlaybackControl() {}

PlaybackControl::Ptr PlaybackControl::createDefaultPlaybackControl()
{
    return Ptr(new CompoundPlaybackControl);
}

void PlaybackControl::addDelegate(Delegate* delegate)
{
    _delegates.pushBack(delegate);
}

void PlaybackControl::removeDelegate(Delegate* delegate)
{
    _delegates.erase(delegate);
}

void PlaybackControl::tellDelegates(const std::function<void(Delegate&)>& tell)
{
    // The loop runs over a copy, as a delegate may change the list while told; one added meanwhile
    // waits for the next notification.
    const Foundation::Vector<Delegate*> delegates(_delegates);
    for (Delegate* delegate : delegates)
        if (_delegates.contains(delegate))
            tell(*delegate);
}

} // namespace Pelloro
} // namespace Vantrell
