/*
 * These tests run a Quennet server end to end behind a loopback HTTP server and look at each
 * session from both sides. A scripted Python client (curl in the handshake test) plays the peer
 * and reports what it saw as JSON events, while a recording delegate stores what the server
 * announced. A test calls start() first, because clients need the port it returns, and then waits
 * for the delegate's events before it reads session ids, metadata or end reasons. The two sides
 * run independently, so an event seen on one of them does not prove that the other has got that
 * far.
 */
#include "HTTPTestSupport.h"
#include "QuennetTestSupport.h"

#include "Server/Core/QuennetHTTPServer.h"
#include "Server/Core/QuennetHTTPServerImpl.h"
#include "support/ChildProcess.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Wait.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::RefCountedObject;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Quennet::ClientInfo;
using Vantrell::Halvern::Quennet::HTTPServer;
using Vantrell::Halvern::Quennet::HTTPServerImpl;
using Vantrell::Halvern::Quennet::Message;
using Vantrell::Halvern::Quennet::Server;
using Vantrell::Halvern::Quennet::ServerInfo;
using namespace PelloroTest;

namespace {

// Shared by the server and the client URL, so both must change together. HandshakeWithCurl appends
// "?x" to it to get a request that the Quennet factory declines.
const char* const PATH = "/quennet";
// Limits no test outlasts, even on a very busy machine: no PING comes in between.
const int LONG_PING_MS = 120000;
const int LONG_GIVE_UP_MS = 240000;
// A close or shut-down waits at most 1 s for a peer; the peers here hold on for a minute and
// more, and a sanitizer or a busy processor slows every thread several times over.
const int CLOSE_BOUND_MS = 15000;

// The Python client on this test's path.
class Client : public QuennetClient
{
public:
    // The port has to come from start(), so build a Client only after start() has succeeded.
    Client(int port, const Json::Value& steps) : QuennetClient("ws://127.0.0.1:" + std::to_string(port) + PATH, steps) {}
};

// Holds one server, one HTTP server and one recording delegate per test. The HTTP server is made
// only in start(), so a test can still add delegates or change limits before a connection arrives.
class QuennetServerTest : public ::testing::Test
{
protected:
    // GTEST_SKIP returns from here with server still null. GoogleTest skips the test body then but
    // still runs TearDown, which therefore has to cope with empty members.
    void SetUp() override
    {
        prepareHTTPServerTests();
        if (!haveQuennetClient())
            GTEST_SKIP() << "python3-websockets is needed";
        ServerInfo info;
        info.serverId = "server-id";
        info.displayName = "Test Server";
        info.serverName = "test-host";
        info.operatingSystemName = "Debian";
        info.operatingSystemVersion = "12";
        info.version = 202.02096;
        // The cast is unchecked and holds only while the factory method creates an HTTPServerImpl.
        // The unique_ptr owns the result from here on.
        server.reset(static_cast<HTTPServerImpl*>(HTTPServer::createWithServerInfo(info, PATH)));
        // The fixture keeps ownership, since the delegate is a plain member.
        // ByeDiscardsWhatIsStillQueued passes true as second argument for a delegate it allocates
        // with new.
        server->addDelegate(&delegate);
        // Long limits are the default, so that a session ending in a test was not ended by a
        // time-out unless the test shortened them.
        setLimits(LONG_PING_MS, LONG_GIVE_UP_MS, 1000);
    }

    // Connections are stopped before the server object goes, because their handlers come from its
    // factory. AsyncDelegatesMetadataAndShutDown has already done both steps when this runs, so
    // each must bear being repeated.
    void TearDown() override
    {
        if (http)
            http->stopServer();
        server.reset();
        http = Vantrell::Foundation::AutoPtr<LoopbackHTTPServer>();
    }

    // SessionsEnd changes the limits while another session is running and relies on that session
    // keeping the limits it started with. Call this before starting the client it is meant for.
    void setLimits(int pingAfterMs, int giveUpAfterMs, int closeWaitMs)
    {
        server->setSessionTimeLimits(pingAfterMs, giveUpAfterMs, closeWaitMs);
    }

