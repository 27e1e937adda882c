// The controller behind Debian's miniupnpd, which forwards through the kernel's NAT: the rules
// it writes into the harness's nft table, and what natpmpc, upnpc and curl from the outside
// see, are the reference.
#include "Networking/PortMapping/PortMappingController.h"
#include "PortMappingTestSupport.h"

#include <Poco/Net/SocketAddress.h>

#include "support/Command.h"

#include <chrono>
#include <future>

using namespace Vantrell::Halvern::Networking::PortMapping;
using namespace PortMappingTest;
namespace Gateway = PelloroTest::GatewayNetns;

namespace {

// Arguments for nft that list the chain natRuleForwards searches, printed when a check fails so
// that the actual rules stand beside it.
const char* const NAT_CHAIN = "list chain inet miniupnpd prerouting_miniupnpd";

// Keeps only the entries that forward to this client, so mappings held by other hosts do not
// count.
std::vector<Gateway::Mapping> mappingsOf(const std::string& client)
{
    std::vector<Gateway::Mapping> result;
    for (const Gateway::Mapping& mapping : upnpcMappings())
    {
        if (mapping.client == client)
            result.push_back(mapping);
    }
    return result;
}

// Uses the steady clock, so a change of the system time during a test cannot bend the measured
// duration.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A gateway that answers nothing: no miniupnpd, and NAT-PMP requests dropped unanswered
// instead of refused.
void silenceTheGateway(bool dropNatPmp)
{
    // A fatal assertion leaves only this helper. The calling test records the failure but runs on.
    ASSERT_TRUE(Gateway::stopMiniupnpd());
    if (dropNatPmp)
    {
        // 5351 is the NAT-PMP port. A dropped request keeps the client waiting for an answer,
        // while a refused one lets the controller go on to UPnP early.
        ASSERT_EQ(0, Gateway::nft("add rule inet miniupnpd input udp dport 5351 drop").exitCode);
    }
}

} // namespace

// The inherited SetUp starts miniupnpd before each test and skips the test when upnpc or natpmpc
// is absent. Tests that need other options call startMiniupnpd again before they create a
// controller.
class PortMappingControllerTest : public MiniupnpdTest
{
};

TEST_F(PortMappingControllerTest, NatPmpGatewayMapsThePortAndStopRemovesIt)
{
    TestHTTPServer server;
    PortMappingController controller;
    // Holds only what is logged after its construction, so it has to exist before configure for
    // the full list of steps to be compared.
    StatusLog log;
    ASSERT_TRUE(controller.configure(server.port()));

    // The comparison is exact, so it also shows that no UPnP step follows once NAT-PMP has
    // succeeded.
    EXPECT_EQ((std::vector<std::string>{
                  "SETTING_UP: Configuring NAT-PMP port forwarding",
                  "LOOKING_FOR_GATEWAY: Looking for NAT-PMP gateway",
                  "MAPPING_CONFIGURATION: Configuring NAT-PMP port mapping",
                  "MAPPING_SUCCEEDED: NAT-PMP port mapping succeeded. Server should be accessible from the internet.",
              }),
              log.statuses());
    // A NAT-PMP gateway may grant another external port than the one asked for, so the checks
    // below use the published port and not server.port().
    const int remotePort = published()["RemotePort"].asInt();
    EXPECT_EQ("MAPPING_SUCCEEDED", published()["Status"].asString());
    EXPECT_EQ((std::vector<std::string>{Gateway::externalAddress()}), publishedInterfaces());
    EXPECT_TRUE(controller.isAvailable());
    EXPECT_TRUE(controller.isMapped());
    EXPECT_EQ(Poco::Net::SocketAddress(Gateway::externalAddress(), static_cast<Poco::UInt16>(remotePort)),
              controller.getExternalAddress());
    EXPECT_EQ("0.0.0.0", controller.getRealExternalAdress().toString()) << "configure alone does not set it";

    const PelloroTest::CommandResult natpmpc = PelloroTest::runCommand("natpmpc -g " + Gateway::gatewayAddress());
    EXPECT_NE(std::string::npos, natpmpc.output.find("Public IP address : " + Gateway::externalAddress()))
        << natpmpc.output;
    EXPECT_TRUE(natRuleForwards(remotePort, Gateway::clientAddress(), server.port()))
        << Gateway::nft(NAT_CHAIN).output;
    // Tests the whole path: curl on the internet side connects to the external port, the NAT rule
    // forwards it, and the local server's text comes back.
    EXPECT_EQ(TestHTTPServer::body(), fetchFromWan(remotePort));

    // The rule is looked up right after the call, so stop(true) must have removed the mapping by
    // the time it returns.
    controller.stop(true);
    EXPECT_FALSE(natRuleForwards(remotePort, Gateway::clientAddress(), server.port()))
        << Gateway::nft(NAT_CHAIN).output;
    EXPECT_TRUE(mappingsOf(Gateway::clientAddress()).empty());
    EXPECT_EQ("MAPPING_STOPPED: Port mapping disabled", log.statuses().back());
    EXPECT_EQ(0, published()["RemotePort"].asInt());
    EXPECT_TRUE(publishedInterfaces().empty());
    EXPECT_FALSE(controller.isAvailable());
    // curl -s prints nothing when it cannot connect, so anything other than the server's text
    // counts as unreachable.
    EXPECT_NE(TestHTTPServer::body(), fetchFromWan(remotePort));
}

