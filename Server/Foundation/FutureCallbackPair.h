// One scheduled entry of a RunLoop: when it is due, its id, and how to run or cancel it. Owned
// by the loop's list (through a SharedPtr) until it is taken to run or be cancelled; used only
// under, or handed out from under, the loop's mutex.
#pragma once

#include "Server/Foundation/AbstractFuture.h"

#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>

#include <cstdint>

namespace Vantrell {
namespace Foundation {
namespace Private {

class FutureCallbackPair
{
public:
    FutureCallbackPair(const Poco::Timestamp& due, std::uint64_t id)
        : _due(due)
        , _id(id)
    {
    }

    virtual ~FutureCallbackPair() = default;

    FutureCallbackPair(const FutureCallbackPair&) = delete;
    FutureCallbackPair& operator=(const FutureCallbackPair&) = delete;

    // Whether future is this entry's own (same type, same shared state).
    virtual bool hasFuture(const AbstractFuture& future) const = 0;

    // Runs the entry and completes its future. Entered with the loop's mutex held; releases it
    // while the callback runs and holds it again on return.
    virtual void execute(Poco::FastMutex& loopMutex) = 0;

    // Completes the future as cancelled without running anything.
    virtual void cancel() = 0;

    const Poco::Timestamp& due() const { return _due; }
    std::uint64_t id() const { return _id; }

private:
    const Poco::Timestamp _due;
    const std::uint64_t _id;
};

} // namespace Private
} // namespace Foundation
} // namespace Vantrell
