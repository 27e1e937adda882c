// Waiting on a condition in tests: a bounded poll instead of a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace PelloroTest {

// Polls `condition` every 10 ms until it holds (true) or `timeoutMs` have passed (false).
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace PelloroTest
