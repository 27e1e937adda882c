// Bounds the time a client may take to send one request header: a connection arms the timer
// when the first byte of a request is there and disarms it once the header is read; one
// thread shuts the socket of a connection whose header is late down, which ends the read it
// is blocked in. Shared by the connections of one server instance, from their pool threads.
#pragma once

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace Vantrell {
namespace Halvern {
namespace Network {

class RequestHeaderTimer
{
public:
    typedef std::uint64_t Id;

    explicit RequestHeaderTimer(const Poco::Timespan& timeout);
    // Joins the timer's thread; every connection has disarmed by then.
    ~RequestHeaderTimer();

    RequestHeaderTimer(const RequestHeaderTimer&) = delete;
    RequestHeaderTimer& operator=(const RequestHeaderTimer&) = delete;

    // Applies to headers armed afterwards.
    void setTimeout(const Poco::Timespan& timeout);
    Poco::Timespan timeout() const;

    // Starts the deadline of one header on the connection's socket, which must stay open
    // until disarm().
    Id arm(const Poco::Net::StreamSocket& socket);

    // Ends the deadline; true when it had passed and the socket was shut down.
    bool disarm(Id id);

    // Arms on construction and disarms once, at the latest on destruction.
    class Scope
    {
    public:
        Scope(RequestHeaderTimer& timer, const Poco::Net::StreamSocket& socket);
        ~Scope();

        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // Disarms (the first time); true when the header came too late.
        bool late();

    private:
        RequestHeaderTimer& _timer;
        Id _id;
        bool _disarmed;
        bool _late;
    };

private:
    typedef std::chrono::steady_clock Clock;

    struct Entry
    {
        Clock::time_point deadline;
        Poco::Net::StreamSocket socket;
        bool expired;
    };

    void run();
    void expireDue(Clock::time_point now);

    mutable std::mutex _mutex;          // guards everything below
    std::condition_variable _changed;   // an earlier deadline was armed, or the timer is ending
    Clock::duration _timeout;
    std::map<Id, Entry> _entries;
    std::multimap<Clock::time_point, Id> _deadlines; // of entries not yet expired
    Id _nextId;
    bool _ending;
    std::thread _thread;
};

} // namespace Network
} // namespace Halvern
} // namespace Vantrell
