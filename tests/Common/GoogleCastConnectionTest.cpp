// The Cast connection against the fake receiver (tests/fakes/cast_receiver.py): the challenge,
// the wire form both ways, the heartbeat, framing, the life cycle and failures.
#include "GoogleCastTestSupport.h"

#include "Server/Foundation/AutoPtr.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Buffer;
using Vantrell::GoogleCast::Connection;
using Vantrell::GoogleCast::Message;
using namespace PelloroTest;

namespace {

// Kept apart from the heartbeat and device authentication namespaces, so tests can filter their
// own frames from the connection's traffic.
const char* const TEST_NAMESPACE = "urn:x-cast:com.example.test";

// A steady clock, so a change of the system time during a test can't bend a measured span.
typedef std::chrono::steady_clock Clock;

long millisecondsSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Asks the fake to send a JSON message of the given type. Source and destination are left out; a
// test that cares about them adds them to the result.
Json::Value sendCommand(const std::string& nameSpace, const std::string& type)
{
    Json::Value request(Json::objectValue);
    request["cmd"] = "send";
    request["namespace"] = nameSpace;
    request["payload"]["type"] = type;
    return request;
}

// Hands the fake bytes to write as they are, the four-byte length in front included. That lets a
// test send broken or oversized frames.
Json::Value rawCommand(const std::string& kind, const std::string& hex)
{
    Json::Value request(Json::objectValue);
    request["cmd"] = kind;
    request["hex"] = hex;
    return request;
}

Json::Value simpleCommand(const std::string& kind)
{
    Json::Value request(Json::objectValue);
    request["cmd"] = kind;
    return request;
}

bool isWildcard(const Poco::Net::SocketAddress& address)
{
    return address.host().isWildcard() && address.port() == 0;
}

// Counts log entries of the connection that contain the text. Tests use it to show that something
// was reported exactly once.
int countTexts(const LogCapture& log, const std::string& needle)
{
    const std::vector<std::string> texts = log.texts("googlecast.connection");
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.find(needle) != std::string::npos;
    }));
}

// Bytes the kernel holds unread on this side of the connection to 127.0.0.1:port; -1 when
// there is no such connection.
long unreadBytesFrom(int port)
{
    // The options drop the header line and keep addresses numeric. With a state filter ss leaves
    // out the state column, so the row opens with the count of unread bytes.
    const std::string row =
        runCommand("ss -Htn state established dst 127.0.0.1:" + std::to_string(port)).output;
    // std::stol skips leading blanks and stops at the first character after the number, so the
    // rest of the row needs no parsing.
    return row.empty() ? -1 : std::stol(row); // Recv-Q comes first
}

// A port nothing listens on.
int closedPort()
{
    // Port 0 makes the kernel pick a free port. It has to be read before close(), while the socket
    // still has its address.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const int port = socket.address().port();
    socket.close();
    return port;
}

// Connections are locals of the test bodies and go away before the fixture's members. The delegate
// they point to, and the folder the fakes use, therefore outlive them.
class GoogleCastConnection : public ::testing::Test
{
protected:
    // A heartbeat that stays out of the way unless a test asks for one.
    static Connection::Timings quietTimings()
    {
        // Timespan takes seconds and microseconds. With a PING every 30 s and 120 s allowed for
        // the PONG, short tests see no heartbeat; the I/O time-out keeps its default.
        Connection::Timings timings;
        timings.pingInterval = Poco::Timespan(30, 0);
        timings.pongTimeout = Poco::Timespan(120, 0);
        return timings;
    }

    AutoPtr<Connection> makeConnection(const Connection::Timings& timings = quietTimings())
    {
        // Timings and delegate are set before the caller can connect, so the loop starts with both
        // in place.
        AutoPtr<Connection> connection(new Connection);
        connection->setTimings(timings);
        connection->addDelegate(&delegate);
        return connection;
    }

    std::unique_ptr<FakeCastReceiver> startFake(FakeCastReceiver::Options options = FakeCastReceiver::Options())
    {
        // Overrides any folder the caller put in the options, so the fake's files land in the
        // fixture's temporary folder.
        options.folder = folder.path();
        std::unique_ptr<FakeCastReceiver> fake(new FakeCastReceiver(options));
        EXPECT_GT(fake->port(), 0) << "the fake receiver did not start";
        return fake;
    }

