// The installation rules of MainLoop, with a do-nothing loop; what the installed loop does
// with closures is tested over the Qt implementation (tests/App/QMainLoopTest.cpp).
#include "Common/MainLoop.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using Vantrell::Pelloro::MainLoop;

namespace {

// Tests who owns the installed loop and when it is destroyed. Each CountingLoop raises a counter
// local to the test as it dies, which shows when MainLoop::set deletes it, and failureText turns a
// refusal into comparable text. The installed loop is shared between tests, so each one clears it
// with set(nullptr).
class CountingLoop : public MainLoop
{
public:
    explicit CountingLoop(int& destroyed)
        : _destroyed(destroyed)
    {
    }
    ~CountingLoop() override { ++_destroyed; }

    bool isMainThread() const override { return true; }
    // Drops the closure and returns 1, which differs from NO_ID, so a closure scheduled instead of
    // run inline would show.
    std::uint64_t schedulePerform(const Closure&, std::int32_t) override { return 1; }
    void cancelPerform(std::uint64_t) override {}

private:
    // Refers to a test's local, so the loop must be destroyed before that test returns.
    int& _destroyed;
};

// Other exception types pass through and fail the calling test.
std::string failureText(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const Poco::IllegalStateException& exc)
    {
        return exc.message();
    }
    return "no exception";
}

} // namespace

TEST(MainLoop, EveryEntryPointRefusesBeforeALoopIsSet)
{
    MainLoop::set(nullptr);
    const std::string expected = "Main loop has not been set yet";
    EXPECT_EQ(failureText([] { MainLoop::get(); }), expected);
    EXPECT_EQ(failureText([] { MainLoop::perform([] {}, -1); }), expected);
    EXPECT_EQ(failureText([] { MainLoop::perform([] {}, 0); }), expected);
}

TEST(MainLoop, SetDestroysThePreviousLoopOnlyWhenItChanges)
{
    int firstDestroyed = 0;
    int secondDestroyed = 0;
    CountingLoop* first = new CountingLoop(firstDestroyed);
    MainLoop::set(first);
    EXPECT_EQ(&MainLoop::get(), first);

    // Setting the installed pointer again must not delete it, or the loop would dangle.
    MainLoop::set(first);
    EXPECT_EQ(firstDestroyed, 0);

    MainLoop::set(new CountingLoop(secondDestroyed));
    EXPECT_EQ(firstDestroyed, 1);
    EXPECT_EQ(secondDestroyed, 0);

    MainLoop::set(nullptr);
    EXPECT_EQ(secondDestroyed, 1);
    EXPECT_THROW(MainLoop::get(), Poco::IllegalStateException);
}

TEST(MainLoop, InlineRunOnTheMainThreadReturnsNoId)
{
    int destroyed = 0;
    MainLoop::set(new CountingLoop(destroyed));
    bool ran = false;
    EXPECT_EQ(MainLoop::perform([&ran] { ran = true; }, -1), MainLoop::NO_ID);
    EXPECT_TRUE(ran);
    EXPECT_EQ(MainLoop::NO_ID, ~std::uint64_t(0));
    MainLoop::set(nullptr);
}
