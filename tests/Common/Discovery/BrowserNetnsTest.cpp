// The device browser against real mDNS traffic, inside the private network namespaces of
// tests/support/mdns-netns.sh: the peer (10.77.0.2) publishes receivers with avahi-publish (and
// uxplay), both discovery back ends answer, and every callback comes through a test main loop
// drained on this thread.
#include "Common/Browser.h"
#include "Common/Device.h"
#include "Common/MainLoop.h"

#include "TestMainLoop.h"
#include "support/LogCapture.h"
#include "support/MdnsNetns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Pelloro::Browser;
using Vantrell::Pelloro::Device;
using Vantrell::Pelloro::MainLoop;
namespace Netns = PelloroTest::MdnsNetns;
using namespace std::chrono;
using Clock = steady_clock;

namespace {

const char* const LIVING_ROOM_ID = "AA:BB:CC:00:00:01";
const char* const LIVING_ROOM_MODEL = "AppleTV3,2";
const char* const KITCHEN_ID = "0123456789abcdef";
const char* const KITCHEN_MODEL = "Chromecast";

// One loop for the whole program: discovery threads may still post to it between tests.
PelloroTest::TestMainLoop& loop()
{
    // The initialiser runs once, on the first call, and also installs the loop for the browser.
    // Callers that need just that ignore the result. The object is kept until the process ends.
    static PelloroTest::TestMainLoop* installed = [] {
        PelloroTest::TestMainLoop* made = new PelloroTest::TestMainLoop();
        MainLoop::set(made);
        return made;
    }();
    return *installed;
}

// Counts whole texts, not parts of them, so a log line with another number of devices does not
// match.
int countOf(const std::vector<std::string>& texts, const std::string& text)
{
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

double secondsSince(Clock::time_point start)
{
    return duration<double>(Clock::now() - start).count();
}

// What one browse reported, each callback checked to come on the main thread.
struct BrowseRecord
{
    // In order of arrival and without removing duplicates, so that a receiver reported twice shows
    // up as two entries.
    std::vector<Device::Ptr> found;
    int done = 0;
    int errors = 0;
    // Stays true once a device or the end has been reported off the main thread.
    bool offMainThread = false;
    // Taken inside the callback, so the measured time does not include how long the loop takes to
    // notice the end.
    Clock::time_point doneAt;

    // The callbacks keep a pointer to this record, so it has to stay in place until the browse has
    // ended or been cancelled.
    Browser::Handle start()
    {
        return Browser::instance().browse(
            [this](Device::Ptr device) {
                offMainThread |= !MainLoop::get().isMainThread();
                found.push_back(device);
            },
            [this]() {
                offMainThread |= !MainLoop::get().isMainThread();
                ++done;
                doneAt = Clock::now();
            },
            [this](const Vantrell::Foundation::String&) { ++errors; });
    }

    std::vector<std::string> names() const
    {
        // Sorted, because the order in which receivers answer on the network is not fixed.
        std::vector<std::string> result;
        for (const Device::Ptr& device : found)
            result.push_back(device->displayName().str());
        std::sort(result.begin(), result.end());
        return result;
    }
};

// Finds one receiver by type and name; empty when the browser reports none.
Device::Ptr findDevice(Device::DeviceType type, const std::string& name, int* calls = nullptr)
{
    int count = 0;
    Device::Ptr result;
    Browser::instance().browseForSingleDevice(type, name, [&](Device::Ptr device) {
        ++count;
        result = device;
    });
    // Longer than the browser's own search, which the tests expect to end in about 6 s, so a
    // receiver that is missing still gets its report with an empty device.
    loop().runUntil([&] { return count > 0; }, seconds(8));
    loop().runFor(milliseconds(500)); // a second call would come now
    if (calls)
        *calls = count;
    return result;
}

// Collects the answers of one resolve. There can be two: with a usable cached address one comes at
// once and another after the address has been learnt again.
struct ResolveRecord
{
    std::vector<bool> outcomes;
    // Runs parallel to outcomes: entry i is the time of outcome i.
    std::vector<double> at; // seconds after the call

    Browser::Handle start(Device::Ptr device, bool useCachedAddress)
    {
        // Captured by value below, as the callback may run long after start() has returned.
        const Clock::time_point begin = Clock::now();
        return Browser::instance().resolve(
            device,
            [this, begin](bool ok) {
                outcomes.push_back(ok);
                at.push_back(secondsSince(begin));
            },
            useCachedAddress);
    }
};

// Resolves a receiver that left until the answer stops coming: until its goodbye has reached
// both back ends' caches (a busy machine may take seconds), a resolve is still answered from
// them. Returns the last attempt, a failed one unless 30 s passed first.
const ResolveRecord& resolveUntilRefused(Device::Ptr device, std::deque<ResolveRecord>& attempts)
{
    // Tested after an attempt, never before the first, so the list holds at least one entry when
    // its last one is returned.
    const Clock::time_point giveUp = Clock::now() + seconds(30);
    do
    {
        if (!attempts.empty())
            loop().runFor(milliseconds(250)); // not a flood of questions meanwhile
        // The callbacks point to their record. A deque leaves existing elements where they are
        // when one is added at the end; a vector could move them while an earlier resolve still
        // refers to one.
        attempts.emplace_back();
        attempts.back().start(device, false);
        // Another round follows only if the outcome is exactly one success. A refusal, or no
        // outcome within the 7 s, ends the loop.
        loop().runUntil([&] { return !attempts.back().outcomes.empty(); }, seconds(7));
    } while (attempts.back().outcomes == std::vector<bool>{true} && Clock::now() < giveUp);
    return attempts.back();
}

// Base of the suites. A suite publishes its receivers once in its static set-up, SetUp checks the
// handles before each test, and the suite's tear-down withdraws them. A suite that publishes
// nothing leaves the list empty and passes the check.
class NetnsSuite : public ::testing::Test
{
protected:
    // Each row holds name, service type and port, followed by any number of TXT entries. {"Living
    // Room", "_airplay._tcp", "7000", a, b} is published on port 7000 with the entries a and b.
    // The first three must be present.
    static void publishAll(const std::vector<std::vector<std::string>>& services)
    {
        loop();
        for (const auto& s : services)
        {
            std::vector<std::string> txt(s.begin() + 3, s.end());
            // A failed handle is stored as well, so that SetUp can stop each test of the suite
            // with a clear message.
            handles().push_back(Netns::publish(s[0], s[1], std::stoi(s[2]), txt));
        }
    }

    static void unpublishAll()
    {
        for (int handle : handles())
            Netns::unpublish(handle);
        // The list is shared by all suites, so handles left in it would be checked and withdrawn
        // again by the next one.
        handles().clear();
        // Let the goodbye packets empty the caches before the next suite looks.
        std::this_thread::sleep_for(seconds(2));
    }

    void SetUp() override
    {
        loop();
        // An ASSERT that fails in SetUp keeps the test body from running, so a missing receiver is
        // not mistaken for a browser fault.
        for (int handle : handles())
            ASSERT_GT(handle, 0) << "publishing on the peer failed";
    }

    // Runs what is still posted, so that it does not carry over into the next test.
    void TearDown() override { loop().runFor(milliseconds(200)); }

    // A local static gives one list for every class derived from this one, created on first use.
    static std::vector<int>& handles()
    {
        static std::vector<int> list;
        return list;
    }
};

// Nothing published: no question ever answers, so only the time-out ends the browse.
class BrowserOnAQuietNetwork : public NetnsSuite
{
};

TEST_F(BrowserOnAQuietNetwork, BrowseEndsAtItsTimeLimitWithNoDevices)
{
    PelloroTest::LogCapture log;
    BrowseRecord record;
    const Clock::time_point start = Clock::now();
    record.start();
    // The wait is longer than the 10 s limit, so a browse that ends late is reported with its real
    // duration. If it never ended, doneAt would still be the clock's epoch, the duration negative
    // and the lower bound would fail.
    loop().runUntil([&] { return record.done > 0; }, seconds(14));
    const double took = duration<double>(record.doneAt - start).count();

    EXPECT_EQ(record.done, 1);
    EXPECT_TRUE(record.found.empty());
    EXPECT_GE(took, 9.9);
    EXPECT_LE(took, 11.5);
    // The log text tells the two ways of ending apart: this one is for the time limit, "considered
    // complete" is for a browse that settled.
    EXPECT_EQ(countOf(log.texts("pelloro.browser.browse"), "Discovery has timed out, 0 device(s) found"), 1);
}

// Only AirPlay receivers: the Cast questions never answer, yet they hold nothing back.
class BrowserWithOnlyAirPlay : public NetnsSuite
{
protected:
    // Runs once before the suite's tests; they share the published receiver, which saves
    // announcing and withdrawing it each time.
    static void SetUpTestSuite()
    {
        publishAll({{"Living Room", "_airplay._tcp", "7000", std::string("deviceid=") + LIVING_ROOM_ID,
                     std::string("model=") + LIVING_ROOM_MODEL}});
    }
    static void TearDownTestSuite() { unpublishAll(); }
};

TEST_F(BrowserWithOnlyAirPlay, BrowseSettlesWithoutWaitingForSilentQuestions)
{
    PelloroTest::LogCapture log;
    BrowseRecord record;
    const Clock::time_point start = Clock::now();
    record.start();
    loop().runUntil([&] { return record.done > 0; }, seconds(14));
    const double took = duration<double>(record.doneAt - start).count();

    EXPECT_EQ(record.done, 1);
    EXPECT_EQ(record.names(), std::vector<std::string>{"Living Room"});
    // Settled: 5 s of quiet after the last AirPlay answer, well before the 10 s limit.
    EXPECT_GE(took, 5.0);
    // Half a second under the time limit, so a browse ended by that limit cannot pass as one that
    // settled.
    EXPECT_LT(took, 9.5);
    EXPECT_EQ(countOf(log.texts("pelloro.browser.browse"), "Discovery is considered complete, 1 device(s) found"), 1);
}

class BrowserOnTheNetwork : public NetnsSuite
{
protected:
    // One receiver of each type. The Cast one says "fn=Kitchen" in its TXT record but is published
    // as "Kitchen TV"; the tests expect the latter as display name, so the service name is what
    // counts.
    static void SetUpTestSuite()
    {
        publishAll({{"Living Room", "_airplay._tcp", "7000", std::string("deviceid=") + LIVING_ROOM_ID,
                     std::string("model=") + LIVING_ROOM_MODEL},
                    {"Kitchen TV", "_googlecast._tcp", "8009", std::string("id=") + KITCHEN_ID,
                     std::string("md=") + KITCHEN_MODEL, "fn=Kitchen"}});
    }
    static void TearDownTestSuite() { unpublishAll(); }
};

TEST_F(BrowserOnTheNetwork, BrowseReportsEachReceiverOnceFromBothBackEnds)
{
    PelloroTest::LogCapture log;
    BrowseRecord record;
    const Clock::time_point start = Clock::now();
    record.start();
    loop().runUntil([&] { return record.done > 0; }, seconds(14));
    const double took = duration<double>(record.doneAt - start).count();
    loop().runFor(seconds(1)); // nothing may follow the end

    // An exact list: with two back ends answering, a receiver that was not merged would appear
    // here twice.
    EXPECT_EQ(record.names(), (std::vector<std::string>{"Kitchen TV", "Living Room"}));
    EXPECT_EQ(record.done, 1);
    EXPECT_EQ(record.errors, 0);
    EXPECT_FALSE(record.offMainThread);
    EXPECT_LT(took, 9.5);
    EXPECT_EQ(countOf(log.texts("pelloro.browser.browse"), "Discovery is considered complete, 2 device(s) found"), 1);
    for (const Device::Ptr& device : record.found)
    {
        EXPECT_EQ(device->deviceType(), device->displayName() == "Living Room" ? Device::AIRPLAY : Device::GOOGLE_CAST);
        // Browsing delivers a name and a type; -1 marks a port that is unknown until resolve() has
        // succeeded.
        EXPECT_EQ(device->port(), -1) << "browse answers are not resolved";
    }
}

TEST_F(BrowserOnTheNetwork, CancelInsideOnFoundStopsEveryLaterCallback)
{
    BrowseRecord record;
    Browser::Handle handle = 0;
    int found = 0;
    // The callback reads the handle by reference, because it exists only once browse() has
    // returned. By the time the loop below delivers the first device it has been set.
    handle = Browser::instance().browse(
        [&](Device::Ptr) {
            ++found;
            Browser::instance().cancel(handle);
        },
        [&]() { ++record.done; }, [&](const Vantrell::Foundation::String&) { ++record.errors; });
    loop().runUntil([&] { return found > 0; }, seconds(8));
    // The browse would have ended by settling or by its 10 s limit within this time, so a missing
    // done callback is due to the cancel. Two receivers are published, so a second report would
    // also show.
    loop().runFor(seconds(11)); // past the time limit
    EXPECT_EQ(found, 1);
    EXPECT_EQ(record.done, 0);
    EXPECT_EQ(record.errors, 0);
}

TEST_F(BrowserOnTheNetwork, SingleDeviceMatchesTheExactNameAndStopsLooking)
{
    PelloroTest::LogCapture log;
    int calls = 0;
    Device::Ptr device = findDevice(Device::AIRPLAY, "Living Room", &calls);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->displayName().str(), "Living Room");
    EXPECT_EQ(device->deviceType(), Device::AIRPLAY);
    const std::vector<std::string> texts = log.texts("pelloro.browser.browse");
    // The match ends the underlying browse by cancelling it. It must not run on until it settles,
    // hence the check below that no text speaks of completion.
    EXPECT_EQ(countOf(texts, "Discovery cancelled"), 1);
    for (const std::string& text : texts)
        EXPECT_EQ(text.find("Discovery is considered complete"), std::string::npos) << text;
}

TEST_F(BrowserOnTheNetwork, SingleDeviceNameDifferingInCaseFindsNothing)
{
    int calls = 0;
    const Clock::time_point start = Clock::now();
    Device::Ptr device = findDevice(Device::AIRPLAY, "living room", &calls);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(device);
    // 6 s for the search, and 0.5 s for the time findDevice waits afterwards for a second call.
    EXPECT_LT(secondsSince(start), 6.0 + 0.5);
    // The type matters too: no Cast receiver is called "Living Room".
    EXPECT_FALSE(findDevice(Device::GOOGLE_CAST, "Living Room"));
}

TEST_F(BrowserOnTheNetwork, ResolveFillsAddressPortAndTxtEntries)
{
    struct Case
    {
        Device::DeviceType type;
        const char* name;
        int port;
        const char* id;
        const char* model;
    };
    for (const Case& c : {Case{Device::AIRPLAY, "Living Room", 7000, LIVING_ROOM_ID, LIVING_ROOM_MODEL},
                          Case{Device::GOOGLE_CAST, "Kitchen TV", 8009, KITCHEN_ID, KITCHEN_MODEL}})
    {
        SCOPED_TRACE(c.name);
        Device::Ptr device = findDevice(c.type, c.name);
        ASSERT_TRUE(device);
        // A second pointer to the same object. The checks go through it to show that the result is
        // written into the shared device and not into a copy.
        Device::Ptr other = device;
        ResolveRecord record;
        // With false no cached address is used, so the single outcome expected below comes from
        // the network.
        record.start(device, false);
        loop().runUntil([&] { return !record.outcomes.empty(); }, seconds(7));
        // Leaves time for an unwanted second outcome, which would make the list longer than one
        // entry.
        loop().runFor(milliseconds(500));

        EXPECT_EQ(record.outcomes, std::vector<bool>{true});
        EXPECT_EQ(other->hostAddress().toString(), Netns::peerAddress());
        EXPECT_EQ(other->port(), c.port);
        EXPECT_EQ(other->deviceId().str(), c.id);
        EXPECT_EQ(other->model().str(), c.model);
        EXPECT_EQ(other->displayName().str(), c.name);
    }
}

TEST_F(BrowserOnTheNetwork, ACachedUsableAddressAnswersAtOnceAndAgainAfterResolving)
{
    Device::Ptr device = findDevice(Device::AIRPLAY, "Living Room");
    ASSERT_TRUE(device);
    ResolveRecord first;
    first.start(device, false);
    loop().runUntil([&] { return !first.outcomes.empty(); }, seconds(7));
    ASSERT_EQ(first.outcomes, std::vector<bool>{true});

    ResolveRecord cached;
    cached.start(device, true);
    // Checked before the loop is run again: the first answer must have come from inside resolve()
    // itself.
    ASSERT_EQ(cached.outcomes, std::vector<bool>{true}) << "the cached answer comes before resolve returns";
    // The early answer does not keep the old address. It is reset at once and filled in again by
    // the second outcome, so a caller that needs the address must read it inside the first
    // callback or wait for the second.
    EXPECT_TRUE(device->hostAddress().isWildcard()) << "the address is learnt afresh";
    loop().runUntil([&] { return cached.outcomes.size() > 1; }, seconds(7));
    loop().runFor(milliseconds(500));
    EXPECT_EQ(cached.outcomes, (std::vector<bool>{true, true}));
    EXPECT_EQ(device->hostAddress().toString(), Netns::peerAddress());
}

TEST_F(BrowserOnTheNetwork, UnusableCachedAddressesAreNotUsed)
{
    Device::Ptr device = findDevice(Device::AIRPLAY, "Living Room");
    ASSERT_TRUE(device);
    struct Case
    {
        const char* address;
        int port;
    };
    // Each case has one thing wrong: a loopback address, a link-local address, port 0 with the
    // peer's real address, and the wildcard address.
    for (const Case& c : {Case{"127.0.0.1", 7000}, Case{"169.254.10.20", 7000}, Case{"10.77.0.2", 0},
                          Case{"0.0.0.0", 7000}})
    {
        SCOPED_TRACE(c.address + std::string(":") + std::to_string(c.port));
        // Written straight into the item behind the device. Every round has to do so, since the
        // resolve of the round before has put the real address back.
        device->browseItem()->ipAddress = Poco::Net::IPAddress(c.address);
        device->browseItem()->servicePort = c.port;
        ResolveRecord record;
        record.start(device, true);
        // No answer from inside resolve() means that the cached address was turned down. The one
        // success that follows comes from asking the network.
        EXPECT_TRUE(record.outcomes.empty());
        loop().runUntil([&] { return !record.outcomes.empty(); }, seconds(7));
        loop().runFor(milliseconds(500));
        EXPECT_EQ(record.outcomes, std::vector<bool>{true});
    }
}

TEST_F(BrowserOnTheNetwork, CancelledResolveNeverCallsBack)
{
    PelloroTest::LogCapture log;
    Device::Ptr device = findDevice(Device::AIRPLAY, "Living Room");
    ASSERT_TRUE(device);
    ResolveRecord record;
    // Cancelled before the loop has run, so not even an answer that arrives quickly can have been
    // delivered.
    Browser::instance().cancel(record.start(device, false));
    // Longer than a resolve may take, which the test below puts at 5.5 s at most, so neither a
    // success nor a time-out may be reported.
    loop().runFor(seconds(6));
    EXPECT_TRUE(record.outcomes.empty());
    EXPECT_EQ(countOf(log.texts("pelloro.browser.resolve"), "Resolving cancelled"), 1);
    // Still the wildcard: a cancelled resolve must not write a late answer into the device either.
    EXPECT_TRUE(device->hostAddress().isWildcard());
}

TEST_F(BrowserOnTheNetwork, ResolveOfAReceiverThatLeftFailsOnceWithinItsTimeLimit)
{
    const int gone = Netns::publish("Gone Room", "_airplay._tcp", 7000, {"deviceid=AA:BB:CC:00:00:09", "model=X"});
    ASSERT_GT(gone, 0);
    Device::Ptr device = findDevice(Device::AIRPLAY, "Gone Room");
    ASSERT_TRUE(device);
    ResolveRecord before;
    before.start(device, false);
    loop().runUntil([&] { return !before.outcomes.empty(); }, seconds(7));
    // Shows that the receiver could be resolved while it was there and gives the device an
    // address, so the later wildcard check proves that a failed resolve clears it.
    ASSERT_EQ(before.outcomes, std::vector<bool>{true});

    ASSERT_TRUE(Netns::unpublish(gone));
    // Must outlive the reference returned below, which points into it, and the callbacks of the
    // attempts.
    std::deque<ResolveRecord> attempts;
    const ResolveRecord& record = resolveUntilRefused(device, attempts);
    // A second outcome would come now and break the check for exactly one refusal.
    loop().runFor(seconds(1));
    ASSERT_EQ(record.outcomes, std::vector<bool>{false}) << "after " << attempts.size() << " resolve(s)";
    EXPECT_LE(record.at[0], 5.5);
    EXPECT_TRUE(device->hostAddress().isWildcard());
    // What the receiver said before stays.
    EXPECT_EQ(device->deviceId().str(), "AA:BB:CC:00:00:09");
}

TEST_F(BrowserOnTheNetwork, HandlesCountOnAcrossBrowseAndResolve)
{
    Device::Ptr device = findDevice(Device::AIRPLAY, "Living Room");
    ASSERT_TRUE(device);
    ResolveRecord record;
    const Browser::Handle resolveHandle = record.start(device, false);
    Browser::instance().cancel(resolveHandle);
    const Browser::Handle browseHandle =
        Browser::instance().browse([](Device::Ptr) {}, [] {}, [](const Vantrell::Foundation::String&) {});
    Browser::instance().cancel(browseHandle);
    Browser::instance().cancel(browseHandle); // ended: ignored
    Browser::instance().cancel(0xFFFFFF);     // never issued: ignored
    // Browse and resolve draw from one counter: after a resolve with handle n the next browse gets
    // n + 1. A handle therefore names one request of either kind, and cancel() needs no type.
    EXPECT_EQ(browseHandle, resolveHandle + 1);
    // Numbering starts at 1, which leaves 0 free to mean no request.
    EXPECT_GE(resolveHandle, 1u);
}

// A real AirPlay receiver program announcing itself: its TXT key is "deviceid".
class BrowserWithUxPlay : public NetnsSuite
{
};

TEST_F(BrowserWithUxPlay, FindsAndResolvesARealAnnouncer)
{
    if (!PelloroTest::haveTool("uxplay"))
        GTEST_SKIP() << "uxplay is not installed";
    // Runs in the background with its streams redirected, so that the command returns at once;
    // "echo $!" then leaves the process id as the output.
    const PelloroTest::CommandResult started =
        Netns::onPeer("uxplay -n 'UX Room' -nh -vs 0 -as 0 >/dev/null 2>&1 </dev/null & echo $!");
    const std::string pid = started.output.substr(0, started.output.find_first_of("\r\n"));
    ASSERT_FALSE(pid.empty());

    Device::Ptr device;
    // The program needs some time before it announces itself, so up to three searches are made.
    for (int attempt = 0; attempt < 3 && !device; ++attempt)
        device = findDevice(Device::AIRPLAY, "UX Room");
    ResolveRecord record;
    // No assertion on the device yet: a failed ASSERT would leave the test here and the program
    // running. The checks come after it has been ended.
    if (device)
    {
        record.start(device, false);
        loop().runUntil([&] { return !record.outcomes.empty(); }, seconds(7));
    }
    // What the announcer published, as avahi-browse reads it on the peer.
    const PelloroTest::CommandResult browsed = Netns::onPeer("avahi-browse -rptk _airplay._tcp");
    // Its goodbye goes out once it has ended.
    const bool ended = Netns::onPeer("kill " + pid + "; for i in $(seq 300); do case \"$(ps -o stat= -p " + pid +
                                     ")\" in ''|Z*) exit 0;; esac; sleep 0.1; done; kill -KILL " + pid + "; exit 1")
                           .exitCode == 0;
    // The script sends TERM and looks at the process every 0.1 s, 300 times, so for about 30 s. No
    // state means that it is gone, and Z that it has ended but was not collected; both count as
    // success. Otherwise it is killed and the script returns 1.
    EXPECT_TRUE(ended) << "uxplay did not end on TERM";

    ASSERT_TRUE(device);
    ASSERT_EQ(record.outcomes, std::vector<bool>{true});
    EXPECT_EQ(device->hostAddress().toString(), Netns::peerAddress());
    EXPECT_FALSE(device->deviceId().empty());
    EXPECT_FALSE(device->model().empty());
    // The quotes are part of the search text, so the entire TXT entry has to match and not just
    // the beginning of a longer one.
    EXPECT_NE(browsed.output.find("\"deviceid=" + device->deviceId().str() + "\""), std::string::npos)
        << browsed.output;
    EXPECT_NE(browsed.output.find("\"model=" + device->model().str() + "\""), std::string::npos) << browsed.output;
    // The suites after this one browse without it.
    std::deque<ResolveRecord> attempts;
    // Waits until the receiver is no longer answered for, so that it cannot turn up in the exact
    // name lists of later suites.
    EXPECT_EQ(resolveUntilRefused(device, attempts).outcomes, std::vector<bool>{false})
        << "\"UX Room\" still answers once uxplay has ended";
}

// The daemon refuses every request while it is down: the in-process responder must still
// carry browsing and resolving, and the refusals reported from inside browse()/resolve() must
// not end the requests early. Last in the program: the daemon is not started again.
class BrowserWithTheDaemonGone : public BrowserOnTheNetwork
{
};

// The inherited suite set-up has published the two receivers again, so the expected names are
// those of the suite above, this time found through one back end alone.
TEST_F(BrowserWithTheDaemonGone, ABackEndRefusingAtOnceLeavesTheOtherToAnswer)
{
    if (!Netns::hostDaemonStarted())
        GTEST_SKIP() << "only the in-process responder runs here";
    ASSERT_TRUE(Netns::stopDaemon("TERM"));
    loop().runFor(seconds(1));

    BrowseRecord record;
    record.start();
    // Stops at either kind of ending, so that an early error is reported at once by the next check
    // instead of after 14 s.
    loop().runUntil([&] { return record.done + record.errors > 0; }, seconds(14));
    EXPECT_EQ(record.errors, 0);
    EXPECT_EQ(record.done, 1);
    EXPECT_EQ(record.names(), (std::vector<std::string>{"Kitchen TV", "Living Room"}));

    Device::Ptr device = findDevice(Device::AIRPLAY, "Living Room");
    ResolveRecord resolved;
    if (device)
    {
        resolved.start(device, false);
        loop().runUntil([&] { return !resolved.outcomes.empty(); }, seconds(7));
    }
    ASSERT_TRUE(device);
    // Exactly one success: the refusal of the stopped back end may neither appear as an outcome of
    // its own nor replace the answer of the other.
    EXPECT_EQ(resolved.outcomes, std::vector<bool>{true});
    EXPECT_EQ(device->hostAddress().toString(), Netns::peerAddress());
    EXPECT_EQ(device->deviceId().str(), LIVING_ROOM_ID);
}

} // namespace