    // Returns the port and also stores it in the member; callers assert that it is above 0 before
    // they connect. A test with many simultaneous sessions has to pass a larger thread count, as
    // the one with 200 sessions does with 256.
    int start(int maxThreads = 32)
    {
        http = new LoopbackHTTPServer(maxThreads);
        http->setMaxConnectionsPerClient(0);
        http->registerFactory(server->createRequestHandlerFactory());
        // Registered second, as a fallback for what the Quennet factory declines. Its text "next"
        // in a response shows that the request got this far.
        http->registerFactory(new PathFactory("/", [] { return new TextHandler("next"); }));
        port = http->startAndWait();
        return port;
    }

    // Index 0 is the session whose "connected" event was recorded first. With too few events the
    // result is an empty string, so wait for the event before calling this. Tests that tell
    // sessions apart by index start their clients one after the other.
    std::string sessionOf(size_t index)
    {
        const std::vector<RecordingDelegate::Event> connected = delegate.eventsOf("connected");
        return index < connected.size() ? connected[index].sessionId : std::string();
    }

    // Gives -1 while no "disconnected" event is recorded for the session, which SessionsEnd uses
    // to show that a session is still running.
    int reasonOf(const std::string& sessionId)
    {
        for (const RecordingDelegate::Event& event : delegate.eventsOf("disconnected"))
            if (event.sessionId == sessionId)
                return event.reason;
        return -1;
    }

    // Declared before server and so destroyed after it, because server holds a pointer to it.
    RecordingDelegate delegate;
    std::unique_ptr<HTTPServerImpl> server;
    // Reference counted: a start attempt may hold it a little longer.
    Vantrell::Foundation::AutoPtr<LoopbackHTTPServer> http;
    // Stays -1 until start() has run.
    int port = -1;
};

} // namespace

