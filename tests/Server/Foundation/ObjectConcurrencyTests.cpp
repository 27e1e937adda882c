// Races between threads sharing reference-counted objects, weak pointers and events. Built
// also under ThreadSanitizer; every loop is bounded.
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/SpinLock.h"
#include "Server/Foundation/SyncEvent.h"
#include "Server/Foundation/WeakPtr.h"

#include "ObjectProbes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Callback;
using Vantrell::Foundation::NullType;
using Vantrell::Foundation::RefCountedObject;
using Vantrell::Foundation::SpinLock;
using Vantrell::Foundation::SyncEvent;
using Vantrell::Foundation::TypeList;
using Vantrell::Foundation::WeakPtr;
using ObjectProbes::Fate;
using ObjectProbes::Probe;
using ObjectProbes::Target;

namespace {

// Must stay even: the event tests below split the threads or registrations in half and expect
// exactly THREADS / 2 or half of the total to remain.
const int THREADS = 8;

// Lets a group of threads start their racing part together.
class StartLine
{
public:
    explicit StartLine(int runners)
        : _waiting(runners)
    {
    }
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // The last thread to arrive brings the count to 0 and wakes the others. The predicate is
        // needed because a wait can end spuriously, which would let one thread start before the
        // rest are there.
        if (--_waiting == 0)
            _go.notify_all();
        else
            _go.wait(lock, [this] { return _waiting == 0; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _go;
    int _waiting;
};

// Runs body(0) to body(count - 1), each on its own thread, and returns only after joining them.
// Callers can therefore capture locals by reference and read plain results afterwards without a
// lock.
template <class F>
void runTogether(int count, F body)
{
    StartLine start(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            start.arriveAndWait();
            body(i);
        });
    for (std::thread& t : threads)
        t.join();
}

typedef SyncEvent<void, TypeList<void*, NullType>> Event;
typedef Callback<void, TypeList<void*, NullType>> EventCallback;

// Registers on a shared event for its whole life, as observers of the engine do.
class Listener : public RefCountedObject
{
public:
    Listener(Event* event, std::atomic<int>* calls)
        : _event(event)
        , _calls(calls)
    {
        // Registration comes last in construction: _alive already holds its marker through its
        // member initialiser, so a fire from another thread right after this line finds a listener
        // that passes the check in onFired.
        _id = _event->registerCallback(EventCallback(this, &Listener::onFired));
    }
    ~Listener() override
    {
        // Unregistering must come before _alive is cleared. A callback that still got in after
        // this call had returned would then find 0 instead of the marker and fail the test.
        _event->unregisterCallback(_id);
        _alive = 0;
    }
    void onFired(void*)
    {
        // A call that reached a dying or freed listener shows up here or in the sanitizer.
        EXPECT_EQ(_alive, 0x600d);
        ++*_calls;
    }

private:
    Event* _event;
    std::atomic<int>* _calls;
    uint64_t _id = 0;
    int _alive = 0x600d;
};

} // namespace

TEST(ObjectConcurrency, SharedTargetDiesOnceWhileThreadsCopyAndDropPointers)
{
    for (int round = 0; round < 20; ++round)
    {
        Fate fate;
        AutoPtr<Target> source(new Target(&fate));
        std::vector<AutoPtr<Target>> own(THREADS, source);
        std::vector<WeakPtr<Target>> survivors(THREADS, WeakPtr<Target>(source));
        // From here the strong references are those in own, one per thread, so the target dies
        // when the last thread clears its element.
        source = static_cast<Target*>(nullptr);
        std::atomic<int> revived{0};

        runTogether(THREADS, [&](int i) {
            // Thread 0 lets go at step 50 and thread 7 at 50 + 37 * 7 = 309. Both lie below 400,
            // so threads look through their weak pointers before, during and after the target's
            // death.
            const int releaseAt = 50 + 37 * i;
            bool emptySeen = false;
            for (int step = 0; step < 400; ++step)
            {
                if (step == releaseAt)
                    own[i] = static_cast<Target*>(nullptr);
                if (!own[i].isNull())
                {
                    AutoPtr<Target> copy(own[i]);
                    WeakPtr<Target> dropped(copy);
                    // The strong pointers own[i] and copy keep the target alive in this block, so
                    // the weak pointer has to resolve.
                    AutoPtr<Target> again = dropped.get();
                    EXPECT_FALSE(again.isNull());
                }
                WeakPtr<Target> copyOfSurvivor(survivors[i]);
                AutoPtr<Target> got = survivors[i].get();
                if (got.isNull())
                    emptySeen = true;
                else if (emptySeen)
                    ++revived;
            }
        });

        EXPECT_EQ(fate.deleteInstanceCalls, 1);
        EXPECT_EQ(fate.destructorRuns, 1);
        EXPECT_EQ(revived, 0);
        for (const WeakPtr<Target>& weak : survivors)
        {
            EXPECT_TRUE(weak.get().isNull());
            // A weak pointer whose target has died must report the id with all bits set, so a
            // stale registration id does not linger.
            EXPECT_EQ(weak.registrationId(), ~uint64_t(0));
        }
    }
}

TEST(ObjectConcurrency, TwoThreadsReleasingTheLastReferencesDeleteOnce)
{
    for (int round = 0; round < 300; ++round)
    {
        Fate fate;
        Probe* probe = new Probe(&fate);
        // A new object already counts one reference, so this makes two, one for each thread to
        // release.
        probe->retain();
        runTogether(2, [&](int) { probe->release(); });
        EXPECT_EQ(fate.deleteInstanceCalls, 1);
    }
}

TEST(ObjectConcurrency, SpinLockExcludesOtherThreads)
{
    SpinLock lock;
    long counter = 0; // guarded by lock
    runTogether(THREADS, [&](int) {
        for (int i = 0; i < 20000; ++i)
        {
            // counter is a plain long, so this guard alone keeps increments from being lost. Eight
            // threads with 20000 rounds must reach exactly 160000.
            SpinLock::ScopedLock guard(lock);
            ++counter;
        }
    });
    EXPECT_EQ(counter, THREADS * 20000L);
}

TEST(ObjectConcurrency, WeakPtrDestroyedWhileItsTargetDies)
{
    for (int round = 0; round < 300; ++round)
    {
        Fate fate;
        AutoPtr<Target> target(new Target(&fate));
        // Raw pointers let the second thread run each WeakPtr destructor at a moment of its own,
        // while the first drops the last strong reference.
        std::vector<WeakPtr<Target>*> weaks;
        for (int i = 0; i < 4; ++i)
            weaks.push_back(new WeakPtr<Target>(target));
        runTogether(2, [&](int i) {
            if (i == 0)
                target = static_cast<Target*>(nullptr);
            else
                for (WeakPtr<Target>* weak : weaks)
                    delete weak;
        });
        EXPECT_EQ(fate.destructorRuns, 1);
    }
}

TEST(ObjectConcurrency, WeakPtrMovedOnWhileItsOldTargetDiesKeepsTheNewTarget)
{
    AutoPtr<Target> next(new Target);
    for (int round = 0; round < 500; ++round)
    {
        AutoPtr<Target> old(new Target);
        WeakPtr<Target> weak(old);
        runTogether(2, [&](int i) {
            if (i == 0)
                old = static_cast<Target*>(nullptr);
            else
                weak = next;
        });
        // Whichever thread wins, weak must end up on next. The cleanup done for the dying old
        // target must not clear a weak pointer that has already been assigned elsewhere.
        ASSERT_EQ(weak.get().get(), next.get()) << "round " << round;
    }
}

TEST(ObjectConcurrency, EventFiringRacesListenerDeathWithoutReachingDeadListeners)
{
    for (int round = 0; round < 60; ++round)
    {
        Event event;
        std::atomic<int> calls{0};
        std::vector<AutoPtr<Listener>> listeners;
        for (int i = 0; i < THREADS; ++i)
            listeners.push_back(new Listener(&event, &calls));

        // Threads 0, 2, 4 and 6 each kill the listener at their own index while 1, 3, 5 and 7 fire
        // five times each. No two threads touch the same vector element, so the vector needs no
        // lock.
        runTogether(THREADS, [&](int i) {
            if (i % 2 == 0)
                listeners[i] = static_cast<Listener*>(nullptr);
            else
                for (int f = 0; f < 5; ++f)
                    event.fire(nullptr);
        });
        // The four listeners at odd indexes are still alive and registered; the four dead ones
        // must have taken their registrations with them.
        EXPECT_EQ(event.registrationCount(), size_t(THREADS / 2));
    }
}

TEST(ObjectConcurrency, ConcurrentRegistrationsGetDistinctIds)
{
    Event event;
    const int perThread = 100;
    std::vector<std::vector<uint64_t>> ids(THREADS);
    std::atomic<int> calls{0};
    runTogether(THREADS, [&](int i) {
        for (int n = 0; n < perThread; ++n)
        {
            const uint64_t id = event.registerCallback(EventCallback([&calls](void*) { ++calls; }));
            // Each thread appends to its own inner vector, and the outer one was sized beforehand,
            // so no lock is needed.
            ids[i].push_back(id);
            if (n % 10 == 0)
                event.fire(nullptr);
            if (n % 2 == 0)
                event.unregisterCallback(id);
        }
    });
    std::set<uint64_t> all;
    for (const auto& list : ids)
        all.insert(list.begin(), list.end());
    // 8 * 100 = 800 distinct ids, with 1 as the smallest and 800 as the largest, leave no room for
    // a gap or a repeat, even though half were unregistered on the way.
    EXPECT_EQ(all.size(), size_t(THREADS * perThread));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), uint64_t(THREADS * perThread));
    EXPECT_EQ(event.registrationCount(), size_t(THREADS * perThread / 2));
}
