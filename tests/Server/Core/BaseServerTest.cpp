/*
 * Runs real HTTP servers on free local ports and checks their life cycle: starting, moving on from
 * busy ports, stopping, restarting after errors and reporting the bound address. A start is
 * carried out on another thread, so the tests wait for a state or poll a hook counter before they
 * check its outcome. Results are read from the server's state, its hook counters, the port itself
 * and the exact texts logged on core.server. Two tests run this executable again inside a Linux
 * namespace, each with a partner test that skips itself in an ordinary run; an environment
 * variable tells the two sides apart.
 */
#include "HTTPTestSupport.h"

#include "support/Command.h"
#include "support/LogCapture.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Halvern;
using namespace PelloroTest;
using Vantrell::Foundation::AutoPtr;

namespace {

// A steady clock does not jump when the system time is set, which would spoil the measured delays.
typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int countOf(const std::vector<std::string>& texts, const std::string& text)
{
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// Polls every 10 ms on the calling thread. The condition is tried once more after the deadline, so
// a change during the last sleep still counts, and a timeout of 0 still tests it once.
bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Gives consecutive ports: first 8000 and count 3 yield 8000, 8001 and 8002.
std::vector<int> portRange(int first, int count)
{
    std::vector<int> ports;
    for (int i = 0; i < count; ++i)
        ports.push_back(first + i);
    return ports;
}

class BaseServerTest : public ::testing::Test
{
protected:
    void SetUp() override { prepareHTTPServerTests(); }
};

} // namespace

TEST_F(BaseServerTest, StartsOnTheInitialPortStopsAndStartsAgain)
{
    LogCapture log;
    const int port = findFreePorts(1);
    AutoPtr<TestServer> server(new TestServer(port));
    EXPECT_EQ(server->state(), Network::eServerUndefined);
    EXPECT_EQ(server->getPort(), -1);
    EXPECT_EQ(server->boundAddress().toString(), "0.0.0.0:0");

    server->startServer();
    ASSERT_TRUE(server->waitForState(Network::eServerRunning));
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(server->getPort(), port);
    // The started hook runs just after the state turns to running.
    EXPECT_TRUE(waitFor([&] { return server->started == 1; }, 8000));
    EXPECT_TRUE(isListening(port));
    server->startServer(); // already running: nothing
    EXPECT_EQ(server->started, 1);

    server->stopServer();
    EXPECT_EQ(server->state(), Network::eServerStopped);
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->getPort(), -1);
    EXPECT_EQ(server->boundAddress().toString(), "0.0.0.0:0");
    EXPECT_EQ(server->preparedForStop, 1);
    EXPECT_EQ(server->stopped, 1);
    server->stopServer(); // already stopped: no hooks
    EXPECT_EQ(server->preparedForStop, 1);

    server->startServer();
    ASSERT_TRUE(server->waitForState(Network::eServerRunning));
    EXPECT_EQ(server->getPort(), port);
    server->stopServer();

    const std::vector<std::string> texts = log.texts("core.server");
    const std::string portText = std::to_string(port);
    // Three calls of startServer came before this, but the one made while running must not log a
    // start, so each text appears twice.
    EXPECT_EQ(countOf(texts, "Starting HTTP Server with initialPort: " + portText + ", tryPorts: 20"), 2);
    EXPECT_EQ(countOf(texts, "Started HTTP Server on port " + portText + "."), 2);
    EXPECT_EQ(countOf(texts, "Stopping HTTP Server on port " + portText), 2);
    // Only the first five changes are compared, up to the beginning of the second start.
    const std::vector<std::string> changes = {
        "Setting server state from eServerUndefined to eServerStarting",
        "Setting server state from eServerStarting to eServerRunning",
        "Setting server state from eServerRunning to eServerStopping",
        "Setting server state from eServerStopping to eServerStopped",
        "Setting server state from eServerStopped to eServerStarting",
    };
    std::vector<std::string> seen;
    // Searching backwards from position 0 can match only at the very beginning, which makes this a
    // prefix test.
    for (const std::string& text : texts)
        if (text.rfind("Setting server state", 0) == 0)
            seen.push_back(text);
    // Guards the iterator arithmetic below, which would run past the end if fewer changes had been
    // logged.
    ASSERT_GE(seen.size(), changes.size());
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + changes.size()), changes);
}

