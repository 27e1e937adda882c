// Both discovery back ends against real mDNS traffic, inside the private network namespaces of
// tests/support/mdns-netns.sh: a peer publishes receivers with avahi-publish, and avahi-browse
// (and python-zeroconf for TXT records) says what a correct answer holds.
#include "Networking/Bonjour/BonjourDiscovery.h"

#include "AvahiBrowse.h"
#include "DiscoveryRecorder.h"
#include "support/Command.h"
#include "support/MdnsNetns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>
#include <unistd.h>

using namespace Vantrell::Halvern::Networking::Bonjour;
using BonjourTest::DiscoveryRecorder;
using BonjourTest::Event;
namespace Netns = PelloroTest::MdnsNetns;

namespace {

const std::chrono::seconds QUIET(2); // how long "nothing more" is watched for

using BonjourTest::Resolved;
using BonjourTest::TxtMap;

// What avahi-browse resolves for a type: on this side when it has a daemon, else on the peer.
std::map<std::string, Resolved> avahiBrowse(const std::string& type)
{
    // -r resolves each instance, -p prints parseable fields, -t exits once the known instances are
    // listed, and -k keeps raw type names such as _airplay._tcp, which the tests compare with
    // regType.
    const std::string command = "avahi-browse -rptk " + type;
    const PelloroTest::CommandResult result =
        Netns::hostDaemonStarted() ? PelloroTest::runCommand(command) : Netns::onPeer(command);
    return BonjourTest::parseAvahiBrowse(result.output);
}

TxtMap entries(const BonjourBrowseItem& item)
{
    TxtMap result;
    for (const auto& e : item.txtRecord)
        result[e.first.str()] = e.second.str();
    return result;
}

std::vector<std::string> kindsOf(const std::vector<Event>& events)
{
    std::vector<std::string> kinds;
    for (const Event& e : events)
        kinds.push_back(e.kind);
    return kinds;
}

// Gives a borrowed pointer, or nullptr when no listed back end has exactly this name. Callers skip
// their test on nullptr, since the daemon back end is listed only in runs with a daemon.
BonjourDiscovery* backEnd(const std::string& name)
{
    for (BonjourDiscovery* discovery : BonjourDiscovery::availableDiscoveryServices())
        if (discovery->serviceName().str() == name)
            return discovery;
    return nullptr;
}

class DiscoveryOnTheNetwork : public ::testing::TestWithParam<std::string>
{
protected:
    // googletest runs this once for the suite, not once per back end. Tests depend on the counts:
    // two _airplay._tcp receivers make a burst of two found events.
    static void SetUpTestSuite()
    {
        publications = {
            Netns::publish("Living Room", "_airplay._tcp", 7000, {"deviceid=AA:BB:CC:00:00:01", "model=AppleTV3,2"}),
            Netns::publish("Bedroom", "_airplay._tcp", 7000, {"deviceid=AA:BB:CC:00:00:02", "model=AppleTV5,3"}),
            Netns::publish("Kitchen TV", "_googlecast._tcp", 8009, {"id=0123456789abcdef", "md=Chromecast"}),
        };
    }

    static void TearDownTestSuite()
    {
        for (int handle : publications)
            Netns::unpublish(handle);
    }

    void SetUp() override
    {
        // A fatal assertion in SetUp keeps the test body from running, so a failed publish is
        // reported as such instead of as a puzzling empty browse.
        for (int handle : publications)
            ASSERT_GT(handle, 0) << "publishing on the peer failed";
        discovery = backEnd(GetParam());
        if (!discovery)
            GTEST_SKIP() << GetParam() << " is not available in this run";
    }

    // Browses `type` until the burst ends, then watches QUIET longer for anything more.
    std::vector<Event> browseBurst(const std::string& type, DiscoveryRecorder& recorder)
    {
        const BonjourDiscovery::Handle handle = discovery->browse(type, &recorder);
        EXPECT_NE(handle, BonjourDiscovery::INVALID_HANDLE);
        EXPECT_TRUE(recorder.waitFor("noMoreComing")) << type << " never ended its burst";
        // The browse is still active during this wait, so a second burst or a late duplicate lands
        // in the recorder and breaks the caller's exact comparison.
        std::this_thread::sleep_for(QUIET);
        // The recorder is a local of the calling test, so the browse has to end before this
        // returns.
        discovery->cancel(handle);
        for (const Event& e : recorder.events())
            EXPECT_EQ(e.handle, handle);
        return recorder.events();
    }

