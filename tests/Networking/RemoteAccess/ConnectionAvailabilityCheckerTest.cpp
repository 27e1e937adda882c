// The connection availability checker: its flag, and the remote-access server it restarts when
// the kernel's routing tables say the connection is back. Runs in a network namespace of its
// own (private-net.sh --user), where it adds and deletes the default route; the routing test
// skips without one.
#include "Networking/RemoteAccess/ConnectionAvailabilityChecker.h"
#include "Networking/RemoteAccess/Server.h"
#include "Networking/TrackerService/TrackerServices.h"
#include "Server/Core/InfoUtil.h"
#include "Server/Core/ManagerState.h"
#include "Server/Core/NetworkChangeNotifier.h"
#include "Server/Foundation/RunLoop.h"

#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Vantrell::Halvern::Network::ConnectionAvailabilityChecker;
using Vantrell::Halvern::Network::NetworkChangeNotifier;
using Vantrell::Halvern::Network::Server;

size_t countLogged(const PelloroTest::LogCapture& log, const std::string& text)
{
    const std::vector<std::string> texts = log.texts("core.server");
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// The server states the log shows it moving to, in order.
std::vector<std::string> stateChanges(const PelloroTest::LogCapture& log)
{
    const std::string prefix = "Setting server state from ";
    std::vector<std::string> changes;
    for (const std::string& text : log.texts("core.server"))
    {
        if (text.compare(0, prefix.size(), prefix) == 0)
            changes.push_back(text.substr(text.rfind(' ') + 1));
    }
    return changes;
}

TEST(ConnectionAvailabilityCheckerTest, StartAndStopTellWhetherTheyChangedTheFlag)
{
    ConnectionAvailabilityChecker checker;
    const struct
    {
        bool start; // else stop
        bool result;
    } steps[] = {{true, true}, {true, false}, {false, true}, {false, false}, {true, true}};
    for (const auto& step : steps)
        EXPECT_EQ(step.start ? checker.start() : checker.stop(), step.result) << (step.start ? "start" : "stop");
}

TEST(ConnectionAvailabilityCheckerTest, ConnectionComingBackRestartsRunningServerOnce)
{
    const char* privateNet = std::getenv("PELLORO_PRIVATE_NET");
    if (!privateNet || std::string(privateNet) != "1")
        GTEST_SKIP() << "needs a network namespace of its own (user namespaces disabled?)";
    if (!PelloroTest::haveTool("ip"))
        GTEST_SKIP() << "ip is needed";
    // No avahi daemon of the machine hears of the server: the system bus address leads nowhere.
    const PelloroTest::TempDir noBus;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + noBus.path() + "/no-system-bus").c_str(), 1);
    Vantrell::Foundation::RunLoop::initDefaultRunLoop();
    Vantrell::Halvern::Core::InfoUtil::instance().enableExternalAccess(false);
    // Plain HTTP: the server needs no certificate here.
    Vantrell::Halvern::Core::InfoUtil::instance().setAreSecureConnectionsSupported(false);
    // The DNS-SD announcement names the certificate's hash: made now, the key generation
    // (long under ThreadSanitizer) does not hold up the first start.
    Vantrell::Halvern::Core::InfoUtil::instance().getCertificateHash();
    PelloroTest::runCommand("ip route del default 2>/dev/null");

    // Also when an assertion ends the test early: the server and the notifier go before the
    // program's static objects.
    struct Cleanup
    {
        ~Cleanup()
        {
            Server::instance().stopServer();
            Server::releaseInstance();
            ConnectionAvailabilityChecker::finalCleanup();
            // The tracker unregistrations the stops queued end before the exit handlers run.
            EXPECT_TRUE(PelloroTest::waitUntil(
                [] { return Vantrell::Halvern::Networking::TrackerService::TrackerServices::pendingJobs() == 0; },
                20000));
        }
    } cleanup;

    PelloroTest::LogCapture log;
    Server& server = Server::instance();
    server.startServer();
    ASSERT_TRUE(PelloroTest::waitUntil([&] { return server.state() == Vantrell::Halvern::Network::eServerRunning; }))
        << testing::PrintToString(log.texts());
    // The checker comes right after the state has become running.
    ASSERT_TRUE(PelloroTest::waitUntil([] { return Vantrell::Halvern::Network::g_networkChangeNotifier.load() != nullptr; }));
    NetworkChangeNotifier* const notifier = Vantrell::Halvern::Network::g_networkChangeNotifier;
    EXPECT_EQ(NetworkChangeNotifier::getConnectionType(), NetworkChangeNotifier::CONNECTION_NONE);

    // Connected: announced a second later, and the server goes through one restart.
    PelloroTest::LogCapture restart;
    ASSERT_EQ(PelloroTest::runCommand("ip route add default dev lo").exitCode, 0);
    ASSERT_TRUE(PelloroTest::waitUntil(
        [&] {
            const std::vector<std::string> changes = stateChanges(restart);
            return !changes.empty() && changes.back() == "eServerRunning";
        },
        30000))
        << testing::PrintToString(restart.texts());
    EXPECT_EQ(countLogged(restart, "internet connection is available again, restarting the server"), 1u);
    // Nothing more follows.
    EXPECT_FALSE(PelloroTest::waitUntil([&] { return stateChanges(restart).size() > 4; }, 1500));
    EXPECT_EQ(stateChanges(restart),
              std::vector<std::string>({"eServerStopping", "eServerStopped", "eServerStarting", "eServerRunning"}));
    EXPECT_EQ(Vantrell::Halvern::Model::ManagerState::instance().value("ServerStateItem")["State"].asString(),
              "eServerRunning");
    // The second checker found the first one's notifier.
    EXPECT_EQ(Vantrell::Halvern::Network::g_networkChangeNotifier.load(), notifier);
    EXPECT_EQ(countLogged(log, "reading initial connection type"), 1u);

    // Not connected: only logged.
    PelloroTest::LogCapture down;
    ASSERT_EQ(PelloroTest::runCommand("ip route del default").exitCode, 0);
    ASSERT_TRUE(PelloroTest::waitUntil([&] { return countLogged(down, "internet connection is down") == 1; }));
    EXPECT_FALSE(PelloroTest::waitUntil([&] { return !stateChanges(down).empty(); }, 1000));
    EXPECT_EQ(server.state(), Vantrell::Halvern::Network::eServerRunning);
}

} // namespace
