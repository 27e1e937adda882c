/*
 * Drives BonjourPoll, an event loop behind Avahi's AvahiPoll interface, without any network:
 * watches sit on pipes and timeouts on short delays. The fixture makes the test thread the loop
 * thread, and a full pass runs prepare, wait and dispatch in that order over one Pass object.
 * Callbacks write what they saw into a journal or recorder passed as userdata, which the tests
 * compare with an exact list. Watches and timeouts are made and freed through the function table
 * that api() returns.
 */
#include "Networking/Bonjour/BonjourPoll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/time.h>
#include <unistd.h>

using Vantrell::Halvern::Networking::Bonjour::BonjourPoll;

namespace {

// AvahiPoll takes absolute wall-clock times, so the delay is added to the current time. The carry
// keeps tv_usec below one second: 950000 us plus 100 ms is 1050000, which becomes one more second
// and 50000 us.
struct timeval inMilliseconds(int ms)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    long long micros = tv.tv_usec + ms * 1000LL;
    tv.tv_sec += micros / 1000000;
    tv.tv_usec = micros % 1000000;
    return tv;
}

// What callbacks saw, in order.
struct Journal
{
    std::vector<std::string> entries;
    const AvahiPoll* api = nullptr;
    // Another watch for watchCallback to free while a pass is being dispatched; cleared afterwards
    // so it is freed once.
    AvahiWatch* toFree = nullptr;
    AvahiWatchEvent seenEvents = static_cast<AvahiWatchEvent>(0);
};

void watchCallback(AvahiWatch* watch, int fd, AvahiWatchEvent event, void* userdata)
{
    Journal* journal = static_cast<Journal*>(userdata);
    journal->entries.push_back("watch " + std::to_string(fd) + (event & AVAHI_WATCH_IN ? " in" : ""));
    journal->seenEvents = journal->api->watch_get_events(watch);
    char byte;
    // Takes the byte out of the pipe; left there, it would keep the descriptor readable and the
    // next pass would report it again.
    if (read(fd, &byte, 1) != 1)
        journal->entries.push_back("read failed");
    if (journal->toFree)
    {
        journal->api->watch_free(journal->toFree);
        journal->toFree = nullptr;
    }
}

void timeoutCallback(AvahiTimeout*, void* userdata)
{
    static_cast<Journal*>(userdata)->entries.push_back("timeout");
}

struct Pipe
{
    int fds[2];
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void send() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

class BonjourPollTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        poll.attachLoopThread();
        journal.api = poll.api();
    }

    // One pass as the back ends run it, bounded so no test can hang.
    int pass(int maxWaitMs = 2000)
    {
        BonjourPoll::Pass p;
        poll.prepare(p, maxWaitMs);
        // Keeps the wait that prepare settled on, which is maxWaitMs unless a timeout is due
        // sooner, so tests can check it after the pass.
        lastTimeout = p.timeoutMs;
        const int result = poll.wait(p);
        poll.dispatch(p);
        return result;
    }

    BonjourPoll poll;
    Journal journal;
    int lastTimeout = 0;
};

TEST_F(BonjourPollTest, ReadyWatchIsDispatchedWithItsEvents)
{
    Pipe p;
    const AvahiPoll* api = poll.api();
    AvahiWatch* watch = api->watch_new(api, p.fds[0], AVAHI_WATCH_IN, &watchCallback, &journal);
    p.send();
    EXPECT_EQ(pass(), 1);
    ASSERT_EQ(journal.entries, std::vector<std::string>{"watch " + std::to_string(p.fds[0]) + " in"});
    EXPECT_EQ(journal.seenEvents, AVAHI_WATCH_IN);
    // Outside its callback a watch reports nothing.
    EXPECT_EQ(api->watch_get_events(watch), 0);

    // A watch asking for nothing is not dispatched.
    api->watch_update(watch, static_cast<AvahiWatchEvent>(0));
    p.send();
    pass(50);
    EXPECT_EQ(journal.entries.size(), 1u);
    api->watch_free(watch);
}

