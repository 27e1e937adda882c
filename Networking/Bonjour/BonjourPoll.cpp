/*
 * Keeps lists of the watches and timers Avahi creates and serves them with poll(). One pass runs
 * prepare(), wait() and dispatch() in that order on the same Pass: the first fills it, the second
 * records what became ready, and the third turns that into callbacks. The static functions in the
 * AvahiPoll table change the lists, and a change from another thread sends a byte through the
 * socket pair so that a blocked poll() returns. Freed elements are deleted in prepare(), so
 * dispatch() must not be given a Pass older than the latest prepare().
 */
#include "Networking/Bonjour/BonjourPoll.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

using Vantrell::Halvern::Networking::Bonjour::BonjourPoll;

// Avahi declares these two opaque; every poll implementation defines them for itself.
// Freed ones are only marked dead and deleted by the next prepare(), so a pointer taken for a
// pass stays valid through that pass's dispatch even when a callback frees it.
struct AvahiWatch
{
    BonjourPoll* poll;
    int fd;
    AvahiWatchEvent events;
    AvahiWatchEvent happened; // what the callback being run was called for
    AvahiWatchCallback callback;
    void* userdata;
    bool dead;
};

// A timer stays in the list after it has fired or been disabled, until timeoutFree() marks it
// dead.
struct AvahiTimeout
{
    BonjourPoll* poll;
    bool enabled;
    struct timeval due;
    AvahiTimeoutCallback callback;
    void* userdata;
    bool dead;
};

namespace Vantrell {
namespace Halvern {
namespace Networking {
namespace Bonjour {

namespace {

const char WAKE_UP_BYTE = 'c';

// Neither end may block: wait() reads until the socket is empty, and wakeUp() may run on a thread
// that holds the back end's lock.
void setNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Milliseconds from now until `due`, rounded up so a wake-up never comes early; 0 when past.
int millisecondsUntil(const struct timeval& due, const struct timeval& now)
{
    // The microsecond part may be negative: from 4.999900 to 5.000100 the sum is 1000000 - 999800
    // = 200 microseconds, which rounds up to 1 ms.
    const long long micros =
        (static_cast<long long>(due.tv_sec) - now.tv_sec) * 1000000LL + (due.tv_usec - now.tv_usec);
    if (micros <= 0)
        return 0;
    return static_cast<int>(std::min<long long>((micros + 999) / 1000, INT_MAX));
}

// Equal times count as due, matching millisecondsUntil(), which returns 0 for them; otherwise a
// timer due exactly now would cause a zero wait and not fire.
bool notLater(const struct timeval& a, const struct timeval& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec <= b.tv_usec);
}

} // namespace

// Until attachLoopThread() is called, the empty thread id matches no running thread, so changes
// count as coming from outside and write a wake-up byte.
BonjourPoll::BonjourPoll()
    : _loopThread(std::thread::id())
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, _wakeupSockets) != 0)
        throw Poco::SystemException("cannot create the wake-up socket pair", errno);
    setNonBlocking(_wakeupSockets[0]);
    setNonBlocking(_wakeupSockets[1]);

    _api.userdata = this;
    _api.watch_new = &BonjourPoll::watchNew;
    _api.watch_update = &BonjourPoll::watchUpdate;
    _api.watch_get_events = &BonjourPoll::watchGetEvents;
    _api.watch_free = &BonjourPoll::watchFree;
    _api.timeout_new = &BonjourPoll::timeoutNew;
    _api.timeout_update = &BonjourPoll::timeoutUpdate;
    _api.timeout_free = &BonjourPoll::timeoutFree;
}

BonjourPoll::~BonjourPoll()
{
    for (AvahiWatch* watch : _watches)
        delete watch;
    for (AvahiTimeout* timeout : _timeouts)
        delete timeout;
    close(_wakeupSockets[0]);
    close(_wakeupSockets[1]);
}

void BonjourPoll::attachLoopThread()
{
    _loopThread = std::this_thread::get_id();
}

