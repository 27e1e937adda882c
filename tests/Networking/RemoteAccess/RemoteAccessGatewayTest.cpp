// The remote-access server behind a home gateway (tests/support/gateway-netns.sh), with the
// fake tracker and address echo in the outside world's namespace: a start maps the port,
// learns the external address, publishes both and registers at the tracker; the outside
// reaches the server through the mapping; a second NAT in front of the gateway shows.
#include "Networking/RemoteAccess/Server.h"

#include "Networking/Configuration/NetworkSettingsInitializer.h"
#include "Networking/TrackerService/TrackerServices.h"
#include "Networking/TrackerService/TrackerTestSetup.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/ManagerState.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RunLoop.h"
#include "fakes/tracker/FakeTracker.h"
#include "support/GatewayNetns.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Wait.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Gateway = PelloroTest::GatewayNetns;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Network::Server;
using Vantrell::Halvern::Networking::TrackerService::TrackerServices;

namespace {

Json::Value published(const char* key)
{
    return Vantrell::Halvern::Model::ManagerState::instance().value(key);
}

class RemoteAccessGateway : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        try
        {
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::IllegalStateException&)
        {
        }
    }

    // One fake for the whole program: the client context trusts its certificate from the first
    // use on.
    static void TearDownTestSuite() { fake.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(Gateway::reset());
        if (!fake)
        {
            fake.reset(new PelloroTest::FakeTracker(Gateway::wanAddress(), Gateway::wanLauncher()));
            ASSERT_TRUE(fake->ok());
            setenv("SSL_CERT_FILE", fake->certificatePath().c_str(), 1);
            Vantrell::Halvern::Network::NetworkSettingsInitializer::instance().initialize(false);
        }
        ASSERT_TRUE(fake->ok());
        requestsBefore = fake->requests().size();

        InfoUtil& info = InfoUtil::instance();
        info.setComputerName("Studio Mac");
        info.setUseCustomInitialPort(true);
        info.setCustomInitialPort(PelloroTest::LoopbackHTTPServer::freePort());
        info.enableExternalAccess(true);
        info.enablePortMapping(true);
        PelloroTest::setPreference("AddressEchoHost", fake->address());
        PelloroTest::setPreference("TrackerConfigurationHost", fake->configHost());
        PelloroTest::setPreference("TrackerStateIV", PelloroTest::trackerTestIV());
        PelloroTest::setPreference("CertificatePath", fake->certificatePath());
        PelloroTest::setPreference("PrivateKeyPath", fake->keyPath());
        PelloroTest::setPreference("ServerPin", "");

        Json::Value plist;
        plist["pollingInterval"] = 0;
        plist["serverAddresses"].append(fake->address());
        fake->setConfiguration(plist, "Mon, 14 Dec 2026 10:00:00 GMT");
        fake->setReply("generateServerPin", 200, "application/json", "{\"serverPin\":\"73519\"}");

        server = new Server();
    }

    void TearDown() override
    {
        if (!server)
            return;
        server->stopServer();
        server = nullptr;
        // The stop's and the destructor's unregistrations run on the tracker pool: they end before
        // the next test, and before the program's exit handlers take down what they use.
        EXPECT_TRUE(PelloroTest::waitUntil([] { return TrackerServices::pendingJobs() == 0; }, 20000));
    }

    // The fake's POSTs of the method name since this test began.
    std::vector<Json::Value> posts(const std::string& name) const
    {
        std::vector<Json::Value> result;
        const std::vector<Json::Value> all = fake->requests();
        for (size_t i = requestsBefore; i < all.size(); ++i)
            if (all[i]["method"].asString() == "POST" && all[i]["body"]["name"].asString() == name)
                result.push_back(all[i]);
        return result;
    }

    // The gateway's mapping of the port; 0 when there is none.
    int mappedPort(int port)
    {
        for (const Gateway::Mapping& mapping : Gateway::mappings())
            if (mapping.client == Gateway::clientAddress() && mapping.internal == port)
                return mapping.external;
        return 0;
    }

    static std::unique_ptr<PelloroTest::FakeTracker> fake;
    size_t requestsBefore = 0;
    AutoPtr<Server> server;
};

