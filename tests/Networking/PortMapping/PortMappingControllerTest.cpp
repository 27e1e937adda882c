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

std::vector<Gateway::Mapping> mappingsOf(const std::string& client)
{
    std::vector<Gateway::Mapping> result;
    for (const Gateway::Mapping& mapping : Gateway::mappings())
    {
        if (mapping.client == client)
            result.push_back(mapping);
    }
    return result;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

class PortMappingControllerTest : public GatewayTest
{
};

TEST_F(PortMappingControllerTest, NatPmpGatewayMapsThePortAndStopRemovesIt)
{
    TestHTTPServer server;
    PortMappingController controller;
    StatusLog log;
    ASSERT_TRUE(controller.configure(server.port()));

    EXPECT_EQ((std::vector<std::string>{
                  "SETTING_UP: Configuring NAT-PMP port forwarding",
                  "LOOKING_FOR_GATEWAY: Looking for NAT-PMP gateway",
                  "MAPPING_CONFIGURATION: Configuring NAT-PMP port mapping",
                  "MAPPING_SUCCEEDED: NAT-PMP port mapping succeeded. Server should be accessible from the internet.",
              }),
              log.statuses());
    const std::vector<Gateway::Mapping> held = mappingsOf(Gateway::clientAddress());
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ(server.port(), held[0].internal);
    EXPECT_EQ("MAPPING_SUCCEEDED", published()["Status"].asString());
    EXPECT_EQ(held[0].external, published()["RemotePort"].asInt());
    EXPECT_EQ((std::vector<std::string>{Gateway::externalAddress()}), publishedInterfaces());
    EXPECT_TRUE(controller.isAvailable());
    EXPECT_TRUE(controller.isMapped());
    EXPECT_EQ(Poco::Net::SocketAddress(Gateway::externalAddress(), static_cast<Poco::UInt16>(held[0].external)),
              controller.getExternalAddress());
    EXPECT_EQ("0.0.0.0", controller.getRealExternalAdress().toString()) << "configure alone does not set it";

    EXPECT_EQ(TestHTTPServer::body(), fetchFromWan(held[0].external));
    if (PelloroTest::haveTool("natpmpc"))
    {
        const PelloroTest::CommandResult natpmpc = PelloroTest::runCommand("natpmpc -g " + Gateway::gatewayAddress());
        EXPECT_NE(std::string::npos, natpmpc.output.find("Public IP address : " + Gateway::externalAddress()))
            << natpmpc.output;
    }

    controller.stop(true);
    EXPECT_TRUE(mappingsOf(Gateway::clientAddress()).empty());
    EXPECT_EQ("MAPPING_STOPPED: Port mapping disabled", log.statuses().back());
    EXPECT_EQ(0, published()["RemotePort"].asInt());
    EXPECT_TRUE(publishedInterfaces().empty());
    EXPECT_FALSE(controller.isAvailable());
    EXPECT_NE(TestHTTPServer::body(), fetchFromWan(held[0].external));
}

TEST_F(PortMappingControllerTest, StopWithoutUnmapKeepsTheMapping)
{
    PortMappingController controller;
    ASSERT_TRUE(controller.configure(46100));
    controller.stop(false);
    const std::vector<Gateway::Mapping> held = mappingsOf(Gateway::clientAddress());
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ(46100, held[0].internal);
    EXPECT_EQ("MAPPING_STOPPED", published()["Status"].asString());
}

TEST_F(PortMappingControllerTest, UpnpTakesOverWhenNatPmpFindsNoGateway)
{
    ASSERT_TRUE(Gateway::setNatPmp("closed"));
    TestHTTPServer server;
    PortMappingController controller;
    StatusLog log;
    ASSERT_TRUE(controller.configure(server.port()));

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
    const std::vector<Gateway::Mapping> held = Gateway::mappings();
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ("ZEBMO at " + Gateway::clientAddress() + ":" + std::to_string(server.port()), held[0].description);
    EXPECT_EQ(server.port(), held[0].external);
    EXPECT_EQ(held[0].external, published()["RemotePort"].asInt());
    EXPECT_EQ((std::vector<std::string>{Gateway::externalAddress()}), publishedInterfaces());
    EXPECT_EQ(TestHTTPServer::body(), fetchFromWan(held[0].external));
    if (PelloroTest::haveTool("upnpc"))
    {
        const PelloroTest::CommandResult upnpc = PelloroTest::runCommand("upnpc -l");
        EXPECT_NE(std::string::npos, upnpc.output.find("'" + held[0].description + "'")) << upnpc.output;
    }

    controller.stop(true);
    EXPECT_TRUE(Gateway::mappings().empty());
}

TEST_F(PortMappingControllerTest, UpnpReusesTheMappingAnotherClientMadeForThisHost)
{
    if (!PelloroTest::haveTool("upnpc"))
        return;
    ASSERT_TRUE(Gateway::setNatPmp("closed"));
    const int port = 46105;
    const std::string description = "MorvaleServerHD at " + Gateway::clientAddress() + ":" + std::to_string(port);
    ASSERT_EQ(0, PelloroTest::runCommand("upnpc -e " + PelloroTest::shellQuote(description) + " -a " +
                                         Gateway::clientAddress() + " " + std::to_string(port) + " " +
                                         std::to_string(port + 9) + " TCP >/dev/null")
                     .exitCode);
    PortMappingController controller;
    ASSERT_TRUE(controller.configure(port));
    EXPECT_EQ(port + 9, published()["RemotePort"].asInt());
    const std::string listing = PelloroTest::runCommand("upnpc -l").output;
    EXPECT_NE(std::string::npos, listing.find("'" + description + "'")) << listing;
    EXPECT_EQ(std::string::npos, listing.find("ZEBMO")) << listing;
}

TEST_F(PortMappingControllerTest, RefusedNatPmpMappingTriesNoUpnp)
{
    ASSERT_TRUE(Gateway::setNatPmp("deny"));
    PortMappingController controller;
    StatusLog log;
    EXPECT_FALSE(controller.configure(46101));
    EXPECT_EQ("MAPPING_FAILED: NAT-PMP not authorized. Please enable NAT-PMP in Airport Utility.",
              log.statuses().back());
    EXPECT_FALSE(log.contains("LOOKING_FOR_GATEWAY: Looking for UPnP gateway"));
    EXPECT_TRUE(Gateway::mappings().empty());
    EXPECT_TRUE(controller.isAvailable());
    EXPECT_FALSE(controller.isMapped());
}

TEST_F(PortMappingControllerTest, NoGatewayFailsAfterBothSearches)
{
    ASSERT_TRUE(Gateway::setNatPmp("silent"));
    ASSERT_TRUE(Gateway::setUpnp("off"));
    PortMappingController controller;
    StatusLog log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(controller.configure(46102));
    const double seconds = secondsSince(start);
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
        const char* natpmp;
        const char* search;
    };
    const std::vector<Case> cases = {
        {"silent", "LOOKING_FOR_GATEWAY: Looking for NAT-PMP gateway"},
        {"closed", "LOOKING_FOR_GATEWAY: Looking for UPnP gateway"},
    };
    ASSERT_TRUE(Gateway::setUpnp("off"));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.search);
        ASSERT_TRUE(Gateway::setNatPmp(c.natpmp));
        PortMappingController controller;
        StatusLog log;
        std::future<bool> configured = std::async(std::launch::async, [&] { return controller.configure(46103); });
        ASSERT_TRUE(log.waitFor(c.search, 15000));

        const auto start = std::chrono::steady_clock::now();
        controller.stop(false);
        EXPECT_LT(secondsSince(start), 1.0);
        ASSERT_EQ(std::future_status::ready, configured.wait_for(std::chrono::seconds(1)));
        EXPECT_FALSE(configured.get());

        const std::vector<std::string> statuses = log.statuses();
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
        const Poco::Net::SocketAddress mapped = controller.getExternalAddress();

        controller.setResolvedExternalAddress(Poco::Net::SocketAddress(c.resolvedHost, c.resolvedPort));
        const Poco::UInt16 expectedPort = c.resolvedPort != 0 && c.resolvedHost != gateway ? c.resolvedPort : mapped.port();
        EXPECT_EQ(c.resolvedHost, controller.getRealExternalAdress().toString());
        EXPECT_EQ(c.status, published()["Status"].asString());
        EXPECT_EQ(expectedPort, published()["RemotePort"].asInt());
        EXPECT_EQ(c.interfaces, publishedInterfaces());

        controller.stop(true);
        EXPECT_EQ("0.0.0.0", controller.getRealExternalAdress().toString());
    }
}
