// A MainLoop whose "user-interface thread" is a thread of its own, started with the object and
// joined when it is destroyed: closures run there in due order, as a real event loop would run
// them while the test thread waits and looks on. call() runs work there and waits for it.
// Closures still queued when the loop is destroyed are dropped unrun.
#pragma once

#include "Common/MainLoop.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace PelloroTest {

class ThreadMainLoop : public Vantrell::Pelloro::MainLoop
{
public:
    typedef std::chrono::steady_clock Clock;

    ThreadMainLoop()
        : _thread(&ThreadMainLoop::run, this)
    {
    }

    ~ThreadMainLoop() override
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
            _wake.notify_all();
        }
        _thread.join();
    }

    bool isMainThread() const override { return std::this_thread::get_id() == _thread.get_id(); }

    std::uint64_t schedulePerform(const Closure& closure, std::int32_t delay) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const std::uint64_t id = ++_lastId;
        const Clock::time_point due = Clock::now() + std::chrono::milliseconds(delay < 0 ? 0 : delay);
        _queue.emplace(std::make_pair(due, id), closure);
        _wake.notify_all();
        return id;
    }

    // Withdraws at once from any thread (stricter than the contract asks).
    void cancelPerform(std::uint64_t id) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto it = _queue.begin(); it != _queue.end(); ++it)
            if (it->first.second == id)
            {
                _queue.erase(it);
                return;
            }
    }

    // Runs work on the loop's thread, after what is due before it, and returns its result;
    // an exception it throws is thrown here.
    template <class F>
    auto call(F work) -> decltype(work())
    {
        typedef decltype(work()) Result;
        if (isMainThread())
            return work();
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        std::future<Result> result = task->get_future();
        schedulePerform([task]() { (*task)(); }, 0);
        return result.get();
    }

    // Checks done on the loop's thread until it holds or timeoutMs have passed.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs)
    {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;)
        {
            if (call(done))
                return true;
            if (Clock::now() >= end)
                return false;
            // Let the loop's own work in between checks.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        while (!_stopping)
        {
            const Clock::time_point now = Clock::now();
            if (!_queue.empty() && _queue.begin()->first.first <= now)
            {
                Closure next = std::move(_queue.begin()->second);
                _queue.erase(_queue.begin());
                lock.unlock();
                next();
                next = Closure(); // its captures go here, on this thread
                lock.lock();
                continue;
            }
            if (_queue.empty())
                _wake.wait(lock);
            else
                _wake.wait_until(lock, _queue.begin()->first.first);
        }
        std::map<std::pair<Clock::time_point, std::uint64_t>, Closure> dropped;
        dropped.swap(_queue);
        lock.unlock();
    }

    mutable std::mutex _mutex; // guards _queue, _lastId, _stopping
    std::condition_variable _wake;
    // Due time, then id: equal due times run in the order they were scheduled.
    std::map<std::pair<Clock::time_point, std::uint64_t>, Closure> _queue;
    std::uint64_t _lastId = 0;
    bool _stopping = false;
    std::thread _thread; // last: started once the fields above exist
};

} // namespace PelloroTest
