// The network change notifier: the observer registry, the debouncing calculator over a notifier
// whose raw events the test raises, and the platform notifier over the kernel's routing tables.
// Each test runs in a network namespace of its own (private-net.sh --user), where it may add
// and delete the default route; without one the routing tests skip.
#include "Server/Core/NetworkChangeNotifier.h"
#include "Server/Core/NetworkChangeNotifierLinux.h"
#include "Server/Foundation/RunLoop.h"

#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Vantrell::Halvern::Network::NetworkChangeNotifier;
using Vantrell::Halvern::Network::NetworkChangeNotifierLinux;
typedef NetworkChangeNotifier::ConnectionType ConnectionType;
typedef std::chrono::steady_clock Clock;

const ConnectionType UNKNOWN = NetworkChangeNotifier::CONNECTION_UNKNOWN;
const ConnectionType NONE = NetworkChangeNotifier::CONNECTION_NONE;

void ensureDefaultRunLoop()
{
    static std::once_flag once;
    std::call_once(once, [] { Vantrell::Foundation::RunLoop::initDefaultRunLoop(); });
}

long millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Records announcements and raw connection-type events with the time they came.
class Recorder
    : public NetworkChangeNotifier::NetworkChangeObserver
    , public NetworkChangeNotifier::ConnectionTypeObserver
{
public:
    struct Event
    {
        ConnectionType type;
        Clock::time_point at;
    };

    void onNetworkChanged(ConnectionType type) override
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _announced.push_back({type, Clock::now()});
    }

    void onConnectionTypeChanged(ConnectionType type) override
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _raw.push_back({type, Clock::now()});
    }

    std::vector<Event> announced() const
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _announced;
    }

    std::vector<Event> raw() const
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _raw;
    }

    std::vector<ConnectionType> announcedTypes() const
    {
        std::vector<ConnectionType> types;
        for (const Event& event : announced())
            types.push_back(event.type);
        return types;
    }

    bool waitForAnnouncements(size_t count, int timeoutMs = 5000) const
    {
        return PelloroTest::waitUntil([&] { return announced().size() >= count; }, timeoutMs);
    }

    bool waitForRawEvents(size_t count, int timeoutMs = 5000) const
    {
        return PelloroTest::waitUntil([&] { return raw().size() >= count; }, timeoutMs);
    }

private:
    mutable std::mutex _mutex; // guards both lists
    std::vector<Event> _announced;
    std::vector<Event> _raw;
};

// A notifier whose raw events the test raises, with delays of its choosing.
class ScriptedNotifier : public NetworkChangeNotifier
{
public:
    explicit ScriptedNotifier(const NetworkChangeCalculatorParams& params)
        : NetworkChangeNotifier(params)
    {
        makeProcessWide();
    }

    ~ScriptedNotifier() override { withdraw(); }

    ConnectionType getCurrentConnectionType() const override { return _type; }

    // What the platform reports on a change: an address event, then a type event.
    void report(ConnectionType type)
    {
        _type = type;
        notifyObserversOfIPAddressChange();
        notifyObserversOfConnectionTypeChange();
    }

    void reportAddressOnly() { notifyObserversOfIPAddressChange(); }

private:
    std::atomic<ConnectionType> _type{NetworkChangeNotifier::CONNECTION_NONE};
};

// How late an announcement may come on a loaded machine (ThreadSanitizer, many test programs
// at once); an announcement never comes early.
const long LATE_MS = 500;

// Delays further apart than LATE_MS, so the one taken shows in the time an announcement takes.
NetworkChangeNotifier::NetworkChangeCalculatorParams scriptedParams()
{
    NetworkChangeNotifier::NetworkChangeCalculatorParams params;
    params.ipAddressOfflineDelay = Poco::Timespan(100 * Poco::Timespan::MILLISECONDS);
    params.ipAddressOnlineDelay = Poco::Timespan(700 * Poco::Timespan::MILLISECONDS);
    params.connectionTypeOfflineDelay = Poco::Timespan(1300 * Poco::Timespan::MILLISECONDS);
    params.connectionTypeOnlineDelay = Poco::Timespan(1900 * Poco::Timespan::MILLISECONDS);
    return params;
}

// Past the longest delay: what has not been announced by then never is.
const int QUIET_MS = 2500;

