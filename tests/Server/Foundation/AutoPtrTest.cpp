/*
 * Checks a reference-counting smart pointer by reading the count on the object itself and the
 * tallies a Fate keeps of deletion requests and destructor runs. A raw pointer is adopted, so the
 * count stays at 1, while copying, converting or casting from another AutoPtr takes a further
 * reference, and a destroyed AutoPtr gives its own back. The DyingObject fixture supplies a target
 * that can no longer be retained, which shows what those same operations do when the retain fails.
 * A Fate is declared ahead of the pointers that report to it, so it can still be read after they
 * are gone.
 */
#include "Server/Foundation/AutoPtr.h"

#include "ObjectProbes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::RefCountedObject;
using ObjectProbes::Fate;
using ObjectProbes::Probe;

namespace {

// Compared with the whole captured output, so a second warning or stray text would fail the test
// as surely as a missing one.
const char* const FAILED_RETAIN_TEXT =
    "Warning: AutoPtr failed to retain object!\n\n*** entering tavr_debug_break ***\n\n\n";

// Shares only the base class with Probe, so casting a Probe to it has to fail.
class OtherProbe : public RefCountedObject
{
};

// A linked object: lets a test give up an object while taking a pointer it holds.
class Node : public RefCountedObject
{
public:
    explicit Node(Fate* fate)
        : _fate(fate)
    {
    }
    ~Node() override
    {
        // The tally lives outside the node, so it can still be read once the node is gone.
        ++_fate->destructorRuns;
    }
    // Released by the node's destructor, so a node that dies drops its hold on its successor.
    AutoPtr<Node> next;

private:
    Fate* _fate;
};

// A probe whose last reference has been released but whose deletion is deferred.
struct DyingObject : testing::Test
{
    void SetUp() override
    {
        // The true defers deletion: the release below counts a deleteInstance call, but the memory
        // stays valid until destroyNow().
        dying = new Probe(&fate, true);
        dying->release();
        ASSERT_EQ(fate.deleteInstanceCalls, 1);
    }
    void TearDown() override
    {
        // Runs after the test body's own pointers have gone, so their releases still reach an
        // existing object.
        dying->destroyNow();
    }
    Fate fate;
    Probe* dying = nullptr;
};

} // namespace

TEST(AutoPtr, AdoptsFreshObjectAndDeletesOnceAfterLastCopy)
{
    Fate fate;
    Probe* raw = new Probe(&fate);
    EXPECT_EQ(raw->referenceCount(), 1);
    {
        AutoPtr<Probe> first(raw);
        EXPECT_EQ(raw->referenceCount(), 1);
        {
            AutoPtr<Probe> second(first);
            EXPECT_EQ(raw->referenceCount(), 2);
            // Converting to the base type shares the one count in the object, so it rises from 2
            // to 3; leaving the block takes two off again.
            AutoPtr<RefCountedObject> base(second);
            EXPECT_EQ(raw->referenceCount(), 3);
        }
        EXPECT_EQ(raw->referenceCount(), 1);
        EXPECT_EQ(fate.deleteInstanceCalls, 0);
    }
    EXPECT_EQ(fate.deleteInstanceCalls, 1);
    EXPECT_EQ(fate.destructorRuns, 1);
}

TEST_F(DyingObject, CountStaysAtDeadMarkerAndRetainFails)
{
    EXPECT_EQ(dying->referenceCount(), -42);
    EXPECT_FALSE(dying->retain());
    EXPECT_EQ(dying->referenceCount(), -42);
    // The count is already at the marker, so further releases must neither move it nor ask for a
    // second deletion.
    dying->release();
    dying->release();
    EXPECT_EQ(dying->referenceCount(), -42);
    EXPECT_EQ(fate.deleteInstanceCalls, 1);
    EXPECT_EQ(fate.destructorRuns, 0);
}

TEST_F(DyingObject, RetainingOperationsYieldEmptyPointerAndWarnOnce)
{
    // The adopted pointer's own release is ignored by the dying object.
    const AutoPtr<Probe> source(dying);
    // Each entry builds or overwrites a pointer from the dying source and reports whether the
    // result is empty. The two assignments differ in their start: one must let go of a live
    // object, the other begins empty.
    const std::vector<std::pair<std::string, std::function<bool()>>> operations = {
        {"copy", [&] { AutoPtr<Probe> p(source); return p.isNull(); }},
        {"conversion", [&] { AutoPtr<RefCountedObject> p(source); return p.isNull(); }},
        {"assign", [&] { AutoPtr<Probe> p(new Probe); p = source; return p.isNull(); }},
        {"assign converted", [&] { AutoPtr<RefCountedObject> p; p.assign(source); return p.isNull(); }},
        {"cast", [&] { return source.cast<Probe>().isNull(); }},
    };
    for (const auto& operation : operations)
    {
        testing::internal::CaptureStderr();
        // Starts as false so that an operation that throws also fails the emptiness check.
        bool empty = false;
        EXPECT_NO_THROW(empty = operation.second()) << operation.first;
        EXPECT_TRUE(empty) << operation.first;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), FAILED_RETAIN_TEXT) << operation.first;
    }
    EXPECT_EQ(dying->referenceCount(), -42);
    EXPECT_EQ(fate.deleteInstanceCalls, 1);
}

