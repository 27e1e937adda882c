// A tiny non-recursive lock for critical sections of a few instructions (reference counts,
// event lists, lazy holders). Owned by the object it guards; any thread may take it, always
// through Poco's ScopedLock so every path releases it.
#pragma once

#include <Poco/ScopedLock.h>

#include <atomic>
#include <thread>

namespace Vantrell {
namespace Foundation {

class SpinLock
{
public:
    typedef Poco::ScopedLock<SpinLock> ScopedLock;

    SpinLock() noexcept = default;

    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() noexcept
    {
        unsigned spins = 0;
        while (_flag.test_and_set(std::memory_order_acquire))
        {
            // The holder may have been preempted on a busy machine: stop burning its core.
            if (++spins >= SPINS_BEFORE_YIELD)
            {
                spins = 0;
                std::this_thread::yield();
            }
        }
    }

    void unlock() noexcept
    {
        _flag.clear(std::memory_order_release);
    }

private:
    static constexpr unsigned SPINS_BEFORE_YIELD = 64;

    std::atomic_flag _flag = ATOMIC_FLAG_INIT;
};

} // namespace Foundation
} // namespace Vantrell