// Follows one session from the hello to the bye, comparing what each side sent with what the other
// received.
TEST_F(QuennetServerTest, HelloMessagesAndRepliesWithAttachments)
{
    ASSERT_GT(start(), 0);
    Json::Value data = messageJson("urn:quennet:test", "{\"request\":1}");
    // Attachment contents are written in hex for the client: "0102" has to arrive as the two bytes
    // 1 and 2.
    data["attachments"]["one"] = "0102";
    data["attachments"]["two"] = "";
    // The second "recv" holds back the bye until the test has sent its reply, so the session is
    // sure to be alive for the checks in between.
    Client client(port, steps({step("open"), step("hello", "clientId", "c-1"), step("recv"), step("send", "message", data),
                               step("recv"), step("send", "message", messageJson("urn:quennet-internal:bye", "{}", "b")),
                               step("expectClosed")}));
    ASSERT_EQ(client.next()["event"].asString(), "connected");

    // The server's hello comes first, with its six members and no message id.
    const Json::Value hello = client.next();
    ASSERT_EQ(hello["event"].asString(), "message") << hello;
    EXPECT_EQ(hello["namespace"].asString(), "urn:quennet-internal:hello");
    EXPECT_EQ(hello["messageId"].asString(), "");
    const Json::Value serverInfo = parseJson(hello["payload"].asString())["serverInfo"];
    EXPECT_EQ(serverInfo.getMemberNames().size(), 6u) << serverInfo;
    EXPECT_EQ(serverInfo["serverId"].asString(), "server-id");
    EXPECT_EQ(serverInfo["displayName"].asString(), "Test Server");
    EXPECT_EQ(serverInfo["serverName"].asString(), "test-host");
    EXPECT_EQ(serverInfo["operatingSystemName"].asString(), "Debian");
    EXPECT_EQ(serverInfo["operatingSystemVersion"].asString(), "12");
    EXPECT_DOUBLE_EQ(serverInfo["version"].asDouble(), 202.02096);

    ASSERT_TRUE(delegate.waitFor("connected", 1));
    const std::string id = sessionOf(0);
    EXPECT_EQ(server->activeSessions().size(), 1u);
    EXPECT_EQ(server->activeSessions().get().count(id), 1u);
    // Looked up by type, without a key. The entry is filled from the client's hello and is gone
    // once the session has ended, as the last checks show.
    const AutoPtr<ClientInfo> info = server->getSessionMetaData<ClientInfo>(id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->clientId, "c-1");
    EXPECT_EQ(info->displayName, "Test c-1");
    EXPECT_EQ(info->deviceName, "Test Device");
    EXPECT_EQ(info->userAgent, "quennet_client.py");
    EXPECT_DOUBLE_EQ(info->version, 2.5);
    const std::string peer = info->address.host().toString();
    EXPECT_EQ(peer.substr(peer.size() - 9), "127.0.0.1") << peer; // maybe IPv4-mapped

    // The client's data message reaches the delegate with its attachments.
    ASSERT_TRUE(delegate.waitFor("message", 1));
    const Message received = delegate.eventsOf("message")[0].message;
    EXPECT_EQ(received.messageId, "m-1");
    EXPECT_EQ(received.messageNamespace, "urn:quennet:test");
    EXPECT_EQ(received.payload, "{\"request\":1}");
    ASSERT_EQ(received.attachments.size(), 2u);
    const std::vector<unsigned char> one = {1, 2};
    EXPECT_EQ(received.attachments.at("one").data().get(), one);
    EXPECT_TRUE(received.attachments.at("two").empty());

    // A reply with attachments "b" and "a" arrives with "a" first.
    Json::Value answer(Json::objectValue);
    answer["answer"] = 42;
    Message reply("urn:quennet:test", answer);
    reply.replyId = received.messageId;
    reply.attachments["b"] = Buffer(one.begin(), one.end());
    reply.attachments["a"] = Buffer();
    server->sendMessage(id, reply);
    const Json::Value replied = client.next();
    ASSERT_EQ(replied["event"].asString(), "message") << replied;
    EXPECT_EQ(replied["kind"].asInt(), 6);
    EXPECT_EQ(replied["replyId"].asString(), "m-1");
    EXPECT_EQ(parseJson(replied["payload"].asString())["answer"].asInt(), 42);
    // The order is reported as a separate array because a JsonCpp object sorts its members by name
    // and could not show the order of arrival.
    ASSERT_EQ(replied["attachmentOrder"].size(), 2u);
    EXPECT_EQ(replied["attachmentOrder"][0].asString(), "a");
    EXPECT_EQ(replied["attachmentOrder"][1].asString(), "b");
    EXPECT_EQ(replied["attachments"]["b"].asString(), "0102");

    // The client's bye ends the session as closed by the client.
    EXPECT_EQ(client.until("closed")["event"].asString(), "closed");
    // The client may see the connection close before the delegate has been told, so the reason is
    // read only after this wait.
    ASSERT_TRUE(delegate.waitFor("disconnected", 1));
    EXPECT_EQ(reasonOf(id), Server::eClosedByClient);
    EXPECT_TRUE(server->activeSessions().empty());
    EXPECT_FALSE(server->getSessionMetaData<ClientInfo>(id));
    EXPECT_EQ(client.waitForExit(), 0);
}

// Covers two separate kinds of ping: a heartbeat message in the Quennet protocol, answered by a
// message, and a WebSocket control frame, answered by a pong frame.
TEST_F(QuennetServerTest, HeartbeatsAndWebSocketControlFrames)
{
    ASSERT_GT(start(), 0);
    Client client(port, steps({step("open"), step("hello", "clientId", "c-2"), step("recv"),
                               step("send", "message", messageJson("urn:quennet-internal:heartbeat", "{\"type\":\"PING\"}")),
                               step("recv"), step("wsPing"), step("close")}));
    EXPECT_EQ(client.until("message")["namespace"].asString(), "urn:quennet-internal:hello");
    const Json::Value pong = client.next();
    EXPECT_EQ(pong["kind"].asInt(), 4) << pong;
    EXPECT_EQ(parseJson(pong["payload"].asString())["type"].asString(), "PONG");
    EXPECT_EQ(client.next()["event"].asString(), "pong");
    // Our close frame is answered with one carrying the same code.
    const Json::Value closed = client.next();
    EXPECT_EQ(closed["event"].asString(), "closed");
    EXPECT_EQ(closed["code"].asInt(), 1000);
    ASSERT_TRUE(delegate.waitFor("disconnected", 1));
    // A WebSocket close counts as a failed connection even with the normal code 1000. For the
    // client to count as having closed the session, it has to send a bye message.
    EXPECT_EQ(delegate.eventsOf("disconnected")[0].reason, Server::eConnectionFailed);
}