TEST(AutoPtr, AssigningTheSameObjectKeepsTheCount)
{
    AutoPtr<Probe> p(new Probe);
    AutoPtr<Probe>& alias = p;
    // With a count of 1, releasing the old object before retaining the new one would delete it
    // here, since both are the same object.
    p = alias;
    EXPECT_EQ(p->referenceCount(), 1);
    p.assign(alias);
    EXPECT_EQ(p->referenceCount(), 1);

    AutoPtr<RefCountedObject> base(p);
    EXPECT_EQ(p->referenceCount(), 2);
    base.assign(p);
    base = p;
    EXPECT_EQ(p->referenceCount(), 2);

    // A raw pointer is adopted without a retain, so treating this as a new object would release
    // the old reference and leave 1. Assigning the pointer already held must change nothing.
    p = p.get();
    EXPECT_EQ(p->referenceCount(), 2);
}

TEST(AutoPtr, AssigningFromAMemberOfTheObjectGivenUpKeepsTheNewObject)
{
    Fate headFate;
    Fate tailFate;
    AutoPtr<Node> p(new Node(&headFate));
    p->next = new Node(&tailFate);
    Node* tail = p->next.get();

    // The tail has to be retained before the head is released: its count goes 1, 2, 1. In the
    // other order the head's destructor would take the tail's only reference.
    p = p->next; // the head's last reference goes, and with it the member assigned from

    EXPECT_EQ(headFate.destructorRuns, 1);
    EXPECT_EQ(tailFate.destructorRuns, 0);
    EXPECT_EQ(p.get(), tail);
    EXPECT_EQ(tail->referenceCount(), 1);
}

TEST(AutoPtr, RawAssignmentAdoptsWithoutRetainingAndReleasesTheOld)
{
    Fate oldFate;
    AutoPtr<Probe> p(new Probe(&oldFate));
    Probe* fresh = new Probe;
    p = fresh;
    EXPECT_EQ(oldFate.deleteInstanceCalls, 1);
    EXPECT_EQ(fresh->referenceCount(), 1);
    // The second assignment of the same raw pointer must not release it, as that would drop the
    // only reference.
    p = fresh;
    EXPECT_EQ(fresh->referenceCount(), 1);
    // The typed null selects the raw pointer assignment, which lets go of the held object and
    // leaves the pointer empty.
    p = static_cast<Probe*>(nullptr);
    EXPECT_TRUE(p.isNull());
}

TEST(AutoPtr, CastAddsAReferenceOnlyForTheRealType)
{
    AutoPtr<RefCountedObject> base(new Probe);
    testing::internal::CaptureStderr();
    // A type mismatch gives an empty pointer silently, unlike a failed retain, which warns.
    AutoPtr<OtherProbe> wrong = base.cast<OtherProbe>();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(wrong.isNull());
    EXPECT_EQ(base->referenceCount(), 1);

    AutoPtr<Probe> right = base.cast<Probe>();
    EXPECT_EQ(right.get(), base.get());
    EXPECT_EQ(base->referenceCount(), 2);

    EXPECT_TRUE(AutoPtr<RefCountedObject>().cast<Probe>().isNull());
}

TEST(AutoPtr, DereferencingAnEmptyPointerThrowsNullPointerException)
{
    AutoPtr<Probe> empty;
    const AutoPtr<Probe>& constEmpty = empty;
    EXPECT_TRUE(empty.isNull());
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_THROW((void)empty->offset, Poco::NullPointerException);
    EXPECT_THROW((void)*empty, Poco::NullPointerException);
    EXPECT_THROW((void)constEmpty->offset, Poco::NullPointerException);
    EXPECT_THROW((void)*constEmpty, Poco::NullPointerException);
    // The throw itself is established above; this block looks at what the exception carries.
    try
    {
        (void)*empty;
    }
    catch (const Poco::NullPointerException& e)
    {
        EXPECT_EQ(e.code(), 0);
        EXPECT_EQ(e.message(), "");
    }
}

TEST(AutoPtr, ComparesByHeldObject)
{
    AutoPtr<Probe> a(new Probe);
    AutoPtr<Probe> b(a);
    AutoPtr<Probe> c(new Probe);
    AutoPtr<RefCountedObject> base(a);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == base);
    EXPECT_TRUE(a != c);
    EXPECT_TRUE(a == a.get());
    // Exactly one of the two must hold for different objects, whichever was allocated at the lower
    // address.
    EXPECT_NE(a < c, c < a);
}