    // Connects and waits until the fake has the challenge, the sign that the loop runs.
    void connectTo(Connection& connection, FakeCastReceiver& fake)
    {
        // Searching from the present event count skips challenges of earlier connections to the
        // same fake. Without it a reconnect would be taken as done on the strength of the old
        // challenge.
        const size_t from = fake.events().size();
        connection.connect(localAddress(fake.port()));
        ASSERT_FALSE(
            fake.waitFor(FakeCastReceiver::frameOn(Connection::NAMESPACE_DEVICE_AUTH), 10000, from).isNull());
    }

    TempDir folder;
    // Shared by all connections of one test, so its counts add up. Tests that connect in a loop
    // note the count first and wait for one more.
    RecordingDelegate delegate;
};

} // namespace

// Pins the challenge down to its bytes and addresses. The connection must send it unasked, as the
// test queues no message.
TEST_F(GoogleCastConnection, FirstFrameIsTheDeviceAuthChallenge)
{
    auto fake = startFake();
    AutoPtr<Connection> connection = makeConnection();
    connection->connect(localAddress(fake->port()));
    // Waits for a frame of any kind, so anything sent ahead of the challenge would be caught by
    // the checks below.
    const Json::Value first = fake->waitFor(FakeCastReceiver::event("frame"), 10000);
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first["parsed"].asBool());
    EXPECT_EQ(first["namespace"].asString(), "urn:x-cast:com.google.cast.tp.deviceauth");
    EXPECT_EQ(first["payload_type"].asString(), "BINARY");
    // In protobuf coding this is field 1 with a length of zero: an embedded message that is
    // present but empty.
    EXPECT_EQ(first["payload_binary"].asString(), "0a00");
    EXPECT_FALSE(first["has_payload_utf8"].asBool());
    EXPECT_EQ(first["source"].asString(), "sender-pelloro");
    EXPECT_EQ(first["destination"].asString(), "receiver-0");
    EXPECT_EQ(connection->currentAddress(), localAddress(fake->port()));
}

// The queue accepts messages before there is a connection and keeps them for the next one.
TEST_F(GoogleCastConnection, MessagesQueuedWhileIdleGoOutAheadOfTheChallenge)
{
    auto fake = startFake();
    AutoPtr<Connection> connection = makeConnection();
    Message early = testMessage("EARLY");
    // Empty ids must be filled in by the connection; the frame is expected to carry the default
    // sender and receiver.
    early.sourceId = "";
    early.destinationId = "";
    connection->sendMessage(early);
    connectTo(*connection, *fake);
    const std::vector<Json::Value> frames = fake->frames();
    // An ASSERT, because the checks below index the first two frames.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frameType(frames[0]), "EARLY");
    EXPECT_EQ(frames[0]["source"].asString(), "sender-pelloro");
    EXPECT_EQ(frames[0]["destination"].asString(), "receiver-0");
    EXPECT_EQ(frames[1]["namespace"].asString(), Connection::NAMESPACE_DEVICE_AUTH);
}