TEST_F(PortMappingControllerTest, StopWithoutUnmapKeepsTheMapping)
{
    PortMappingController controller;
    // Nothing listens on 46100. That is enough here, because only the NAT rule is checked and no
    // connection is made.
    ASSERT_TRUE(controller.configure(46100));
    // Read before the stop, since a stopped controller publishes 0 as its port.
    const int remotePort = published()["RemotePort"].asInt();
    controller.stop(false);
    EXPECT_EQ("MAPPING_STOPPED", published()["Status"].asString());
    EXPECT_TRUE(natRuleForwards(remotePort, Gateway::clientAddress(), 46100)) << Gateway::nft(NAT_CHAIN).output;
}

TEST_F(PortMappingControllerTest, UpnpTakesOverWhenTheGatewayHasNoNatPmp)
{
    // Starts the daemon with NAT-PMP switched off, so the first protocol fails and configure has
    // to go on to UPnP.
    ASSERT_TRUE(Gateway::startMiniupnpd({"enable_natpmp=no"}));
    TestHTTPServer server;
    PortMappingController controller;
    StatusLog log;
    ASSERT_TRUE(controller.configure(server.port()));

    // MAPPING_FAILED is only a step on the way here: the NAT-PMP failure is published, the UPnP
    // attempt starts over with SETTING_UP, and configure still returns true.
    EXPECT_EQ((std::vector<std::string>{
                  "SETTING_UP: Configuring NAT-PMP port forwarding",
                  "LOOKING_FOR_GATEWAY: Looking for NAT-PMP gateway",
                  "MAPPING_FAILED: NAT-PMP port mapping not possible",
                  "SETTING_UP: Configuring UPnP port forwarding",
                  "LOOKING_FOR_GATEWAY: Looking for UPnP gateway",
                  "GATEWAY_LOCATED: Internet Gateway Device found.",
                  "MAPPING_VERIFICATION: Verification of current port mapping configuration.",
                  "MAPPING_CONFIGURATION: Setting up port mapping on UPnP gateway.",
                  "MAPPING_SUCCEEDED: UPnP port mapping succeeded. Server should be accessible from the internet.",
              }),
              log.statuses());
    const std::vector<Gateway::Mapping> held = upnpcMappings();
    // Fatal, because held[0] is read from here on.
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ("ZEBMO at " + Gateway::clientAddress() + ":" + std::to_string(server.port()), held[0].description);
    // Nothing else is mapped on this gateway, so the external port equals the local one.
    // ExistingMappingsDecideTheExternalPort covers the cases where it does not.
    EXPECT_EQ(server.port(), held[0].external);
    EXPECT_EQ(server.port(), held[0].internal);
    EXPECT_EQ(held[0].external, published()["RemotePort"].asInt());
    EXPECT_EQ((std::vector<std::string>{Gateway::externalAddress()}), publishedInterfaces());
    EXPECT_TRUE(natRuleForwards(held[0].external, Gateway::clientAddress(), server.port()))
        << Gateway::nft(NAT_CHAIN).output;
    EXPECT_EQ(TestHTTPServer::body(), fetchFromWan(held[0].external));

    controller.stop(true);
    EXPECT_TRUE(upnpcMappings().empty());
    EXPECT_FALSE(natRuleForwards(held[0].external, Gateway::clientAddress(), server.port()));
}

