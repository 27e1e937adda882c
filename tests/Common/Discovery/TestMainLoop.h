// A MainLoop for tests whose "user-interface thread" is the thread that made it: closures
// queue up and run only inside runUntil()/runFor() on that thread, in due order. Ids count from
// 1; perform() with delay -1 on that thread runs at once (MainLoop's own rule).
#pragma once

#include "Common/MainLoop.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace PelloroTest {

class TestMainLoop : public Vantrell::Pelloro::MainLoop
{
public:
    typedef std::chrono::steady_clock Clock;

    TestMainLoop()
        : _mainThread(std::this_thread::get_id())
    {
    }

    bool isMainThread() const override { return std::this_thread::get_id() == _mainThread; }

    std::uint64_t schedulePerform(const Closure& closure, std::int32_t delay) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const std::uint64_t id = ++_lastId;
        const Clock::time_point due = Clock::now() + std::chrono::milliseconds(delay < 0 ? 0 : delay);
        _queue.emplace(std::make_pair(due, id), closure);
        _wake.notify_all();
        return id;
    }

    void cancelPerform(std::uint64_t id) override
    {
        if (!isMainThread())
        {
            schedulePerform([this, id]() { cancelPerform(id); }, 0);
            return;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto it = _queue.begin(); it != _queue.end(); ++it)
            if (it->first.second == id)
            {
                _queue.erase(it);
                return;
            }
    }

    // Runs due closures until `done` holds (checked after each one) or `limit` has passed.
    // Returns whether `done` held.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        const Clock::time_point end = Clock::now() + limit;
        for (;;)
        {
            if (done && done())
                return true;
            Closure next;
            {
                std::unique_lock<std::mutex> lock(_mutex);
                for (;;)
                {
                    const Clock::time_point now = Clock::now();
                    if (!_queue.empty() && _queue.begin()->first.first <= now)
                        break;
                    if (now >= end)
                        return done && done();
                    Clock::time_point wakeAt = end;
                    if (!_queue.empty() && _queue.begin()->first.first < wakeAt)
                        wakeAt = _queue.begin()->first.first;
                    _wake.wait_until(lock, wakeAt);
                }
                next = _queue.begin()->second;
                _queue.erase(_queue.begin());
            }
            next();
        }
    }

    void runFor(std::chrono::milliseconds span) { runUntil(nullptr, span); }

    size_t pending() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _queue.size();
    }

private:
    const std::thread::id _mainThread;
    mutable std::mutex _mutex; // guards _queue and _lastId
    std::condition_variable _wake;
    // Due time, then id: equal due times run in the order they were scheduled.
    std::map<std::pair<Clock::time_point, std::uint64_t>, Closure> _queue;
    std::uint64_t _lastId = 0;
};

} // namespace PelloroTest
