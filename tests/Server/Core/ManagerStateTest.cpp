/*
 * Tests a table of JSON values that readers follow by version, the items that publish themselves
 * into it, and the HTTP endpoint that streams it to clients. ManagerState::instance() is shared by
 * the tests of a process and may still hold values from earlier ones, so tests use keys of their
 * own, bring a reader up to date first or compare versions relative to a saved one. The endpoint
 * tests start a DirectServer and mostly drive it with a Python client in another process, whose
 * printed lines are parsed back into a ClientRun.
 */
#include "DirectTestSupport.h"

#include "Server/Core/AuthenticationManager.h"
#include "Server/Core/LiveTranscodingSessions.h"
#include "Server/Core/ManagerState.h"
#include "Server/Core/ManagerStateRequestHandler.h"
#include "Server/Core/ServerStateItem.h"
#include "support/Command.h"
#include "support/TempDir.h"
#include "support/TreePaths.h"

#include <json/reader.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include <unistd.h>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::ManagerState;
using Vantrell::Halvern::Model::ManagerStateRequestHandler;
using Vantrell::Halvern::Network::LiveTranscodingSessions;
using Vantrell::Halvern::Network::ServerStateItem;
using namespace PelloroTest;

namespace {

// The client's printed lines sorted by kind; output keeps the raw text for failure messages and
// for searches over everything received.
struct ClientRun
{
    std::string status;
    std::vector<std::string> headers;
    std::vector<Json::Value> updates;
    int keepAlives = 0;
    std::string output;
};

// Both "status " and "header " are seven characters long, so substr(7) leaves the payload: "header
// Content-Type: text/plain" is stored as "Content-Type: text/plain".
ClientRun parseClient(const std::string& output)
{
    ClientRun run;
    run.output = output;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.compare(0, 7, "status ") == 0)
            run.status = line.substr(7);
        else if (line.compare(0, 7, "header ") == 0)
            run.headers.push_back(line.substr(7));
        else if (line == "keepalive")
            ++run.keepAlives;
        else
        {
            // Whatever has no known prefix must be one JSON document on a single line; jsoncpp's
            // stream operator throws if it can't parse the text.
            Json::Value value;
            std::istringstream text(line);
            text >> value;
            run.updates.push_back(value);
        }
    }
    return run;
}

// Runs the Python client in the background; set() is called once its first update arrived.
class StateClient
{
public:
    StateClient(const std::string& host, int port, const std::string& query, int updates, int seconds = 20)
        : _marker(_dir.file("first-update"))
    {
        // The arguments pass through a shell, so the query has to be quoted: an unquoted & in
        // "?password=x&version=200" would end the command there.
        const std::string command = "/usr/bin/python3 " +
                                    shellQuote(PelloroTest::sourcePath("tests/Server/Core/manager_state_client.py")) +
                                    " " + shellQuote(host) + " " + std::to_string(port) + " " + shellQuote(query) +
                                    " " + std::to_string(updates) + " " + std::to_string(seconds) + " " +
                                    shellQuote(_marker);
        // The lambda copies command because the string is local to this constructor, while the
        // background thread goes on using it.
        _result = std::async(std::launch::async, [command] { return runCommand(command); });
    }

    // Polls for the marker file up to 200 times with 50 ms between checks, so it gives up after
    // about 10 seconds. Waiting on the future serves as the pause and also ends the loop at once
    // when the client exits early.
    bool waitForFirstUpdate()
    {
        for (int i = 0; i < 200; ++i)
        {
            if (::access(_marker.c_str(), F_OK) == 0)
                return true;
            if (_result.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready)
                return false;
        }
        return false;
    }

    // Blocks until the client process has ended. get() empties the future, so this can be called
    // only once per client, and waitForFirstUpdate() must come before it.
    ClientRun finish() { return parseClient(_result.get().output); }

private:
    // The order of these members matters. _marker is built from _dir, and _result is destroyed
    // first: the destructor of a future from std::async waits for the client, so the directory
    // still exists while the client may write its marker.
    TempDir _dir;
    std::string _marker;
    std::future<CommandResult> _result;
};

bool hasHeader(const ClientRun& run, const std::string& header)
{
    for (const std::string& line : run.headers)
        if (line == header)
            return true;
    return false;
}

} // namespace

// --- The table

