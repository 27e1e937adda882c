/*
 * Pins down how an event calls its registered callbacks, what changes made during a firing do, and
 * who keeps a callback's target alive. Callbacks append names to a shared log, so one comparison
 * checks both which of them ran and in what order. Observer does the same for member-function
 * targets and, through its Probe base, lets tests read reference counts and control destruction.
 * The ownership policy given to a callback decides whether its registration keeps the target
 * alive.
 */
#include "Server/Foundation/SyncEvent.h"

#include "ObjectProbes.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Callback;
using Vantrell::Foundation::DoNothingOwnershipPolicy;
using Vantrell::Foundation::NullType;
using Vantrell::Foundation::ReferenceOwnershipPolicy;
using Vantrell::Foundation::SyncEvent;
using Vantrell::Foundation::TypeList;
using ObjectProbes::Fate;

namespace {

typedef SyncEvent<void, TypeList<void*, NullType>> Event;
typedef Callback<void, TypeList<void*, NullType>> EventCallback;
const uint64_t ALL_ONES = ~uint64_t(0);

// Records its calls in a shared log under its name.
class Observer : public ObjectProbes::Probe
{
public:
    Observer(std::vector<std::string>* log, std::string name, Fate* fate = nullptr, bool defer = false)
        : ObjectProbes::Probe(fate, defer)
        , _log(log)
        , _name(std::move(name))
    {
    }
    void notify(void* argument)
    {
        lastArgument = argument;
        _log->push_back(_name);
    }
    void fail(void*)
    {
        _log->push_back(_name + " throws");
        throw std::runtime_error("observer failed");
    }

    void* lastArgument = nullptr;

private:
    std::vector<std::string>* _log;
    std::string _name;
};

// The framework builds a new fixture for each test, so the log starts empty and ids start at 1.
// Callbacks made by logging hold a pointer to the fixture and must not outlive it.
struct SyncEventTest : testing::Test
{
    EventCallback logging(const std::string& name)
    {
        return EventCallback([this, name](void*) { log.push_back(name); });
    }
    std::vector<std::string> log;
    Event event;
    int argument = 0;
};

} // namespace

TEST_F(SyncEventTest, CallsRegistrationsInOrderWithTheArgument)
{
    event.fire(static_cast<void*>(&argument));
    EXPECT_TRUE(log.empty());

    AutoPtr<Observer> observer(new Observer(&log, "member"));
    event.registerCallback(logging("first"));
    event.registerCallback(EventCallback(observer.get(), &Observer::notify));
    EventCallback twice = logging("twice");
    event.registerCallback(twice);
    // Registering an equal callback again is not merged with the first; each registration gets its
    // own call.
    event.registerCallback(twice);
    event.fire(static_cast<void*>(&argument));

    EXPECT_EQ(log, (std::vector<std::string>{"first", "member", "twice", "twice"}));
    EXPECT_EQ(observer->lastArgument, &argument);
    // Only the AutoPtr's reference is left, so a registration with the default policy holds none
    // between firings.
    EXPECT_EQ(observer->referenceCount(), 1);
}

TEST_F(SyncEventTest, IdsCountUpAndAreNeverReused)
{
    EXPECT_EQ(event.registerCallback(logging("a")), 1u);
    EXPECT_EQ(event.registerCallback(logging("b")), 2u);
    event.unregisterCallback(1);
    EXPECT_EQ(event.registerCallback(logging("c")), 3u);
    // Unregistering an unknown id does nothing: 0 is never handed out, 1 is already gone, and the
    // other two lie beyond the last id given.
    for (uint64_t unknown : {uint64_t(0), uint64_t(1), uint64_t(99), ALL_ONES})
        event.unregisterCallback(unknown);
    EXPECT_EQ(event.registrationCount(), 2u);
    event.fire(nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"b", "c"}));
}

