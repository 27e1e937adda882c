#include "Networking/PortMapping/NatPMPPortMapper.h"
#include "PortMappingTestSupport.h"

#include <chrono>
#include <future>

using namespace Vantrell::Halvern::Networking::PortMapping;
using namespace PortMappingTest;
namespace Gateway = PelloroTest::GatewayNetns;

class NatPMPPortMapperTest : public GatewayTest
{
protected:
    PortMappingState::Ptr _state{new PortMappingState};
};

TEST_F(NatPMPPortMapperTest, SilentGatewayTimesOutWithoutSpinning)
{
    ASSERT_TRUE(Gateway::setNatPmp("silent"));
    NatPMPPortMapper mapper(_state);
    StatusLog log;
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mapper.init());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    EXPECT_GT(seconds, 4.9);
    EXPECT_LT(seconds, 8.0);
    EXPECT_LT(cpu, 0.2) << "the wait polls the socket";
    EXPECT_TRUE(log.logged("portmapper.natpmp", "initnatpmp() failed, readnatpmpresponseorretry() timed out"));
    EXPECT_EQ(LOOKING_FOR_GATEWAY, _state->status());
    EXPECT_FALSE(mapper.isAvailable());
}

TEST_F(NatPMPPortMapperTest, CloseFromAnotherThreadEndsTheLookup)
{
    ASSERT_TRUE(Gateway::setNatPmp("silent"));
    NatPMPPortMapper mapper(_state);
    StatusLog log;
    std::future<bool> found = std::async(std::launch::async, [&] { return mapper.init(); });
    ASSERT_TRUE(log.waitFor("LOOKING_FOR_GATEWAY: Looking for NAT-PMP gateway", 5000));
    mapper.close(false);
    // Undisturbed, the lookup gives up after 5 s; half of that tells an interrupted one apart.
    ASSERT_EQ(std::future_status::ready, found.wait_for(std::chrono::milliseconds(2500)));
    EXPECT_FALSE(found.get());
    EXPECT_FALSE(mapper.isAvailable());
    // Waiting for the answer, or still sending the request on the socket close shut down.
    const std::string logged = log.texts("portmapper.natpmp");
    EXPECT_TRUE(logged.find("initnatpmp() failed, readnatpmpresponseorretry() interrupted from the outside: -100 (no "
                            "data available for the moment. try again later)\n") != std::string::npos ||
                logged.find("initnatpmp() failed, sendpublicaddressrequest() returned -10") != std::string::npos)
        << logged;
}

TEST_F(NatPMPPortMapperTest, MappingAndUnmapping)
{
    NatPMPPortMapper mapper(_state);
    StatusLog log;

    EXPECT_FALSE(mapper.mapPort(46110)) << "before init";
    EXPECT_TRUE(log.logged("portmapper.natpmp", "Port forwarding failed! NatPMP gateway has not been detected"));
    EXPECT_FALSE(mapper.isMapped());

    ASSERT_TRUE(mapper.init());
    EXPECT_EQ(Gateway::externalAddress() + ":0", mapper.getExternalAddress().toString()) << "address known, no port";

    EXPECT_FALSE(mapper.unmapPort());
    EXPECT_EQ(MAPPING_DEREGISTRATION, _state->status());
    EXPECT_TRUE(log.logged("portmapper.natpmp", "Port unmapping failed, remote port is invalid!"));

    ASSERT_TRUE(mapper.mapPort(46110));
    ASSERT_TRUE(mapper.mapPort(46111));
    const std::vector<std::string> statuses = log.statuses();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ("MAPPING_DEREGISTRATION: Unmapping port", statuses[statuses.size() - 2]) << "the first mapping goes first";
    EXPECT_EQ("MAPPING_CONFIGURATION: Configuring NAT-PMP port mapping", statuses.back());
    std::vector<Gateway::Mapping> held = Gateway::mappings();
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ(46111, held[0].internal);
    EXPECT_EQ(Gateway::externalAddress() + ":" + std::to_string(held[0].external),
              mapper.getExternalAddress().toString());

    mapper.close(true);
    EXPECT_TRUE(Gateway::mappings().empty()) << "close with unmap sends the deletion";
    EXPECT_FALSE(mapper.isAvailable());
    EXPECT_EQ("0.0.0.0:0", mapper.getExternalAddress().toString());
}

TEST_F(NatPMPPortMapperTest, RefusedMappingReportsTheGatewaysCode)
{
    ASSERT_TRUE(Gateway::setNatPmp("deny"));
    NatPMPPortMapper mapper(_state);
    StatusLog log;
    ASSERT_TRUE(mapper.init());
    EXPECT_FALSE(mapper.mapPort(46112));
    EXPECT_TRUE(log.logged("portmapper.natpmp", "mapPort() failed, readnatpmpresponseorretry() returned -51 (unauthorized)"));
    EXPECT_TRUE(mapper.isAvailable()) << "the connection stays open";
    EXPECT_FALSE(mapper.isMapped());
}
