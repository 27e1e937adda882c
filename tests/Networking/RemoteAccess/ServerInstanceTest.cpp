// The process-wide remote-access server: one object until it is released, none after.
#include "Networking/RemoteAccess/Server.h"

#include "Networking/TrackerService/TrackerServices.h"
#include "Server/Core/InfoUtil.h"
#include "fakes/tracker/FakeTracker.h"
#include "support/TempDir.h"
#include "support/Wait.h"


#include <Poco/Exception.h>
#include <gtest/gtest.h>

using Vantrell::Halvern::Network::Server;
using Vantrell::Halvern::Networking::TrackerService::TrackerServices;

TEST(RemoteAccessServerInstance, OneObjectUntilReleasedThenNone)
{
    // A certificate of the test's own: the engine would otherwise make a 4096-bit key.
    PelloroTest::TempDir credentials;
    ASSERT_TRUE(PelloroTest::FakeTracker::makeCertificate(credentials.path(), "127.0.0.1"));
    Vantrell::Halvern::Core::InfoUtil& info = Vantrell::Halvern::Core::InfoUtil::instance();
    info.preferencesDictionary()->setValue("CertificatePath",
                                           Vantrell::Foundation::String(credentials.file("cert.pem")));
    info.preferencesDictionary()->setValue("PrivateKeyPath",
                                           Vantrell::Foundation::String(credentials.file("key.pem")));

    Server& first = Server::instance();
    EXPECT_EQ(&first, &Server::instance());
    EXPECT_EQ(Vantrell::Halvern::Network::eServerUndefined, first.state());
    Server::releaseInstance();
    try
    {
        Server::instance();
        FAIL() << "instance() after releaseInstance() returned";
    }
    catch (const Poco::NotFoundException& exc)
    {
        EXPECT_EQ("Singleton has already been released!", exc.message());
    }

    // The release stopped and destroyed the server, each queueing an unregistration at the
    // tracker; without a PIN they end at once. They must not outlive the test.
    EXPECT_TRUE(PelloroTest::waitUntil([] { return TrackerServices::pendingJobs() == 0; }, 20000));
}
