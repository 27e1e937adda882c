// The process-wide remote-access server: one object until it is released, none after.
#include "Networking/RemoteAccess/Server.h"

#include "Server/Core/InfoUtil.h"
#include "fakes/tracker/FakeTracker.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <algorithm>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

using Vantrell::Halvern::Network::Server;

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

    PelloroTest::LogCapture log;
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

    // The release stopped the server, which queued an unregistration at the tracker; without a
    // PIN it ends at once. It must not outlive the test.
    EXPECT_TRUE(PelloroTest::waitUntil(
        [&] {
            const std::vector<std::string> texts = log.texts("core.trackerservice");
            return std::count(texts.begin(), texts.end(),
                              "Server pin is empty, unregisterServer() call makes no sense!") >= 1;
        },
        20000));
}
