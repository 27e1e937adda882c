/*
 * Pins down how a WeakPtr registers with its target's delete event and what becomes of that
 * registration when the target dies or the pointer is reassigned. The tests look from both ends:
 * the pointer's registrationId() and the target's registrationCount(). Results of destruction go
 * into Fate objects or local flags that outlive the target, because the target itself can't be
 * read afterwards. Where destruction is deferred, release() must come before destroyNow(), and
 * between the two the object is dying but still in memory.
 */
#include "Server/Foundation/WeakPtr.h"

#include "ObjectProbes.h"

#include <gtest/gtest.h>

#include <functional>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Callback;
using Vantrell::Foundation::NullType;
using Vantrell::Foundation::RefCountedObject;
using Vantrell::Foundation::RefCountedObjectWithDeleteEvent;
using Vantrell::Foundation::TypeList;
using Vantrell::Foundation::WeakPtr;
using ObjectProbes::Fate;
using ObjectProbes::Target;

namespace {

// All 64 bits set: the id reported by a weak pointer that holds no registration.
const uint64_t NOT_REGISTERED = ~uint64_t(0);

size_t registrations(Target* target)
{
    return target->deleteEvent().registrationCount();
}

// A target whose derived part sits before its delete-event part, so the two addresses differ.
struct Padding
{
    virtual ~Padding() = default;
    char bytes[24] = {};
};

class PaddedTarget : public Padding, public RefCountedObjectWithDeleteEvent
{
public:
    explicit PaddedTarget(bool* derivedGone)
        : _derivedGone(derivedGone)
    {
    }
    // A derived destructor's body runs before its base destructors, so the flag is already true
    // when the delete-event base is torn down.
    ~PaddedTarget() override
    {
        *_derivedGone = true;
    }

private:
    bool* _derivedGone;
};

// Runs a hook each time a weak pointer asks for its delete event.
class HookedTarget : public Target
{
public:
    using Target::Target;
    // The hook runs before the event is handed out, which places it in the middle of a weak
    // pointer's registration.
    DeleteEvent& deleteEvent() override
    {
        if (onDeleteEvent)
            onDeleteEvent();
        return Target::deleteEvent();
    }
    std::function<void()> onDeleteEvent;
};

} // namespace

TEST(WeakPtr, DefaultConstructedIsEmpty)
{
    WeakPtr<Target> weak;
    EXPECT_TRUE(weak.get().isNull());
    EXPECT_EQ(weak.registrationId(), NOT_REGISTERED);
}

TEST(WeakPtr, GetReturnsTheLiveTargetWithOneMoreReference)
{
    AutoPtr<Target> target(new Target);
    WeakPtr<Target> weak(target);
    EXPECT_EQ(target->referenceCount(), 1);
    {
        AutoPtr<Target> strong = weak.get();
        EXPECT_EQ(strong.get(), target.get());
        EXPECT_EQ(target->referenceCount(), 2);
    }
    EXPECT_EQ(target->referenceCount(), 1);
}

TEST(WeakPtr, GetIsEmptyFromTheLastReleaseThroughADeferredDestruction)
{
    Fate fate;
    // Passing true keeps the object in memory after its last release, until destroyNow() is
    // called.
    Target* target = new Target(&fate, true);
    WeakPtr<Target> weak(target);
    EXPECT_NE(weak.registrationId(), NOT_REGISTERED);

    testing::internal::CaptureStderr();
    target->release();
    EXPECT_EQ(fate.deleteInstanceCalls, 1);
    EXPECT_TRUE(weak.get().isNull()); // the object still exists, but is dying
    // Asking a dying object for a reference must give null quietly, with nothing written to
    // stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    target->destroyNow();
    EXPECT_TRUE(weak.get().isNull());
    EXPECT_EQ(weak.registrationId(), NOT_REGISTERED);
}

TEST(WeakPtr, OutlivesItsTargetAndCanObserveAnother)
{
    Fate fate;
    WeakPtr<Target> weak;
    WeakPtr<Target> copy;
    {
        AutoPtr<Target> first(new Target(&fate));
        weak = first;
        copy = weak;
    }
    // The AutoPtr held the only strong reference, so leaving the block destroyed the target
    // although two weak pointers were observing it.
    EXPECT_EQ(fate.destructorRuns, 1);
    EXPECT_TRUE(weak.get().isNull());
    EXPECT_EQ(weak.registrationId(), NOT_REGISTERED);
    EXPECT_EQ(copy.registrationId(), NOT_REGISTERED);

    // Nothing of the first target may be touched now (the sanitizer build checks that).
    AutoPtr<Target> second(new Target);
    weak = second;
    EXPECT_EQ(weak.get().get(), second.get());
    EXPECT_EQ(registrations(second.get()), 1u);
}