    static std::vector<int> publications;
    BonjourDiscovery* discovery = nullptr;
};

std::vector<int> DiscoveryOnTheNetwork::publications;

TEST_P(DiscoveryOnTheNetwork, BrowseFindsEachInstanceInOneBurst)
{
    const unsigned interfaceIndex = if_nametoindex(Netns::interfaceName().c_str());
    for (const std::string type : {"_airplay._tcp", "_googlecast._tcp"})
    {
        DiscoveryRecorder recorder;
        const std::vector<Event> events = browseBurst(type, recorder);
        const std::map<std::string, Resolved> expected = avahiBrowse(type);
        ASSERT_FALSE(expected.empty()) << "avahi-browse found no " << type;

        // For two _airplay._tcp receivers this builds found, found, noMoreComing; a second end
        // marker or a repeated instance makes the lists differ.
        std::vector<std::string> kinds(expected.size(), "found");
        kinds.push_back("noMoreComing");
        ASSERT_EQ(kindsOf(events), kinds) << type;

        std::set<std::string> names;
        for (const Event& e : events)
        {
            EXPECT_NE(e.thread, std::this_thread::get_id());
            EXPECT_EQ(e.thread, events[0].thread);
            if (!e.item)
                continue;
            names.insert(e.item->instanceName.str());
            auto it = expected.find(e.item->instanceName.str());
            ASSERT_NE(it, expected.end()) << e.item->instanceName.str();
            // Items carry fully qualified names with a closing dot, which the parsed avahi-browse
            // fields lack: "_airplay._tcp." against "_airplay._tcp".
            EXPECT_EQ(e.item->regType.str(), it->second.type + ".");
            EXPECT_EQ(e.item->replyDomain.str(), it->second.domain + ".");
            EXPECT_EQ(e.item->interfaceIndex, static_cast<int>(interfaceIndex));
            // Browsing only identifies an instance. Host and port keep their unset values, empty
            // and -1, until resolve fills them in.
            EXPECT_EQ(e.item->hostTarget.str(), "");
            EXPECT_EQ(e.item->servicePort, -1);
        }
        // Each name was found in the expected map, so equal sizes mean equal sets; a name reported
        // twice would leave the set smaller.
        EXPECT_EQ(names.size(), expected.size());
    }
}

TEST_P(DiscoveryOnTheNetwork, ResolveThenGetAddressFillTheFoundItem)
{
    for (const std::string type : {"_airplay._tcp", "_googlecast._tcp"})
    {
        DiscoveryRecorder browser;
        const std::map<std::string, Resolved> expected = avahiBrowse(type);
        for (const Event& found : browseBurst(type, browser))
        {
            if (!found.item)
                continue;
            // Points at the browsed item itself. resolve and getAddress write into this same
            // object, and the identity checks below fail if a back end answers with a copy.
            BonjourBrowseItem::Ptr item = found.item;
            const Resolved& oracle = expected.at(item->instanceName.str());

            DiscoveryRecorder resolver;
            const BonjourDiscovery::Handle handle = discovery->resolve(item, &resolver);
            ASSERT_NE(handle, BonjourDiscovery::INVALID_HANDLE);
            ASSERT_TRUE(resolver.waitFor("resolved")) << item->instanceName.str() << ": "
                                                     << (resolver.events().empty() ? "no answer"
                                                                                   : resolver.events()[0].message);
            EXPECT_EQ(resolver.events()[0].item.get(), item.get());
            EXPECT_EQ(resolver.events()[0].handle, handle);
            EXPECT_EQ(item->hostTarget.str(), oracle.host + ".");
            EXPECT_EQ(item->hostTarget.str(), Netns::peerHostName() + ".local.");
            EXPECT_EQ(item->servicePort, oracle.port);
            EXPECT_EQ(entries(*item), oracle.txt);

            DiscoveryRecorder addresser;
            ASSERT_NE(discovery->getAddress(item, &addresser), BonjourDiscovery::INVALID_HANDLE);
            ASSERT_TRUE(addresser.waitFor("address")) << item->hostTarget.str();
            EXPECT_EQ(addresser.events()[0].item.get(), item.get());
            EXPECT_EQ(item->ipAddress.toString(), oracle.address);
            EXPECT_EQ(item->ipAddress.toString(), Netns::peerAddress());
            EXPECT_EQ(item->addressTtl, 120u);
            // Leaves time for a repeated answer; each request has to report exactly once.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(resolver.events().size(), 1u);
            EXPECT_EQ(addresser.events().size(), 1u);
        }
    }
    // Ties the address to a literal, so the comparisons in the loop cannot pass on two empty
    // strings.
    EXPECT_EQ(Netns::peerAddress(), "10.77.0.2");
}

TEST_P(DiscoveryOnTheNetwork, EveryResolveStartedFromManyThreadsIsAnswered)
{
    // Answers come from the cache at once here, racing the start of each request.
    DiscoveryRecorder browser;
    const std::vector<Event> found = browseBurst("_airplay._tcp", browser);
    ASSERT_FALSE(found.empty());
    ASSERT_TRUE(found[0].item);
    const BonjourBrowseItem::Ptr original = found[0].item;

    const int THREADS = 8;
    const int PER_THREAD = 5;
    // Sized once for all 8 * 5 = 40 requests. Each request is given a pointer to its element, so
    // the vector must not grow while requests run.
    std::vector<DiscoveryRecorder> recorders(THREADS * PER_THREAD);
    std::vector<BonjourBrowseItem::Ptr> items;
    // Each request gets its own copy because resolve writes into the item; one shared item would
    // be written by many answers and could not show which request was answered.
    for (size_t i = 0; i < recorders.size(); ++i)
        items.push_back(BonjourBrowseItem::Ptr(new BonjourBrowseItem(*original)));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i)
            {
                // Each thread has its own block of five: t = 2, i = 3 gives 13. No index is used
                // twice, so the threads need no lock around the two vectors.
                const size_t n = t * PER_THREAD + i;
                EXPECT_NE(discovery->resolve(items[n], &recorders[n]), BonjourDiscovery::INVALID_HANDLE);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (size_t n = 0; n < recorders.size(); ++n)
    {
        EXPECT_TRUE(recorders[n].waitFor("resolved")) << "resolve " << n << " was never answered";
        EXPECT_EQ(items[n]->servicePort, 7000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const DiscoveryRecorder& recorder : recorders)
        EXPECT_EQ(recorder.events().size(), 1u);
}

TEST_P(DiscoveryOnTheNetwork, TypeNobodyOffersStaysSilent)
{
    DiscoveryRecorder recorder;
    const BonjourDiscovery::Handle handle = discovery->browse("_nothing._tcp", &recorder);
    ASSERT_NE(handle, BonjourDiscovery::INVALID_HANDLE);
    // Gives an answer or a bare noMoreComing time to show up; with no instance found, the end
    // marker must not be sent either.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    discovery->cancel(handle);
    EXPECT_TRUE(recorder.events().empty());
}

TEST_P(DiscoveryOnTheNetwork, BadTypeFailsBeforeBrowseReturns)
{
    DiscoveryRecorder recorder;
    // The error is reported synchronously: the recorder already holds it when browse returns, so
    // no waitFor is needed, and the callback runs on the calling thread.
    EXPECT_EQ(discovery->browse("bad type", &recorder), BonjourDiscovery::INVALID_HANDLE);
    const std::vector<Event> events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "browseError");
    EXPECT_EQ(events[0].handle, 0xFFFFFFFFu);
    EXPECT_EQ(events[0].message, "Bonjour browse failed with error -65540");
    EXPECT_EQ(events[0].thread, std::this_thread::get_id());
}

TEST_P(DiscoveryOnTheNetwork, CancelInsideTheLastFoundStillGetsNoMoreComing)
{
    DiscoveryRecorder recorder;
    int found = 0;
    // The count of 2 matches the _airplay._tcp receivers published for the suite. This cancels
    // from inside the callback, and browseBurst later cancels the same handle again, so a repeated
    // cancel has to be accepted.
    recorder.hook = [&](BonjourDiscovery& d, const Event& e) {
        if (e.kind == "found" && ++found == 2)
            d.cancel(e.handle);
    };
    const std::vector<Event> events = browseBurst("_airplay._tcp", recorder);
    EXPECT_EQ(kindsOf(events), (std::vector<std::string>{"found", "found", "noMoreComing"}));
}

// The type name ends in 24 or 26, the lengths of the two back end names, so records cached from
// one run cannot answer the other. It already fills the 15 characters DNS-SD allows for a service
// name.
TEST_P(DiscoveryOnTheNetwork, NoAnswerIsHandledOnceCancelHasReturned)
{
    // Two browses of a type nobody offers yet; one is cancelled before the type appears.
    const std::string type = "_pelloro-late-" + std::to_string(GetParam().size()) + "._tcp";
    DiscoveryRecorder cancelled, kept;
    const BonjourDiscovery::Handle a = discovery->browse(type, &cancelled);
    const BonjourDiscovery::Handle b = discovery->browse(type, &kept);
    ASSERT_NE(a, BonjourDiscovery::INVALID_HANDLE);
    ASSERT_NE(b, BonjourDiscovery::INVALID_HANDLE);
    EXPECT_NE(a, b);
    std::this_thread::sleep_for(QUIET);
    // Cancelled before anything is published, so an answer in this recorder would have been
    // delivered after cancel returned.
    discovery->cancel(a);

    const int late = Netns::publish("Late Arrival", type, 7000, {"model=Late"});
    ASSERT_GT(late, 0);
    // After "all for now", an answer is its own burst.
    EXPECT_TRUE(kept.waitFor("noMoreComing"));
    std::this_thread::sleep_for(QUIET);
    Netns::unpublish(late);
    EXPECT_EQ(kindsOf(kept.events()), (std::vector<std::string>{"found", "noMoreComing"}));
    EXPECT_TRUE(cancelled.events().empty());
    discovery->cancel(b);
}

TEST_P(DiscoveryOnTheNetwork, TxtRecordReadsAsPythonZeroconfReadsIt)
{
    const std::string type = "_pelloro-txt._tcp";
    const std::string longValue(200, 'v');
    // The entries cover separate parsing cases: model has no equals sign, empty has nothing after
    // it, pk keeps the second one in its value a=b, and deviceid and deviceId differ only in case.
    // The long entry is 205 bytes with its key, within the 255 a TXT string can hold.
    const int handle = Netns::publish("TXT Check", type, 7100,
                                      {"deviceid=AB", "model", "empty=", "deviceId=upper", "features=0x5A7FFFF7,0x1E",
                                       "pk=a=b", "long=" + longValue});
    ASSERT_GT(handle, 0);

    DiscoveryRecorder browser;
    std::vector<Event> events = browseBurst(type, browser);
    ASSERT_GE(events.size(), 2u);
    ASSERT_TRUE(events[0].item);
    DiscoveryRecorder resolver;
    discovery->resolve(events[0].item, &resolver);
    ASSERT_TRUE(resolver.waitFor("resolved"));
    const TxtMap ours = entries(*events[0].item);

    const char* sourceDir = std::getenv("PELLORO_SOURCE_DIR");
    ASSERT_TRUE(sourceDir) << "run through ctest";
    const std::string script = std::string(sourceDir) + "/tests/Networking/Bonjour/zeroconf_txt.py";
    const PelloroTest::CommandResult result =
        PelloroTest::runCommand("/usr/bin/python3 " + PelloroTest::shellQuote(script) + " " + Netns::hostAddress() +
                                " " + type + " 'TXT Check'");
    // Withdrawn only after both readers have finished, but before the exit code is checked, so a
    // failing script does not leave the record published.
    Netns::unpublish(handle);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Turns pairs of hex digits into bytes: 6d64 becomes md. The i + 1 test drops an odd last
    // digit and copes with an empty string, where size() - 1 would wrap around.
    auto fromHex = [](const std::string& hex) {
        std::string bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    };
    TxtMap theirs;
    std::istringstream lines(result.output);
    std::string key, value, line;
    while (std::getline(lines, line))
    {
        // A line holds key and value in hex, which keeps spaces out of the field splitting; a lone
        // - marks an empty value. Without the clear() calls, a blank line would reuse the previous
        // line's fields.
        std::istringstream fields(line);
        key.clear();
        value.clear();
        fields >> key >> value;
        theirs[fromHex(key)] = value == "-" ? "" : fromHex(value);
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours.at("long"), longValue);
    EXPECT_EQ(ours.at("deviceid"), "AB");
    EXPECT_EQ(ours.at("deviceId"), "upper");
    EXPECT_EQ(ours.at("model"), "");
}

INSTANTIATE_TEST_SUITE_P(Bonjour, DiscoveryOnTheNetwork,
                         ::testing::Values("Remote Discovery Service", "Embedded Discovery Service"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // googletest allows only letters, digits and underscores in these
                             // names, so the text is cut at the first space, giving Remote and
                             // Embedded.
                             return info.param.substr(0, info.param.find(' '));
                         });

TEST(BonjourDiscovery, ListsTheDaemonBackEndFirstOnlyWhenTheDaemonAnswers)
{
    std::vector<std::string> names;
    for (BonjourDiscovery* discovery : BonjourDiscovery::availableDiscoveryServices())
        names.push_back(discovery->serviceName().str());
    if (Netns::hostDaemonStarted())
        EXPECT_EQ(names, (std::vector<std::string>{"Remote Discovery Service", "Embedded Discovery Service"}));
    else
        EXPECT_EQ(names, std::vector<std::string>{"Embedded Discovery Service"});
    // The same back ends on every call.
    EXPECT_EQ(BonjourDiscovery::availableDiscoveryServices()->back(),
              BonjourDiscovery::availableDiscoveryServices()->back());
}

TEST(BonjourDiscovery, InProcessResponderAnnouncesThisHostOnlyWithoutADaemon)
{
    // Two responders announcing one host would fight over its name, so the in-process one
    // stays quiet about it while the daemon back end exists.
    BonjourDiscovery::availableDiscoveryServices();
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    // Only the first label is looked up: box.lan is asked for as box.local. Without a dot, find
    // gives npos and substr keeps the whole name.
    const std::string host = std::string(name).substr(0, std::string(name).find('.'));
    PelloroTest::CommandResult result;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        // Error text is discarded, so an unanswered lookup leaves the output empty, which the
        // retry and the final check rely on. With a daemon, empty is the expected result, so one
        // attempt is enough.
        result = Netns::onPeer("avahi-resolve -4 -n " + PelloroTest::shellQuote(host + ".local") + " 2>/dev/null");
        if (!result.output.empty() || Netns::hostDaemonStarted())
            break;
    }
    if (Netns::hostDaemonStarted())
        EXPECT_EQ(result.output, "");
    else
        EXPECT_NE(result.output.find(Netns::hostAddress()), std::string::npos) << result.output;
}

