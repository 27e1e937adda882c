// DNS-SD registration on a real (namespaced) network: what the peer's avahi-browse resolves
// after registering, re-registering and unregistering, and the failure without a daemon.
#include "Networking/Bonjour/Bonjour.h"

#include "AvahiBrowse.h"
#include "support/LogCapture.h"
#include "support/MdnsNetns.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

using namespace Vantrell::Halvern::Networking::Bonjour;
using BonjourTest::Resolved;
namespace Netns = PelloroTest::MdnsNetns;

namespace {

const char* const TYPE = "_velqornatish._tcp";

std::map<std::string, Resolved> browseOnPeer()
{
    return BonjourTest::resolvedOnPeer(TYPE);
}

bool listedOnPeer(const std::string& name)
{
    return BonjourTest::listedOnPeer(name, TYPE);
}

bool logged(const PelloroTest::LogCapture& log, const std::string& text)
{
    const std::vector<std::string> texts = log.texts("bonjour");
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class BonjourRegistration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!Netns::hostDaemonStarted())
            GTEST_SKIP() << "no avahi-daemon on this side in this run";
        bonjour.reset(Bonjour::createBonjour());
    }

    std::unique_ptr<Bonjour> bonjour;
};

TEST_F(BonjourRegistration, PeerSeesTheServiceUntilItIsWithdrawn)
{
    PelloroTest::LogCapture log;
    ASSERT_TRUE(bonjour->registerService("Studio Mac", TYPE, "3f9a1c", "server-id-1", 5123));
    EXPECT_TRUE(logged(log, "Name now registered and active"));
    EXPECT_TRUE(logged(log, "DNSServiceRegister() succeeded"));

    std::map<std::string, Resolved> seen = browseOnPeer();
    ASSERT_EQ(1u, seen.count("server-id-1"));
    const Resolved& entry = seen.at("server-id-1");
    EXPECT_EQ(5123, entry.port);
    // The peer's resolver takes the host's A or its link-local AAAA record, whichever answers first.
    if (entry.address.rfind("fe80:", 0) != 0)
    {
        EXPECT_EQ(Netns::hostAddress(), entry.address);
    }
    const BonjourTest::TxtMap expected = {{"Name", "Studio Mac"}, {"CHash", "3f9a1c"}, {"OS", "M"}};
    EXPECT_EQ(expected, entry.txt);

    // Gone for a look at the peer that began within 2 s on an idle machine (one look may itself
    // take a while); the peer's daemon drops a withdrawn entry a second after its goodbye, which a
    // starved machine stretches: 5 s.
    ASSERT_TRUE(listedOnPeer("server-id-1"));
    bonjour->unregisterService();
    EXPECT_TRUE(PelloroTest::waitUntil([] { return !listedOnPeer("server-id-1"); }, 5000));
    bonjour->unregisterService(); // nothing left: a no-op
}

TEST_F(BonjourRegistration, RegisteringAgainReplacesTheEntry)
{
    ASSERT_TRUE(bonjour->registerService("Studio Mac", TYPE, "3f9a1c", "server-id-2", 5124));
    ASSERT_TRUE(bonjour->registerService("Studio Mac", TYPE, "3f9a1c", "server-id-2", 5125));
    // The first entry's withdrawal may still be on its way.
    EXPECT_TRUE(PelloroTest::waitUntil(
        [] {
            const std::map<std::string, Resolved> seen = browseOnPeer();
            return seen.size() == 1 && seen.count("server-id-2") && seen.at("server-id-2").port == 5125;
        },
        5000));
    bonjour->unregisterService();
}

TEST_F(BonjourRegistration, OverlongDisplayNameGoesWithoutName)
{
    ASSERT_TRUE(bonjour->registerService(std::string(300, 'n'), TYPE, "3f9a1c", "server-id-3", 5126));
    std::map<std::string, Resolved> seen = browseOnPeer();
    ASSERT_EQ(1u, seen.count("server-id-3"));
    const BonjourTest::TxtMap expected = {{"CHash", "3f9a1c"}, {"OS", "M"}};
    EXPECT_EQ(expected, seen.at("server-id-3").txt);
    bonjour->unregisterService();

    // 250 bytes still fit beside the key.
    ASSERT_TRUE(bonjour->registerService(std::string(250, 'n'), TYPE, "3f9a1c", "server-id-3", 5126));
    seen = browseOnPeer();
    ASSERT_EQ(1u, seen.count("server-id-3"));
    EXPECT_EQ(std::string(250, 'n'), seen.at("server-id-3").txt["Name"]);
    bonjour->unregisterService();
}

TEST(BonjourRegistrationWithoutDaemon, RegisterFailsAtOnce)
{
    if (Netns::hostDaemonStarted())
        GTEST_SKIP() << "this side has an avahi-daemon in this run";
    PelloroTest::LogCapture log;
    std::unique_ptr<Bonjour> bonjour(Bonjour::createBonjour());
    EXPECT_FALSE(bonjour->registerService("Studio Mac", TYPE, "3f9a1c", "server-id-4", 5127));
    EXPECT_TRUE(logged(log, "DNSServiceRegister() failed, error = -65563"));
    bonjour->unregisterService();
}

} // namespace
