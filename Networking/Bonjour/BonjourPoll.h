// The AvahiPoll both discovery back ends run Avahi on: Avahi registers its sockets (watches)
// and timers (timeouts) here, and the back end's loop thread serves them in passes:
//
//     { lock; free ended requests; poll.prepare(pass, cap); }   // collect watches, next due time
//     poll.wait(pass);                                          // poll(), no lock held
//     { lock; poll.dispatch(pass); }                            // run Avahi's callbacks
//
// Avahi calls the watch and timeout functions with the back end's lock held, from the loop
// thread or from a thread starting or ending a request; a change made off the loop thread
// wakes the loop through a local socket pair so the next pass sees it at once. The poll keeps
// its own small lock for its lists and never holds it while calling Avahi back.
#pragma once

#include <avahi-common/watch.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

class BonjourPoll
{
public:
    // What one pass waits on: the wake-up socket first, then one entry per live watch.
    struct Pass
    {
        std::vector<pollfd> fds;
        std::vector<AvahiWatch*> watches; // parallel to fds[1...]
        int timeoutMs = -1;               // -1: no time limit
    };

    // Throws Poco::SystemException when the wake-up socket pair cannot be made.
    BonjourPoll();

    // Frees the watches and timeouts Avahi left behind; Avahi's objects must be gone.
    ~BonjourPoll();

    BonjourPoll(const BonjourPoll&) = delete;
    BonjourPoll& operator=(const BonjourPoll&) = delete;

    // The table handed to avahi_client_new / avahi_server_new.
    const AvahiPoll* api() const { return &_api; }

    // The calling thread serves the passes from now on.
    void attachLoopThread();
    bool onLoopThread() const;

    // Frees what Avahi has let go of and fills `pass`; the wait is the time until the next
    // enabled timeout, bounded by `maxWaitMs` when that is not negative.
    void prepare(Pass& pass, int maxWaitMs);

    // Waits for the pass; drains the wake-up socket. Returns what poll() returned (errno set).
    int wait(Pass& pass);

    // Runs the callbacks of the watches that became ready and of the timeouts that are due.
    void dispatch(const Pass& pass);

    // Makes a loop blocked in wait() return; never blocks.
    void wakeUp();

private:
    static AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                                void* userdata);
    static void watchUpdate(AvahiWatch* watch, AvahiWatchEvent events);
    static AvahiWatchEvent watchGetEvents(AvahiWatch* watch);
    static void watchFree(AvahiWatch* watch);
    static AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* due, AvahiTimeoutCallback callback,
                                    void* userdata);
    static void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* due);
    static void timeoutFree(AvahiTimeout* timeout);

    // A change the loop has to see before it next blocks.
    void changed();

    AvahiPoll _api;
    int _wakeupSockets[2]; // the loop reads [0], everybody else writes [1]
    std::atomic<std::thread::id> _loopThread;

    mutable std::mutex _mutex; // guards the two lists and the fields of their elements
    std::vector<AvahiWatch*> _watches;
    std::vector<AvahiTimeout*> _timeouts;
};

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
