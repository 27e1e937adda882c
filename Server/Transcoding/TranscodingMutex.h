// The lock of one pipeline: a copyable handle on one shared, non-recursive Poco FastMutex.
// Copies lock the same mutex and the last copy frees it; a default-constructed handle makes a
// new mutex. Lock it through Poco's ScopedLock and release it for a span through ScopedUnlock;
// the thread that holds it must not lock it again.
#pragma once

#include <Poco/Mutex.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TranscodingMutex
{
public:
    TranscodingMutex() : _mutex(std::make_shared<Poco::FastMutex>()) {}

    // Poco's SystemException "cannot lock mutex" / "cannot unlock mutex" on failure.
    void lock() { _mutex->lock(); }
    void lock(long milliseconds) { _mutex->lock(milliseconds); }
    bool tryLock() { return _mutex->tryLock(); }
    bool tryLock(long milliseconds) { return _mutex->tryLock(milliseconds); }
    void unlock() { _mutex->unlock(); }

    // True when both handles lock the same mutex.
    bool operator==(const TranscodingMutex& other) const { return _mutex == other._mutex; }
    bool operator!=(const TranscodingMutex& other) const { return _mutex != other._mutex; }

private:
    std::shared_ptr<Poco::FastMutex> _mutex;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