TEST(ManagerState, EveryWriteRaisesTheVersionButOnlyChangesAreSent)
{
    ManagerState& state = ManagerState::instance();
    ManagerState::Reader reader;
    reader.local = true;
    // Takes in whatever the table already holds, so the later updates contain only what this test
    // writes.
    state.nextUpdate(reader, 1);

    const Poco::Int64 first = state.setValue("table.same", Json::Value(5), false);
    const Poco::Int64 second = state.setValue("table.same", Json::Value(5), false);
    EXPECT_EQ(second, first + 1);
    // One call merges both writes and reports the later version. The reader is then level with the
    // table, so the next call returns null.
    const Json::Value update = state.nextUpdate(reader, 1);
    EXPECT_EQ(update["table.same"], Json::Value(5));
    EXPECT_EQ(update[ManagerState::VERSION_MEMBER].asInt64(), second);
    EXPECT_TRUE(state.nextUpdate(reader, 1).isNull());

    // A new local-only flag alone is a change.
    state.setValue("table.same", Json::Value(5), true);
    EXPECT_TRUE(state.nextUpdate(reader, 1).isMember("table.same"));
}

TEST(ManagerState, RemoteReadersNeverSeeLocalOnlyValuesOrMembers)
{
    ManagerState& state = ManagerState::instance();
    state.setValue("visibility.secret", Json::Value("local"), true);
    ServerStateItem server;
    // The item publishes itself under its class name. Remote readers do receive this entry but
    // without its Pin, so the filter has to work on single members as well as on whole keys.
    server.updateState(Vantrell::Halvern::Network::eServerRunning, 46634, "4711", false, true);

    // A reader counts as remote unless local is set.
    ManagerState::Reader remote;
    ManagerState::Reader local;
    local.local = true;
    Json::Value seen = state.nextUpdate(remote, 1);
    EXPECT_FALSE(seen.isMember("visibility.secret"));
    EXPECT_EQ(seen["ServerStateItem"]["State"], "eServerRunning");
    EXPECT_FALSE(seen["ServerStateItem"].isMember("Pin"));
    seen = state.nextUpdate(local, 1);
    EXPECT_EQ(seen["visibility.secret"], "local");
    EXPECT_EQ(seen["ServerStateItem"]["Pin"], "4711");

    state.setValue("visibility.secret", Json::Value("changed"), true);
    // The hidden write raised the version, but the remote reader gets null rather than an update
    // holding nothing but a version.
    EXPECT_TRUE(state.nextUpdate(remote, 1).isNull());
    EXPECT_EQ(state.nextUpdate(local, 1)["visibility.secret"], "changed");
}

TEST(ManagerState, OnlyOldRemoteClientsReceiveTheConversionState)
{
    ManagerState& state = ManagerState::instance();
    state.setValue(ManagerState::CONVERSION_STATE_KEY, Json::Value("queue"), false);
    state.setValue("ConversionStateExtra", Json::Value(1), false);
    struct Case
    {
        bool local;
        double version;
        bool receives;
    };
    // The cases enclose the limit: 199.99 still receives the key and 199.9904 no longer does, so
    // CONVERSION_STATE_VERSION lies above the first and not above the second. The last case has
    // version 0, well below the limit, and is refused only because the reader is local.
    for (const Case& c : {Case{false, 0, true}, Case{false, 199.99, true}, Case{false, 199.9904, false},
                          Case{false, 200, false}, Case{true, 0, false}})
    {
        SCOPED_TRACE(std::to_string(c.local) + " " + std::to_string(c.version));
        ManagerState::Reader reader;
        reader.local = c.local;
        reader.receivesConversionState = !c.local && c.version < ManagerStateRequestHandler::CONVERSION_STATE_VERSION;
        const Json::Value update = state.nextUpdate(reader, 1);
        EXPECT_EQ(update.isMember(ManagerState::CONVERSION_STATE_KEY), c.receives);
        // The neighbouring key reaches every reader, so the filter must hit the conversion key
        // alone.
        EXPECT_TRUE(update.isMember("ConversionStateExtra"));
    }
}

