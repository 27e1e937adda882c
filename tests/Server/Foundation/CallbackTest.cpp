/*
 * Checks a callable wrapper that may hold a member function with its target, a plain function or
 * lambda, or nothing. For a member function the ownership policy decides whether the target's
 * reference count is touched at once, only on request, or not at all. A caller retains the target,
 * makes the call and releases it again; retainInstanceOnce() leaves that release to the callback
 * object's destructor or to an assignment over it. Binding fixes arguments one by one and yields a
 * shorter callback that still answers for the original target.
 */
#include "Server/Foundation/Callback.h"

#include "ObjectProbes.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Callback;
using Vantrell::Foundation::DoNothingOwnershipPolicy;
using Vantrell::Foundation::NullType;
using Vantrell::Foundation::ReferenceOwnershipPolicy;
using Vantrell::Foundation::RefCountedObject;
using Vantrell::Foundation::TypeList;
using ObjectProbes::Fate;
using ObjectProbes::Probe;

namespace {

typedef Callback<void> VoidCallback;
// Argument types form a nested chain that ends in NullType; a callback without arguments leaves
// the list out.
typedef Callback<int, TypeList<int, TypeList<int, NullType>>> AddCallback;
typedef Callback<std::string, TypeList<std::string, TypeList<int, TypeList<std::string, NullType>>>> JoinCallback;

// The separators make a swapped or misplaced argument visible in the result.
std::string join(const std::string& a, int b, const std::string& c)
{
    return a + "|" + std::to_string(b) + "|" + c;
}

int twice(int value)
{
    return 2 * value;
}

// Not reference-counted: reachable only with the do-nothing policy.
struct Plain
{
    int calls = 0;
    void hit() { ++calls; }
};

class Holder : public RefCountedObject
{
public:
    int countDuringCall = 0;
    // The by-value parameter is itself a counted pointer, so the count read here includes it.
    void take(AutoPtr<Probe> probe) { countDuringCall = probe->referenceCount(); }
};

} // namespace

TEST(Callback, EmptyCallbackAnswersNothingAndThrowsWhenCalled)
{
    VoidCallback empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_FALSE(empty.isClassMemberCallback());
    EXPECT_EQ(empty.getClassType(), typeid(void));
    EXPECT_EQ(empty.getInstancePointer(), nullptr);
    EXPECT_FALSE(empty.retainInstance());
    // Allowed without a target, although the retain above reported failure.
    empty.releaseInstance();
    EXPECT_THROW(empty(), Poco::NullPointerException);

    // Binding an empty callback succeeds; calling the result throws.
    Callback<int, TypeList<int, NullType>> emptyWithArgument;
    EXPECT_THROW(emptyWithArgument.bind<0>(1)(), Poco::NullPointerException);

    // A null function pointer counts as no callable at all, rather than as one that fails when
    // called.
    int (*none)(int) = nullptr;
    EXPECT_TRUE((Callback<int, TypeList<int, NullType>>(none)).isEmpty());
}

TEST(Callback, DefaultMemberCallbackRetainsOnlyAroundACall)
{
    Fate fate;
    // Deletion is deferred so that the callback can still be asked about its target after the last
    // release.
    Probe* probe = new Probe(&fate, true);
    probe->offset = 1;
    AddCallback add(probe, &Probe::add);
    EXPECT_EQ(probe->referenceCount(), 1);
    EXPECT_TRUE(add.isClassMemberCallback());
    EXPECT_EQ(add.getClassType(), typeid(Probe));
    EXPECT_EQ(add.getInstancePointer(), static_cast<void*>(probe));
    // The probe's offset takes part: 1 + 2 + 3 = 6, so the call reached this very object.
    EXPECT_EQ(add(2, 3), 6);

    EXPECT_TRUE(add.retainInstance());
    EXPECT_EQ(probe->referenceCount(), 2);
    add.releaseInstance();
    EXPECT_EQ(probe->referenceCount(), 1);

    probe->release();
    // The callback holds no reference of its own by default, so the pointer alone says nothing
    // about life; the result of the retain must be checked before calling.
    EXPECT_FALSE(add.retainInstance());
    EXPECT_EQ(add.getInstancePointer(), static_cast<void*>(probe)); // still answers, stale
    probe->destroyNow();
}

TEST(Callback, ReferencePolicyKeepsTheTargetAliveAsLongAsTheHandler)
{
    Fate fate;
    AutoPtr<Probe> probe(new Probe(&fate));
    {
        AddCallback add(probe.get(), &Probe::add, ReferenceOwnershipPolicy<Probe>());
        EXPECT_EQ(probe->referenceCount(), 2);
        AddCallback copy(add);
        AddCallback assigned;
        assigned = copy;
        // Copying and assigning add nothing: the three callbacks together account for a single
        // reference, and the other belongs to probe.
        EXPECT_EQ(probe->referenceCount(), 2);
        // Gives up the test's own reference, so from here the callbacks alone keep the target
        // alive.
        probe = static_cast<Probe*>(nullptr);
        EXPECT_EQ(fate.deleteInstanceCalls, 0);
        EXPECT_EQ(assigned(1, 1), 2);
    }
    EXPECT_EQ(fate.deleteInstanceCalls, 1);
}

TEST(Callback, DoNothingPolicyNeverTouchesTheCount)
{
    AutoPtr<Probe> probe(new Probe);
    AddCallback add(probe.get(), &Probe::add, DoNothingOwnershipPolicy<Probe>());
    // Reports success without counting anything, so the target's lifetime is left to the caller.
    EXPECT_TRUE(add.retainInstance());
    add.releaseInstance();
    EXPECT_EQ(probe->referenceCount(), 1);

    Plain plain;
    VoidCallback hit(&plain, &Plain::hit, DoNothingOwnershipPolicy<Plain>());
    EXPECT_TRUE(hit.isClassMemberCallback());
    EXPECT_EQ(hit.getClassType(), typeid(Plain));
    EXPECT_TRUE(hit.retainInstance());
    hit();
    EXPECT_EQ(plain.calls, 1);
}

