// Where playback of each media item was last seen, in seconds, kept across runs so that
// playback can resume there. One store for the process, reached through instance(); its
// operations may be called from any thread.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Pelloro {

class LastPositionManager
{
public:
    // The process-wide store, made on first use and released at exit.
    static LastPositionManager* instance();

    // Seconds; 0 when nothing is known for the item.
    virtual double lastPositionForItem(const Foundation::String& itemIdentifier) = 0;
    virtual void setLastPositionForItem(const Foundation::String& itemIdentifier, double position) = 0;
    virtual void removeLastPositionForItem(const Foundation::String& itemIdentifier) = 0;

protected:
    // Never deleted through this interface.
    ~LastPositionManager() {}
};

} // namespace Pelloro
} // namespace Vantrell