TEST_F(PortMappingControllerTest, ExistingMappingsDecideTheExternalPort)
{
    // Fixed, so that the external ports in the table can be written relative to it.
    const int port = 46120;
    const std::string client = Gateway::clientAddress();
    const std::string other = Gateway::secondClientAddress();
    const std::string ours = "ZEBMO at " + client + ":" + std::to_string(port);
    const std::string theOtherName = "MorvaleServerHD at " + client + ":" + std::to_string(port);
    struct Case
    {
        const char* name;
        std::vector<Gateway::Mapping> before; // made with upnpc on the mapping's own host
        int externalPort;                     // what the controller publishes
        std::vector<Gateway::Mapping> after;  // the gateway's whole table afterwards, by port
    };
    // With port 46120: an entry under the other name that already forwards 46129 to this client
    // and port is used as it stands. Our own entry on 46123 that points to 7000 keeps its external
    // port but now leads to 46120. When another host holds 46120 and 46121, those entries stay
    // untouched and the new mapping goes to 46122.
    const std::vector<Case> cases = {
        {"the other name reused",
         {{"TCP", port + 9, client, port, theOtherName}},
         port + 9,
         {{"TCP", port + 9, client, port, theOtherName}}},
        {"ours to another local port replaced",
         {{"TCP", port + 3, client, 7000, "ZEBMO at " + client + ":7000"}},
         port + 3,
         {{"TCP", port + 3, client, port, ours}}},
        {"other hosts hold the port and the next",
         {{"TCP", port, other, 8080, "web"}, {"TCP", port + 1, other, 2222, "ssh"}},
         port + 2,
         {{"TCP", port, other, 8080, "web"}, {"TCP", port + 1, other, 2222, "ssh"}, {"TCP", port + 2, client, port, ours}}},
    };
    TestHTTPServer server; // answers on its own port: the forwarding is checked by nft here
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The whole table is compared at the end, so each case has to begin with an empty one. The
        // stop(false) that ends a case leaves its mapping in place.
        ASSERT_TRUE(Gateway::startMiniupnpd({"enable_natpmp=no"}));
        for (const Gateway::Mapping& mapping : c.before)
        {
            // The descriptions contain spaces and need quoting. upnpc -a takes the client, the
            // internal port and then the external port, whereas Mapping has the external port
            // first.
            const std::string add = upnpcCommand("-e " + PelloroTest::shellQuote(mapping.description) + " -a " +
                                                 mapping.client + " " + std::to_string(mapping.internal) + " " +
                                                 std::to_string(mapping.external) + " TCP >/dev/null");
            ASSERT_EQ(0, (mapping.client == client ? PelloroTest::runCommand(add) : Gateway::fromSecondClient(add))
                             .exitCode);
        }
        PortMappingController controller;
        ASSERT_TRUE(controller.configure(port));
        EXPECT_EQ(c.externalPort, published()["RemotePort"].asInt());
        EXPECT_TRUE(natRuleForwards(c.externalPort, client, port)) << Gateway::nft(NAT_CHAIN).output;

        std::vector<Gateway::Mapping> after = upnpcMappings();
        // expectMappings compares entry by entry, so both sides need the same order, here by
        // external port.
        std::sort(after.begin(), after.end(),
                  [](const Gateway::Mapping& a, const Gateway::Mapping& b) { return a.external < b.external; });
        expectMappings(c.after, after);
        controller.stop(false);
    }
}

TEST_F(PortMappingControllerTest, DenyRuleRefusesNatPmpAndTriesNoUpnp)
{
    // The rule covers every external and internal port for this client's address, so no choice of
    // port gets past it.
    ASSERT_TRUE(Gateway::startMiniupnpd({"deny 0-65535 " + Gateway::clientAddress() + "/32 0-65535"}));
    PortMappingController controller;
    StatusLog log;
    // A refusal is an answer, unlike a missing NAT-PMP service. The failure is therefore final,
    // and configure returns without the UPnP attempt that UpnpTakesOverWhenTheGatewayHasNoNatPmp
    // sees.
    EXPECT_FALSE(controller.configure(46101));
    EXPECT_EQ("MAPPING_FAILED: NAT-PMP not authorized. Please enable NAT-PMP in Airport Utility.",
              log.statuses().back());
    EXPECT_FALSE(log.contains("LOOKING_FOR_GATEWAY: Looking for UPnP gateway"));
    EXPECT_TRUE(upnpcMappings().empty());
    // Available means that a gateway was found, not that it granted a mapping, so the two flags
    // differ here.
    EXPECT_TRUE(controller.isAvailable());
    EXPECT_FALSE(controller.isMapped());
}

TEST_F(PortMappingControllerTest, NoGatewayFailsAfterBothSearches)
{
    silenceTheGateway(true);
    PortMappingController controller;
    StatusLog log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(controller.configure(46102));
    const double seconds = secondsSince(start);
    // Each search gives up after about 5 s and they run one after the other, about 10 s together.
    // Less than 9.5 s would mean that one was cut short or left out; the upper bound leaves room
    // for a slow machine.
    EXPECT_GT(seconds, 9.5);
    EXPECT_LT(seconds, 20.0);
    EXPECT_EQ("MAPPING_FAILED: UPnP port mapping not possible. The server is not reachable directly from the internet.",
              log.statuses().back());
    EXPECT_FALSE(controller.isAvailable());
}