TEST(ManagerState, AnIdleReaderWaitsAndAWriteWakesIt)
{
    ManagerState& state = ManagerState::instance();
    ManagerState::Reader reader;
    reader.local = true;
    // Without this first call the table's existing content would be returned at once and the wait
    // below would never happen.
    state.nextUpdate(reader, 1);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(state.nextUpdate(reader, 200).isNull());
    // The bound lies 50 ms below the requested 200 ms, which leaves room for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));

    std::thread writer([&state] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state.setValue("wake.up", Json::Value(true), false);
    });
    const auto waited = std::chrono::steady_clock::now();
    // A write ends the wait, but the woken call itself still returns null; the value comes with
    // the next call. A caller must therefore take null as a cue to ask again, not as proof that
    // nothing changed.
    EXPECT_TRUE(state.nextUpdate(reader, 10000).isNull());
    // Five seconds lies well between the write after 100 ms and the 10-second timeout, so only a
    // wake-up by the writer can pass.
    EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(5));
    writer.join();
    EXPECT_TRUE(state.nextUpdate(reader, 1).isMember("wake.up"));
}

TEST(ManagerState, FramesCarryTheirLengthInUpperCaseHex)
{
    std::ostringstream stream;
    ManagerStateRequestHandler::sendChunk(stream, " ");
    // 26 is 0x1A, a length whose hex form contains a letter and so shows the upper case. The frame
    // is the length, CRLF, the payload and another CRLF.
    ManagerStateRequestHandler::sendChunk(stream, String(std::string(26, 'x')));
    EXPECT_EQ(stream.str(), "1\r\n \r\n1A\r\n" + std::string(26, 'x') + "\r\n");
}

// --- The items

TEST(ServerStateItems, NewItemsHaveTheirInitialForms)
{
    ServerStateItem server;
    Json::Value json = server.toJson();
    EXPECT_EQ(json["class"], "ServerStateItem");
    EXPECT_EQ(json["State"], "eServerUndefined");
    EXPECT_EQ(json["LocalPort"], -1);
    EXPECT_EQ(json["Pin"], "");
    EXPECT_EQ(json["RemoteInterface"], "");
    EXPECT_EQ(json["PortMapping"], false);
    EXPECT_EQ(json["ExternalAccess"], false);
    EXPECT_TRUE(json["LocalInterfaces"].isArray());
    EXPECT_TRUE(json["LocalInterfaces"].empty());

    LiveTranscodingSessions sessions;
    json = sessions.toJson();
    // isMember() has to be asked first: operator[] on a non-const Json::Value adds a missing
    // member as null, which would make this check pass by itself.
    EXPECT_TRUE(json.isMember("sessions"));
    EXPECT_TRUE(json["sessions"].isNull());
}

TEST(ServerStateItems, OnlyRealChangesOfTheActiveFlagArePublished)
{
    ManagerState& state = ManagerState::instance();
    LiveTranscodingSessions sessions;
    LiveTranscodingSessions::Session session;
    session.path = "/live/1";
    sessions.addSession("s1", session);
    EXPECT_EQ(state.value("LiveTranscodingSessions")["sessions"][0]["active"], false);

    Poco::Int64 version = state.version();
    // Neither call changes a session: "s1" is already inactive and "unknown" isn't in the list.
    // Nothing is published, so the version stays.
    sessions.setActive("s1", false);
    sessions.setActive("unknown", true);
    EXPECT_EQ(state.version(), version);
    sessions.setActive("s1", true);
    EXPECT_EQ(state.version(), version + 1);
    EXPECT_EQ(state.value("LiveTranscodingSessions")["sessions"][0]["active"], true);
    EXPECT_EQ(LiveTranscodingSessions::SessionMap(sessions.activeSessions()).size(), 1u);

    version = state.version();
    // Unlike setActive(), removeSession() publishes even when the id is unknown, so the version
    // still rises by one.
    sessions.removeSession("unknown");
    EXPECT_EQ(state.version(), version + 1);
    sessions.removeSession("s1");
    // Removing the last session turns the list back into null, the form a new item has, not into
    // an empty array.
    EXPECT_TRUE(state.value("LiveTranscodingSessions")["sessions"].isNull());
}