// Sends text, empty text and binary in each direction, to show that an empty payload stays
// distinct from a missing one and that zero bytes survive.
TEST_F(GoogleCastConnection, FramesCrossBothWaysWithTheirFieldsIntact)
{
    auto fake = startFake();
    AutoPtr<Connection> connection = makeConnection();
    connectTo(*connection, *fake);

    // Ours to the fake: pychromecast's class reads what we wrote.
    Message text = testMessage("HELLO");
    text.sourceId = "sender-7";
    text.destinationId = "transport-1";
    Message emptyText = testMessage("");
    emptyText.textPayload = "";
    Message binary = testMessage("");
    // Zero bytes at the start and in the middle would cut the payload short if it were handled as
    // a C string.
    const unsigned char bytes[] = {0x00, 0x01, 0x00, 0x00, 0xFE};
    binary.isBinary = 1;
    binary.binaryPayload = Buffer(bytes, bytes + sizeof(bytes));
    for (const Message& message : {text, emptyText, binary})
        connection->sendMessage(message);
    connection->flushPendingMessages();
    // The binary message was queued last, so once it is there the two before it have arrived as
    // well.
    const Json::Value last = fake->waitFor(
        [](const Json::Value& e) {
            return e["event"] == "frame" && e["payload_type"] == "BINARY" && e["namespace"] == TEST_NAMESPACE;
        },
        10000);
    ASSERT_FALSE(last.isNull());
    const std::vector<Json::Value> frames = fake->frames(TEST_NAMESPACE);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]["source"].asString(), "sender-7");
    EXPECT_EQ(frames[0]["destination"].asString(), "transport-1");
    EXPECT_EQ(frames[0]["payload_utf8"].asString(), "{\"type\":\"HELLO\"}\n");
    // The field is present although its text is empty: the sender writes it even when there is
    // nothing in it.
    EXPECT_TRUE(frames[1]["has_payload_utf8"].asBool());
    EXPECT_EQ(frames[1]["payload_utf8"].asString(), "");
    EXPECT_EQ(frames[1]["payload_type"].asString(), "STRING");
    EXPECT_EQ(frames[2]["payload_binary"].asString(), "00010000fe");
    // A binary message must not carry the text field as well.
    EXPECT_FALSE(frames[2]["has_payload_utf8"].asBool());

    // The fake's to us: our schema reads what pychromecast's class wrote.
    Json::Value textRequest = sendCommand(TEST_NAMESPACE, "STATUS");
    textRequest["source"] = "transport-1";
    textRequest["destination"] = "sender-7";
    Json::Value binaryRequest(Json::objectValue);
    binaryRequest["cmd"] = "send";
    binaryRequest["namespace"] = TEST_NAMESPACE;
    binaryRequest["binary"] = "0000ff0000";
    Json::Value emptyRequest(Json::objectValue);
    emptyRequest["cmd"] = "send";
    emptyRequest["namespace"] = TEST_NAMESPACE;
    emptyRequest["text"] = "";
    // Each command is confirmed before the next is given, which fixes the order that the indexes
    // below count on.
    for (const Json::Value& request : {textRequest, binaryRequest, emptyRequest})
        ASSERT_TRUE(fake->commandAndWait(request));
    ASSERT_TRUE(delegate.waitForMessages(3, 10000));
    const std::vector<Message> received = delegate.messages();
    EXPECT_EQ(received[0].sourceId, "transport-1");
    EXPECT_EQ(received[0].destinationId, "sender-7");
    EXPECT_EQ(received[0].nameSpace, TEST_NAMESPACE);
    EXPECT_EQ(received[0].isBinary, 0);
    EXPECT_EQ(received[0].jsonPayload()["type"].asString(), "STATUS");
    EXPECT_EQ(received[1].isBinary, 1);
    // Zeros at both ends show that the payload is neither cut at the first one nor trimmed at the
    // tail.
    const unsigned char zeros[] = {0x00, 0x00, 0xFF, 0x00, 0x00};
    EXPECT_EQ(received[1].binaryPayload, Buffer(zeros, zeros + sizeof(zeros)));
    EXPECT_EQ(received[2].isBinary, 0);
    EXPECT_TRUE(received[2].textPayload.empty());
}

// The frame announces 9 bytes: 2 for the tag and length of the namespace, 5 for "urn:x", and 2
// that start a field the frame can't finish. The delegate still gets a message with what was read
// up to there, and the connection stays up.
TEST_F(GoogleCastConnection, AFrameThatIsNoCastMessageStillReachesTheDelegates)
{
    auto fake = startFake();
    AutoPtr<Connection> connection = makeConnection();
    connectTo(*connection, *fake);
    // A namespace field, then a field whose length runs past the frame's end.
    ASSERT_TRUE(fake->commandAndWait(rawCommand("raw", "00000009" "2205" "75726e3a78" "3aff")));
    ASSERT_TRUE(delegate.waitForMessages(1, 10000));
    EXPECT_EQ(delegate.messages()[0].nameSpace, "urn:x");
    EXPECT_EQ(delegate.interruptions(), 0);
}