bool BonjourPoll::onLoopThread() const
{
    return _loopThread.load() == std::this_thread::get_id();
}

void BonjourPoll::prepare(Pass& pass, int maxWaitMs)
{
    pass.fds.clear();
    pass.watches.clear();
    pass.fds.push_back(pollfd{_wakeupSockets[0], POLLIN, 0});
    pass.timeoutMs = maxWaitMs < 0 ? -1 : maxWaitMs;

    std::lock_guard<std::mutex> lock(_mutex);
    auto deadWatch = [](AvahiWatch* watch) {
        if (!watch->dead)
            return false;
        delete watch;
        return true;
    };
    // Deletion is possible here because the previous pass has been dispatched and its pointers
    // were cleared above.
    _watches.erase(std::remove_if(_watches.begin(), _watches.end(), deadWatch), _watches.end());
    auto deadTimeout = [](AvahiTimeout* timeout) {
        if (!timeout->dead)
            return false;
        delete timeout;
        return true;
    };
    _timeouts.erase(std::remove_if(_timeouts.begin(), _timeouts.end(), deadTimeout), _timeouts.end());

    for (AvahiWatch* watch : _watches)
    {
        pass.fds.push_back(pollfd{watch->fd, static_cast<short>(watch->events), 0});
        pass.watches.push_back(watch);
    }

    struct timeval now;
    gettimeofday(&now, nullptr);
    for (AvahiTimeout* timeout : _timeouts)
    {
        if (!timeout->enabled)
            continue;
        // The shortest wait wins: with a limit of 500 ms and timers due in 120 and 300 ms, poll()
        // gets 120. An overdue timer gives 0, so poll() returns at once.
        const int wait = millisecondsUntil(timeout->due, now);
        if (pass.timeoutMs < 0 || wait < pass.timeoutMs)
            pass.timeoutMs = wait;
    }
}

int BonjourPoll::wait(Pass& pass)
{
    const int result = ::poll(pass.fds.data(), pass.fds.size(), pass.timeoutMs);
    // The drain loop ends with a read that can overwrite errno, and the caller needs the value
    // poll() left.
    const int savedErrno = errno;
    if (result > 0 && (pass.fds[0].revents & POLLIN))
    {
        // Every byte asks for the same thing: one more pass, which is about to happen.
        char buffer[64];
        while (read(_wakeupSockets[0], buffer, sizeof(buffer)) > 0)
        {
        }
    }
    errno = savedErrno;
    return result;
}

void BonjourPoll::dispatch(const Pass& pass)
{
    for (size_t i = 0; i < pass.watches.size(); ++i)
    {
        const short revents = pass.fds[i + 1].revents;
        if (!(revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)))
            continue;
        AvahiWatch* watch = pass.watches[i];
        AvahiWatchCallback callback;
        void* userdata;
        int fd;
        AvahiWatchEvent happened;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (watch->dead)
                continue;
            // Avahi defines its watch events with the values of the poll() flags, so a cast is
            // enough.
            happened = static_cast<AvahiWatchEvent>(revents & (POLLIN | POLLOUT | POLLERR | POLLHUP));
            watch->happened = happened;
            callback = watch->callback;
            userdata = watch->userdata;
            fd = watch->fd;
        }
        // Called without _mutex, since the callback may update or free watches and those functions
        // take the same non-recursive mutex. Even if it frees this one, the memory lasts until the
        // next prepare(), so the reset below is valid.
        callback(watch, fd, happened, userdata);
        std::lock_guard<std::mutex> lock(_mutex);
        watch->happened = static_cast<AvahiWatchEvent>(0);
    }

    // Timeouts are taken in due order; ones made by these callbacks wait for the next pass.
    struct timeval now;
    gettimeofday(&now, nullptr);
    std::vector<std::pair<struct timeval, AvahiTimeout*>> due;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Collected first because callbacks may add to _timeouts, which would invalidate the
        // iteration, and _mutex cannot be held while they run.
        for (AvahiTimeout* timeout : _timeouts)
            if (!timeout->dead && timeout->enabled && notLater(timeout->due, now))
                due.emplace_back(timeout->due, timeout);
    }
    // Swapping the arguments and negating notLater() gives the strict "earlier than" that sorting
    // needs; timers with equal times keep their list order.
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return !notLater(b.first, a.first); });
    for (const auto& entry : due)
    {
        AvahiTimeout* timeout = entry.second;
        AvahiTimeoutCallback callback;
        void* userdata;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // An earlier callback of this pass may have freed, disabled or moved it.
            if (timeout->dead || !timeout->enabled || !notLater(timeout->due, now))
                continue;
            // Cleared before the callback, so that a timeoutUpdate() made inside it is not undone
            // afterwards.
            timeout->enabled = false; // fires once; Avahi re-arms it with timeout_update
            callback = timeout->callback;
            userdata = timeout->userdata;
        }
        callback(timeout, userdata);
    }
}

