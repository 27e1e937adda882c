// The remote-access server over counting doubles: what a start, a stop and each
// configureNetworking call ask of the port mapping, the address echo, the tracker and DNS-SD,
// what it publishes, and how overlapping calls resolve. The last tests use the engine's own
// address-echo client against the fake tracker, and the process-wide transcoding manager.
#include "ServerDoubles.h"

#include "Server/Core/ManagerState.h"
#include "Server/Core/ServerState.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/TranscodingManager.h"
#include "Server/Transcoding/TranscodingManagerImpl.h"
#include "Server/Transcoding/LiveSessionTestSupport.h"
#include "fakes/tracker/FakeTracker.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPSessionInstantiator.h>
#include <Poco/Net/NetworkInterface.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using namespace RemoteAccessTest;
using PelloroTest::LogCapture;
namespace Core = Vantrell::Halvern::Core;

namespace {

// Reads the item afresh on each call. The returned value is a snapshot, so a test has to call
// again after each change it wants to see.
Json::Value published()
{
    return Vantrell::Halvern::Model::ManagerState::instance().value("ServerStateItem");
}

// Matches a whole message on the core.server channel; a text that is only part of a longer message
// does not count.
bool logged(const LogCapture& log, const std::string& text)
{
    const std::vector<std::string> texts = log.texts("core.server");
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Keeps the calls that begin with one of the kinds, in the order they were made. The match is
// anchored at the start, so "register" selects neither "unregister" nor "dns-sd register ...". A
// call that fits two kinds would be listed twice.
std::vector<std::string> calls(const CallLog& log, const std::vector<std::string>& kinds)
{
    std::vector<std::string> result;
    for (const std::string& call : log.calls())
        for (const std::string& kind : kinds)
            if (call.compare(0, kind.size(), kind) == 0)
                result.push_back(call);
    return result;
}

// One of this machine's interface addresses: the server's local entries.
bool isOwnAddress(const Poco::Net::IPAddress& address)
{
    // The two flags limit the list to interfaces that have an IP address and are up.
    for (const Poco::Net::NetworkInterface& networkInterface : Poco::Net::NetworkInterface::list(true, true))
        for (const Poco::Net::NetworkInterface::AddressTuple& tuple : networkInterface.addressList())
            if (tuple.get<Poco::Net::NetworkInterface::IP_ADDRESS>() == address)
                return true;
    return false;
}

// The settings these tests change live in the process-wide InfoUtil, not in the fixture, so a
// value set in one test is still there when the fixture object is gone.
class RemoteAccessServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Writing to a socket that the other end has closed would otherwise kill the whole test
        // program instead of returning an error.
        std::signal(SIGPIPE, SIG_IGN);
        try
        {
            // The default run loop belongs to the process, not to this suite. An
            // IllegalStateException from setting it up is swallowed, so it does not fail the
            // suite.
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::IllegalStateException&)
        {
        }
    }

    void SetUp() override { Core::InfoUtil::instance().setComputerName("Studio Mac"); }

    // Writes the switches straight to InfoUtil, not through the server's own start and stop
    // methods. The tests then call configureNetworking() themselves and choose its argument.
    void setSwitches(bool externalAccess, bool portMapping)
    {
        Core::InfoUtil::instance().enableExternalAccess(externalAccess);
        Core::InfoUtil::instance().enablePortMapping(portMapping);
    }
};

} // namespace

