/*
 * Checks that sleep is inhibited once however many uses are counted, first against a mock logind
 * and then with a bus address that leads nowhere, where counting and logging must still work.
 * Further tests cover the scoped form, the count of live AppNapPreventer objects and the local
 * socket pair. Where a counter belongs to the whole process, the test compares it with the value
 * found at its start.
 */
#include "Server/Core/AppNapPreventer.h"
#include "Server/Core/LocalSocketPair.h"
#include "Server/Core/SleepPreventerImpl.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/MockLogind.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <unistd.h>

using Vantrell::Halvern::AppNapPreventer;
using Vantrell::Halvern::createLocalSocketPair;
using Vantrell::Halvern::Core::ScopedSleepPreventer;
using Vantrell::Halvern::Core::SleepPreventer;
using Vantrell::Halvern::Core::SleepPreventerImpl;
using namespace PelloroTest;

namespace {

// Counts whole-text matches, so a test can demand that a message came exactly once.
int count(const std::vector<std::string>& texts, const std::string& text)
{
    int n = 0;
    for (const std::string& t : texts)
        n += t == text;
    return n;
}

} // namespace

TEST(SleepPreventer, OneLogindInhibitorIsHeldWhileUsesAreCounted)
{
    if (!MockLogind::available())
        GTEST_SKIP() << "dbus-daemon, gdbus or python3-dbusmock is not installed";
    MockLogind logind;
    ASSERT_TRUE(logind.ready());
    ASSERT_EQ(logind.sleepInhibitorCount(), 0);

    SleepPreventerImpl preventer(logind.address());
    EXPECT_EQ(preventer.assertionName(), "Pelloro Network Access");
    // The first use takes the inhibitor; the second just raises the counter, so logind still lists
    // one.
    preventer.increaseUsageCounter();
    preventer.increaseUsageCounter();
    EXPECT_EQ(preventer.usageCounter(), 2);
    EXPECT_TRUE(preventer.isInhibiting());
    EXPECT_EQ(logind.sleepInhibitorCount(), 1) << logind.inhibitors();
    const std::string list = logind.inhibitors();
    // The fields are what, who, why and mode. The match stops there because the user and process
    // ids that follow vary.
    EXPECT_NE(list.find("('sleep', 'Pelloro', 'Pelloro Network Access', 'block'"), std::string::npos) << list;

    preventer.decreaseUsageCounter();
    EXPECT_TRUE(preventer.isInhibiting());
    EXPECT_EQ(logind.sleepInhibitorCount(), 1);
    preventer.decreaseUsageCounter();
    EXPECT_FALSE(preventer.isInhibiting());
    // logind ends an inhibitor once its file descriptor is closed, which it notices a little
    // later, so the test waits for the count to drop.
    EXPECT_TRUE(logind.waitForSleepInhibitors(0)) << logind.inhibitors();

    // A new first use takes a new inhibitor.
    preventer.increaseUsageCounter();
    EXPECT_EQ(logind.sleepInhibitorCount(), 1);
    preventer.decreaseUsageCounter();
    EXPECT_TRUE(logind.waitForSleepInhibitors(0));
}

TEST(SleepPreventer, WithoutLogindUsesAreStillCounted)
{
    SleepPreventerImpl preventer("unix:path=/nonexistent/pelloro-no-bus");
    LogCapture capture;
    preventer.increaseUsageCounter();
    preventer.increaseUsageCounter();
    EXPECT_EQ(preventer.usageCounter(), 2);
    EXPECT_FALSE(preventer.isInhibiting());
    preventer.decreaseUsageCounter();
    preventer.decreaseUsageCounter();
    EXPECT_EQ(preventer.usageCounter(), 0);
    // Two uses up and two down give one message each way, since just the steps 0 to 1 and 1 to 0
    // act. No inhibitor was obtained, so there is none to give back and no failure to recover.
    const std::vector<std::string> texts = capture.texts("core.sleeppreventer");
    EXPECT_EQ(count(texts, "Failed to set system sleep state"), 1);
    EXPECT_EQ(count(texts, "Failed to recover system sleep state"), 0);
    EXPECT_EQ(count(texts, "preventing sleep"), 1);
    EXPECT_EQ(count(texts, "allowing sleep"), 1);
}

TEST(SleepPreventer, ADecreaseWithoutAUseIsLoggedAndIgnored)
{
    SleepPreventerImpl preventer("unix:path=/nonexistent/pelloro-no-bus");
    LogCapture capture;
    // The counter must stay at 0. At -1, the next use would bring it to 0 and not count as a first
    // use.
    preventer.decreaseUsageCounter();
    EXPECT_EQ(preventer.usageCounter(), 0);
    EXPECT_EQ(count(capture.texts("core.sleeppreventer"), "usage counter is invalid (0)!"), 1);
    preventer.increaseUsageCounter();
    EXPECT_EQ(preventer.usageCounter(), 1);
    preventer.decreaseUsageCounter();
}

TEST(SleepPreventer, ScopedPreventerGivesItsUseBackWhenLeftByAnException)
{
    // The cast is unchecked and relies on the process-wide instance being a SleepPreventerImpl; it
    // gives access to usageCounter(). ScopedSleepPreventer takes no argument and counts on this
    // same instance.
    SleepPreventerImpl& preventer = static_cast<SleepPreventerImpl&>(SleepPreventer::instance());
    const int before = preventer.usageCounter();
    try
    {
        ScopedSleepPreventer scope;
        EXPECT_EQ(preventer.usageCounter(), before + 1);
        // Unwinding destroys scope before the handler runs, so the use is already returned when
        // the counter is read again.
        throw std::runtime_error("interrupted");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_EQ(preventer.usageCounter(), before);
}

TEST(AppNapPreventer, NothingToPreventHereButLivePreventersAreCounted)
{
    const int before = AppNapPreventer::activeCount();
    {
        AppNapPreventer first;
        AppNapPreventer second;
        EXPECT_EQ(AppNapPreventer::activeCount(), before + 2);
    }
    // Leaving the inner block destroyed both objects, which must bring the count back.
    EXPECT_EQ(AppNapPreventer::activeCount(), before);
}

TEST(LocalSocketPair, BothEndsAreConnected)
{
    int descriptors[2] = {-1, -1};
    ASSERT_EQ(createLocalSocketPair(descriptors), 0);
    // Four bytes fit in the socket's buffer, so one thread can write and then read without
    // blocking.
    ASSERT_EQ(::write(descriptors[0], "ping", 4), 4);
    // The zeroed buffer is longer than the four bytes read, which leaves a terminator for the
    // string comparison.
    char buffer[8] = {0};
    EXPECT_EQ(::read(descriptors[1], buffer, sizeof(buffer)), 4);
    EXPECT_STREQ(buffer, "ping");
    // The way back is tested too, as a plain pipe would pass the first half.
    ASSERT_EQ(::write(descriptors[1], "pong", 4), 4);
    EXPECT_EQ(::read(descriptors[0], buffer, sizeof(buffer)), 4);
    ::close(descriptors[0]);
    ::close(descriptors[1]);
}