// Measures the gap on the fake's side, between its own "connected" and "frame" events, so both
// times come from one clock.
TEST_F(GoogleCastConnection, FirstPingGoesOutOneIntervalAfterConnecting)
{
    auto fake = startFake();
    Connection::Timings timings;
    // 600000 microseconds, so the first PING is due 0.6 s after connecting.
    timings.pingInterval = Poco::Timespan(0, 600000);
    AutoPtr<Connection> connection = makeConnection(timings);
    connection->connect(localAddress(fake->port()));
    const Json::Value connected = fake->waitFor(FakeCastReceiver::event("connected"), 10000);
    const Json::Value ping =
        fake->waitFor(FakeCastReceiver::frameOfType(Connection::NAMESPACE_HEARTBEAT, "PING"), 10000);
    ASSERT_FALSE(connected.isNull());
    ASSERT_FALSE(ping.isNull());
    const double delay = ping["t"].asDouble() - connected["t"].asDouble();
    // The lower bound sits 50 ms under the interval, since the two ends don't note the start of
    // the connection at the same instant. A PING sent right on connecting would fail it.
    EXPECT_GE(delay, 0.55);
    EXPECT_LT(delay, 1.5);
    EXPECT_EQ(ping["payload_utf8"].asString(), "{\"type\":\"PING\"}\n");
    EXPECT_EQ(ping["source"].asString(), "sender-pelloro");
    EXPECT_EQ(ping["destination"].asString(), "receiver-0");
    // The fake answers each PING; the connection stays up past the PONG time-out.
    EXPECT_FALSE(delegate.waitForInterruptions(1, 1500));
}

// The connection deals with these two namespaces itself. A heartbeat of an unknown type is
// swallowed too, not passed on as an ordinary message.
TEST_F(GoogleCastConnection, HeartbeatAndDeviceAuthFramesNeverReachADelegate)
{
    FakeCastReceiver::Options options;
    options.auth = "error"; // the fake answers the challenge
    auto fake = startFake(options);
    AutoPtr<Connection> connection = makeConnection();
    connectTo(*connection, *fake);
    ASSERT_TRUE(fake->commandAndWait(simpleCommand("ping")));
    ASSERT_TRUE(fake->commandAndWait(sendCommand(Connection::NAMESPACE_HEARTBEAT, "PONG")));
    ASSERT_TRUE(fake->commandAndWait(sendCommand(Connection::NAMESPACE_HEARTBEAT, "SOMETHING")));
    // MARK is sent last and acts as a fence: once the delegate has it, the frames sent before it
    // have been read.
    ASSERT_TRUE(fake->commandAndWait(sendCommand(TEST_NAMESPACE, "MARK")));
    ASSERT_TRUE(delegate.waitForMessages(1, 10000));
    // Our PONG shows the PING was read before MARK.
    const Json::Value pong = fake->waitFor(FakeCastReceiver::frameOfType(Connection::NAMESPACE_HEARTBEAT, "PONG"), 5000);
    ASSERT_FALSE(pong.isNull());
    EXPECT_EQ(pong["payload_utf8"].asString(), "{\"type\":\"PONG\"}\n");
    // Leaves time for a stray extra message to reach the delegate before the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<Message> received = delegate.messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].jsonPayload()["type"].asString(), "MARK");
}

// A PONG stuck behind a long queue could come too late for the receiver, so it has to jump ahead
// of messages that were queued first.
TEST_F(GoogleCastConnection, APingIsAnsweredAheadOfQueuedMessages)
{
    auto fake = startFake();
    AutoPtr<Connection> connection = makeConnection();
    connectTo(*connection, *fake);
    // While the loop is inside the delegate, the fake's PING lands in the socket and two
    // messages are queued: the next turn reads the PING with both messages waiting.
    delegate.setHook([&](Connection& target, const Message& message) {
        // The hook runs for each message the delegate gets; only HOLD sets up the situation.
        if (message.jsonPayload()["type"].asString() != "HOLD")
            return;
        fake->commandAndWait(simpleCommand("ping"));
        // The fake's confirmation alone doesn't prove the PING has arrived here. Unread bytes in
        // the kernel do, as the loop is held in this hook and can't read them.
        EXPECT_TRUE(waitUntil([&] { return unreadBytesFrom(fake->port()) > 0; }, 10000)) << "no PING came";
        target.sendMessage(testMessage("FIRST"));
        target.sendMessage(testMessage("SECOND"));
    });
    ASSERT_TRUE(fake->commandAndWait(sendCommand(TEST_NAMESPACE, "HOLD")));
    // SECOND is expected last, so by then the PONG and FIRST are among the fake's frames.
    ASSERT_FALSE(fake->waitFor(FakeCastReceiver::frameOfType(TEST_NAMESPACE, "SECOND"), 10000).isNull());
    std::vector<std::string> order;
    // Leaves out the challenge, which went out before the hook ran and says nothing about the
    // order.
    for (const Json::Value& frame : fake->frames())
        if (frame["namespace"] != Connection::NAMESPACE_DEVICE_AUTH)
            order.push_back(frameType(frame));
    EXPECT_EQ(order, (std::vector<std::string>{"PONG", "FIRST", "SECOND"}));
}