TEST_F(RemoteAccessServer, StartAndStopDriveEveryServiceAndPublishTheState)
{
    DoubledServer s;
    s.externalAddress->answer("11.22.33.44:0");
    ASSERT_TRUE(s.start());
    const int port = s.server->getPort();
    ASSERT_GT(port, 0);

    Core::InfoUtil& info = Core::InfoUtil::instance();
    // The order is part of the check. The tracker comes last because its registration carries the
    // address that the resolve step found.
    const std::vector<std::string> expected = {
        "dns-sd register Studio Mac _velqornatish._tcp " + info.getCertificateHash().str() + " " +
            info.publicServerId().str() + " " + std::to_string(port),
        "configure " + std::to_string(port), "resolve", "register"};
    EXPECT_EQ(expected, s.log.calls());

    // Local addresses first, then the resolved host with the server's port (not mapped).
    const std::vector<AddressList> registrations = s.tracker->registrations();
    ASSERT_EQ(1u, registrations.size());
    const std::list<SocketAddress>& sent = registrations[0].get();
    // back() and std::prev() below need at least one entry.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(SocketAddress("11.22.33.44", static_cast<Poco::UInt16>(port)), sent.back());
    // Everything before the last entry is a local address. Loopback and link-local ones are of no
    // use to another machine, and the rest must carry the port the server listens on.
    for (auto it = sent.begin(); it != std::prev(sent.end()); ++it)
    {
        EXPECT_FALSE(it->host().isLoopback() || it->host().isLinkLocal()) << it->toString();
        EXPECT_EQ(port, it->port());
    }

    Json::Value state = published();
    EXPECT_EQ("eServerRunning", state["State"].asString());
    EXPECT_EQ(port, state["LocalPort"].asInt());
    EXPECT_TRUE(state["PortMapping"].asBool());
    EXPECT_TRUE(state["ExternalAccess"].asBool());
    EXPECT_EQ("11.22.33.44", state["RemoteInterface"].asString());
    // Passes without a check on a machine that has no local address to publish.
    for (const Json::Value& local : state["LocalInterfaces"])
        EXPECT_TRUE(Poco::Net::IPAddress(local.asString()).isSiteLocal()) << local.asString();

    // Both switches on: the stop keeps the gateway's mapping for the next start.
    s.log.clear();
    LogCapture log;
    s.server->stopServer();
    // A stop deals with the port mapping first, then the tracker, and withdraws the DNS-SD
    // announcement last.
    EXPECT_EQ((std::vector<std::string>{"stop keep", "unregister", "dns-sd unregister"}), s.log.calls());
    EXPECT_TRUE(logged(log, "Stopping bonjour registration"));
    EXPECT_TRUE(logged(log, "Server stopped."));
    state = published();
    EXPECT_EQ("eServerStopped", state["State"].asString());
    EXPECT_EQ(0u, state["LocalInterfaces"].size());
    EXPECT_EQ("", state["RemoteInterface"].asString());

    // A second run goes through the whole sequence again.
    s.log.clear();
    ASSERT_TRUE(s.start());
    // The same four as in the first start: DNS-SD, configure, resolve and register.
    EXPECT_EQ(4u, s.log.calls().size());
    s.server->stopServer();

    s.server = nullptr;
    EXPECT_EQ("", published()["State"].asString());
}

TEST_F(RemoteAccessServer, PreferenceTable)
{
    DoubledServer s;
    s.externalAddress->answer("11.22.33.44:0");
    ASSERT_TRUE(s.start());
    const std::string configure = "configure " + std::to_string(s.server->getPort());

    struct Row
    {
        bool externalAccess, portMapping, starting, available;
        std::vector<std::string> expected;
    };
    // Two rules produce the rows. Resolve and register happen only with external access on and
    // starting true; otherwise the server unregisters. The mapping is configured when both
    // switches and starting are true and none is available yet. In the rows that stop it, it is
    // unmapped only if one is available and at least one switch is off: {true, false, false, true}
    // gives "stop unmap", while {true, true, false, true} gives "stop keep".
    const std::vector<Row> rows = {
        {true, true, true, false, {configure, "resolve", "register"}},
        {true, true, true, true, {"resolve", "register"}}, // already mapped
        {true, false, true, true, {"stop unmap", "resolve", "register"}},
        {true, false, true, false, {"stop keep", "resolve", "register"}},
        {false, true, true, true, {"stop unmap", "unregister"}},
        {false, false, true, false, {"stop keep", "unregister"}},
        {true, true, false, true, {"stop keep", "unregister"}},
        {true, false, false, true, {"stop unmap", "unregister"}},
        {false, true, false, true, {"stop unmap", "unregister"}},
        {false, false, false, false, {"stop keep", "unregister"}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string("ExternalAccess ") + (row.externalAccess ? "on" : "off") + ", PortMapping " +
                     (row.portMapping ? "on" : "off") + ", starting " + (row.starting ? "true" : "false") +
                     ", mapping available " + (row.available ? "yes" : "no"));
        setSwitches(row.externalAccess, row.portMapping);
        s.portMapping->available = row.available;
        // Cleared after the switches are set, so the list holds just what configureNetworking()
        // asks for.
        s.log.clear();
        LogCapture log;
        // Taking the stopping path is not a failure: the result is true in every row.
        EXPECT_TRUE(s.server->configureNetworking(row.starting));
        EXPECT_EQ(row.expected, s.log.calls());
        EXPECT_EQ(!(row.externalAccess && row.starting),
                  logged(log, "External access not allowed or networking not starting"));
    }

    // The tracker configuration shuts this engine out: no registration.
    setSwitches(true, true);
    // Resolving goes on as usual, but the tracker gets neither a registration nor an
    // unregistration. The mapping is marked available, so no configure call appears either.
    s.tracker->allowed = false;
    s.portMapping->available = true;
    s.log.clear();
    LogCapture log;
    EXPECT_TRUE(s.server->configureNetworking(true));
    EXPECT_EQ((std::vector<std::string>{"resolve"}), s.log.calls());
    EXPECT_TRUE(logged(log, "Tracker service is remotely disabled"));
}