// Uses hand-made requests to check which ones are upgraded, which are refused and which go on to
// the next factory.
TEST_F(QuennetServerTest, HandshakeWithCurl)
{
    if (!haveTool("curl"))
        GTEST_SKIP() << "curl is needed";
    ASSERT_GT(start(), 0);
    // Has to exist before the first request, since the refusals are checked through the log
    // entries they cause.
    LogCapture log;
    // An upgraded connection stays open, so curl would go on waiting without --max-time. The -i
    // option puts the status line and headers into the output that is searched below.
    const std::string base = "curl -si --max-time 2 -H 'Connection: keep-alive, Upgrade' -H 'Upgrade: WebSocket' "
                             "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + PATH;

    const std::string upgraded = runCommand(base + "-H 'Sec-WebSocket-Version: 13' " + url).output;
    EXPECT_NE(upgraded.find("HTTP/1.1 101"), std::string::npos) << upgraded;
    // The WebSocket handshake derives this accept value from the key in the request. The key is
    // fixed, so the answer can be compared as fixed text.
    EXPECT_NE(upgraded.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << upgraded;

    const std::string refused = runCommand(base + "-H 'Sec-WebSocket-Version: 8' " + url).output;
    EXPECT_EQ(refused.find(" 101"), std::string::npos) << refused;

    const std::string plain = runCommand("curl -si --max-time 2 " + url).output;
    EXPECT_EQ(plain.find(" 101"), std::string::npos) << plain;

    // A valid handshake whose URL carries a query is not taken by the Quennet factory, so the
    // fallback handler answers it with 200.
    const std::string query = runCommand(base + "-H 'Sec-WebSocket-Version: 13' " + url + "?x").output;
    EXPECT_NE(query.find("HTTP/1.1 200"), std::string::npos) << query;
    EXPECT_NE(query.find("next"), std::string::npos) << query;

    const std::vector<std::string> texts = log.texts("quennet.httpserver");
    bool versionLogged = false, noHandshakeLogged = false;
    // The flags are collected over all entries, so neither the order nor unrelated entries matter.
    // Both texts must be in the same entry, and find() == 0 means that the entry starts with the
    // first one.
    for (const std::string& text : texts)
    {
        versionLogged |= text.find("Uncaught exception:") == 0 && text.find("Unsupported WebSocket version") != std::string::npos;
        noHandshakeLogged |= text.find("Uncaught exception:") == 0 && text.find("No WebSocket handshake") != std::string::npos;
    }
    EXPECT_TRUE(versionLogged);
    EXPECT_TRUE(noHandshakeLogged);
    // The upgraded connection sent no opening text: never connected.
    EXPECT_TRUE(delegate.eventsOf("connected").empty());
}

// Runs a table of ways in which a session can end, one client at a time, while a bystander session
// must stay untouched.
TEST_F(QuennetServerTest, SessionsEnd)
{
    ASSERT_GT(start(), 0);

    const Json::Value bye = messageJson("urn:quennet-internal:bye", "{}", "bye");
    // A frame announcing 4 GiB, masked, with no payload following.
    const std::string frame4GiB = "82ff0000000100000000" "01020304";
    // A binary frame without its final bit, masked, carrying one byte.
    const std::string fragment = "02810102030401";
    // Ends that need a time-out run with shortened limits (PING after 400 ms, give up after
    // 1200 ms); the others with long ones, so that ending well within them is prompt.
    struct Case
    {
        const char* name;
        Json::Value steps;
        bool shortened;
        // Whether the delegate is to see "connected", which takes an accepted hello. A
        // "disconnected" event is expected in every case, even without a "connected" before it.
        bool connects;
        int reason;
        // The reason in the server's bye message, checked only in cases that name one. Those cases
        // must also have seen a PING before the end.
        std::string expectedBye;
    };
    const std::vector<Case> cases = {
        {"wrong opening text", steps({step("open", "text", "Quennet 2.0;"), step("expectClosed")}), false, false,
         Server::eConnectionFailed, ""},
        {"silent client", steps({step("open"), step("hello"), step("expectClosed")}), true, true, Server::eConnectionFailed,
         "TIMEOUT"},
        {"bye", steps({step("open"), step("hello"), step("recv"), step("send", "message", bye), step("expectClosed")}), false,
         true, Server::eClosedByClient, ""},
        {"no hello", steps({step("open"), step("expectClosed")}), true, false, Server::eConnectionFailed, ""},
        {"dropped connection", steps({step("open"), step("hello"), step("recv"), step("drop")}), false, true,
         Server::eConnectionFailed, ""},
        {"frame announcing 4 GiB",
         steps({step("open"), step("hello"), step("recv"), step("raw", "hex", frame4GiB), step("expectClosed")}), false, true,
         Server::eConnectionFailed, ""},
        {"fragmented message",
         steps({step("open"), step("hello"), step("recv"), step("raw", "hex", fragment), step("expectClosed")}), false, true,
         Server::eConnectionFailed, ""},
        {"hello whose client id is an object",
         steps({step("open"),
                step("send", "message", messageJson("urn:quennet-internal:hello", "{\"clientInfo\":{\"clientId\":{\"a\":1}}}")),
                step("expectClosed")}),
         false, false, Server::eConnectionFailed, ""},
        {"data before the hello",
         steps({step("open"), step("send", "message", messageJson("urn:quennet:test", "{}")), step("expectClosed")}), false,
         false, Server::eConnectionFailed, ""},
    };
    // A session with long limits that lives through the whole table: each end touches
    // only its own session.
    setLimits(LONG_PING_MS, LONG_GIVE_UP_MS, 1000);
    Client bystander(port, steps({step("open"), step("hello", "clientId", "bystander"), step("recv"),
                                  step("keepAlive", "seconds", 120)}));
    // The bystander must be recorded before the first case starts, so that sessionOf(0) is its id
    // and its event does not count as that of a case.
    ASSERT_TRUE(delegate.waitFor("connected", 1));
    const std::string bystanderId = sessionOf(0);

    // Recorded events add up over the table, so the third case waits until there are 3
    // "disconnected" events.
    size_t ended = 0;
    for (const Case& c : cases)
    {
        if (c.shortened)
            setLimits(400, 1200, 1000);
        else
            setLimits(LONG_PING_MS, LONG_GIVE_UP_MS, 1000);
        // Taken before the client starts; otherwise a quick connection could already be included
        // and the comparison below would miss it.
        const size_t connectedBefore = delegate.eventsOf("connected").size();
        Client client(port, c.steps);
        // Long before the limits would end it.
        ASSERT_TRUE(delegate.waitFor("disconnected", ++ended, 30000)) << c.name;
        // The cases run one by one, so the newest event belongs to this case as long as the
        // bystander has not ended.
        const RecordingDelegate::Event last = delegate.eventsOf("disconnected").back();
        EXPECT_EQ(last.reason, c.reason) << c.name;
        const std::vector<RecordingDelegate::Event> connected = delegate.eventsOf("connected");
        EXPECT_EQ(connected.size() > connectedBefore, c.connects) << c.name;
        if (!c.expectedBye.empty())
        {
            // Reads up to the end of the connection, which fills client.seen with the events that
            // came before it.
            const Json::Value closed = client.until("closed");
            bool ping = false;
            std::string reason;
            // Events lacking one of these members give a JSON null, which reads as 0 or as an
            // empty text, so they pass through without matching.
            for (const Json::Value& event : client.seen)
            {
                ping |= event["kind"].asInt() == 3;
                if (event["namespace"].asString() == "urn:quennet-internal:bye")
                    reason = parseJson(event["payload"].asString())["reason"].asString();
            }
            EXPECT_TRUE(ping) << c.name;
            EXPECT_EQ(reason, c.expectedBye) << c.name;
        }
        client.stop();
        // The one session left is the bystander.
        EXPECT_EQ(server->activeSessions().size(), 1u) << c.name;
    }
    EXPECT_EQ(server->activeSessions().get().count(bystanderId), 1u);
    EXPECT_EQ(reasonOf(bystanderId), -1);
}

namespace {

// Queues messages for every session as soon as it is established.
class QueueingDelegate : public RecordingDelegate
{
public:
    // Keeps only a reference, so the server must outlive the delegate. It does, as the server is
    // given the delegate to own.
    explicit QueueingDelegate(Server& server) : _server(server) {}

    // Sends from inside the callback, so the messages are queued before the server goes on with
    // the session. This relies on sendMessage accepting the new session's id at that point.
    void onSessionConnected(const String& sessionId) override
    {
        RecordingDelegate::onSessionConnected(sessionId);
        Json::Value payload(Json::objectValue);
        payload["queued"] = true;
        for (int i = 0; i < 20; ++i)
            _server.sendMessage(sessionId, Message("urn:quennet:test", payload));
    }

private:
    Server& _server;
};

} // namespace

// The client sends hello and bye together, so the bye is already there while the server's first
// messages are still in the queue.
TEST_F(QuennetServerTest, ByeDiscardsWhatIsStillQueued)
{
    // No pointer is kept here, so the true has to hand the delegate over to the server. It must be
    // added before the client connects, or it would miss the event that makes it queue messages.
    server->addDelegate(new QueueingDelegate(*server), true);
    ASSERT_GT(start(), 0);
    Client client(port, steps({step("open"), step("helloAndBye", "clientId", "leaving"), step("expectClosed")}));
    ASSERT_TRUE(delegate.waitFor("disconnected", 1));
    EXPECT_EQ(delegate.eventsOf("disconnected")[0].reason, Server::eClosedByClient);
    // Must come before the loop: seen is complete only after everything up to the close has been
    // read.
    const Json::Value closed = client.until("closed");
    EXPECT_EQ(closed["event"].asString(), "closed");
    // The server's hello and the queued messages were still waiting when the bye came.
    for (const Json::Value& event : client.seen)
        EXPECT_NE(event["event"].asString(), "message") << event;
}

// Closes a client that reads and one that has stopped reading. Both must end within the bound and
// with the same reason.
TEST_F(QuennetServerTest, CloseSessionSendsCloseByeEvenToAClientThatDoesNotRead)
{
    ASSERT_GT(start(), 0);
    Client reading(port, steps({step("open"), step("hello", "clientId", "reading"), step("recv"), step("expectClosed")}));
    // Waiting here before the second client starts fixes the order: session 0 is the reading
    // client, session 1 the stalled one.
    ASSERT_TRUE(delegate.waitFor("connected", 1));
    Client stalled(port, steps({step("open"), step("hello", "clientId", "stalled"), step("recv"), step("pauseReading"),
                                step("mark", "text", "paused"), step("sleep", "seconds", 60)}));
    ASSERT_TRUE(delegate.waitFor("connected", 2));
    // The mark confirms that the client has stopped reading. Messages sent earlier could still be
    // taken in and would not block the connection.
    ASSERT_EQ(stalled.until("mark")["text"].asString(), "paused");

    const std::string readingId = sessionOf(0);
    const std::string stalledId = sessionOf(1);
    // Fill what the stalled client's connection can hold, so nothing more goes out to it.
    Message big;
    big.messageNamespace = "urn:quennet:test";
    big.payload = "{}";
    // Four of these make 16 MiB, meant to be more than the socket buffers on both sides take.
    big.attachments["fill"] = Buffer(4 * 1024 * 1024);
    for (int i = 0; i < 4; ++i)
        server->sendMessage(stalledId, big);

    for (const std::string& id : {readingId, stalledId})
    {
        const auto started = std::chrono::steady_clock::now();
        // Counted before closeSession, so that an event arriving at once is not missed by the wait
        // for one more.
        const size_t before = delegate.eventsOf("disconnected").size();
        server->closeSession(id);
        ASSERT_TRUE(delegate.waitFor("disconnected", before + 1));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // The close wait is 1000 ms; the stalled client reads again only after a minute.
        EXPECT_LT(took.count(), CLOSE_BOUND_MS) << id;
        EXPECT_EQ(reasonOf(id), Server::eClosedByServer);
    }
    const Json::Value closed = reading.until("closed");
    EXPECT_EQ(closed["event"].asString(), "closed");
    ASSERT_FALSE(reading.seen.empty());
    // until() returns the "closed" event without adding it to seen, so the last entry is the
    // message just before the close.
    const Json::Value bye = reading.seen.back();
    EXPECT_EQ(bye["namespace"].asString(), "urn:quennet-internal:bye");
    EXPECT_EQ(parseJson(bye["payload"].asString())["reason"].asString(), "CLOSE");
    EXPECT_EQ(bye["messageId"].asString().size(), 36u);
}

// Delivery exactly once is shown by a further "recv" that has to run into its time-out after the
// broadcast has arrived.
TEST_F(QuennetServerTest, BroadcastReachesEstablishedSessionsOnce)
{
    ASSERT_GT(start(), 0);
    std::vector<std::unique_ptr<Client>> clients;
    for (const char* id : {"one", "two"})
        clients.emplace_back(new Client(port, steps({step("open"), step("hello", "clientId", id), step("recv"), step("recv"),
                                                     step("recv", "timeout", 1), step("close")})));
    ASSERT_TRUE(delegate.waitFor("connected", 2));
    // Without a hello a session is neither listed nor sent to.
    Client silent(port, steps({step("open"), step("recv", "timeout", 5), step("close")}));
    EXPECT_EQ(silent.next()["event"].asString(), "connected");
    // A session without a hello causes no "connected" event, so the count of running sessions is
    // the way to know it exists. Without this wait the broadcast might come too early to prove
    // anything about it.
    ASSERT_TRUE(waitUntil([&] { return server->runningSessionCount() == 3; }, 30000));
    EXPECT_EQ(server->activeSessions().size(), 2u);

    Json::Value payload(Json::objectValue);
    payload["news"] = "all";
    server->broadcastMessage(Message("urn:quennet:test", payload));
    // An unknown id must be ignored. If this reached a client after all, the time-out expected
    // below would turn into a message.
    server->sendMessage("no-such-session", Message("urn:quennet:test", payload));
    for (auto& client : clients)
    {
        EXPECT_EQ(client->until("message")["namespace"].asString(), "urn:quennet-internal:hello");
        const Json::Value news = client->next();
        EXPECT_EQ(parseJson(news["payload"].asString())["news"].asString(), "all") << news;
        EXPECT_EQ(client->next()["event"].asString(), "timeout");
    }
    // The client waits 5 s for a message that must not come, so the test allows it a longer 15 s
    // to report the time-out.
    EXPECT_EQ(silent.next(15000)["event"].asString(), "timeout");
}

TEST_F(QuennetServerTest, IdleSessionsCostNearlyNoProcessorTime)
{
    ASSERT_GT(start(256), 0);
    // The client runs as a process of its own, so its processor time stays out of the measurement,
    // which covers this process alone.
    ChildProcess idle({"/usr/bin/python3", quennetClientScript(), "idle",
                       "ws://127.0.0.1:" + std::to_string(port) + PATH, "200", "10"});
    std::string line;
    // The first line arrives when the sessions are open and the second when they have been
    // dropped. Measuring between the two leaves out the cost of setting up connections.
    ASSERT_TRUE(idle.readLine(line, 240000));
    ASSERT_EQ(parseJson(line)["count"].asInt(), 200) << line;
    ASSERT_TRUE(delegate.waitFor("connected", 200));

    // Adds up the user and system time of this process from Linux's /proc/self/stat. With 100
    // ticks per second, 30 user and 20 system ticks give 0.5 s.
    auto cpuSeconds = [] {
        std::ifstream stat("/proc/self/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The process name in field 2 may itself contain spaces and parentheses, so splitting
        // starts after the last ')'. Skipping that and the blank puts field 3 first, which is why
        // the loop counts from 3; fields 14 and 15 hold the two times.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15)
                ticks += std::stol(field);
        return double(ticks) / sysconf(_SC_CLK_TCK);
    };
    const double before = cpuSeconds();
    ASSERT_TRUE(idle.readLine(line, 30000));
    const double used = cpuSeconds() - before;
    EXPECT_EQ(parseJson(line)["event"].asString(), "dropped");
    // 200 sessions idle for 10 s: waiting in select costs nothing measurable.
    EXPECT_LT(used, 0.5) << used << " s of processor time";

    // Dropped all at once, each ends on its own.
    ASSERT_TRUE(delegate.waitFor("disconnected", 200, 60000));
    EXPECT_TRUE(server->activeSessions().empty());
    idle.stop();
}

namespace {

// Counts its own destruction, which lets the test see who deletes a delegate and when. The counter
// is held by reference and has to outlive the object.
class DeletionWatch : public RecordingDelegate
{
public:
    explicit DeletionWatch(std::atomic<int>& deleted) : _deleted(deleted) {}
    ~DeletionWatch() override { ++_deleted; }

private:
    std::atomic<int>& _deleted;
};

} // namespace

// Checks who owns asynchronous delegates, how session metadata treats defaults, and that shutDown
// ends sessions in either state.
TEST_F(QuennetServerTest, AsyncDelegatesMetadataAndShutDown)
{
    ASSERT_GT(start(), 0);
    std::atomic<int> deleted{0};
    DeletionWatch* async = new DeletionWatch(deleted);
    server->addAsyncDelegate(async);
    DeletionWatch* removed = new DeletionWatch(deleted);
    server->addAsyncDelegate(removed);
    // Removing a delegate gives ownership back: the counter stays at 0, and the test has to delete
    // the object itself.
    server->removeDelegate(removed);
    EXPECT_EQ(deleted.load(), 0);
    delete removed;
    EXPECT_EQ(deleted.load(), 1);

    Client established(port, steps({step("open"), step("hello", "clientId", "kept"), step("recv"), step("expectClosed", "timeout", 120)}));
    Client helloless(port, steps({step("open"), step("expectClosed", "timeout", 120)}));
    ASSERT_TRUE(delegate.waitFor("connected", 1));
    // Waited for separately, because an asynchronous delegate may get the event later than the
    // fixture's own.
    ASSERT_TRUE(async->waitFor("connected", 1));
    const std::string id = sessionOf(0);

    // Metadata: a default is stored the first time and returned afterwards.
    AutoPtr<RefCountedObject> first(new RefCountedObject());
    AutoPtr<RefCountedObject> second(new RefCountedObject());
    // A null default stores nothing, so the next call still finds the key free and stores first.
    EXPECT_FALSE(server->getSessionMetaData(id, "k", AutoPtr<RefCountedObject>()));
    EXPECT_EQ(server->getSessionMetaData(id, "k", first).get(), first.get());
    EXPECT_EQ(server->getSessionMetaData(id, "k", second).get(), first.get());
    server->removeSessionMetaData(id, "k");
    EXPECT_EQ(server->getSessionMetaData(id, "k", second).get(), second.get());
    // An unknown session yields null even though a default is given.
    EXPECT_FALSE(server->getSessionMetaData("no-such-session", "k", second));

    // Queued messages can be filtered; unknown ids do nothing.
    server->filterQueuedMessages("no-such-session", [](const Message&) { return false; });

    // shutDown ends the established session and the one still waiting for its hello.
    ASSERT_TRUE(waitUntil([&] { return server->runningSessionCount() == 2; }, 30000));
    const auto started = std::chrono::steady_clock::now();
    server->shutDown();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(), CLOSE_BOUND_MS);
    // Checked without waiting: both ends must have been reported by the time shutDown returns.
    EXPECT_EQ(delegate.eventsOf("disconnected").size(), 2u);
    for (const RecordingDelegate::Event& event : delegate.eventsOf("disconnected"))
        EXPECT_EQ(event.reason, Server::eClosedByServer);
    EXPECT_EQ(established.until("closed")["event"].asString(), "closed");
    EXPECT_EQ(helloless.until("closed")["event"].asString(), "closed");

    http->stopServer();
    // Destroyed here and not left to TearDown, because deleted is a local variable that the
    // remaining watch still counts into. The server deletes that watch, which takes the counter
    // from 1 to 2.
    server.reset();
    EXPECT_EQ(deleted.load(), 2);
}
