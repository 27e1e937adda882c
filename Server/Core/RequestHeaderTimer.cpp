/*
 * Connection threads and one timer thread share two containers under a mutex: a map from id to
 * entry and a multimap that sorts the ids by deadline. The timer thread sleeps until the earliest
 * deadline and shuts down the sockets that are due. An expired entry leaves the multimap but stays
 * in the map, so that the later disarm can still report that the header was late.
 */
#include "Server/Core/RequestHeaderTimer.h"

#include <Poco/Net/SocketImpl.h>

#include <sys/socket.h>

namespace Vantrell {
namespace Halvern {
namespace Network {

namespace {

std::chrono::steady_clock::duration durationOf(const Poco::Timespan& timespan)
{
    return std::chrono::microseconds(timespan.totalMicroseconds());
}

} // namespace

RequestHeaderTimer::RequestHeaderTimer(const Poco::Timespan& timeout)
    : _timeout(durationOf(timeout))
    , _nextId(1)
    , _ending(false)
{
    // Started in the body, once the other members are initialised, because run() uses them at
    // once.
    _thread = std::thread([this] { run(); });
}

RequestHeaderTimer::~RequestHeaderTimer()
{
    {
        // Set under the mutex, so the flag cannot change between the thread's test of it and its
        // wait, where the notification would be lost.
        std::lock_guard<std::mutex> lock(_mutex);
        _ending = true;
    }
    _changed.notify_all();
    _thread.join();
}

void RequestHeaderTimer::setTimeout(const Poco::Timespan& timeout)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _timeout = durationOf(timeout);
}

Poco::Timespan RequestHeaderTimer::timeout() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(_timeout).count());
}

RequestHeaderTimer::Id RequestHeaderTimer::arm(const Poco::Net::StreamSocket& socket)
{
    Id id = 0;
    bool earliest = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        id = _nextId++;
        const Clock::time_point deadline = Clock::now() + _timeout;
        _entries[id] = Entry{deadline, socket, false};
        // Asked before the insertion. With deadlines at 10 s and 12 s, a new one at 11 s gives
        // false and one at 9 s, possible after setTimeout() shortened the limit, gives true.
        earliest = _deadlines.empty() || deadline < _deadlines.begin()->first;
        _deadlines.emplace(deadline, id);
    }
    // The thread waits for the earliest deadline; a later one does not concern it yet.
    if (earliest)
        _changed.notify_all();
    return id;
}

bool RequestHeaderTimer::disarm(Id id)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _entries.find(id);
    if (found == _entries.end())
        return false;
    const bool expired = found->second.expired;
    if (!expired)
    {
        // Several ids may share one deadline, so only the pair with this id goes.
        auto range = _deadlines.equal_range(found->second.deadline);
        for (auto deadline = range.first; deadline != range.second; ++deadline)
        {
            if (deadline->second == id)
            {
                _deadlines.erase(deadline);
                break;
            }
        }
    }
    _entries.erase(found);
    return expired;
}

void RequestHeaderTimer::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_ending)
    {
        if (_deadlines.empty())
        {
            _changed.wait(lock);
            continue;
        }
        // A copy, because disarm() may erase the element while the wait has the mutex released.
        const Clock::time_point next = _deadlines.begin()->first;
        if (Clock::now() < next)
        {
            _changed.wait_until(lock, next);
            continue;
        }
        expireDue(Clock::now());
    }
}

void RequestHeaderTimer::expireDue(Clock::time_point now)
{
    while (!_deadlines.empty() && _deadlines.begin()->first <= now)
    {
        Entry& entry = _entries[_deadlines.begin()->second];
        entry.expired = true;
        // Under the lock: the connection keeps its descriptor open until it has disarmed. A
        // shutdown, unlike a close, wakes the thread blocked reading and leaves the TLS state
        // of the socket to that thread alone.
        Poco::Net::SocketImpl* impl = entry.socket.impl();
        if (impl && impl->sockfd() != POCO_INVALID_SOCKET)
            ::shutdown(impl->sockfd(), SHUT_RDWR);
        _deadlines.erase(_deadlines.begin());
    }
}

// --- Scope

RequestHeaderTimer::Scope::Scope(RequestHeaderTimer& timer, const Poco::Net::StreamSocket& socket)
    : _timer(timer)
    , _id(timer.arm(socket))
    , _disarmed(false)
    , _late(false)
{
}

RequestHeaderTimer::Scope::~Scope()
{
    late();
}

bool RequestHeaderTimer::Scope::late()
{
    if (!_disarmed)
    {
        // The first answer is kept: the entry is gone after one disarm, and a second would return
        // false.
        _disarmed = true;
        _late = _timer.disarm(_id);
    }
    return _late;
}

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