std::unique_ptr<PelloroTest::FakeTracker> RemoteAccessGateway::fake;

} // namespace

TEST_F(RemoteAccessGateway, AStartMapsResolvesPublishesAndRegisters)
{
    fake->setResolveReply(200, "text/plain; charset=utf-8", Gateway::externalAddress() + ":0");
    server->startServer();
    ASSERT_TRUE(PelloroTest::waitUntil([&] { return !posts("resubmitServerState").empty(); }, 60000));
    const int port = server->getPort();
    const int mapped = mappedPort(port);
    ASSERT_GT(mapped, 0);

    EXPECT_EQ("MAPPING_SUCCEEDED", published("PortMappingState")["Status"].asString());
    const Json::Value state = published("ServerStateItem");
    EXPECT_EQ("eServerRunning", state["State"].asString());
    ASSERT_EQ(1u, state["LocalInterfaces"].size());
    EXPECT_EQ(Gateway::clientAddress(), state["LocalInterfaces"][0].asString());
    EXPECT_EQ(Gateway::externalAddress(), state["RemoteInterface"].asString());

    // The tracker hears of the local address first, then of the external ones.
    const Json::Value addresses = posts("resubmitServerState")[0]["body"]["state"]["addresses"];
    ASSERT_GE(addresses.size(), 2u);
    EXPECT_EQ(Gateway::clientAddress(), addresses[0]["address"].asString());
    EXPECT_EQ(port, addresses[0]["port"].asInt());
    std::vector<int> externalPorts;
    for (Json::ArrayIndex i = 1; i < addresses.size(); ++i)
    {
        EXPECT_EQ(Gateway::externalAddress(), addresses[i]["address"].asString());
        externalPorts.push_back(addresses[i]["port"].asInt());
    }
    std::vector<int> expectedPorts = {port};
    if (mapped != port)
        expectedPorts.push_back(mapped);
    EXPECT_EQ(expectedPorts, externalPorts);

    // The outside world reaches the server through the gateway's mapping.
    const std::string url = "http://" + Gateway::externalAddress() + ":" + std::to_string(mapped) + "/";
    const PelloroTest::CommandResult reply = Gateway::fromWan("curl -s --max-time 20 -o /dev/null -D - " + url);
    // No handler is registered on the server: it answers 501 to every request.
    EXPECT_EQ(0u, reply.output.find("HTTP/1.1 501 ")) << reply.output;

    // Both switches on: the stop keeps the mapping for the next start, and takes the addresses
    // back.
    server->stopServer();
    EXPECT_EQ(mapped, mappedPort(port));
    EXPECT_EQ(0u, published("ServerStateItem")["LocalInterfaces"].size());
    EXPECT_EQ("", published("ServerStateItem")["RemoteInterface"].asString());
}

TEST_F(RemoteAccessGateway, AnEchoBehindASecondNatShowsDoubleNat)
{
    fake->setResolveReply(200, "text/plain; charset=utf-8", "9.9.9.9:0");
    server->startServer();
    // The remote interface is published first, the port mapping's verdict on it right after.
    ASSERT_TRUE(PelloroTest::waitUntil(
        [&] { return published("PortMappingState")["Status"].asString() == "MAPPING_SUCCEEDED_DOUBLE_NAT"; }, 60000))
        << published("PortMappingState")["Status"].asString();
    EXPECT_EQ("9.9.9.9", published("ServerStateItem")["RemoteInterface"].asString());
    ASSERT_TRUE(PelloroTest::waitUntil([&] { return !posts("resubmitServerState").empty(); }, 30000));
    const Json::Value addresses = posts("resubmitServerState")[0]["body"]["state"]["addresses"];
    ASSERT_GE(addresses.size(), 2u);
    EXPECT_EQ(Gateway::clientAddress(), addresses[0]["address"].asString());
    for (Json::ArrayIndex i = 1; i < addresses.size(); ++i)
        EXPECT_EQ("9.9.9.9", addresses[i]["address"].asString());
}
