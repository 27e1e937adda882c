#include "Common/PlaybackControl.h"

namespace Vantrell {
namespace Pelloro {

PlaybackControl::PlaybackControl() {}

PlaybackControl::~PlaybackControl() {}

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
    const Foundation::Vector<Delegate*> delegates(_delegates);
    for (Delegate* delegate : delegates)
        if (_delegates.contains(delegate))
            tell(*delegate);
}

} // namespace Pelloro
} // namespace Vantrell
