// The remote-access server's DNS-SD announcement on a real (namespaced) network: a peer sees
// it from the server's start until its stop; without a daemon the server runs regardless.
#include "Networking/RemoteAccess/Server.h"

#include "Networking/Bonjour/AvahiBrowse.h"
#include "Networking/TrackerService/TrackerServices.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RunLoop.h"
#include "fakes/tracker/FakeTracker.h"
#include "support/LogCapture.h"
#include "support/LoopbackHTTPServer.h"
#include "support/MdnsNetns.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace Netns = PelloroTest::MdnsNetns;
using BonjourTest::Resolved;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Halvern::Core::InfoUtil;
using Vantrell::Halvern::Network::Server;
using Vantrell::Halvern::Networking::TrackerService::TrackerServices;

namespace {

const char* const TYPE = "_velqornatish._tcp";

class RemoteAccessAnnouncement : public ::testing::Test
{
protected:
    void SetUp() override
    {
        try
        {
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::IllegalStateException&)
        {
        }
        InfoUtil& info = InfoUtil::instance();
        info.setAreSecureConnectionsSupported(false);
        info.setComputerName("Studio Mac");
        info.setUseCustomInitialPort(true);
        info.setCustomInitialPort(PelloroTest::LoopbackHTTPServer::freePort());
        // Nothing outside to reach here: no gateway, no tracker.
        info.enableExternalAccess(false);
        info.enablePortMapping(false);
        // A certificate of the test's own: the engine would otherwise make a 4096-bit key.
        ASSERT_TRUE(PelloroTest::FakeTracker::makeCertificate(credentials.path(), "127.0.0.1"));
        info.preferencesDictionary()->setValue("CertificatePath",
                                               Vantrell::Foundation::String(credentials.file("cert.pem")));
        info.preferencesDictionary()->setValue("PrivateKeyPath",
                                               Vantrell::Foundation::String(credentials.file("key.pem")));
        server = new Server();
    }

    void TearDown() override
    {
        if (server)
            server->stopServer();
        server = nullptr;
        // The stop's and the destructor's unregistrations run on the tracker pool: they end before
        // the program's exit handlers take down what they use.
        EXPECT_TRUE(PelloroTest::waitUntil([] { return TrackerServices::pendingJobs() == 0; }, 20000));
    }

    PelloroTest::TempDir credentials;
    AutoPtr<Server> server;
};

} // namespace

TEST_F(RemoteAccessAnnouncement, PeerSeesTheServerFromStartToStop)
{
    if (!Netns::hostDaemonStarted())
        GTEST_SKIP() << "no avahi-daemon on this side in this run";
    PelloroTest::LogCapture log;
    server->startServer();
    const std::string id = InfoUtil::instance().publicServerId().str();
    // The start's networking set-up has ended with the tracker (external access is off).
    ASSERT_TRUE(PelloroTest::waitUntil(
        [&] {
            const std::vector<std::string> texts = log.texts("core.server");
            for (const char* last : {"Server has been successfuly unregistered from the tracker service",
                                     "Failed to unregister server from the tracker service"})
                if (std::find(texts.begin(), texts.end(), last) != texts.end())
                    return true;
            return false;
        },
        20000));

    const std::map<std::string, Resolved> seen = BonjourTest::resolvedOnPeer(TYPE);
    ASSERT_EQ(1u, seen.count(id));
    EXPECT_EQ(server->getPort(), seen.at(id).port);
    const BonjourTest::TxtMap expected = {
        {"Name", "Studio Mac"}, {"CHash", InfoUtil::instance().getCertificateHash().str()}, {"OS", "M"}};
    EXPECT_EQ(expected, seen.at(id).txt);

    ASSERT_TRUE(BonjourTest::listedOnPeer(id, TYPE));
    server->stopServer();
    EXPECT_TRUE(PelloroTest::waitUntil([&] { return !BonjourTest::listedOnPeer(id, TYPE); }, 2000));
}

TEST_F(RemoteAccessAnnouncement, WithoutDaemonTheServerRunsUnannounced)
{
    if (Netns::hostDaemonStarted())
        GTEST_SKIP() << "this side has an avahi-daemon in this run";
    PelloroTest::LogCapture log;
    server->startServer();
    ASSERT_TRUE(PelloroTest::waitUntil(
        [&] {
            const std::vector<std::string> texts = log.texts("bonjour");
            return std::find(texts.begin(), texts.end(), "DNSServiceRegister() failed, error = -65563") != texts.end();
        },
        20000));
    EXPECT_EQ(Vantrell::Halvern::Network::eServerRunning, server->state());
    server->stopServer();
    EXPECT_EQ(Vantrell::Halvern::Network::eServerStopped, server->state());
}
