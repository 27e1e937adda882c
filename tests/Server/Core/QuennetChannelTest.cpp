/*
 * Checks the channel's message format against a Python client script, then the refusal of broken
 * bodies, then sending and receiving over loopback TCP. Reference messages go to the script as
 * JSON and come back as one hex body per line, which the tests compare with serializeMessage or
 * feed to deserializeMessage. A channel carries its zlib stream from one message to the next, so
 * both ends must handle the same messages in the same order. Tests that need an independent start
 * therefore create a new channel.
 */
#include "QuennetTestSupport.h"

#include "Server/Core/QuennetChannel.h"
#include "Server/Core/QuennetMessage.h"
#include "support/Command.h"
#include "support/Wait.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>

#include <gtest/gtest.h>
#include <json/writer.h>

#include <sstream>
#include <string>
#include <vector>

using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::String;
using Vantrell::Foundation::Vector;
using Vantrell::Halvern::Quennet::ChannelImpl;
using Vantrell::Halvern::Quennet::Message;
using Vantrell::Halvern::Quennet::NAMESPACE_QUENNET_HEARTBEAT;
using namespace PelloroTest;

namespace {

// Lower case, as Python writes it.
std::string hex(const std::vector<unsigned char>& bytes)
{
    return Poco::toLower(Buffer(bytes.begin(), bytes.end()).hex().str());
}

// Drops the line end that Python's print adds, since it is not a hex digit.
std::vector<unsigned char> unhex(const std::string& text)
{
    std::string digits = text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r'))
        digits.pop_back();
    return Buffer::fromHex(digits).data().get();
}

// Fills the wrapper through get(), which gives access to the standard vector inside it.
Vector<unsigned char> vectorOf(const std::vector<unsigned char>& bytes)
{
    Vector<unsigned char> vector;
    vector.get() = bytes;
    return vector;
}

// Takes the length from the string, not from a terminator, so zero bytes inside an attachment are
// kept.
Buffer bufferOf(const std::string& text)
{
    return Buffer(text.begin(), text.end());
}

// Attachments are written as hex because JSON strings hold text, not arbitrary bytes. The decoding
// test uses the same form to compare attachments, where a JSON object makes their order
// irrelevant.
Json::Value toJson(const Message& message)
{
    Json::Value json(Json::objectValue);
    json["messageId"] = message.messageId.str();
    json["replyId"] = message.replyId.str();
    json["namespace"] = message.messageNamespace.str();
    json["payload"] = message.payload.str();
    Json::Value attachments(Json::objectValue);
    for (const auto& attachment : message.attachments)
        attachments[attachment.first.str()] = hex(attachment.second.data().get());
    json["attachments"] = attachments;
    return json;
}

// The bodies the Python reference writes for messages sent in this order on one channel.
std::vector<std::string> pythonBodies(const std::vector<Message>& messages)
{
    // The messages go over in one list and one run of the script, because separate runs would each
    // start a new zlib stream.
    Json::Value list(Json::arrayValue);
    for (const Message& message : messages)
        list.append(toJson(message));
    Json::FastWriter writer;
    // The exit code is not looked at here. A script that fails prints too few lines, which the
    // callers notice when they compare the number of bodies with the number of messages.
    const CommandResult result = runCommand("/usr/bin/python3 " + shellQuote(quennetClientScript()) + " encode " +
                                            shellQuote(writer.write(list)));
    std::vector<std::string> bodies;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line))
        bodies.push_back(line);
    return bodies;
}

// A default Message already has a generated id, so messageId is overwritten even when id is "",
// which gives a message without one.
Message makeMessage(const std::string& id, const std::string& replyId, const std::string& ns, const std::string& payload,
                    const std::vector<std::pair<std::string, std::string>>& attachments = {})
{
    Message message;
    message.messageId = id;
    message.replyId = replyId;
    message.messageNamespace = ns;
    message.payload = payload;
    for (const auto& attachment : attachments)
        message.attachments[attachment.first] = bufferOf(attachment.second);
    return message;
}