TEST_F(SyncEventTest, ChangesDuringAFiringApplyToLaterCallbacksOnly)
{
    uint64_t laterId = 0;
    uint64_t selfId = 0;
    selfId = event.registerCallback(EventCallback([&](void*) {
        log.push_back("self");
        event.unregisterCallback(selfId); // finishes this call
        event.unregisterCallback(laterId);
        event.registerCallback(logging("added"));
        log.push_back("self done");
    }));
    laterId = event.registerCallback(logging("later"));
    event.registerCallback(logging("kept"));

    event.fire(nullptr);
    // The callback removed "later" before its turn came, so this firing skips it. "added" arrived
    // during the firing and has to wait for the next one, where it runs after "kept".
    EXPECT_EQ(log, (std::vector<std::string>{"self", "self done", "kept"}));
    log.clear();
    event.fire(nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"kept", "added"}));
}

TEST_F(SyncEventTest, CallbackMayFireTheSameEventAgain)
{
    int depth = 0;
    event.registerCallback(EventCallback([&](void*) {
        log.push_back("depth " + std::to_string(depth));
        // The post-increment ends the recursion: the outer call sees 0 and fires again, the nested
        // one sees 1 and returns.
        if (depth++ == 0)
            event.fire(nullptr);
    }));
    event.fire(nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"depth 0", "depth 1"}));
}

TEST_F(SyncEventTest, DyingMemberTargetIsSkippedOthersAlwaysRun)
{
    Fate fate;
    // The final true defers destruction, so the object still exists after its last release and can
    // be fired at. destroyNow ends it at the close of the test.
    Observer* dying = new Observer(&log, "default policy", &fate, true);
    event.registerCallback(EventCallback(dying, &Observer::notify));
    // Both member registrations log the same name, so a single entry in the log shows that one of
    // them was skipped.
    event.registerCallback(EventCallback(dying, &Observer::notify, DoNothingOwnershipPolicy<Observer>()));
    event.registerCallback(logging("lambda"));
    dying->release();

    event.fire(nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"default policy", "lambda"})); // the do-nothing one
    EXPECT_EQ(dying->referenceCount(), -42);
    dying->destroyNow();
}

TEST_F(SyncEventTest, ThrowingCallbackStopsTheFiringAndGivesReferencesBack)
{
    AutoPtr<Observer> observer(new Observer(&log, "member"));
    event.registerCallback(EventCallback(observer.get(), &Observer::notify));
    event.registerCallback(EventCallback(observer.get(), &Observer::fail));
    event.registerCallback(logging("after"));

    EXPECT_THROW(event.fire(nullptr), std::runtime_error);
    EXPECT_EQ(log, (std::vector<std::string>{"member", "member throws"}));
    // The exception leaves fire in the middle of the list, yet references taken for the calls are
    // given back on that path too.
    EXPECT_EQ(observer->referenceCount(), 1);
}

TEST_F(SyncEventTest, DestroyingAnEventCallsNothingAndReleasesItsCallbacks)
{
    AutoPtr<Observer> observer(new Observer(&log, "member"));
    {
        Event local;
        // This policy makes the registration own a reference: the AutoPtr's one plus this one
        // gives 2. Leaving the block destroys the event and brings the count back to 1.
        local.registerCallback(EventCallback(observer.get(), &Observer::notify, ReferenceOwnershipPolicy<Observer>()));
        EXPECT_EQ(observer->referenceCount(), 2);
    }
    EXPECT_EQ(observer->referenceCount(), 1);
    EXPECT_TRUE(log.empty());
}

// The removed callback may hold the last reference of an object whose destructor uses the
// same event; that must not happen under the event's lock (it would spin forever).
TEST_F(SyncEventTest, UnregisteredCallbackIsDestroyedOutsideTheEventLock)
{
    Fate fate;
    Observer* observer = new Observer(&log, "member", &fate);
    const uint64_t siblingId = event.registerCallback(logging("sibling"));
    const uint64_t id = event.registerCallback(
        EventCallback(observer, &Observer::notify, ReferenceOwnershipPolicy<Observer>()));
    // Runs while the outer unregisterCallback is still on the stack, so it enters the event a
    // second time to remove the sibling.
    observer->onDestroy = [&] { event.unregisterCallback(siblingId); };
    observer->release(); // the registration now holds the only reference

    event.unregisterCallback(id);

    EXPECT_EQ(fate.destructorRuns, 1);
    EXPECT_EQ(event.registrationCount(), 0u);
}