// The server is never started here, so configureNetworking(true) has to behave as if it had been
// told false.
TEST_F(RemoteAccessServer, AStoppedServerTakesTheStoppingRowsWhateverItIsAsked)
{
    DoubledServer s;
    s.portMapping->available = true;
    LogCapture log;
    EXPECT_TRUE(s.server->configureNetworking(true));
    EXPECT_EQ((std::vector<std::string>{"stop keep", "unregister"}), s.log.calls());
    // A resolved address handed to a stopped server must not reach the address list.
    EXPECT_TRUE(s.server->updateNetworkInterfaceList(SocketAddress("11.22.33.44", 80))->empty());
    EXPECT_EQ(0u, published()["LocalInterfaces"].size());

    // The mapping is still available, so turning external access off is enough to change "stop
    // keep" into "stop unmap".
    setSwitches(false, true);
    s.log.clear();
    EXPECT_TRUE(s.server->configureNetworking(true));
    EXPECT_EQ((std::vector<std::string>{"stop unmap", "unregister"}), s.log.calls());
}

TEST_F(RemoteAccessServer, ResolvedAddressesTable)
{
    DoubledServer s;
    ASSERT_TRUE(s.start());
    const int port = s.server->getPort();

    struct Case
    {
        const char* name;
        std::string reply; // empty: the look-up fails
        bool available, mapped;
        std::string mapping;  // the gateway's external address
        std::string realHost; // what the gateway makes of the resolved address
        std::string resolvedLog;
        std::vector<std::string> external; // the entries after the local ones
        std::string remoteInterface;
    };
    const std::string p = std::to_string(port);
    const std::vector<Case> cases = {
        {"port 0 takes the server's port when not mapped", "11.22.33.44:0", false, false, "0.0.0.0:0", "0.0.0.0",
         "11.22.33.44:" + p, {"11.22.33.44:" + p}, "11.22.33.44"},
        {"port 0 takes the mapped port", "11.22.33.44:0", true, true, "11.22.33.44:50000", "11.22.33.44",
         "11.22.33.44:50000", {"11.22.33.44:" + p, "11.22.33.44:50000"}, "11.22.33.44"},
        {"a port of its own stays", "11.22.33.44:4000", false, false, "0.0.0.0:0", "0.0.0.0", "11.22.33.44:4000",
         {"11.22.33.44:" + p}, "11.22.33.44"},
        {"the gateway decides the host behind a second NAT", "9.9.9.9:0", true, true, "11.22.33.44:50000",
         "9.9.9.9", "9.9.9.9:50000", {"9.9.9.9:" + p, "9.9.9.9:50000"}, "9.9.9.9"},
        {"a loopback answer is dropped", "127.0.0.1:0", false, false, "0.0.0.0:0", "0.0.0.0", "127.0.0.1:" + p,
         {}, ""},
        {"a failed look-up leaves the mapped address", "", true, true, "11.22.33.44:50000", "0.0.0.0", "",
         {"11.22.33.44:" + p, "11.22.33.44:50000"}, ""},
        {"nothing known: only the mapped port, on the wildcard", "", true, false, "0.0.0.0:50000", "0.0.0.0", "",
         {"0.0.0.0:50000"}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        s.externalAddress->answer(c.reply);
        s.portMapping->available = c.available;
        s.portMapping->mapped = c.mapped;
        // The doubles are shared by all rows, so each row sets the reply, both flags, the gateway
        // address and the real host again before it reconfigures.
        s.portMapping->set(SocketAddress(c.mapping), c.realHost);
        LogCapture log;
        ASSERT_TRUE(s.server->configureNetworking(true));
        if (!c.resolvedLog.empty())
        {
            EXPECT_TRUE(logged(log, "Resolved external address: " + c.resolvedLog));
        }
        // An empty reply does not begin with "127.", so the failed look-ups also check that the
        // loopback message is absent.
        EXPECT_EQ(c.reply.compare(0, 4, "127.") == 0,
                  logged(log, "External address appears to be a loopback address. We will ignore it."));

        // The local entries differ from machine to machine, so they are filtered out and only the
        // external ones are compared, in their order.
        const std::list<SocketAddress> all = s.server->addresses().get();
        std::vector<std::string> external;
        for (const SocketAddress& address : all)
            if (!isOwnAddress(address.host()))
                external.push_back(address.toString());
        EXPECT_EQ(c.external, external);
        EXPECT_EQ(c.remoteInterface, published()["RemoteInterface"].asString());
        ASSERT_FALSE(s.tracker->registrations().empty());
        // Registrations pile up over the rows, so the last one belongs to this row. The tracker
        // must have been sent exactly the list the server holds, local entries included.
        EXPECT_EQ(all, s.tracker->registrations().back().get());
    }
}

TEST_F(RemoteAccessServer, SwitchesStoreRepublishAndReconfigure)
{
    DoubledServer s;
    s.externalAddress->answer("11.22.33.44:0");
    ASSERT_TRUE(s.start());
    Core::InfoUtil& info = Core::InfoUtil::instance();

    // Already on: nothing happens.
    s.log.clear();
    EXPECT_FALSE(s.server->startPortMapping());
    EXPECT_TRUE(s.log.calls().empty());

    // Without an available mapping, switching it off would give "stop keep" instead of "stop
    // unmap".
    s.portMapping->available = true;
    EXPECT_TRUE(s.server->stopPortMapping());
    EXPECT_FALSE(info.isPortMappingEnabled());
    EXPECT_FALSE(published()["PortMapping"].asBool());
    // External access is still on, so losing the mapping makes the server resolve and register
    // again rather than unregister.
    EXPECT_EQ((std::vector<std::string>{"stop unmap", "resolve", "register"}), s.log.calls());
    s.log.clear();
    EXPECT_FALSE(s.server->stopPortMapping());
    EXPECT_TRUE(s.log.calls().empty());

    // An available mapping would count as already made, and the configure call expected below
    // would not come.
    s.portMapping->available = false;
    EXPECT_TRUE(s.server->startPortMapping());
    EXPECT_TRUE(info.isPortMappingEnabled());
    EXPECT_TRUE(published()["PortMapping"].asBool());
    EXPECT_EQ(1u, calls(s.log, {"configure"}).size());

    s.log.clear();
    EXPECT_TRUE(s.server->stopExternalAccess());
    EXPECT_FALSE(info.isExternalAccessAllowed());
    EXPECT_FALSE(published()["ExternalAccess"].asBool());
    // The port-mapping switch is still on, but no mapping is available, so there is nothing to
    // unmap.
    EXPECT_EQ((std::vector<std::string>{"stop keep", "unregister"}), s.log.calls());

    // The external-access pair has no early return.
    for (int i = 0; i < 2; ++i)
    {
        s.log.clear();
        EXPECT_TRUE(s.server->startExternalAccess());
        EXPECT_TRUE(info.isExternalAccessAllowed());
        EXPECT_TRUE(published()["ExternalAccess"].asBool());
        EXPECT_EQ(1u, calls(s.log, {"register"}).size());
    }
    s.server->stopServer();
}

TEST_F(RemoteAccessServer, AChangedPinIsRepublished)
{
    DoubledServer s;
    ASSERT_TRUE(s.start());
    // The pin is set on InfoUtil, not on the server, and is read back without waiting: the running
    // server has to republish it before setServerPin() returns.
    Core::InfoUtil::instance().setServerPin("4711");
    EXPECT_EQ("4711", published()["Pin"].asString());
    Core::InfoUtil::instance().setServerPin("");
    EXPECT_EQ("", published()["Pin"].asString());
    s.server->stopServer();
}

TEST_F(RemoteAccessServer, ANewerCallMakesTheOlderOneGiveUp)
{
    // Poco's default session factory can open http sessions only once this instantiator is
    // registered.
    Poco::Net::HTTPSessionInstantiator::registerInstantiator();
    PelloroTest::FakeTracker echo("127.0.0.71");
    ASSERT_TRUE(echo.ok());
    echo.setResolveReply(200, "text/plain; charset=utf-8", "11.22.33.44:0", 1000);
    // This preference is process-wide and outlives the fake, which is why it is replaced again at
    // the end of the test.
    Core::InfoUtil::instance().preferencesDictionary()->setValue("AddressEchoHost",
                                                                Vantrell::Foundation::String("127.0.0.71"));
    DoubledServer s(false);
    ASSERT_TRUE(s.start());
    s.log.clear();
    // The start has already sent look-ups of its own, so only a count above this one shows that
    // the call under test has reached the echo.
    const size_t before = echo.requests().size();

    LogCapture log;
    // Runs on a thread of its own because it blocks until the look-up answers, and the newer call
    // has to overlap it.
    std::future<bool> first = std::async(std::launch::async, [&] { return s.server->configureNetworking(true); });
    // The older call must be in the middle of its look-up when the newer one begins. Started
    // sooner, the two could run in either order.
    ASSERT_TRUE(PelloroTest::waitUntil([&] { return echo.requests().size() > before; }, 10000));
    EXPECT_TRUE(s.server->configureNetworking(true));
    // false tells the caller that a newer call took over. The one that took over returned true
    // above.
    EXPECT_FALSE(first.get());

    // The expected text includes a position in the server's source, so it has to be updated when
    // code before that check moves.
    EXPECT_TRUE(logged(log, "EXIT_IF_INTERRUPTED at line 172"));
    // Only the newer call reached the tracker.
    EXPECT_EQ((std::vector<std::string>{"register"}), calls(s.log, {"register", "unregister"}));
    // The newer call's registration carries the resolved host with the server's own port in place
    // of port 0.
    EXPECT_EQ(SocketAddress("11.22.33.44", static_cast<Poco::UInt16>(s.server->getPort())),
              s.tracker->registrations().back().get().back());
    s.server->stopServer();
    Core::InfoUtil::instance().preferencesDictionary()->setValue("AddressEchoHost", Vantrell::Foundation::String());
}

TEST_F(RemoteAccessServer, AStopClosesTheLiveTranscodingSessions)
{
    using namespace LiveSessionTest;
    // The test needs setters that belong to the implementation class. A cast to a reference throws
    // std::bad_cast if the instance is of another type, which fails the test.
    auto& manager =
        dynamic_cast<TranscodingManagerImpl&>(Vantrell::Halvern::Transcoding::TranscodingManager::instance());
    PelloroTest::TempDir folder;
    const std::string file = folder.file("movie.mkv");
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the session is requested.
    std::ofstream(file) << "not really a movie";
    TranscoderRecorder recorder;
    manager.setMediaInfoSource([](const Vantrell::Foundation::FileInfo&, bool, bool) { return media(30.0); });
    manager.setTranscoderFactory(recorder.factory());

    DoubledServer s;
    ASSERT_TRUE(s.start());
    // The session is opened directly at the manager, not by a request to the server, so its end
    // below shows that stopServer() reaches the process-wide manager.
    const TranscodingService::Response response = manager.initLiveTranscoding(request(file), AutoPtr<MediaInfo>());
    ASSERT_TRUE(response.error.empty()) << response.error.str();
    // Without this check, the null session after the stop could also mean that none was ever
    // opened.
    ASSERT_FALSE(manager.getSession(response.sessionId).isNull());

    s.server->stopServer();
    EXPECT_TRUE(manager.getSession(response.sessionId).isNull());
    Json::Value sessions;
    // Checks a second view of the same fact: the serialized list must not show the closed session
    // either.
    manager.liveSessions().serialize(sessions);
    EXPECT_EQ(0u, sessions["sessions"].size());
}