// The messages of the reference table, in the order one channel sends them: the second and
// later header blocks continue the first one's zlib stream.
std::vector<Message> referenceMessages()
{
    // The rows are matched by position with the kinds listed in the encoding test, so the two
    // change together. The four-byte attachment needs its explicit length: the literal begins with
    // a zero byte and would otherwise make an empty string.
    return {
        makeMessage("0f1e2d3c-4b5a-4697-8877-665544332211", "", "urn:quennet:test", "{\"a\":1}\n"),
        makeMessage("id-2", "", "urn:quennet:test", "{\"a\":2}\n", {{"b", "second"}, {"a", "first"}}),
        makeMessage("", "", "urn:quennet:test", "{\"empty\":\"id\"}\n"),
        makeMessage("id-4", "request-1", "urn:quennet:test", "{\"reply\":true}\n"),
        makeMessage("id-5", "request-2", "urn:quennet:test", "[]\n", {{"data", std::string("\0\1\2\3", 4)}}),
        makeMessage("", "", NAMESPACE_QUENNET_HEARTBEAT, "{\"type\":\"PING\"}\n"),
        makeMessage("", "", NAMESPACE_QUENNET_HEARTBEAT, "{\"type\":\"PONG\"}\n"),
        makeMessage("id-8", "", NAMESPACE_QUENNET_HEARTBEAT, "{\"type\":\"OTHER\"}\n"),
        makeMessage("id-9", "", "urn:quennet:test", "{\"a\":1}\n"),
    };
}

} // namespace

TEST(QuennetChannel, BodiesEqualThePythonReferenceByteForByte)
{
    if (!haveQuennetClient())
        GTEST_SKIP() << "python3-websockets is needed";
    const std::vector<Message> messages = referenceMessages();
    const std::vector<std::string> expected = pythonBodies(messages);
    // Stops here on a mismatch, because the loop indexes expected by message number.
    ASSERT_EQ(expected.size(), messages.size());

    // Serialising does not use the connection, so a socket that was never connected is enough.
    Poco::Net::StreamSocket unconnected;
    ChannelImpl channel(unconnected);
    // The first byte expected for each message: 1 is a plain message, 2 one with attachments, 5 a
    // reply, 6 a reply with attachments, 3 PING and 4 PONG. The heartbeat of type OTHER is sent as
    // an ordinary message of kind 1.
    const std::vector<int> kinds = {1, 2, 1, 5, 6, 3, 4, 1, 1};
    for (size_t i = 0; i < messages.size(); ++i)
    {
        const Buffer body = channel.serializeMessage(messages[i]);
        const std::vector<unsigned char>& bytes = body.data().get();
        EXPECT_EQ(hex(bytes), expected[i]) << "message " << i;
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes[0], kinds[i]) << "message " << i;
        if (kinds[i] == 3 || kinds[i] == 4)
        {
            EXPECT_EQ(bytes.size(), 1u);
        }
    }
    // Only the first block of the channel carries the zlib header.
    const std::vector<unsigned char> first = unhex(expected[0]);
    const std::vector<unsigned char> second = unhex(expected[1]);
    // Byte 0 is the kind and bytes 1 to 4 are the block length, so byte 5 is the first byte of the
    // compressed block. A zlib stream with the usual 32 KB window starts with 0x78.
    EXPECT_EQ(first[5], 0x78);
    EXPECT_NE(second[5], 0x78);
}

TEST(QuennetChannel, DecodesThePythonReferenceInOrder)
{
    if (!haveQuennetClient())
        GTEST_SKIP() << "python3-websockets is needed";
    const std::vector<Message> messages = referenceMessages();
    const std::vector<std::string> bodies = pythonBodies(messages);
    ASSERT_EQ(bodies.size(), messages.size());

    Poco::Net::StreamSocket unconnected;
    ChannelImpl channel(unconnected);
    for (size_t i = 0; i < messages.size(); ++i)
    {
        Message decoded;
        // Each body has to be decoded, in order, because a later block can be inflated only after
        // the ones before it.
        channel.deserializeMessage(vectorOf(unhex(bodies[i])), decoded);
        const Json::Value expected = toJson(messages[i]);
        EXPECT_EQ(decoded.messageNamespace.str(), expected["namespace"].asString()) << i;
        // Two hex digits are one byte, so this picks out the bare PING and PONG. The OTHER
        // heartbeat is longer and goes through the full comparison below.
        if (decoded.messageNamespace == NAMESPACE_QUENNET_HEARTBEAT && bodies[i].size() == 2)
        {
            // PING and PONG carry nothing but their kind.
            EXPECT_EQ(decoded.jsonPayload()["type"].asString(), parseJson(expected["payload"].asString())["type"].asString());
            continue;
        }
        EXPECT_EQ(decoded.messageId.str(), expected["messageId"].asString()) << i;
        EXPECT_EQ(decoded.replyId.str(), expected["replyId"].asString()) << i;
        EXPECT_EQ(decoded.payload.str(), expected["payload"].asString()) << i;
        EXPECT_EQ(toJson(decoded)["attachments"], expected["attachments"]) << i;
    }
}