TEST(ServerStateItems, ReadingBackRebuildsTheItem)
{
    ServerStateItem server;
    server.updateLocalInterfaces({"192.0.2.1"});
    server.updateState(Vantrell::Halvern::Network::eServerStopped, 1234, "9999", true, false);
    Json::Value json = server.toJson();

    ServerStateItem copy;
    copy.deserialize(json);
    EXPECT_EQ(copy.toJson(), json);

    // Without "State" nothing changes.
    json.removeMember("State");
    // Changed so that a deserialize() which took over the remaining members would show up as port
    // 1 instead of the initial -1.
    json["LocalPort"] = 1;
    ServerStateItem untouched;
    untouched.deserialize(json);
    EXPECT_EQ(untouched.toJson(), ServerStateItem().toJson());

    LiveTranscodingSessions sessions;
    Json::Value list;
    list["sessions"][0]["sessionId"] = "a";
    list["sessions"][0]["path"] = "/p";
    list["sessions"][0]["active"] = true;
    sessions.deserialize(list);
    EXPECT_EQ(sessions.toJson()["sessions"][0]["path"], "/p");
    EXPECT_EQ(sessions.toJson()["sessions"][0]["active"], true);
}

TEST(ServerStateItems, FromJsonNeedsARegisteredClass)
{
    using Vantrell::Halvern::Model::ManagerStateItem;
    Json::Value json;
    json["State"] = "eServerRunning";
    // Fails for want of a "class" member; the next check has the name but no registered class
    // behind it. Both must run before registerClass() below.
    EXPECT_FALSE(ManagerStateItem::fromJson(json));
    json["class"] = "ServerStateItem";
    EXPECT_FALSE(ManagerStateItem::fromJson(json));

    ManagerStateItem::registerClass<ServerStateItem>();
    ManagerStateItem::Ptr item = ManagerStateItem::fromJson(json);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->toJson()["State"], "eServerRunning");

    Json::Value many;
    // When a class name leads to an array, its last entry counts: the first says eServerRunning,
    // the second eServerStopping, and the item comes back as eServerStopping.
    many["ServerStateItem"].append(json);
    json["State"] = "eServerStopping";
    many["ServerStateItem"].append(json);
    item = ManagerStateItem::fromJson(many, "ServerStateItem");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->toJson()["State"], "eServerStopping");
    EXPECT_FALSE(ManagerStateItem::fromJson(many, "LiveTranscodingSessions"));
}

// --- The endpoint, with a Python TLS client

class ManagerStateEndpoint : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // GTEST_SKIP() returns from SetUp() here, so the interval stays untouched and the test
        // body doesn't run. TearDown() is still called and must cope with that.
        if (!PelloroTest::toolFound(::access("/usr/bin/python3", X_OK) == 0, "Debian's python3"))
            GTEST_SKIP() << "Debian's python3 is not installed";
        ManagerStateRequestHandler::setKeepAliveIntervalForTesting(300);
    }
    // The interval and the server password are held outside the fixture and would carry over into
    // later tests, so both are put back after each one.
    void TearDown() override
    {
        ManagerStateRequestHandler::setKeepAliveIntervalForTesting(0);
        Vantrell::Halvern::Model::AuthenticationManager::instance().reset();
    }
};

TEST_F(ManagerStateEndpoint, ALocalClientGetsTheWholeTableThenEachChange)
{
    DirectServer server(new ManagerState::RequestHandlerFactory, true);
    ManagerState::instance().setValue("endpoint.local", Json::Value("only here"), true);
    StateClient client("127.0.0.1", server.port(), "", 2);
    // The first update carries the whole table. Writing the probe before it has arrived could put
    // the probe there and leave the client waiting for a second update.
    ASSERT_TRUE(client.waitForFirstUpdate());
    const Poco::Int64 version = ManagerState::instance().setValue("endpoint.probe", Json::Value(42), false);
    const ClientRun run = client.finish();

    EXPECT_NE(run.status.find(" 200 "), std::string::npos) << run.output;
    EXPECT_TRUE(hasHeader(run, "Content-Encoding: gzip")) << run.output;
    EXPECT_TRUE(hasHeader(run, "Content-Type: text/plain")) << run.output;
    ASSERT_EQ(run.updates.size(), 2u) << run.output;
    EXPECT_TRUE(run.updates[0].isMember(ManagerState::VERSION_MEMBER));
    EXPECT_EQ(run.updates[0]["endpoint.local"], "only here");
    EXPECT_FALSE(run.updates[0].isMember("endpoint.probe"));
    EXPECT_EQ(run.updates[1]["endpoint.probe"], 42);
    EXPECT_EQ(run.updates[1][ManagerState::VERSION_MEMBER].asInt64(), version);
    // The two members are the probe and the version, so a follow-up update repeats nothing that
    // was sent before.
    EXPECT_EQ(run.updates[1].size(), 2u);
    EXPECT_GE(run.keepAlives, 1);
}