TEST_F(BaseServerTest, ListeningSocketOutlivesAStopAndServesTheNextStart)
{
    const int port = findFreePorts(1);
    AutoPtr<TestServer> server(new TestServer(port));
    server->registerFactory(new PathFactory("/", [] { return new TextHandler("hello"); }));
    server->startServer();
    ASSERT_TRUE(server->waitForState(Network::eServerRunning));
    server->stopServer();

    // The kept socket still takes connections while stopped; the next run answers them.
    Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // The request is sent while the server is stopped and waits in the kernel's buffers until the
    // next run accepts the connection.
    client.sendBytes(request.data(), static_cast<int>(request.size()));
    server->startServer();
    ASSERT_TRUE(server->waitForState(Network::eServerRunning));
    // Without a limit an unanswered request would hang the test; with it, the read throws after 5
    // seconds.
    client.setReceiveTimeout(Poco::Timespan(5, 0));
    char buffer[1024];
    // One read may bring only part of the response, so just the beginning of the status line is
    // checked.
    const int n = client.receiveBytes(buffer, sizeof(buffer));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)).rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST_F(BaseServerTest, StopOfANeverStartedServerEndsStoppedWithoutServerStoppedHook)
{
    AutoPtr<TestServer> server(new TestServer(findFreePorts(1)));
    // Stopping before any start still moves the state from undefined to stopped and runs the
    // prepare hook once. The stopped hook stays silent because no instance ever ran.
    server->stopServer();
    EXPECT_EQ(server->state(), Network::eServerStopped);
    EXPECT_EQ(server->preparedForStop, 1);
    EXPECT_EQ(server->stopped, 0);
}