TEST_F(PortMappingControllerTest, StopInterruptsTheSearchPromptly)
{
    struct Case
    {
        bool dropNatPmp; // unanswered; otherwise refused, and the UPnP search follows
        const char* search;
    };
    const std::vector<Case> cases = {
        {true, "LOOKING_FOR_GATEWAY: Looking for NAT-PMP gateway"},
        {false, "LOOKING_FOR_GATEWAY: Looking for UPnP gateway"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.search);
        // The previous case stopped the daemon and may have added the drop rule. The second case
        // needs NAT-PMP refused, which a leftover drop rule would turn into silence.
        ASSERT_TRUE(Gateway::startMiniupnpd());
        silenceTheGateway(c.dropNatPmp);
        PortMappingController controller;
        StatusLog log;
        // configure blocks until its search ends, so it runs on a thread of its own. The future
        // comes after controller and log because its destructor waits for that thread, which uses
        // the controller, even when a fatal assertion leaves the loop early.
        std::future<bool> configured = std::async(std::launch::async, [&] { return controller.configure(46103); });
        // The stop must meet a search that is already running, so wait until its status has been
        // logged.
        ASSERT_TRUE(log.waitFor(c.search, 15000));

        // Either search would give up by itself after 5 s; half of that tells an interrupted
        // one apart, even on a busy machine.
        const auto start = std::chrono::steady_clock::now();
        controller.stop(false);
        EXPECT_LT(secondsSince(start), 2.5);
        // Counted from the same start as the stop, so both together have 2.5 s. The check also
        // keeps get() below from blocking.
        ASSERT_EQ(std::future_status::ready, configured.wait_until(start + std::chrono::milliseconds(2500)));
        EXPECT_FALSE(configured.get());

        const std::vector<std::string> statuses = log.statuses();
        // Guards the index below: with fewer than two entries, size() - 2 would wrap around.
        ASSERT_GE(statuses.size(), 2u);
        EXPECT_EQ("MAPPING_FAILED: Port mapping has been interrupted", statuses[statuses.size() - 2]);
        EXPECT_EQ("MAPPING_STOPPED: Port mapping disabled", statuses.back());
        EXPECT_EQ(0, published()["RemotePort"].asInt());
        EXPECT_TRUE(publishedInterfaces().empty());
    }
}

TEST_F(PortMappingControllerTest, ResolvedExternalAddressDecidesDoubleNat)
{
    struct Case
    {
        const char* name;
        std::string resolvedHost;
        Poco::UInt16 resolvedPort; // 0: the mapped port is taken
        const char* status;
        std::vector<std::string> interfaces;
    };
    const std::string gateway = Gateway::externalAddress();
    // A resolved address equal to the gateway's external one means a single NAT. A different one
    // means another NAT in front, and the resolved address is then listed before the gateway's.
    const std::vector<Case> cases = {
        {"the gateway's own address", gateway, 0, "MAPPING_SUCCEEDED", {gateway}},
        {"another host without a port", "5.6.7.8", 0, "MAPPING_SUCCEEDED_DOUBLE_NAT", {"5.6.7.8", gateway}},
        {"another host with a port", "5.6.7.8", 41000, "MAPPING_SUCCEEDED_DOUBLE_NAT", {"5.6.7.8", gateway}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PortMappingController controller;
        ASSERT_TRUE(controller.configure(46104));
        // Taken before the resolved address is set, because that call can change the published
        // port.
        const Poco::Net::SocketAddress mapped = controller.getExternalAddress();

        controller.setResolvedExternalAddress(Poco::Net::SocketAddress(c.resolvedHost, c.resolvedPort));
        const Poco::UInt16 expectedPort = c.resolvedPort != 0 && c.resolvedHost != gateway ? c.resolvedPort : mapped.port();
        EXPECT_EQ(c.resolvedHost, controller.getRealExternalAdress().toString());
        EXPECT_EQ(c.status, published()["Status"].asString());
        EXPECT_EQ(expectedPort, published()["RemotePort"].asInt());
        EXPECT_EQ(c.interfaces, publishedInterfaces());

        // Removes the mapping, so the next case does not find it, and also clears the resolved
        // address, as the next line checks.
        controller.stop(true);
        EXPECT_EQ("0.0.0.0", controller.getRealExternalAdress().toString());
    }
}