TEST_F(BonjourPollTest, WatchFreedByAnEarlierCallbackOfThePassIsNotRun)
{
    Pipe first, second;
    const AvahiPoll* api = poll.api();
    AvahiWatch* a = api->watch_new(api, first.fds[0], AVAHI_WATCH_IN, &watchCallback, &journal);
    AvahiWatch* b = api->watch_new(api, second.fds[0], AVAHI_WATCH_IN, &watchCallback, &journal);
    // Both pipes are readable in the same pass, so b is already marked ready when the callback of
    // a frees it; dispatch must notice that before running b.
    journal.toFree = b;
    first.send();
    second.send();
    pass();
    EXPECT_EQ(journal.entries, std::vector<std::string>{"watch " + std::to_string(first.fds[0]) + " in"});
    // And it is gone from later passes too.
    pass(50);
    EXPECT_EQ(journal.entries.size(), 1u);
    api->watch_free(a);
}

TEST_F(BonjourPollTest, TimeoutFiresOnceWhenDueAndBoundsTheWait)
{
    const AvahiPoll* api = poll.api();
    const auto start = std::chrono::steady_clock::now();
    struct timeval due = inMilliseconds(100);
    AvahiTimeout* timeout = api->timeout_new(api, &due, &timeoutCallback, &journal);

    // Without the timeout each pass would sleep its full 10 s.
    while (journal.entries.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        pass(10000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(journal.entries, std::vector<std::string>{"timeout"});
    // The limit is 10 ms under the 100 ms delay because the due time is wall-clock while elapsed
    // is measured on the steady clock.
    EXPECT_GE(elapsed, std::chrono::milliseconds(90));
    EXPECT_LT(elapsed, std::chrono::seconds(5));

    // Fired timeouts stay quiet until re-armed; a disabled one sets no limit.
    pass(50);
    EXPECT_EQ(lastTimeout, 50);
    EXPECT_EQ(journal.entries.size(), 1u);

    // An overdue timeout has to give a wait of 0, not a negative number, which would mean waiting
    // without limit.
    struct timeval past = inMilliseconds(-10);
    api->timeout_update(timeout, &past);
    pass();
    EXPECT_EQ(lastTimeout, 0);
    EXPECT_EQ(journal.entries.size(), 2u);

    // A null time disables the timeout. Only prepare is run here, since waiting with -1 and
    // nothing due would block forever.
    api->timeout_update(timeout, nullptr);
    BonjourPoll::Pass p;
    poll.prepare(p, -1);
    EXPECT_EQ(p.timeoutMs, -1);
    api->timeout_free(timeout);
}

TEST_F(BonjourPollTest, ChangeFromAnotherThreadWakesABlockedLoop)
{
    const AvahiPoll* api = poll.api();
    BonjourPoll::Pass p;
    // Prepared before the other thread adds its timeout, so this pass still has the full 10 s
    // limit and only a wake-up can end the wait early.
    poll.prepare(p, 10000);

    AvahiTimeout* timeout = nullptr;
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        struct timeval now = inMilliseconds(0);
        timeout = api->timeout_new(api, &now, &timeoutCallback, &journal);
    });
    const auto start = std::chrono::steady_clock::now();
    poll.wait(p);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Joined before timeout is read, since the other thread assigns it.
    other.join();
    EXPECT_LT(elapsed, std::chrono::seconds(5));

    // The next pass sees the new timeout at once.
    pass();
    EXPECT_EQ(journal.entries, std::vector<std::string>{"timeout"});
    api->timeout_free(timeout);
}

TEST_F(BonjourPollTest, DueTimeoutsFireInDueOrder)
{
    const AvahiPoll* api = poll.api();
    // The later one is registered first, so running timeouts in registration order would give
    // late, early and fail.
    struct timeval lateDue = inMilliseconds(-5);
    struct timeval earlyDue = inMilliseconds(-50);
    std::vector<std::string> order;
    struct Recorder
    {
        std::vector<std::string>* order;
        const char* name;
    } lateRecorder{&order, "late"}, earlyRecorder{&order, "early"};
    auto record = [](AvahiTimeout*, void* userdata) {
        Recorder* r = static_cast<Recorder*>(userdata);
        r->order->push_back(r->name);
    };
    AvahiTimeout* a = api->timeout_new(api, &lateDue, record, &lateRecorder);
    AvahiTimeout* b = api->timeout_new(api, &earlyDue, record, &earlyRecorder);
    pass();
    EXPECT_EQ(order, (std::vector<std::string>{"early", "late"}));
    api->timeout_free(a);
    api->timeout_free(b);
}

} // namespace
