// Work for a Poco thread that can also be cancelled without running, so that whoever waits
// for it learns it will never run. Owned by whoever queued it.
#pragma once

#include <Poco/Runnable.h>

namespace Vantrell {
namespace Foundation {

class CancellableRunnable : public Poco::Runnable
{
public:
    ~CancellableRunnable() override = default;

    // Completes the work's outcome as cancelled; run() must not be called afterwards.
    virtual void cancel() = 0;
};

} // namespace Foundation
} // namespace Vantrell