// With no PONG coming back, the connection must close the socket, go idle and report this once,
// not again at each later interval.
TEST_F(GoogleCastConnection, AReceiverThatStopsAnsweringPingsIsCutOffOnce)
{
    FakeCastReceiver::Options options;
    options.noPong = true;
    auto fake = startFake(options);
    Connection::Timings timings;
    // A PING every 200 ms and 1 s of patience: several PINGs go out unanswered before the cut.
    timings.pingInterval = Poco::Timespan(0, 200000);
    timings.pongTimeout = Poco::Timespan(1, 0);
    AutoPtr<Connection> connection = makeConnection(timings);
    LogCapture log;
    // Taken before connecting, so the measured span covers the whole time-out and can't come out
    // shorter than 1000 ms.
    const Clock::time_point start = Clock::now();
    connectTo(*connection, *fake);
    ASSERT_TRUE(delegate.waitForInterruptions(1, 5000));
    EXPECT_GE(millisecondsSince(start), 1000);
    EXPECT_TRUE(isWildcard(connection->currentAddress()));
    EXPECT_FALSE(fake->waitFor(FakeCastReceiver::event("closed"), 5000).isNull());
    // Time enough for two more intervals, in which a loop still running would report a second
    // interruption.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(delegate.interruptions(), 1);
    EXPECT_EQ(countTexts(log, "Connection terminated"), 1);
    // About four PINGs fit into the second before the cut; asking for three leaves room for a slow
    // machine.
    EXPECT_GE(fake->frames(Connection::NAMESPACE_HEARTBEAT).size(), 3u);
}

// Both the four-byte length and the body come in pieces, so the reader has to keep a partial frame
// across many receives.
TEST_F(GoogleCastConnection, AFrameWrittenByteByByteArrivesWhole)
{
    auto fake = startFake();
    AutoPtr<Connection> connection = makeConnection();
    connectTo(*connection, *fake);
    Json::Value request = rawCommand("bytewise", frameHex(testMessage("SLOW")));
    // The pause between bytes keeps them from being gathered into one receive. It also makes the
    // command slow, hence the longer limit on the next line.
    request["delay_ms"] = 5;
    ASSERT_TRUE(fake->commandAndWait(request, 20000));
    ASSERT_TRUE(delegate.waitForMessages(1, 5000));
    const std::vector<Message> received = delegate.messages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].textPayload, "{\"type\":\"SLOW\"}\n");
    EXPECT_EQ(received[0].nameSpace, TEST_NAMESPACE);
}

// One receive can take both frames off the socket. The second then waits in a buffer, where
// polling the socket doesn't show it, so the loop has to look for buffered data before it sleeps.
TEST_F(GoogleCastConnection, TwoFramesInOneWriteBothArriveAtOnce)
{
    auto fake = startFake();
    AutoPtr<Connection> connection = makeConnection(); // no PING for 30 s to wake the loop
    connectTo(*connection, *fake);
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(fake->commandAndWait(rawCommand("raw", frameHex(testMessage("ONE")) + frameHex(testMessage("TWO")))));
    ASSERT_TRUE(delegate.waitForMessages(2, 15000));
    // Well before the PING 30 s away would wake the loop, however busy the machine.
    EXPECT_LT(millisecondsSince(start), 15000);
    const std::vector<Message> received = delegate.messages();
    EXPECT_EQ(received[0].jsonPayload()["type"].asString(), "ONE");
    EXPECT_EQ(received[1].jsonPayload()["type"].asString(), "TWO");
}