TEST(Callback, CallableCallbackHasNoTargetAndAlwaysRetains)
{
    int seen = 0;
    Callback<void, TypeList<int, NullType>> lambda([&seen](int value) { seen = value; });
    EXPECT_FALSE(lambda.isClassMemberCallback());
    EXPECT_EQ(lambda.getClassType(), typeid(void));
    EXPECT_EQ(lambda.getInstancePointer(), nullptr);
    // With no target there is nothing that could have died, so retaining succeeds.
    EXPECT_TRUE(lambda.retainInstance());
    lambda(7);
    EXPECT_EQ(seen, 7);

    Callback<int, TypeList<int, NullType>> function(&twice);
    EXPECT_EQ(function(21), 42);
}

TEST(Callback, BindingInsertsTheValueAtItsPosition)
{
    JoinCallback three(&join);
    struct Case
    {
        std::string got;
        std::string expected;
    };
    // A bound position disappears and the later ones move down. After bind<1>(5) the string that
    // was third is at position 1, so bind<1>("y") fills it and "x" goes first: "x|5|y".
    const Case cases[] = {
        {three.bind<0>("a")(1, "c"), "a|1|c"},
        {three.bind<1>(5)("a", "c"), "a|5|c"},
        {three.bind<2>("z")("a", 1), "a|1|z"},
        {three.bind<1>(5).bind<1>("y")("x"), "x|5|y"},
        {three.bindAll("p", 2, "q")(), "p|2|q"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);

    // Weighting the first argument by ten tells the order apart: 1 and 2 give 12, swapped they
    // would give 21.
    AddCallback add([](int a, int b) { return a * 10 + b; });
    Callback<int> bound = add.bindAll(1, 2);
    EXPECT_EQ(bound(), 12);
}

TEST(Callback, BoundCallbackAnswersForTheTargetItWraps)
{
    Fate fate;
    Probe* probe = new Probe(&fate, true);
    AddCallback add(probe, &Probe::add);
    // Position 0 is used twice because the second argument moves there once the first is bound.
    Callback<int> bound = add.bind<0>(1).bind<0>(2);
    EXPECT_EQ(probe->referenceCount(), 1);
    EXPECT_TRUE(bound.isClassMemberCallback());
    EXPECT_EQ(bound.getClassType(), typeid(Probe));
    EXPECT_EQ(bound.getInstancePointer(), static_cast<void*>(probe));
    EXPECT_TRUE(bound.retainInstance());
    EXPECT_EQ(probe->referenceCount(), 2);
    bound.releaseInstance();
    EXPECT_EQ(bound(), 3);

    probe->release();
    EXPECT_FALSE(bound.retainInstance());
    probe->destroyNow();
}

TEST(Callback, RetainedFlagBelongsToOneCallbackObject)
{
    AutoPtr<Probe> probe(new Probe);
    {
        AddCallback dispatcherCopy(probe.get(), &Probe::add);
        EXPECT_TRUE(dispatcherCopy.retainInstanceOnce());
        EXPECT_TRUE(dispatcherCopy.retainInstanceOnce()); // no second reference
        EXPECT_EQ(probe->referenceCount(), 2);
        {
            // The copy must not inherit the retained flag, or its destruction would give back a
            // reference it never took, and the count would fall to 1.
            AddCallback copy(dispatcherCopy);
        }
        EXPECT_EQ(probe->referenceCount(), 2);
    }
    EXPECT_EQ(probe->referenceCount(), 1);
}

TEST(Callback, AssigningOverARetainedCallbackGivesItsReferenceBack)
{
    AutoPtr<Probe> first(new Probe);
    AutoPtr<Probe> second(new Probe);
    {
        AddCallback callback(first.get(), &Probe::add);
        ASSERT_TRUE(callback.retainInstanceOnce());
        EXPECT_EQ(first->referenceCount(), 2);
        // The old target's reference is returned here and the flag cleared, otherwise the next
        // retainInstanceOnce() would take no reference on the second probe.
        callback = AddCallback(second.get(), &Probe::add);
        EXPECT_EQ(first->referenceCount(), 1);
        EXPECT_TRUE(callback.retainInstanceOnce());
        EXPECT_EQ(second->referenceCount(), 2);
    }
    EXPECT_EQ(first->referenceCount(), 1);
    EXPECT_EQ(second->referenceCount(), 1);
}

TEST(Callback, FailedRetainIsNotGivenBack)
{
    Fate fate;
    Probe* probe = new Probe(&fate, true);
    probe->release();
    {
        // The failed retain must leave the flag unset: by the time this callback is destroyed the
        // probe has been freed, and a release would touch dead memory.
        AddCallback callback(probe, &Probe::add);
        EXPECT_FALSE(callback.retainInstanceOnce());
        // The dying target may be freed before the dispatcher's copy goes away.
        probe->destroyNow();
    }
    EXPECT_EQ(fate.destructorRuns, 1);
}

TEST(Callback, MemberTakingAnAutoPtrByValueGetsItsOwnReference)
{
    AutoPtr<Holder> holder(new Holder);
    AutoPtr<Probe> probe(new Probe);
    Callback<void, TypeList<AutoPtr<Probe>, NullType>> take(holder.get(), &Holder::take);
    take(probe);
    EXPECT_EQ(holder->countDuringCall, 2);
    EXPECT_EQ(probe->referenceCount(), 1);
}
