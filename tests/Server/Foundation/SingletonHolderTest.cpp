/*
 * Checks how a lazily creating holder builds, hands out and disposes of one object, also when
 * threads compete. Small probe types record in static members what their constructors and
 * destructors did; each test drives a holder through get() and freeInstance() and then reads those
 * records. Since the records outlive a test, the fixture resets the counters of Counted before
 * each one. After freeInstance() a holder stays closed, and get() throws from then on.
 */
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/SingletonHolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

template <class T>
using Holder = Vantrell::Foundation::SingletonHolder<T>;

namespace {

// The counters are atomic because a holder that built twice would do so from several threads at
// once.
struct Counted
{
    static std::atomic<int> constructed;
    static std::atomic<int> destroyed;
    Counted()
    {
        ++constructed;
        // Long enough that the other first callers arrive while construction runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Counted() { ++destroyed; }
};
std::atomic<int> Counted::constructed{0};
std::atomic<int> Counted::destroyed{0};

struct SingletonHolder : testing::Test
{
    void SetUp() override
    {
        Counted::constructed = 0;
        Counted::destroyed = 0;
    }
};

} // namespace

TEST_F(SingletonHolder, ConcurrentFirstCallsShareOneInstance)
{
    Holder<Counted> holder;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and no lock is needed.
    std::vector<Counted*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = holder.get(); });
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(Counted::constructed, 1);
    for (Counted* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

TEST_F(SingletonHolder, FreeDeletesOnceAndRefusesLaterGets)
{
    {
        Holder<Counted> holder;
        holder.get();
        holder.freeInstance();
        EXPECT_EQ(Counted::destroyed, 1);
        // The second call must find nothing to delete, so the count stays at 1.
        holder.freeInstance();
        EXPECT_EQ(Counted::destroyed, 1);
        try
        {
            holder.get();
            FAIL() << "get() after release must throw";
        }
        catch (const Poco::NotFoundException& e)
        {
            EXPECT_EQ(e.message(), "Singleton has already been released!");
            EXPECT_EQ(e.code(), 0);
        }
    }
    // The holder's destructor has nothing left to dispose of.
    EXPECT_EQ(Counted::destroyed, 1);
    EXPECT_EQ(Counted::constructed, 1);
}

TEST_F(SingletonHolder, FreeOfEmptyHolderOnlyMarksReleased)
{
    Holder<Counted> holder;
    holder.freeInstance();
    EXPECT_THROW(holder.get(), Poco::NotFoundException);
    EXPECT_EQ(Counted::constructed, 0);
}

TEST_F(SingletonHolder, DestructorDisposesOfInstance)
{
    {
        Holder<Counted> holder;
        holder.get();
    }
    EXPECT_EQ(Counted::destroyed, 1);
}

namespace {

// Throws on the first construction and succeeds from the second, so the attempt count tells
// whether get() really tried again.
struct FailsOnce
{
    static int attempts;
    FailsOnce()
    {
        if (++attempts == 1)
            throw Poco::IOException("first attempt fails");
    }
};
int FailsOnce::attempts = 0;

} // namespace

TEST_F(SingletonHolder, FailedConstructionLeavesHolderEmptyForRetry)
{
    Holder<FailsOnce> holder;
    EXPECT_THROW(holder.get(), Poco::IOException);
    FailsOnce* p = holder.get();
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(FailsOnce::attempts, 2);
    EXPECT_EQ(holder.get(), p);
}

namespace {

struct SelfReaching;
// Defined at namespace scope, ahead of the full type, because the constructor below must name the
// very holder that is building it.
Holder<SelfReaching> selfReachingHolder;

struct SelfReaching
{
    static bool innerThrewIllegalState;
    SelfReaching()
    {
        try
        {
            selfReachingHolder.get();
        }
        catch (const Poco::IllegalStateException&)
        {
            innerThrewIllegalState = true;
            // Rethrown so that the outer get() sees its construction fail; swallowing it here
            // would let the object be built.
            throw;
        }
    }
};
bool SelfReaching::innerThrewIllegalState = false;

} // namespace

TEST_F(SingletonHolder, ConstructorReachingOwnInstanceFailsInsteadOfDeadlocking)
{
    EXPECT_THROW(selfReachingHolder.get(), Poco::IllegalStateException);
    EXPECT_TRUE(SelfReaching::innerThrewIllegalState);

    // Another thread is not mistaken for the constructing one afterwards.
    std::thread other([] { EXPECT_THROW(selfReachingHolder.get(), Poco::IllegalStateException); });
    other.join();
}

namespace {

struct Slow
{
    static std::atomic<bool> constructing;
    Slow()
    {
        constructing = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
};
std::atomic<bool> Slow::constructing{false};

} // namespace

TEST_F(SingletonHolder, ReleaseDuringConstructionDisposesOfTheNewInstance)
{
    Holder<Slow> holder;
    std::thread builder([&] { EXPECT_NE(holder.get(), nullptr); });
    // Waits until the constructor is running, so that freeInstance() arrives in the middle of the
    // 100 ms build.
    while (!Slow::constructing)
        std::this_thread::yield();
    holder.freeInstance(); // waits for the constructor, then takes the instance
    builder.join();
    EXPECT_THROW(holder.get(), Poco::NotFoundException);
}

namespace {

struct Component : Vantrell::Foundation::RefCountedObject
{
    static std::atomic<int> destroyed;
    ~Component() override { ++destroyed; }
};
std::atomic<int> Component::destroyed{0};

} // namespace

TEST_F(SingletonHolder, CountedComponentIsReleasedAndOutlivesItsHolders)
{
    Holder<Component> holder;
    Vantrell::Foundation::AutoPtr<Component> user;
    {
        Component* component = holder.get();
        EXPECT_EQ(component->referenceCount(), 1);
        // Takes the reference that user adopts: the count goes from 1 to 2, the assignment adds
        // none, and freeInstance() drops the holder's, leaving 1.
        component->retain();
        user = component;
    }
    holder.freeInstance();
    EXPECT_EQ(Component::destroyed, 0);
    EXPECT_EQ(user->referenceCount(), 1);
    user = nullptr;
    EXPECT_EQ(Component::destroyed, 1);
}