TEST(QuennetChannel, MalformedBodiesAreRefusedWithoutReadingPastThem)
{
    // A valid first block, to build broken bodies around.
    Poco::Net::StreamSocket unconnected;
    ChannelImpl writer(unconnected);
    // The body is the kind, a four-byte length with the low byte first, the compressed block, a
    // four-byte attachment count and then the attachments. The cases below damage one of these
    // parts at a time.
    const std::vector<unsigned char> good =
        writer.serializeMessage(makeMessage("id", "", "urn:quennet:test", "{}\n", {{"a", "xyz"}})).data().get();
    // Reads only the low byte of the length, which is enough while the block is shorter than 256
    // bytes.
    const unsigned blockSize = good[1];
    ASSERT_EQ(good[0], 2);

    auto withKind = [&](unsigned char kind) {
        std::vector<unsigned char> body = good;
        body[0] = kind;
        return body;
    };
    auto truncated = [&](size_t size) { return std::vector<unsigned char>(good.begin(), good.begin() + size); };
    auto withTail = [&](std::vector<unsigned char> body) {
        body.push_back(0);
        return body;
    };
    std::vector<unsigned char> hugeBlock = good;
    hugeBlock[1] = hugeBlock[2] = hugeBlock[3] = hugeBlock[4] = 0xff;
    std::vector<unsigned char> zeroBlock = {1, 0, 0, 0, 0};
    std::vector<unsigned char> hugeCount = good;
    // The count occupies the bytes from 5 + blockSize to 8 + blockSize. Setting the lowest to 0xff
    // and the highest to 0x7f turns 1 into 0x7f0000ff, over two billion attachments and still
    // positive as a signed 32-bit number.
    hugeCount[5 + blockSize] = 0xff;
    hugeCount[8 + blockSize] = 0x7f;
    std::vector<unsigned char> corrupt = good;
    corrupt[5] = 0x00; // no zlib header

    struct Case
    {
        const char* name;
        std::vector<unsigned char> body;
        const char* text; // expected in the message, when set
    };
    // The cuts follow from the layout: 5 + blockSize - 2 ends two bytes short of the block's end,
    // and 5 + blockSize + 2 ends halfway through the count.
    const std::vector<Case> cases = {
        {"empty body", {}, nullptr},
        {"kind 0", withKind(0), "Invalid message version"},
        {"kind 7", withKind(7), "Invalid message version"},
        {"kind 255", withKind(255), "Invalid message version"},
        {"header block of length 0", zeroBlock, "empty header block"},
        {"header block longer than the body", hugeBlock, nullptr},
        {"body cut inside the block", truncated(5 + blockSize - 2), nullptr},
        {"body cut before the count", truncated(5 + blockSize + 2), nullptr},
        {"count larger than the attachments", hugeCount, nullptr},
        {"body cut inside an attachment", truncated(good.size() - 1), nullptr},
        {"bytes after the last attachment", withTail(good), nullptr},
        {"PING with more bytes", {3, 0}, nullptr},
        {"header block that is no zlib data", corrupt, nullptr},
    };
    for (const Case& c : cases)
    {
        // A new reader for each case, because the block in good is the start of a zlib stream and
        // a failed case must not affect the next one.
        ChannelImpl reader(unconnected);
        Message message;
        try
        {
            reader.deserializeMessage(vectorOf(c.body), message);
            ADD_FAILURE() << c.name << ": accepted";
        }
        catch (const Poco::IOException& exc)
        {
            // Rows without a text accept any IOException; the others also require the particular
            // reason.
            if (c.text)
            {
                EXPECT_NE(exc.displayText().find(c.text), std::string::npos) << c.name << ": " << exc.displayText();
            }
        }
    }
}