TEST(WeakPtr, ObservingADyingObjectIsEmptyAndSilent)
{
    Fate fate;
    Target* target = new Target(&fate, true);
    target->release();

    testing::internal::CaptureStderr();
    WeakPtr<Target> constructed(target);
    WeakPtr<Target> assigned;
    assigned = target;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(constructed.get().isNull());
    EXPECT_TRUE(assigned.get().isNull());
    // Neither the constructor nor the assignment may leave a callback on an object whose last
    // reference has gone.
    EXPECT_EQ(registrations(target), 0u);
    target->destroyNow();
}

TEST(WeakPtr, CopiesRegisterIndependently)
{
    AutoPtr<Target> target(new Target);
    WeakPtr<Target> original(target);
    {
        WeakPtr<Target> copy(original);
        EXPECT_EQ(registrations(target.get()), 2u);
        EXPECT_NE(copy.registrationId(), original.registrationId());
        EXPECT_EQ(copy.get().get(), target.get());
    }
    EXPECT_EQ(registrations(target.get()), 1u);
    EXPECT_EQ(original.get().get(), target.get());

    WeakPtr<Target> assignedCopy;
    assignedCopy = original;
    EXPECT_EQ(registrations(target.get()), 2u);
    // The cast gives the null pointer the type Target*, which selects the assignment from a raw
    // pointer.
    assignedCopy = static_cast<Target*>(nullptr);
    EXPECT_EQ(registrations(target.get()), 1u);
    EXPECT_TRUE(assignedCopy.get().isNull());
}

TEST(WeakPtr, ReassigningTheSameTargetRenewsTheRegistration)
{
    AutoPtr<Target> target(new Target);
    WeakPtr<Target> weak(target);
    const uint64_t firstId = weak.registrationId();
    weak = target;
    // A larger id proves a fresh registration, and the count of 1 proves that the previous one was
    // removed rather than left behind.
    EXPECT_GT(weak.registrationId(), firstId);
    EXPECT_EQ(registrations(target.get()), 1u);
    weak = weak;
    EXPECT_EQ(registrations(target.get()), 1u);
    EXPECT_EQ(weak.get().get(), target.get());
}

TEST(WeakPtr, TargetDyingFromTheAssignmentsOwnReferenceEndsEmpty)
{
    Fate fate;
    AutoPtr<HookedTarget> last(new HookedTarget(&fate));
    HookedTarget* raw = last.get();
    // While the weak pointer holds its temporary reference, the caller's goes away; the
    // destruction then starts from the weak pointer's own release and calls back into it.
    raw->onDeleteEvent = [&] { last = static_cast<HookedTarget*>(nullptr); };
    // The reference count goes from 1 (last) to 2 (the temporary), back to 1 when the hook clears
    // last, then to 0 when the temporary is released, all inside this constructor.
    WeakPtr<HookedTarget> weak(raw);

    // The object behind raw is gone, so only fate and the weak pointer may be examined.
    EXPECT_EQ(fate.destructorRuns, 1);
    EXPECT_TRUE(weak.get().isNull());
    EXPECT_EQ(weak.registrationId(), NOT_REGISTERED);
}

TEST(DeleteEvent, FiresAfterTheDerivedPartsWithTheAddressOfItsOwnPart)
{
    bool derivedGone = false;
    bool derivedGoneAtFiring = false;
    void* firedWith = nullptr;
    PaddedTarget* target = new PaddedTarget(&derivedGone);
    void* eventPart = static_cast<RefCountedObjectWithDeleteEvent*>(target);
    // If both addresses were equal, the later check of firedWith could not tell which part's
    // address was passed.
    ASSERT_NE(eventPart, static_cast<void*>(target));

    target->deleteEvent().registerCallback(
        Callback<void, TypeList<void*, NullType>>([&](void* address) {
            firedWith = address;
            derivedGoneAtFiring = derivedGone;
        }));
    int calls = 0;
    target->deleteEvent().registerCallback(Callback<void, TypeList<void*, NullType>>([&](void*) { ++calls; }));
    // The reference that came with new is the only one, so this release destroys the target and
    // fires the event.
    target->release();

    // The address is only compared, not dereferenced, since the object no longer exists here.
    EXPECT_EQ(firedWith, eventPart);
    EXPECT_TRUE(derivedGoneAtFiring);
    EXPECT_EQ(calls, 1);
}