TEST(BonjourDiscovery, LosingTheDaemonEndsItsRequestsAndARestartRecovers)
{
    BonjourDiscovery* remote = backEnd("Remote Discovery Service");
    if (!remote)
        GTEST_SKIP() << "no daemon in this run";
    const int receiver = Netns::publish("Study", "_airplay._tcp", 7000, {"deviceid=AA:BB:CC:00:00:03"});
    ASSERT_GT(receiver, 0);

    DiscoveryRecorder running;
    ASSERT_NE(remote->browse("_nothing._tcp", &running), BonjourDiscovery::INVALID_HANDLE);
    ASSERT_TRUE(Netns::stopDaemon("KILL"));
    ASSERT_TRUE(running.waitFor("browseError"));
    EXPECT_EQ(running.events().at(0).message, "Bonjour browse failed with error -65563");

    // While it is gone, requests are refused at once.
    DiscoveryRecorder refused;
    // The pointer stays usable without a daemon: browse reports the error before returning, as
    // with a bad type, and gives no valid handle.
    EXPECT_EQ(remote->browse("_airplay._tcp", &refused), BonjourDiscovery::INVALID_HANDLE);
    ASSERT_EQ(refused.kinds(), std::vector<std::string>{"browseError"});
    EXPECT_EQ(refused.events()[0].message, "Bonjour browse failed with error -65563");

    ASSERT_TRUE(Netns::startDaemon());
    DiscoveryRecorder recovered;
    ASSERT_NE(remote->browse("_airplay._tcp", &recovered), BonjourDiscovery::INVALID_HANDLE);
    EXPECT_TRUE(recovered.waitFor("noMoreComing"));
    Netns::unpublish(receiver);
    std::set<std::string> names;
    for (const Event& e : recovered.events())
        if (e.item)
            names.insert(e.item->instanceName.str());
    EXPECT_TRUE(names.count("Study")) << "the restarted daemon found nothing";
    // The browse lost with the daemon is not revived: after the restart it still has only its
    // error, and a client must browse again.
    EXPECT_EQ(running.events().size(), 1u);
}

} // namespace