TEST(QuennetChannel, HeaderFieldsClaimingMoreThanTheBlockAreRefused)
{
    // One header field whose length runs past the inflated block, as a client could send it.
    if (!haveQuennetClient())
        GTEST_SKIP() << "python3-websockets is needed";
    // The block inflates to six bytes: a length field that claims 100 and then just the two
    // characters "id". The framing around it is valid, so the claim can be noticed only after
    // inflating.
    const CommandResult result = runCommand(
        "/usr/bin/python3 -c 'import zlib,struct\n"
        "d=zlib.compressobj(-1,zlib.DEFLATED,15,8)\n"
        "b=d.compress(struct.pack(\"<I\",100)+b\"id\")+d.flush(zlib.Z_SYNC_FLUSH)\n"
        "print((bytes([1])+struct.pack(\"<I\",len(b))+b).hex())'");
    Poco::Net::StreamSocket unconnected;
    ChannelImpl reader(unconnected);
    Message message;
    EXPECT_THROW(reader.deserializeMessage(vectorOf(unhex(result.output)), message), Poco::IOException);
}

namespace {

// A connected pair of plain TCP sockets on the loopback.
struct SocketPair
{
    // Port 0 lets the system choose a free port, which listener.address() then reports. The
    // connection is completed by the listening socket's queue, so connecting and accepting can
    // follow each other in one thread.
    SocketPair()
        : listener(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        client.connect(listener.address());
        server = listener.acceptConnection();
    }

    Poco::Net::ServerSocket listener;
    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket server;
};

// Waits at most five seconds and returns false after that, so a missing byte fails the test and
// does not hang it.
bool waitReadable(Poco::Net::StreamSocket& socket)
{
    return socket.poll(Poco::Timespan(5, 0), Poco::Net::Socket::SELECT_READ);
}

} // namespace

TEST(QuennetChannel, PlainSocketBodyArrivingOneByteAtATimeIsAssembled)
{
    SocketPair sockets;
    // Turns off the joining of small writes, so each single byte is sent at once.
    sockets.server.setNoDelay(true);
    sockets.client.setNoDelay(true);
    ChannelImpl sender(sockets.client);
    ChannelImpl receiver(sockets.server);
    const Message sent = makeMessage("id-1", "", "urn:quennet:test", "{\"plain\":true}\n", {{"x", "12345"}});
    const std::vector<unsigned char> body = sender.serializeMessage(sent).data().get();

    // On the socket a four-byte length, low byte first, precedes the body. Only the low byte is
    // filled in, so the body must stay below 256 bytes.
    std::vector<unsigned char> framed = {static_cast<unsigned char>(body.size()), 0, 0, 0};
    framed.insert(framed.end(), body.begin(), body.end());
    Message received;
    for (size_t i = 0; i < framed.size(); ++i)
    {
        sockets.client.sendBytes(&framed[i], 1);
        ASSERT_TRUE(waitReadable(sockets.server));
        const bool complete = receiver.receiveMessage(received);
        // Just the last byte completes the message; until then the receiver returns false and
        // keeps what it has between calls.
        EXPECT_EQ(complete, i + 1 == framed.size()) << "byte " << i;
    }
    EXPECT_EQ(received.messageId, "id-1");
    EXPECT_EQ(received.payload, "{\"plain\":true}\n");
    EXPECT_EQ(received.attachments["x"], bufferOf("12345"));

    // A whole message sent by our own sender arrives in one or more calls, and the end of the
    // connection is seen as such.
    sender.sendMessage(sent);
    bool complete = false;
    for (int calls = 0; calls < 10 && !complete; ++calls)
    {
        ASSERT_TRUE(waitReadable(sockets.server));
        complete = receiver.receiveMessage(received);
    }
    EXPECT_TRUE(complete);
    // Closing the sending side makes the socket readable with nothing to read. receiveMessage
    // returns false for this as for an unfinished message, and peerClosed tells the two apart.
    sockets.client.shutdownSend();
    ASSERT_TRUE(waitReadable(sockets.server));
    EXPECT_FALSE(receiver.receiveMessage(received));
    EXPECT_TRUE(receiver.peerClosed());
}

