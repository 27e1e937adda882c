#include "Server/Core/AppNapPreventer.h"
#include "Server/Core/LocalSocketPair.h"
#include "Server/Core/SleepPreventerImpl.h"
#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using Vantrell::Halvern::AppNapPreventer;
using Vantrell::Halvern::createLocalSocketPair;
using Vantrell::Halvern::Core::ScopedSleepPreventer;
using Vantrell::Halvern::Core::SleepPreventer;
using Vantrell::Halvern::Core::SleepPreventerImpl;
using namespace PelloroTest;

namespace {

int count(const std::vector<std::string>& texts, const std::string& text)
{
    int n = 0;
    for (const std::string& t : texts)
        n += t == text;
    return n;
}

// A logind of dbusmock's on a bus of the test's own, asked with gdbus.
class MockLogind
{
public:
    MockLogind()
    {
        if (!_bus.ok())
            return;
        _mock.reset(new ChildProcess({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind", "--system"},
                                     {"DBUS_SYSTEM_BUS_ADDRESS=" + _bus.address()}));
        for (int i = 0; i < 200 && !_ready; ++i)
        {
            _ready = call("ListInhibitors").exitCode == 0;
            if (!_ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    bool ready() const { return _ready; }
    const std::string& address() const { return _bus.address(); }

    // The inhibitors logind holds, as gdbus prints them.
    std::string inhibitors() { return call("ListInhibitors").output; }

    int inhibitorCount()
    {
        const std::string list = inhibitors();
        int n = 0;
        for (size_t at = list.find("('sleep'"); at != std::string::npos; at = list.find("('sleep'", at + 1))
            ++n;
        return n;
    }

    // Waits up to 5 s for the count (logind drops an inhibitor when it sees the descriptor
    // close, a moment after we closed it).
    bool waitForCount(int expected)
    {
        for (int i = 0; i < 100; ++i)
        {
            if (inhibitorCount() == expected)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    CommandResult call(const std::string& method)
    {
        return runCommand("gdbus call --address " + shellQuote(_bus.address()) +
                          " --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 --method "
                          "org.freedesktop.login1.Manager." +
                          method + " 2>/dev/null");
    }

    PrivateBus _bus;
    std::unique_ptr<ChildProcess> _mock;
    bool _ready = false;
};

} // namespace

TEST(SleepPreventer, OneLogindInhibitorIsHeldWhileUsesAreCounted)
{
    if (!haveTool("dbus-daemon") || !haveTool("gdbus") ||
        runCommand("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null").exitCode != 0)
        GTEST_SKIP() << "dbus-daemon, gdbus or python3-dbusmock is not installed";
    MockLogind logind;
    ASSERT_TRUE(logind.ready());
    ASSERT_EQ(logind.inhibitorCount(), 0);

    SleepPreventerImpl preventer(logind.address());
    EXPECT_EQ(preventer.assertionName(), "Pelloro Network Access");
    preventer.increaseUsageCounter();
    preventer.increaseUsageCounter();
    EXPECT_EQ(preventer.usageCounter(), 2);
    EXPECT_TRUE(preventer.isInhibiting());
    EXPECT_EQ(logind.inhibitorCount(), 1) << logind.inhibitors();
    const std::string list = logind.inhibitors();
    EXPECT_NE(list.find("('sleep', 'Pelloro', 'Pelloro Network Access', 'block'"), std::string::npos) << list;

    preventer.decreaseUsageCounter();
    EXPECT_TRUE(preventer.isInhibiting());
    EXPECT_EQ(logind.inhibitorCount(), 1);
    preventer.decreaseUsageCounter();
    EXPECT_FALSE(preventer.isInhibiting());
    EXPECT_TRUE(logind.waitForCount(0)) << logind.inhibitors();

    // A new first use takes a new inhibitor.
    preventer.increaseUsageCounter();
    EXPECT_EQ(logind.inhibitorCount(), 1);
    preventer.decreaseUsageCounter();
    EXPECT_TRUE(logind.waitForCount(0));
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
    preventer.decreaseUsageCounter();
    EXPECT_EQ(preventer.usageCounter(), 0);
    EXPECT_EQ(count(capture.texts("core.sleeppreventer"), "usage counter is invalid (0)!"), 1);
    preventer.increaseUsageCounter();
    EXPECT_EQ(preventer.usageCounter(), 1);
    preventer.decreaseUsageCounter();
}

TEST(SleepPreventer, ScopedPreventerGivesItsUseBackWhenLeftByAnException)
{
    SleepPreventerImpl& preventer = static_cast<SleepPreventerImpl&>(SleepPreventer::instance());
    const int before = preventer.usageCounter();
    try
    {
        ScopedSleepPreventer scope;
        EXPECT_EQ(preventer.usageCounter(), before + 1);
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
    EXPECT_EQ(AppNapPreventer::activeCount(), before);
}

TEST(LocalSocketPair, BothEndsAreConnected)
{
    int descriptors[2] = {-1, -1};
    ASSERT_EQ(createLocalSocketPair(descriptors), 0);
    ASSERT_EQ(::write(descriptors[0], "ping", 4), 4);
    char buffer[8] = {0};
    EXPECT_EQ(::read(descriptors[1], buffer, sizeof(buffer)), 4);
    EXPECT_STREQ(buffer, "ping");
    ASSERT_EQ(::write(descriptors[1], "pong", 4), 4);
    EXPECT_EQ(::read(descriptors[0], buffer, sizeof(buffer)), 4);
    ::close(descriptors[0]);
    ::close(descriptors[1]);
}