TEST_F(BaseServerTest, BusyPortIsSkippedAndTheNextOneUsed)
{
    if (!haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    LogCapture log;
    // Two neighbouring ports are needed: the holder takes the first, and the server must end on
    // the second.
    const int port = findFreePorts(2);
    PortHolder holder({port});
    ASSERT_TRUE(holder.ready());

    AutoPtr<TestServer> server(new TestServer(port));
    server->startServer();
    ASSERT_TRUE(server->waitForState(Network::eServerRunning));
    EXPECT_EQ(server->getPort(), port + 1);
    const std::vector<std::string> texts = log.texts("core.server");
    EXPECT_EQ(countOf(texts, "Port " + std::to_string(port) + " is already in use. Will try next"), 1);

    server->stopServer();
    EXPECT_EQ(server->getPort(), -1);
}

TEST_F(BaseServerTest, TwoServersNeverShareAPort)
{
    const int port = findFreePorts(2);
    // Both servers live in this process and begin at the same port, so the second has to notice
    // the first one's socket and move on to port + 1.
    AutoPtr<TestServer> first(new TestServer(port));
    AutoPtr<TestServer> second(new TestServer(port));
    first->startServer();
    ASSERT_TRUE(first->waitForState(Network::eServerRunning));
    second->startServer();
    ASSERT_TRUE(second->waitForState(Network::eServerRunning));
    EXPECT_EQ(first->getPort(), port);
    EXPECT_EQ(second->getPort(), port + 1);
}

TEST_F(BaseServerTest, AllPortsBusyEndsStoppedAndALaterStopReturnsAtOnce)
{
    if (!haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    LogCapture log;
    // The server tries 20 ports from its initial one, so exactly those 20 must be held to make the
    // start fail.
    const int port = findFreePorts(20);
    AutoPtr<TestServer> server(new TestServer(port));
    {
        // The holder lives only in this block. Leaving it frees the ports, which lets the second
        // start below succeed on the initial port.
        PortHolder holder(portRange(port, 20));
        ASSERT_TRUE(holder.ready());

        server->startServer();
        ASSERT_TRUE(server->waitForState(Network::eServerStopped));
        EXPECT_FALSE(server->isRunning());
        EXPECT_EQ(server->getPort(), -1);
        EXPECT_EQ(server->started, 0);

        const std::vector<std::string> texts = log.texts("core.server");
        // Each port must be reported once: none skipped and none tried twice.
        for (int p = port; p < port + 20; ++p)
            EXPECT_EQ(countOf(texts, "Port " + std::to_string(p) + " is already in use. Will try next"), 1) << p;
        EXPECT_EQ(countOf(texts, "All requested ports were already in use. Server start failed."), 1);

        // The failed start has already ended in the stopped state, so there is nothing for this
        // stop to wait for; half a second leaves room for a slow machine.
        const Clock::time_point before = Clock::now();
        server->stopServer();
        EXPECT_LT(secondsSince(before), 0.5);
        EXPECT_EQ(server->state(), Network::eServerStopped);
    }
    // A failed start leaves the server usable.
    server->startServer();
    ASSERT_TRUE(server->waitForState(Network::eServerRunning));
    EXPECT_EQ(server->getPort(), port);
}

TEST_F(BaseServerTest, FailedStartAttemptsEndStoppedWithTheErrorLogged)
{
    struct Case
    {
        const char* what;
        // Installs a hook that throws during the start attempt, so it has to run before
        // startServer.
        std::function<void(TestServer&)> arrange;
        const char* logged;
    };
    // A Poco exception is logged with its name in front, as "Illegal state: no pool", while any
    // other standard exception gives only its own text. The closing newline is part of the
    // message, and the comparison is exact.
    const std::vector<Case> cases = {
        {"Poco failure building the instance",
         [](TestServer& s) { s.onThreadPool = [] { throw Poco::IllegalStateException("no pool"); }; },
         "Unexpected exception when trying to start HTTP Server Illegal state: no pool\n"},
        {"failure that is not a Poco exception",
         [](TestServer& s) { s.onInitialPort = [] { throw std::runtime_error("no port"); }; },
         "Unexpected exception when trying to start HTTP Server no port\n"},
    };
    for (const Case& c : cases)
    {
        // A capture for each case keeps the expected count at 1, whatever the case before it
        // logged.
        LogCapture log;
        AutoPtr<TestServer> server(new TestServer(findFreePorts(1)));
        c.arrange(*server);
        server->startServer();
        EXPECT_TRUE(server->waitForState(Network::eServerStopped)) << c.what;
        EXPECT_FALSE(server->isRunning()) << c.what;
        EXPECT_EQ(server->getPort(), -1) << c.what;
        EXPECT_EQ(countOf(log.texts("core.server"), c.logged), 1) << c.what;

        const Clock::time_point before = Clock::now();
        server->stopServer();
        EXPECT_LT(secondsSince(before), 0.5) << c.what;
    }
}

namespace {

std::string ownExecutable()
{
    // readlink adds no terminating zero, so the string is built from the returned length. If it
    // fails, the result is empty.
    char path[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The first port only privileged processes may bind; 0 when every port is open to all.
int unprivilegedPortStart()
{
    // If the setting cannot be read, the output is empty and atoi gives 0, which the caller treats
    // like a machine without privileged ports.
    return std::atoi(runCommand("cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null").output.c_str());
}

} // namespace

// Runs this program again in a user namespace of its own, where it has no right to bind the
// privileged ports of the machine's network: every bind fails with "Permission denied".
TEST_F(BaseServerTest, SocketErrorsOtherThanAddressInUseUseUpTries)
{
    if (std::getenv("PELLORO_HTTP_USERNS"))
        GTEST_SKIP() << "already inside the user namespace";
    // The inner test starts 30 below this limit and may try 20 ports. With a limit of 100 that is
    // 70 to 89, still all privileged.
    if (unprivilegedPortStart() < 100)
        GTEST_SKIP() << "no privileged ports here";
    // Having the tool is not enough, since the kernel may refuse the namespace; a trial run
    // settles it.
    if (!haveTool("unshare") || runCommand("unshare -U true 2>/dev/null").exitCode != 0)
        GTEST_SKIP() << "user namespaces cannot be made here";
    const CommandResult result =
        runCommand("PELLORO_HTTP_USERNS=1 unshare -U " + shellQuote(ownExecutable()) +
                   " --gtest_filter=BaseServerTest.SocketErrorsInsideTheUserNamespace 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The exit code alone proves little, because a run whose only test was skipped also exits with
    // 0. The summary must report one test that passed.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST_F(BaseServerTest, SocketErrorsInsideTheUserNamespace)
{
    if (!std::getenv("PELLORO_HTTP_USERNS"))
        GTEST_SKIP() << "runs inside the user namespace of SocketErrorsOtherThanAddressInUseUseUpTries";
    LogCapture log;
    // With the usual limit of 1024 this is port 994, well inside the privileged range.
    const int port = unprivilegedPortStart() - 30;
    AutoPtr<TestServer> server(new TestServer(port));
    server->startServer();
    ASSERT_TRUE(server->waitForState(Network::eServerStopped));
    EXPECT_EQ(server->getPort(), -1);

    const std::vector<std::string> texts = log.texts("core.server");
    // The dual-stack bind fails first, then its IPv4 fallback; each failure uses up a try on
    // the same port.
    EXPECT_EQ(countOf(texts, "binding of server socket in ipv6 mode failed, running in ipv4 mode only!"), 20);
    // These messages are matched by their beginning only, so whatever follows "Permission denied"
    // does not matter.
    const int failures = static_cast<int>(std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Exception: Permission denied", 0) == 0;
    }));
    EXPECT_EQ(failures, 20);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Server start failed after 20 tries, last error: ", 0) == 0;
    }));
    // Refused permission is not a busy port, so the start must end with the "after 20 tries"
    // message and not with this one.
    EXPECT_EQ(countOf(texts, "All requested ports were already in use. Server start failed."), 0);

    const Clock::time_point before = Clock::now();
    server->stopServer();
    EXPECT_LT(secondsSince(before), 0.5);
}

TEST_F(BaseServerTest, PrepareForStartRefusingStopsWithoutOpeningASocket)
{
    const int port = findFreePorts(1);
    AutoPtr<TestServer> server(new TestServer(port));
    // The refusal has to be set before the start. The server then ends stopped with no started
    // hook run, and nothing listens on the port.
    server->allowStart = false;
    server->startServer();
    ASSERT_TRUE(server->waitForState(Network::eServerStopped));
    EXPECT_FALSE(isListening(port));
    EXPECT_EQ(server->started, 0);
}

TEST_F(BaseServerTest, StopDuringAStartAttemptWaitsForItAndLeavesNoInstance)
{
    const int port = findFreePorts(1);
    AutoPtr<TestServer> server(new TestServer(port));
    // The start attempt is held open so that the stop surely falls in the middle of it. Waiting
    // for startEntered rules out a stop that comes before the attempt has begun.
    server->holdStart();
    server->startServer();
    ASSERT_TRUE(server->startEntered.tryWait(5000));

    // Written by the stopping thread and read by this one, so it has to be atomic.
    std::atomic<bool> stopReturned{false};
    // The stop blocks until the held attempt ends. Called on this thread, it would never return,
    // because releaseStart comes later on this same thread.
    std::thread stopper([&] {
        server->stopServer();
        stopReturned = true;
    });
    // The stop must have begun before the window in which it may not return.
    EXPECT_TRUE(waitFor([&] { return server->state() == Network::eServerStopping; }, 10000));
    // There is no event for "has not returned", so the test gives a stop that fails to wait 300 ms
    // to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(stopReturned);
    EXPECT_EQ(server->state(), Network::eServerStopping);

    // The released attempt has to give way to the stop: it ends without the started hook and
    // leaves no listening socket behind.
    server->releaseStart();
    stopper.join();
    EXPECT_EQ(server->state(), Network::eServerStopped);
    EXPECT_EQ(server->getPort(), -1);
    EXPECT_EQ(server->started, 0);
    EXPECT_FALSE(isListening(port));
}

TEST_F(BaseServerTest, AcceptLoopErrorsRestartTheServerOnce3000MsAfterTheLast)
{
    LogCapture log;
    const int port = findFreePorts(1);
    AutoPtr<TestServer> server(new TestServer(port));
    server->startServer();
    ASSERT_TRUE(server->waitForState(Network::eServerRunning));

    // Two reports about 1000 ms apart must lead to one restart, timed from the second. It is
    // therefore due about 4000 ms after the first.
    server->reportAcceptLoopError();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(server->stopped, 0);
    server->reportAcceptLoopError();
    const Clock::time_point lastReport = Clock::now();

    // The counter is polled rather than the state, because the state is still running from the
    // first run until the restart begins.
    ASSERT_TRUE(waitFor([&] { return server->started == 2; }, 8000));
    const double delay = secondsSince(lastReport);
    // A restart timed from the first report would come about 2 seconds after the second and fail
    // here. The upper bound leaves time for the stop and the new start.
    EXPECT_GE(delay, 2.9);
    EXPECT_LT(delay, 4.5);
    EXPECT_EQ(server->stopped, 1);
    ASSERT_TRUE(server->waitForState(Network::eServerRunning));
    EXPECT_EQ(server->getPort(), port);
    // Gives an unwanted second restart time to show up. Both reports are logged, yet only one
    // restart may follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server->started, 2);
    EXPECT_EQ(countOf(log.texts("core.server"), "Restarting server on error, timeout = 3000 ms"), 2);
}

TEST_F(BaseServerTest, StopCancelsAPendingRestart)
{
    AutoPtr<TestServer> server(new TestServer(findFreePorts(1)));
    server->startServer();
    ASSERT_TRUE(server->waitForState(Network::eServerRunning));
    server->reportAcceptLoopError();
    // The stop comes well within the 3000 ms delay, while the restart is still pending.
    server->stopServer();
    server->startServer();
    ASSERT_TRUE(server->waitForState(Network::eServerRunning));
    // Waits past the 3000 ms delay, so a restart that had not been cancelled would have happened
    // by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(3600));
    // The restart asked for before the stop would have stopped and started this run again.
    EXPECT_EQ(server->stopped, 1);
    // The two starts are the explicit calls above; a leftover restart would make it three.
    EXPECT_EQ(server->started, 2);
}

TEST_F(BaseServerTest, RestartProbesFromTheInitialPortAgain)
{
    if (!haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    const int port = findFreePorts(2);
    AutoPtr<TestServer> server(new TestServer(port));
    {
        // The port is held only during the first start, which pushes the server to port + 1. The
        // restart then finds the initial port free again.
        PortHolder holder({port});
        ASSERT_TRUE(holder.ready());
        server->startServer();
        ASSERT_TRUE(server->waitForState(Network::eServerRunning));
        ASSERT_EQ(server->getPort(), port + 1);
    }
    server->restartServer();
    // The state alone could pass at once, as the old run may still count as running; the second
    // started hook shows that the new run is there.
    ASSERT_TRUE(waitFor([&] { return server->started == 2 && server->state() == Network::eServerRunning; }, 5000));
    EXPECT_EQ(server->getPort(), port);
    // A socket can outlive a stop, but once the server has moved back to its initial port, the one
    // on port + 1 must be closed.
    EXPECT_FALSE(isListening(port + 1));
}

TEST_F(BaseServerTest, RestartOfAStoppedServerDoesNothing)
{
    AutoPtr<TestServer> server(new TestServer(findFreePorts(1)));
    server->restartServer();
    // Nothing is expected to happen, so there is no event to wait for, only a pause. The state
    // must stay undefined; an ordinary stop would have turned it to stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server->state(), Network::eServerUndefined);
    EXPECT_EQ(server->started, 0);
}

// --- Bound address

TEST_F(BaseServerTest, BoundAddressIsTheSourceAddressOfTheDefaultRoute)
{
    if (!haveTool("ip"))
        GTEST_SKIP() << "ip is not installed";
    // The kernel's own choice of source address towards the outside is the reference.
    const std::string route = runCommand("ip -4 route get 198.51.100.1 2>/dev/null").output;
    const std::string::size_type src = route.find(" src ");
    // Without a default route or a source address there is nothing to compare with, so the test is
    // skipped.
    if (runCommand("ip -4 route show default").output.empty() || src == std::string::npos)
        GTEST_SKIP() << "no IPv4 default route here";
    const std::string expected = route.substr(src + 5, route.find(' ', src + 5) - (src + 5));

    AutoPtr<TestServer> server(new TestServer(findFreePorts(1)));
    server->startServer();
    ASSERT_TRUE(server->waitForState(Network::eServerRunning));
    EXPECT_EQ(server->boundAddress().host().toString(), expected);
    EXPECT_EQ(server->boundAddress().port(), server->getPort());
}

// Runs this program again inside private network namespaces. With two addressed interfaces,
// the default route leaves by one and then the other, so in one of the two cases it is not the
// first interface listed.
TEST_F(BaseServerTest, BoundAddressPrefersTheDefaultRouteInterfaceOverTheFirstOne)
{
    // Set only in the runs this test starts itself; the check keeps such a run from starting
    // further ones.
    if (std::getenv("PELLORO_HTTP_NETNS_EXPECT"))
        GTEST_SKIP() << "already inside the namespace";
    if (!haveTool("unshare") || !haveTool("ip") || runCommand("unshare -n true 2>/dev/null").exitCode != 0)
        GTEST_SKIP() << "network namespaces cannot be made here";
    // The two ends of a veth pair serve as two network interfaces without any hardware. Both ends
    // are brought up, and only v0 gets an address at first.
    const std::string pair = "ip link set lo up && ip link add v0 type veth peer name v1 && "
                             "ip link set v0 up && ip link set v1 up && ip addr add 10.1.1.1/24 dev v0";
    const std::string both = pair + " && ip addr add 10.2.2.2/24 dev v1";
    struct Case
    {
        const char* what;
        std::string setup;
        const char* expected;
    };
    // With both interfaces addressed, the result must follow the default route. Without one, the
    // addressed interface v0 is taken, and with loopback alone the wildcard "::" is reported.
    const std::vector<Case> cases = {
        {"default route by v0", both + " && ip route add default via 10.1.1.254 dev v0", "10.1.1.1"},
        {"default route by v1", both + " && ip route add default via 10.2.2.254 dev v1", "10.2.2.2"},
        {"no default route", pair, "10.1.1.1"},
        {"loopback only", "ip link set lo up", "::"},
    };
    for (const Case& c : cases)
    {
        // The steps are joined by "&&", so a failing setup step ends the command with its error
        // code and the inner test does not run in a half-built network.
        const std::string inner = c.setup + " && PELLORO_HTTP_NETNS_EXPECT=" + c.expected + " exec " +
                                  shellQuote(ownExecutable()) +
                                  " --gtest_filter=BaseServerTest.BoundAddressInsideTheNamespace";
        const CommandResult result = runCommand("unshare -n sh -c " + shellQuote(inner) + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << c.what << "\n" << result.output;
        // An inner test that skipped itself would also exit with 0, so one passed test is required
        // in the summary.
        EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << c.what << "\n" << result.output;
    }
}

TEST_F(BaseServerTest, BoundAddressInsideTheNamespace)
{
    // The variable does two jobs: its presence shows that this is the inner run, and its value is
    // the address the outer test expects for this network.
    const char* expected = std::getenv("PELLORO_HTTP_NETNS_EXPECT");
    if (!expected)
        GTEST_SKIP() << "runs inside the namespace of BoundAddressPrefersTheDefaultRouteInterfaceOverTheFirstOne";
    AutoPtr<TestServer> server(new TestServer(findFreePorts(1)));
    server->startServer();
    ASSERT_TRUE(server->waitForState(Network::eServerRunning));
    EXPECT_EQ(server->boundAddress().host().toString(), expected);
    // The reported address must carry the port the server really bound, which need not be the
    // initial one.
    EXPECT_EQ(server->boundAddress().port(), server->getPort());
}