TEST(NetworkChangeNotifierTest, StaticCallsWithoutNotifierDoNothing)
{
    ASSERT_EQ(Vantrell::Halvern::Network::g_networkChangeNotifier.load(), nullptr);
    Recorder recorder;
    NetworkChangeNotifier::addNetworkChangeObserver(&recorder);
    NetworkChangeNotifier::addConnectionTypeObserver(&recorder);
    NetworkChangeNotifier::notifyObserversOfNetworkChange(NONE);
    NetworkChangeNotifier::notifyObserversOfConnectionTypeChange();
    NetworkChangeNotifier::notifyObserversOfIPAddressChange();
    NetworkChangeNotifier::removeNetworkChangeObserver(&recorder);
    NetworkChangeNotifier::removeConnectionTypeObserver(&recorder);
    EXPECT_EQ(NetworkChangeNotifier::getConnectionType(), UNKNOWN);
    EXPECT_FALSE(NetworkChangeNotifier::isOffline());
    EXPECT_TRUE(recorder.announced().empty());
    EXPECT_TRUE(recorder.raw().empty());

    // Nothing was kept for a notifier made later.
    ensureDefaultRunLoop();
    ScriptedNotifier notifier(scriptedParams());
    NetworkChangeNotifier::notifyObserversOfNetworkChange(UNKNOWN);
    EXPECT_TRUE(recorder.announced().empty());
}