void BonjourPoll::wakeUp()
{
    // A full socket already holds a wake-up; losing this byte loses nothing.
    ssize_t written;
    do
        written = write(_wakeupSockets[1], &WAKE_UP_BYTE, 1);
    while (written < 0 && errno == EINTR);
}

void BonjourPoll::changed()
{
    if (!onLoopThread())
        wakeUp();
}

AvahiWatch* BonjourPoll::watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                                  void* userdata)
{
    BonjourPoll* self = static_cast<BonjourPoll*>(api->userdata);
    AvahiWatch* watch = new AvahiWatch{self, fd, events, static_cast<AvahiWatchEvent>(0), callback, userdata, false};
    {
        std::lock_guard<std::mutex> lock(self->_mutex);
        self->_watches.push_back(watch);
    }
    self->changed();
    return watch;
}

void BonjourPoll::watchUpdate(AvahiWatch* watch, AvahiWatchEvent events)
{
    BonjourPoll* self = watch->poll;
    {
        std::lock_guard<std::mutex> lock(self->_mutex);
        watch->events = events;
    }
    self->changed();
}

AvahiWatchEvent BonjourPoll::watchGetEvents(AvahiWatch* watch)
{
    std::lock_guard<std::mutex> lock(watch->poll->_mutex);
    // Set only while dispatch() runs this watch's callback; at other times the answer is 0.
    return watch->happened;
}

void BonjourPoll::watchFree(AvahiWatch* watch)
{
    // Read before the watch is marked dead: once the lock is released, prepare() may delete the
    // watch, so the rest goes through self.
    BonjourPoll* self = watch->poll;
    {
        std::lock_guard<std::mutex> lock(self->_mutex);
        watch->dead = true;
    }
    self->changed();
}

AvahiTimeout* BonjourPoll::timeoutNew(const AvahiPoll* api, const struct timeval* due, AvahiTimeoutCallback callback,
                                      void* userdata)
{
    BonjourPoll* self = static_cast<BonjourPoll*>(api->userdata);
    AvahiTimeout* timeout = new AvahiTimeout{self, due != nullptr, {0, 0}, callback, userdata, false};
    if (due)
        timeout->due = *due;
    {
        std::lock_guard<std::mutex> lock(self->_mutex);
        self->_timeouts.push_back(timeout);
    }
    self->changed();
    return timeout;
}

void BonjourPoll::timeoutUpdate(AvahiTimeout* timeout, const struct timeval* due)
{
    BonjourPoll* self = timeout->poll;
    {
        std::lock_guard<std::mutex> lock(self->_mutex);
        // A null due time disarms the timer but keeps it in the list; a new time arms it again,
        // even after it has fired.
        timeout->enabled = due != nullptr;
        if (due)
            timeout->due = *due;
    }
    self->changed();
}

void BonjourPoll::timeoutFree(AvahiTimeout* timeout)
{
    BonjourPoll* self = timeout->poll;
    {
        std::lock_guard<std::mutex> lock(self->_mutex);
        timeout->dead = true;
    }
    self->changed();
}

} // namespace Bonjour
} // namespace Networking
} // namespace Halvern
} // namespace Vantrell