// The limit is 65536 bytes of body, not counting the four length bytes. The first block tests the
// limit itself, the loop tests values above it.
TEST_F(GoogleCastConnection, FrameLengthsAboveTheLimitEndTheConnection)
{
    // A frame of exactly the limit is read; one byte more, or the top bit set, ends it before
    // anything is allocated for the body.
    Message largest = testMessage("");
    // Starts at 65280 characters and adds one at a time, since the other fields take up part of
    // the body. Hex has two digits per byte, so size / 2 - 4 is the body's length.
    largest.textPayload = std::string(65536 - 256, 'x');
    while (frameHex(largest).size() / 2 - 4 < 65536)
        largest.textPayload += "x";
    ASSERT_EQ(frameHex(largest).size() / 2 - 4, 65536u);
    {
        auto fake = startFake();
        AutoPtr<Connection> connection = makeConnection();
        connectTo(*connection, *fake);
        ASSERT_TRUE(fake->commandAndWait(rawCommand("raw", frameHex(largest))));
        ASSERT_TRUE(delegate.waitForMessages(1, 5000));
        EXPECT_EQ(delegate.messages()[0].textPayload, largest.textPayload);
        EXPECT_EQ(delegate.interruptions(), 0);
    }
    // As numbers these are 65537, 2147483648 and 4294967295. The last two would turn negative in a
    // signed 32-bit integer and slip under a plain upper bound.
    for (const char* length : {"00010001", "80000000", "ffffffff"})
    {
        SCOPED_TRACE(length);
        const int before = delegate.interruptions();
        auto fake = startFake();
        AutoPtr<Connection> connection = makeConnection();
        LogCapture log;
        connectTo(*connection, *fake);
        // Only five bytes follow the length, far fewer than announced. The connection has to
        // decide on the length alone; waiting for the body would run into the time limit.
        ASSERT_TRUE(fake->commandAndWait(rawCommand("raw", std::string(length) + "0800120161")));
        ASSERT_TRUE(delegate.waitForInterruptions(before + 1, 5000));
        // The log must give the length as an unsigned decimal number, for example 65537 for
        // 00010001.
        EXPECT_EQ(countTexts(log, "announced a frame of " + std::to_string(std::stoul(length, nullptr, 16))), 1);
        EXPECT_TRUE(isWildcard(connection->currentAddress()));
    }
}

TEST_F(GoogleCastConnection, AClosingReceiverEndsTheConnectionOnceWithoutSpinning)
{
    // "close" ends with a TLS closure alert (a receive of no bytes), "abort" without one.
    for (const char* kind : {"close", "abort"})
    {
        SCOPED_TRACE(kind);
        const int before = delegate.interruptions();
        auto fake = startFake();
        AutoPtr<Connection> connection = makeConnection();
        connectTo(*connection, *fake);
        ASSERT_TRUE(fake->commandAndWait(simpleCommand(kind)));
        ASSERT_TRUE(delegate.waitForInterruptions(before + 1, 5000));
        EXPECT_TRUE(isWildcard(connection->currentAddress()));
        // A loop that kept polling a dead socket would use nearly the whole second of processor
        // time; 0.2 s tells that apart from normal background work.
        const double cpuBefore = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_LT(processCpuSeconds() - cpuBefore, 0.2);
        // The second just spent sleeping also gave a repeated report time to show up.
        EXPECT_EQ(delegate.interruptions(), before + 1);
    }
}

// connect() itself gives no result, so the failure has to come through the delegate, once, with
// one log entry.
TEST_F(GoogleCastConnection, ARefusedConnectionIsReportedOnce)
{
    AutoPtr<Connection> connection = makeConnection();
    LogCapture log;
    connection->connect(localAddress(closedPort()));
    ASSERT_TRUE(delegate.waitForInterruptions(1, 5000));
    EXPECT_TRUE(isWildcard(connection->currentAddress()));
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(processCpuSeconds() - cpuBefore, 0.2);
    EXPECT_EQ(delegate.interruptions(), 1);
    EXPECT_EQ(countTexts(log, "Caught exception"), 1);
    // Idle again: nothing to flush, nothing to stop (nothing near the 10 s write time-out).
    const Clock::time_point start = Clock::now();
    // With no loop running, both calls must return by themselves. A flush that waited for a loop
    // to empty the queue would hang here.
    connection->flushPendingMessages();
    connection->disconnect();
    EXPECT_LT(millisecondsSince(start), 5000);
}