TEST(NetworkChangeNotifierTest, ConnectionTypeNames)
{
    const struct
    {
        int value;
        const char* text;
    } cases[] = {
        {0, "CONNECTION_UNKNOWN"}, {1, "CONNECTION_ETHERNET"}, {2, "CONNECTION_WIFI"},  {3, "CONNECTION_2G"},
        {4, "CONNECTION_3G"},      {5, "CONNECTION_4G"},       {6, "CONNECTION_NONE"},  {7, "CONNECTION_INVALID"},
        {-1, "CONNECTION_INVALID"}, {1000, "CONNECTION_INVALID"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(NetworkChangeNotifier::connectionTypeToString(static_cast<ConnectionType>(c.value)), c.text)
            << c.value;
}

TEST(NetworkChangeNotifierTest, ObserverListsCallInOrderAndRemoveEveryOccurrence)
{
    ensureDefaultRunLoop();
    ScriptedNotifier notifier(scriptedParams());
    EXPECT_EQ(Vantrell::Halvern::Network::g_networkChangeNotifier.load(), &notifier);
    Recorder first;
    Recorder second;
    NetworkChangeNotifier::addNetworkChangeObserver(&first);
    NetworkChangeNotifier::addNetworkChangeObserver(&second);
    NetworkChangeNotifier::addNetworkChangeObserver(&first);
    NetworkChangeNotifier::notifyObserversOfNetworkChange(UNKNOWN);
    EXPECT_EQ(first.announcedTypes(), std::vector<ConnectionType>({UNKNOWN, UNKNOWN}));
    EXPECT_EQ(second.announcedTypes(), std::vector<ConnectionType>({UNKNOWN}));
    EXPECT_LE(first.announced()[0].at, second.announced()[0].at);
    EXPECT_LE(second.announced()[0].at, first.announced()[1].at);

    NetworkChangeNotifier::removeNetworkChangeObserver(&first);
    NetworkChangeNotifier::notifyObserversOfNetworkChange(NONE);
    EXPECT_EQ(first.announced().size(), 2u);
    EXPECT_EQ(second.announcedTypes(), std::vector<ConnectionType>({UNKNOWN, NONE}));
    NetworkChangeNotifier::removeNetworkChangeObserver(&second);

    // The type handed to connection-type observers is the notifier's current one.
    Recorder typeObserver;
    NetworkChangeNotifier::addConnectionTypeObserver(&typeObserver);
    notifier.report(UNKNOWN);
    EXPECT_EQ(NetworkChangeNotifier::getConnectionType(), UNKNOWN);
    EXPECT_FALSE(NetworkChangeNotifier::isOffline());
    notifier.report(NONE);
    EXPECT_TRUE(NetworkChangeNotifier::isOffline());
    ASSERT_EQ(typeObserver.raw().size(), 2u);
    EXPECT_EQ(typeObserver.raw()[0].type, UNKNOWN);
    EXPECT_EQ(typeObserver.raw()[1].type, NONE);
    NetworkChangeNotifier::removeConnectionTypeObserver(&typeObserver);
}

// One script of raw events and what the calculator announces for it.
struct CalculatorCase
{
    const char* name;
    // Raw events before the measured ones, in groups that each lead to one announcement:
    // U = report connected, N = report not connected, A = address change only, | = end of a
    // group (its announcement is awaited).
    std::string prelude;
    std::string last; // the measured events, raised back to back
    std::vector<ConnectionType> expected;
    long lastDelayMs; // from the measured events to the last announcement; 0 when none follows them
};

void PrintTo(const CalculatorCase& c, std::ostream* os)
{
    *os << c.name;
}

void raise(ScriptedNotifier& notifier, const std::string& script)
{
    for (char step : script)
    {
        if (step == 'U')
            notifier.report(UNKNOWN);
        else if (step == 'N')
            notifier.report(NONE);
        else if (step == 'A')
            notifier.reportAddressOnly();
    }
}

class NetworkChangeCalculatorTest : public testing::TestWithParam<CalculatorCase>
{
};

TEST_P(NetworkChangeCalculatorTest, DebouncesRawEvents)
{
    ensureDefaultRunLoop();
    const CalculatorCase& c = GetParam();
    Recorder recorder;
    ScriptedNotifier notifier(scriptedParams());
    NetworkChangeNotifier::addNetworkChangeObserver(&recorder);

    size_t announcedSoFar = 0;
    std::string group;
    for (char step : c.prelude)
    {
        if (step != '|')
        {
            group += step;
            continue;
        }
        raise(notifier, group);
        group.clear();
        // The announcement the group leads to comes before the next group is raised.
        ASSERT_TRUE(recorder.waitForAnnouncements(++announcedSoFar));
    }

    // The delay starts between these two.
    const Clock::time_point beforeLast = Clock::now();
    raise(notifier, c.last);
    const Clock::time_point afterLast = Clock::now();
    if (c.lastDelayMs > 0)
    {
        ASSERT_TRUE(recorder.waitForAnnouncements(announcedSoFar + 1));
        const Clock::time_point announced = recorder.announced().back().at;
        EXPECT_GE(millisecondsBetween(beforeLast, announced), c.lastDelayMs - 5);
        EXPECT_LE(millisecondsBetween(afterLast, announced), c.lastDelayMs + LATE_MS);
    }
    EXPECT_FALSE(recorder.waitForAnnouncements(c.expected.size() + 1, QUIET_MS));
    EXPECT_EQ(recorder.announcedTypes(), c.expected);
    NetworkChangeNotifier::removeNetworkChangeObserver(&recorder);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, NetworkChangeCalculatorTest,
    testing::Values(
        CalculatorCase{"FirstConnectedReportWaitsOfflineTypeDelay", "", "U", {UNKNOWN}, 1300},
        CalculatorCase{"AddressChangeAloneAnnouncesNothing", "", "A", {}, 0},
        CalculatorCase{"AddressChangeReschedulesWithOfflineAddressDelay", "", "UA", {UNKNOWN}, 100},
        CalculatorCase{"GoingDownAfterConnectedWaitsOnlineTypeDelay", "U|", "N", {UNKNOWN, NONE}, 1900},
        CalculatorCase{"AddressChangeWhileConnectedTakesOnlineAddressDelay", "U|", "NA", {UNKNOWN, NONE}, 700},
        CalculatorCase{"DownAndUpAgainWithinDelayIsStillAnnounced", "U|", "NU", {UNKNOWN, UNKNOWN}, 1900},
        CalculatorCase{"NotConnectedAgainAfterAnnouncedNotConnectedIsNoChange", "U|N|", "NN", {UNKNOWN, NONE}, 0},
        CalculatorCase{"BurstOfFlapsGivesOneAnnouncement", "", "NUNUNUNUNU", {UNKNOWN}, 1300}),
    [](const testing::TestParamInfo<CalculatorCase>& info) { return std::string(info.param.name); });

TEST(NetworkChangeNotifierTest, DestroyingWithPendingAnnouncementCallsNoObserver)
{
    ensureDefaultRunLoop();
    Recorder recorder;
    {
        ScriptedNotifier notifier(scriptedParams());
        NetworkChangeNotifier::addNetworkChangeObserver(&recorder);
        notifier.report(UNKNOWN);
    }
    EXPECT_EQ(Vantrell::Halvern::Network::g_networkChangeNotifier.load(), nullptr);
    EXPECT_FALSE(recorder.waitForAnnouncements(1, QUIET_MS));
}

// --- The platform notifier in a network namespace of the test's own

class NetworkChangeNotifierLinuxTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const char* privateNet = std::getenv("PELLORO_PRIVATE_NET");
        if (!privateNet || std::string(privateNet) != "1")
            GTEST_SKIP() << "needs a network namespace of its own (user namespaces disabled?)";
        if (!PelloroTest::haveTool("ip"))
            GTEST_SKIP() << "ip is needed";
        ensureDefaultRunLoop();
        ip("link set lo up");
        PelloroTest::runCommand("ip route del default 2>/dev/null");
        ASSERT_FALSE(hasDefaultRoute());
    }

    void TearDown() override
    {
        if (_notifier)
        {
            NetworkChangeNotifier::removeNetworkChangeObserver(&_recorder);
            NetworkChangeNotifier::removeConnectionTypeObserver(&_recorder);
            _notifier.reset();
        }
    }

    static void ip(const std::string& arguments)
    {
        const PelloroTest::CommandResult result = PelloroTest::runCommand("ip " + arguments + " 2>&1");
        ASSERT_EQ(result.exitCode, 0) << "ip " << arguments << ": " << result.output;
    }

    // Several changes made by one ip process, as fast as the kernel takes them.
    static void ipBatch(const std::vector<std::string>& lines)
    {
        std::string script;
        for (const std::string& line : lines)
            script += line + "\n";
        const PelloroTest::CommandResult result =
            PelloroTest::runCommand("printf %s " + PelloroTest::shellQuote(script) + " | ip -batch - 2>&1");
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    static bool hasDefaultRoute()
    {
        return !PelloroTest::runCommand("ip route show default").output.empty();
    }

    void createNotifier()
    {
        _notifier.reset(NetworkChangeNotifier::create(Poco::Net::SocketAddress("8.8.8.8", 0)));
        ASSERT_EQ(Vantrell::Halvern::Network::g_networkChangeNotifier.load(), _notifier.get());
        NetworkChangeNotifier::addNetworkChangeObserver(&_recorder);
        NetworkChangeNotifier::addConnectionTypeObserver(&_recorder);
    }

    // The last announcement came no earlier than expectedMs after `before`, taken before the
    // change was made, and no later than LATE_MS past that delay from the raw event it followed.
    void expectLastDelay(Clock::time_point before, long expectedMs) const
    {
        const Clock::time_point announced = _recorder.announced().back().at;
        EXPECT_GE(millisecondsBetween(before, announced), expectedMs - 5);
        EXPECT_LE(millisecondsBetween(_recorder.raw().back().at, announced), expectedMs + LATE_MS);
    }

    // Past the longest delay of this platform.
    static const int QUIET_MS = 1500;

    Recorder _recorder;
    std::unique_ptr<NetworkChangeNotifier> _notifier;
};

bool logged(const PelloroTest::LogCapture& log, const std::string& text)
{
    const std::vector<std::string> texts = log.texts("core.server");
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(NetworkChangeNotifierLinuxTest, StartsNotConnectedWithoutDefaultRoute)
{
    PelloroTest::LogCapture log;
    createNotifier();
    EXPECT_TRUE(logged(log, "reading initial connection type"));
    EXPECT_TRUE(logged(log, "initial connection type: NONE (we are NOT connected)"));
    EXPECT_EQ(NetworkChangeNotifier::getConnectionType(), NONE);
    EXPECT_TRUE(NetworkChangeNotifier::isOffline());
    EXPECT_FALSE(hasDefaultRoute());
}

TEST_F(NetworkChangeNotifierLinuxTest, StartsConnectedWithDefaultRoute)
{
    ip("route add default dev lo");
    PelloroTest::LogCapture log;
    createNotifier();
    EXPECT_TRUE(logged(log, "initial connection type: UNKNOWN (we are connected)"));
    EXPECT_EQ(NetworkChangeNotifier::getConnectionType(), UNKNOWN);
    EXPECT_TRUE(hasDefaultRoute());
    // The state found at the start is no change.
    EXPECT_FALSE(_recorder.waitForRawEvents(1, 500));
}

TEST_F(NetworkChangeNotifierLinuxTest, AnnouncesDefaultRouteComingAndGoing)
{
    createNotifier();

    Clock::time_point before = Clock::now();
    ip("route add default dev lo");
    ASSERT_TRUE(_recorder.waitForAnnouncements(1));
    EXPECT_EQ(_recorder.announcedTypes(), std::vector<ConnectionType>({UNKNOWN}));
    expectLastDelay(before, 1000);
    EXPECT_EQ(NetworkChangeNotifier::getConnectionType(), UNKNOWN);
    EXPECT_TRUE(hasDefaultRoute());

    before = Clock::now();
    ip("route del default");
    ASSERT_TRUE(_recorder.waitForAnnouncements(2));
    EXPECT_EQ(_recorder.announcedTypes(), std::vector<ConnectionType>({UNKNOWN, NONE}));
    expectLastDelay(before, 500);
    EXPECT_EQ(NetworkChangeNotifier::getConnectionType(), NONE);
    EXPECT_FALSE(hasDefaultRoute());

    EXPECT_FALSE(_recorder.waitForAnnouncements(3, QUIET_MS));
}

TEST_F(NetworkChangeNotifierLinuxTest, DefaultRouteOverADownLinkIsNotConnected)
{
    ip("route add default dev lo");
    createNotifier();
    ASSERT_EQ(NetworkChangeNotifier::getConnectionType(), UNKNOWN);

    ip("link set lo down");
    ASSERT_TRUE(_recorder.waitForRawEvents(1));
    EXPECT_EQ(_recorder.raw().back().type, NONE);
    EXPECT_EQ(NetworkChangeNotifier::getConnectionType(), NONE);

    // Up again, the link has lost its default route: still not connected.
    ip("link set lo up");
    EXPECT_FALSE(_recorder.waitForRawEvents(2, 500));
    EXPECT_EQ(NetworkChangeNotifier::getConnectionType(), NONE);
    EXPECT_EQ(NetworkChangeNotifier::getConnectionType() == UNKNOWN, hasDefaultRoute());
}

TEST_F(NetworkChangeNotifierLinuxTest, FlapsWithinAShortTimeGiveOneAnnouncement)
{
    ip("route add default dev lo");
    createNotifier();

    std::vector<std::string> flaps;
    for (int i = 0; i < 5; ++i)
    {
        flaps.push_back("route del default");
        flaps.push_back("route add default dev lo");
    }
    ipBatch(flaps);

    ASSERT_TRUE(_recorder.waitForAnnouncements(1));
    EXPECT_FALSE(_recorder.waitForAnnouncements(2, QUIET_MS));
    EXPECT_EQ(_recorder.announcedTypes(), std::vector<ConnectionType>({UNKNOWN}));
    // Every flap reached the calculator, not only the state after them.
    EXPECT_EQ(_recorder.raw().size(), 10u);
}

TEST_F(NetworkChangeNotifierLinuxTest, DeleteAndReAddAfterConnectedGivesOneAnnouncement)
{
    createNotifier();
    ip("route add default dev lo");
    ASSERT_TRUE(_recorder.waitForAnnouncements(1));

    const Clock::time_point before = Clock::now();
    ipBatch({"route del default", "route add default dev lo"});
    ASSERT_TRUE(_recorder.waitForAnnouncements(2));
    EXPECT_EQ(_recorder.announcedTypes(), std::vector<ConnectionType>({UNKNOWN, UNKNOWN}));
    expectLastDelay(before, 500);
    EXPECT_FALSE(_recorder.waitForAnnouncements(3, QUIET_MS));
}

TEST_F(NetworkChangeNotifierLinuxTest, DestroyingWithPendingAnnouncementCallsNoObserver)
{
    createNotifier();
    ip("route add default dev lo");
    ASSERT_TRUE(_recorder.waitForRawEvents(1));
    _notifier.reset();
    EXPECT_EQ(Vantrell::Halvern::Network::g_networkChangeNotifier.load(), nullptr);
    EXPECT_FALSE(_recorder.waitForAnnouncements(1, QUIET_MS));
}

} // namespace