TEST(QuennetChannel, PlainSocketLengthsBeyondTheLimitEndTheChannel)
{
    // The low byte comes first, so {1, 0, 0, 1} is 1 + 2^24 = 16777217. A length of zero is
    // refused as well.
    const std::vector<std::vector<unsigned char>> prefixes = {
        {0, 0, 0, 0x80},       // 2^31
        {0xff, 0xff, 0xff, 0xff},
        {1, 0, 0, 1},          // 16 MiB + 1
        {0, 0, 0, 0},          // nothing to read
    };
    for (const std::vector<unsigned char>& prefix : prefixes)
    {
        SocketPair sockets;
        ChannelImpl receiver(sockets.server);
        sockets.client.sendBytes(prefix.data(), 4);
        Message message;
        bool threw = false;
        // The prefix may take more than one call to be read, at most one per byte. If the receiver
        // took it without throwing, the wait would run out and fail the test.
        for (int calls = 0; calls < 4 && !threw; ++calls)
        {
            ASSERT_TRUE(waitReadable(sockets.server));
            try
            {
                receiver.receiveMessage(message);
            }
            catch (const Poco::IOException&)
            {
                threw = true;
            }
        }
        EXPECT_TRUE(threw) << hex(prefix);
    }
}

TEST(QuennetChannel, OpeningText)
{
    struct Case
    {
        const char* name;
        std::string sent;
        // Closes the sending side after the text. An end before the first byte is a plain
        // mismatch, whereas an end after part of the text is an error.
        bool closeAfter;
        int expected; // 1 matches, 0 does not, -1 "Incomplete message received"
    };
    const std::vector<Case> cases = {
        {"the text", "Quennet 1.0;", false, 1},
        {"another version", "Quennet 2.0;", false, 0},
        {"nothing, then the end", "", true, 0},
        {"part of it, then the end", "Quenn", true, -1},
    };
    for (const Case& c : cases)
    {
        SocketPair sockets;
        ChannelImpl receiver(sockets.server);
        if (!c.sent.empty())
            sockets.client.sendBytes(c.sent.data(), static_cast<int>(c.sent.size()));
        if (c.closeAfter)
            sockets.client.shutdownSend();
        try
        {
            // A row that expects -1 fails here if readHeader returns at all, since the left side
            // is then 0 or 1. A row that expects a result fails in the handler below if it throws.
            EXPECT_EQ(receiver.readHeader() ? 1 : 0, c.expected) << c.name;
        }
        catch (const Poco::IOException& exc)
        {
            EXPECT_EQ(c.expected, -1) << c.name;
            EXPECT_NE(exc.displayText().find("Incomplete message received"), std::string::npos) << exc.displayText();
        }
    }
}

TEST(QuennetMessage, ConstructionAndJsonPayload)
{
    const Message withId;
    EXPECT_EQ(withId.messageId.size(), 36u);
    EXPECT_NE(withId.messageId, Message().messageId);
    // In the usual form of a UUID the version digit follows eight digits, a dash, four digits and
    // another dash, which is index 14; '4' marks a random one.
    EXPECT_EQ(withId.messageId[14], '4');

    Json::Value value(Json::objectValue);
    value["type"] = "PING";
    const Message built(NAMESPACE_QUENNET_HEARTBEAT, value);
    // Unlike the default constructor, this one leaves the id empty.
    EXPECT_TRUE(built.messageId.empty());
    // The JSON writer ends its output with a line break, which is part of the payload.
    EXPECT_EQ(built.payload, "{\"type\":\"PING\"}\n");
    EXPECT_EQ(built.jsonPayload()["type"].asString(), "PING");

    Message unparsable;
    unparsable.payload = "";
    // A payload that is no JSON gives a null value and no exception, so callers have to check for
    // it.
    EXPECT_TRUE(unparsable.jsonPayload().isNull());
}