TEST_F(ManagerStateEndpoint, PlainHttpIsRefused)
{
    if (!haveTool("curl"))
        GTEST_SKIP() << "curl is not installed";
    DirectServer server(new ManagerState::RequestHandlerFactory, false);
    // The body is discarded and -w prints just the status code, so the whole output can be
    // compared with "403".
    const CommandResult result = runCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 10 " +
                                            shellQuote(server.url("/managerState")));
    EXPECT_EQ(result.output, "403");
}

TEST_F(ManagerStateEndpoint, RemoteClientsMustAuthenticateAndNeverSeeLocalOnlyState)
{
    const std::string address = nonLoopbackAddress();
    if (address.empty())
        GTEST_SKIP() << "no address other than loopback";
    DirectServer server(new ManagerState::RequestHandlerFactory, true);
    const std::string password = setServerPassword("statepass");
    ManagerState::instance().setValue("remote.hidden", Json::Value("secret"), true);
    ServerStateItem serverItem;
    serverItem.updateState(Vantrell::Halvern::Network::eServerRunning, server.port(), "2468", false, true);

    const ClientRun refused = StateClient(address, server.port(), "?password=wrong", 1).finish();
    EXPECT_NE(refused.status.find(" 401 "), std::string::npos) << refused.output;

    StateClient client(address, server.port(), "?password=" + password + "&deviceName=Phone&version=200", 2);
    ASSERT_TRUE(client.waitForFirstUpdate());
    // The hidden write comes first on purpose: if it were sent, it would appear in the second
    // update or take its place, and the checks below would fail.
    ManagerState::instance().setValue("remote.hidden", Json::Value("still secret"), true);
    ManagerState::instance().setValue("remote.shown", Json::Value(1), false);
    const ClientRun run = client.finish();
    ASSERT_EQ(run.updates.size(), 2u) << run.output;
    for (const Json::Value& update : run.updates)
    {
        EXPECT_FALSE(update.isMember("remote.hidden"));
        EXPECT_FALSE(update.isMember("ManagerStateSessions"));
        EXPECT_FALSE(update.isMember("ServerStateItem") && update["ServerStateItem"].isMember("Pin"));
    }
    EXPECT_EQ(run.updates[0]["ServerStateItem"]["State"], "eServerRunning");
    EXPECT_EQ(run.updates[1]["remote.shown"], 1);
    // Searches the raw output, so the PIN would be found in any line the client printed, not just
    // in the member checked above.
    EXPECT_EQ(run.output.find("2468"), std::string::npos);
}

TEST_F(ManagerStateEndpoint, ClientsBeyondTheCapAreTurnedAway)
{
    // Every follower comes from 127.0.0.1: the server's own limit per client must not be
    // the one that turns the last away.
    DirectServer server(new ManagerState::RequestHandlerFactory, true, ManagerStateRequestHandler::MAX_SESSIONS + 1);
    // Holds the cap's worth of followers open, then asks once more.
    const std::string script =
        "import socket,ssl,sys\n"
        "c=ssl.create_default_context(); c.check_hostname=False; c.verify_mode=ssl.CERT_NONE\n"
        "def status():\n"
        "    s=c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20))\n"
        "    s.sendall(b'GET /managerState HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
        "    d=b''\n"
        "    while b'\\r\\n' not in d: d+=s.recv(1)\n"
        "    return s, d.split(b' ')[1].decode()\n"
        "held=[status() for _ in range(int(sys.argv[2]))]\n"
        "print(' '.join(x[1] for x in held))\n"
        "print(status()[1])\n";
    // After -c, argv[1] is the port and argv[2] the number of connections to hold. The list held
    // keeps the sockets referenced, and so open, while the last request is made.
    const CommandResult result =
        runCommand("timeout 60 /usr/bin/python3 -c " + shellQuote(script) + " " + std::to_string(server.port()) + " " +
                   std::to_string(ManagerStateRequestHandler::MAX_SESSIONS));
    std::string expected;
    for (int i = 0; i < ManagerStateRequestHandler::MAX_SESSIONS; ++i)
        expected += i ? " 200" : "200";
    // The first line lists the codes of the held connections, "200 200 200" for a cap of three;
    // the second is the answer to the one request too many.
    EXPECT_EQ(result.output, expected + "\n503\n");
}