// Two halves on one silent socket: first a disconnect that breaks into a waiting handshake, then a
// handshake left to run into its time-out.
TEST_F(GoogleCastConnection, AnUnansweredHandshakeTimesOutOrEndsAtOnceOnDisconnect)
{
    // The socket accepts (in the kernel's backlog) and never answers the TLS greeting.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    Connection::Timings timings = quietTimings();
    {
        // A handshake time-out far beyond the bound: the disconnect must not wait it out.
        timings.ioTimeout = Poco::Timespan(60, 0);
        AutoPtr<Connection> connection = makeConnection(timings);
        connection->connect(localAddress(silent.address().port()));
        // Disconnect only once the greeting is out and the handshake waits for its answer.
        ASSERT_TRUE(silent.poll(Poco::Timespan(30, 0), Poco::Net::Socket::SELECT_READ));
        Poco::Net::StreamSocket greeted = silent.acceptConnection();
        // Readable now means that the first handshake bytes have arrived. Disconnecting earlier
        // might test a connection that had not yet begun its handshake.
        ASSERT_TRUE(greeted.poll(Poco::Timespan(30, 0), Poco::Net::Socket::SELECT_READ));
        const Clock::time_point start = Clock::now();
        connection->disconnect();
        // Generous for a slow machine, yet well below the 60 s that waiting out the handshake
        // would take.
        EXPECT_LT(millisecondsSince(start), 20000);
        EXPECT_TRUE(isWildcard(connection->currentAddress()));
        // A disconnect that was asked for is no interruption. The count staying at 0 also lets the
        // second half wait for the first one.
        EXPECT_FALSE(delegate.waitForInterruptions(1, 500));
    }
    // This time nobody accepts or disconnects, so only the 1 s time-out can end the handshake.
    timings.ioTimeout = Poco::Timespan(1, 0);
    AutoPtr<Connection> connection = makeConnection(timings);
    LogCapture log;
    const Clock::time_point start = Clock::now();
    connection->connect(localAddress(silent.address().port()));
    ASSERT_TRUE(delegate.waitForInterruptions(1, 30000));
    // Allows 100 ms of leeway under the time-out; an immediate failure would still be caught.
    EXPECT_GE(millisecondsSince(start), 900);
    EXPECT_EQ(countTexts(log, "did not answer in time"), 1);
}

// A second connect() to the current address must leave the running connection alone, with its
// socket and its queue.
TEST_F(GoogleCastConnection, ConnectingToTheSameAddressAgainDoesNothing)
{
    auto fake = startFake();
    AutoPtr<Connection> connection = makeConnection();
    LogCapture log;
    connectTo(*connection, *fake);
    connection->connect(localAddress(fake->port()));
    connection->flushPendingMessages();
    // Gives a wrongly opened second connection time to show up at the fake before the counts are
    // taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(countTexts(log, "Trying to connect to same address, ignoring connection request"), 1);
    EXPECT_EQ(fake->frames(Connection::NAMESPACE_DEVICE_AUTH).size(), 1u);
    size_t connections = 0;
    // The comparison yields a bool, which adds 1 for each "connected" event and 0 for the others.
    for (const Json::Value& e : fake->events())
        connections += e["event"] == "connected";
    EXPECT_EQ(connections, 1u);
}

// connect() to a new address replaces the old connection. The first receiver sees its socket
// close, and the delegate hears nothing, as the caller asked for the change.
TEST_F(GoogleCastConnection, ConnectingElsewhereEndsTheFirstConnectionQuietly)
{
    auto first = startFake();
    auto second = startFake();
    AutoPtr<Connection> connection = makeConnection();
    connectTo(*connection, *first);
    connectTo(*connection, *second);
    EXPECT_FALSE(first->waitFor(FakeCastReceiver::event("closed"), 5000).isNull());
    EXPECT_EQ(connection->currentAddress(), localAddress(second->port()));
    EXPECT_EQ(delegate.interruptions(), 0);
    // The new connection works.
    ASSERT_TRUE(second->commandAndWait(sendCommand(TEST_NAMESPACE, "HERE")));
    ASSERT_TRUE(delegate.waitForMessages(1, 5000));
}

// Disconnects with a message just queued. The test makes no claim about whether that message still
// goes out, only that the call ends idle and silent.
TEST_F(GoogleCastConnection, DisconnectClosesTheSocketAndTellsNoDelegate)
{
    auto fake = startFake();
    AutoPtr<Connection> connection = makeConnection();
    connectTo(*connection, *fake);
    connection->sendMessage(testMessage("LATE"));
    connection->disconnect();
    EXPECT_TRUE(isWildcard(connection->currentAddress()));
    EXPECT_FALSE(fake->waitFor(FakeCastReceiver::event("closed"), 5000).isNull());
    EXPECT_FALSE(delegate.waitForInterruptions(1, 300));
    // Reconnecting works on the same object.
    connectTo(*connection, *fake);
    // One challenge for each connection: a reconnect has to authenticate anew, not carry on from
    // the earlier one.
    EXPECT_EQ(fake->frames(Connection::NAMESPACE_DEVICE_AUTH).size(), 2u);
}

