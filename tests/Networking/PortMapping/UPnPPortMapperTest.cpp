/*
 * Runs the UPnP port mapper against a gateway whose mapping table, reverse check and UPnP answers
 * the tests control. A test first puts the gateway into a state, then calls init() to find it and
 * mapPort() to get a mapping, and compares the outcome with the gateway's own table or with the
 * logged status text. mapPort() depends on an init() that found a gateway. The last test calls
 * close() from a second thread while init() is still searching.
 */
#include "Networking/PortMapping/UPnPPortMapper.h"
#include "PortMappingTestSupport.h"

#include <chrono>
#include <future>

using namespace Vantrell::Halvern::Networking::PortMapping;
using namespace PortMappingTest;
namespace Gateway = PelloroTest::GatewayNetns;

class UPnPPortMapperTest : public GatewayTest
{
protected:
    // googletest builds a new fixture for each test, so a status left by one test does not reach
    // the next. Within a test, every mapper created reports into this same object.
    PortMappingState::Ptr _state{new PortMappingState};
};

TEST_F(UPnPPortMapperTest, ExistingMappingsDecideTheExternalPort)
{
    const int port = 46120;
    const std::string client = Gateway::clientAddress();
    const std::string other = "10.78.0.3";
    struct Case
    {
        const char* name;
        std::vector<Gateway::Mapping> before;
        int externalPort;                    // what the mapper ends with
        std::vector<Gateway::Mapping> after; // the gateway's whole table afterwards
    };
    const std::string ours = "ZEBMO at " + client + ":" + std::to_string(port);
    const std::vector<Case> cases = {
        {"none", {}, port, {{"TCP", port, client, port, ours}}},
        {"our own reused",
         {{"TCP", port + 7, client, port, ours}},
         port + 7,
         {{"TCP", port + 7, client, port, ours}}},
        {"the other name reused",
         {{"TCP", port + 5, client, port, "MorvaleServerHD at " + client + ":" + std::to_string(port)}},
         port + 5,
         {{"TCP", port + 5, client, port, "MorvaleServerHD at " + client + ":" + std::to_string(port)}}},
        {"other hosts hold the port and the next",
         {{"TCP", port, other, port, "web"}, {"TCP", port + 1, other, 80, "ssh"}},
         port + 2,
         {{"TCP", port, other, port, "web"}, {"TCP", port + 1, other, 80, "ssh"}, {"TCP", port + 2, client, port, ours}}},
        {"ours to another local port replaced",
         {{"TCP", port + 3, client, 7000, "ZEBMO at " + client + ":7000"}},
         port + 3,
         {{"TCP", port + 3, client, port, ours}}},
        {"a UDP mapping is not ours, but its port counts as used",
         {{"UDP", port, client, port, ours}},
         port + 1,
         {{"UDP", port, client, port, ours}, {"TCP", port + 1, client, port, ours}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The rows share one gateway, and an entry left by the row before would count as an
        // existing mapping.
        ASSERT_TRUE(Gateway::clearMappings());
        for (const Gateway::Mapping& mapping : c.before)
            ASSERT_TRUE(Gateway::addMapping(mapping));
        UPnPPortMapper mapper(_state);
        ASSERT_TRUE(mapper.init());
        EXPECT_EQ(client, mapper.localAddress().str());
        ASSERT_TRUE(mapper.mapPort(port));
        EXPECT_EQ(Gateway::externalAddress() + ":" + std::to_string(c.externalPort),
                  mapper.getExternalAddress().toString());
        // Comparing the whole table also catches a stale entry left beside the new one, as in the
        // row where the mapping to port 7000 must be replaced.
        expectMappings(c.after, Gateway::mappings());
    }
}

TEST_F(UPnPPortMapperTest, ReverseCheckWithAnotherPortFails)
{
    // With an offset of 1 the reverse check reports 46131 for a mapping to 46130, so mapPort()
    // must fail even though a gateway was found.
    ASSERT_TRUE(Gateway::setReversePortOffset(1));
    UPnPPortMapper mapper(_state);
    StatusLog log;
    ASSERT_TRUE(mapper.init());
    EXPECT_FALSE(mapper.mapPort(46130));
    EXPECT_FALSE(mapper.isMapped());
    EXPECT_TRUE(log.logged("portmapper.upnp",
                           "Port forwarding failed! Gateway returned invalid local port (46131 instead of 46130) via "
                           "reverse check!\n"));
}

TEST_F(UPnPPortMapperTest, UnmapRemovesTheMapping)
{
    UPnPPortMapper mapper(_state);
    ASSERT_TRUE(mapper.init());
    EXPECT_FALSE(mapper.unmapPort()) << "nothing mapped";
    ASSERT_TRUE(mapper.mapPort(46131));
    // One entry here proves that the empty table further down is the work of unmapPort().
    ASSERT_EQ(1u, Gateway::mappings().size());
    EXPECT_TRUE(mapper.unmapPort());
    EXPECT_EQ(MAPPING_DEREGISTRATION, _state->status());
    EXPECT_TRUE(Gateway::mappings().empty());
    EXPECT_FALSE(mapper.isMapped());
}

TEST_F(UPnPPortMapperTest, DescriptionThatIsNotXmlFindsNoGateway)
{
    ASSERT_TRUE(Gateway::setUpnp("garbage"));
    UPnPPortMapper mapper(_state);
    StatusLog log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mapper.init());
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 15.0);
    EXPECT_TRUE(log.logged("portmapper.upnp", "UPNP_GetValidIGD failed\n"));
    EXPECT_FALSE(mapper.isAvailable());
    // After a failed init() the mapper stays usable: mapPort() returns false and logs the reason.
    EXPECT_FALSE(mapper.mapPort(46132));
    EXPECT_TRUE(log.logged("portmapper.upnp", "Port forwarding failed! Gateway has not been detected\n"));
}

TEST_F(UPnPPortMapperTest, CloseDuringDiscoveryEndsItPromptly)
{
    ASSERT_TRUE(Gateway::setUpnp("off"));
    UPnPPortMapper mapper(_state);
    StatusLog log;
    // init() blocks for as long as the search runs, so it gets its own thread. If an assertion
    // ends the test early, the future's destructor waits for that thread, and it runs before the
    // log and the mapper are destroyed.
    std::future<bool> found = std::async(std::launch::async, [&] { return mapper.init(); });
    // Closing before the search has begun would not test an interruption, so the log line is
    // awaited first.
    ASSERT_TRUE(log.waitFor("LOOKING_FOR_GATEWAY: Looking for UPnP gateway", 5000));
    // Taken before close(), so time spent inside close() counts towards the limit too.
    const auto start = std::chrono::steady_clock::now();
    mapper.close(false);
    // Undisturbed, the search lasts 5 s; half of that tells an interrupted one apart.
    ASSERT_EQ(std::future_status::ready, found.wait_until(start + std::chrono::milliseconds(2500)));
    EXPECT_FALSE(found.get());
    EXPECT_TRUE(log.logged("portmapper.upnp", "upnpDiscover failed\n"));
    EXPECT_TRUE(log.logged("portmapper.upnp", "UPnPPortMapper initialization failed, no gateway detected!\n"));
}