// Nobody calls disconnect() here, so giving up the object has to end its loop and close the
// socket.
TEST_F(GoogleCastConnection, DroppingTheLastReferenceClosesTheReceiversSocket)
{
    auto fake = startFake();
    AutoPtr<Connection> connection = makeConnection();
    connectTo(*connection, *fake);
    // The test holds the one reference it made, so this assignment releases it. A loop that kept a
    // lasting reference of its own would keep the connection open and fail the next check.
    connection = nullptr;
    EXPECT_FALSE(fake->waitFor(FakeCastReceiver::event("closed"), 5000).isNull());
    EXPECT_EQ(delegate.interruptions(), 0);
}

// After the flush no further call touches the connection, so every message the fake counts was
// sent without more prompting.
TEST_F(GoogleCastConnection, FlushReturnsOnceQueuedMessagesAreWritten)
{
    auto fake = startFake();
    AutoPtr<Connection> connection = makeConnection();
    connectTo(*connection, *fake);
    for (int i = 0; i < 20; ++i)
        connection->sendMessage(testMessage("BATCH"));
    connection->flushPendingMessages();
    // Written means on the wire: the fake reads all of them without another push.
    const Clock::time_point start = Clock::now();
    // The fake may still be reading when the flush returns, so its count is polled for up to 5 s.
    while (fake->frames(TEST_NAMESPACE).size() < 20 && millisecondsSince(start) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An exact count, so a message sent twice fails the test as well as a lost one.
    EXPECT_EQ(fake->frames(TEST_NAMESPACE).size(), 20u);
}

// When the buffers are full and a write makes no headway, the write time-out has to end the
// connection, and that must release the waiting flush.
TEST_F(GoogleCastConnection, AReceiverThatStopsReadingCannotHoldAFlushForEver)
{
    // The receiver reads nothing for far longer than the flush may take: a flush still
    // waiting when it reads again would have waited for the receiver. How long the writes
    // take to fill the socket buffers first depends on the machine (a sanitizer, a busy
    // processor), so the bound is the stall's half, not a few times the write time-out.
    const int stallSeconds = 240;
    FakeCastReceiver::Options options;
    // A small receive buffer on the fake fills early and leaves less for the stalled receiver to
    // soak up.
    options.receiveBuffer = 65536;
    auto fake = startFake(options);
    Connection::Timings timings = quietTimings();
    // With 1 s per write, giving up takes little time next to the 240 s stall.
    timings.ioTimeout = Poco::Timespan(1, 0);
    AutoPtr<Connection> connection = makeConnection(timings);
    connectTo(*connection, *fake);
    // The command is confirmed before any message is queued, so the fake has stopped reading by
    // then. The lambda only builds the JSON in place.
    ASSERT_TRUE(fake->commandAndWait(Json::Value([] {
        Json::Value stall(Json::objectValue);
        stall["cmd"] = "stall";
        stall["seconds"] = stallSeconds;
        return stall;
    }())));
    // Far more than the socket buffers hold (ours grows to 4 MiB at most).
    Message big = testMessage("");
    // 60000 characters keep each frame under the 65536-byte limit; 200 of them make 12,000,000
    // bytes, more than twice what our side can buffer.
    big.textPayload = std::string(60000, 'y');
    for (int i = 0; i < 200; ++i)
        connection->sendMessage(big);
    const Clock::time_point start = Clock::now();
    connection->flushPendingMessages();
    // The bound is 240 * 1000 / 2 = 120000 ms, so a flush that lasted until the receiver read
    // again would fail clearly.
    EXPECT_LT(millisecondsSince(start), stallSeconds * 1000 / 2);
    // The flush returns because the connection was given up, not because the messages got through:
    // the delegate is told and the address is cleared.
    ASSERT_TRUE(delegate.waitForInterruptions(1, 5000));
    EXPECT_TRUE(isWildcard(connection->currentAddress()));
}
