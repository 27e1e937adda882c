// The Cast channel's wire form and JSON payloads, held against the message classes pychromecast
// ships (an independent schema) through tests/fakes/cast_message.py.
#include "Common/GoogleCastConnection.h"
#include "Common/GoogleCastMessage.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::Vector;
using Vantrell::GoogleCast::Connection;
using Vantrell::GoogleCast::Message;
using namespace PelloroTest;

namespace {

// Writes two lower-case digits per byte, high half first, so 0x0a becomes "0a". The result is
// compared as text with the helper's output, so case and leading zeros matter.
std::string toHex(const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes)
    {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// Reads the digits in pairs and ignores a single one left at the end. std::stoi throws on a pair
// that does not start with a hex digit, so unexpected helper output ends the test with an
// exception.
std::vector<unsigned char> fromHex(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Values go through a file: a long payload does not fit on a command line.
std::string argumentFile(const std::string& value)
{
    // Static, so the folder outlives the call and the file is still there when the command runs.
    // The counter gives every value a file of its own.
    static TempDir folder;
    static int count = 0;
    const std::string path = folder.file("argument-" + std::to_string(++count));
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before its path is handed on.
    std::ofstream(path, std::ios::binary) << value;
    return "@" + path;
}

std::string helper()
{
    // The variable may be unset, and a std::string must not be built from a null pointer. The
    // fallback works when the tests run from the source directory.
    const char* source = std::getenv("PELLORO_SOURCE_DIR");
    return "/usr/bin/python3 " + shellQuote(std::string(source ? source : ".") + "/tests/fakes/cast_message.py");
}

// What pychromecast's class decodes from bytes.
Json::Value pychromecastParse(const std::vector<unsigned char>& bytes)
{
    // The bytes travel as hex text, so zero bytes and line feeds arrive unchanged.
    const CommandResult result = runCommand(helper() + " parse " + shellQuote(argumentFile(toHex(bytes))));
    Json::Value fields;
    Json::Reader reader;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller still goes on with whatever was parsed.
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(reader.parse(result.output, fields)) << result.output;
    return fields;
}

// The bytes pychromecast's class encodes from fields.
std::vector<unsigned char> pychromecastBuild(const Json::Value& fields)
{
    Json::FastWriter writer;
    const CommandResult result = runCommand(helper() + " build " + shellQuote(argumentFile(writer.write(fields))));
    EXPECT_EQ(result.exitCode, 0);
    std::string hex = result.output;
    // Line ends must go before decoding: a "\r\n" would be read as a pair of digits and make
    // std::stoi throw.
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    return fromHex(hex);
}

std::vector<unsigned char> serialize(const Message& message)
{
    Vector<unsigned char> bytes;
    Connection::serializeMessage(message, bytes);
    return bytes.get();
}

// Starts from a default Message, so a field the bytes do not contain keeps its default. The tests
// on damaged frames build on this.
Message deserialize(const std::vector<unsigned char>& bytes)
{
    Message message;
    Connection::deserializeMessage(message, bytes.data(), static_cast<int>(bytes.size()));
    return message;
}

Message makeMessage(const std::string& source, const std::string& destination, const std::string& nameSpace)
{
    Message message;
    message.sourceId = source;
    message.destinationId = destination;
    message.nameSpace = nameSpace;
    return message;
}

struct WireCase
{
    const char* name;
    Message message;
};

// The messages both wire tests run through, one test encoding them with our code and the other
// with pychromecast's. A case added here is checked in both directions.
std::vector<WireCase> wireCases()
{
    std::vector<WireCase> cases;

    Message ping = makeMessage("sender-pelloro", "receiver-0", "urn:x-cast:com.google.cast.tp.heartbeat");
    Json::Value type(Json::objectValue);
    type["type"] = "PING";
    ping.setJsonPayload(type);
    cases.push_back({"json text", ping});

    // An empty text is still sent as a present, empty payload_utf8.
    cases.push_back({"empty text", makeMessage("a", "b", "urn:x-cast:test")});

    Message unicode = makeMessage("sender-1", "transport-7", "urn:x-cast:com.google.cast.media");
    // Characters of two, three and four UTF-8 bytes. The length on the wire counts bytes, so these
    // three characters take nine, and a length in characters would cut the text short.
    unicode.textPayload = "{\"title\":\"Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xAC\"}\n";
    cases.push_back({"multi-byte text", unicode});

    Message binary = makeMessage("sender-pelloro", "receiver-0", "urn:x-cast:com.google.cast.tp.deviceauth");
    // Zero bytes at the start, in the middle and at the end show that the length decides where the
    // payload stops, not a terminator.
    const unsigned char bytes[] = {0x00, 0x0a, 0x00, 0xff, 0x00, 0x00};
    binary.isBinary = 1;
    binary.binaryPayload = Buffer(bytes, bytes + sizeof(bytes));
    // Set on purpose: the frame must carry the binary payload and no payload_utf8 field at all.
    binary.textPayload = "ignored for a binary message";
    cases.push_back({"binary with zero bytes", binary});

    Message emptyBinary = makeMessage("s", "d", "urn:x-cast:test");
    emptyBinary.isBinary = 1;
    cases.push_back({"empty binary", emptyBinary});

    Message longText = makeMessage("sender-pelloro", "receiver-0", "urn:x-cast:com.google.cast.media");
    // A TLS record holds at most 16384 bytes, so this text spans several. Its length also needs
    // three bytes as a protobuf varint, where two reach no further than 16383.
    longText.textPayload = std::string(70000, 'x');
    cases.push_back({"text longer than one TLS record", longText});
    return cases;
}

} // namespace

TEST(GoogleCastWire, OurFramesDecodeToTheSameFieldsWithPychromecast)
{
    for (const WireCase& c : wireCases())
    {
        SCOPED_TRACE(c.name);
        const Json::Value fields = pychromecastParse(serialize(c.message));
        EXPECT_TRUE(fields["parsed"].asBool());
        // True when all fields the schema requires are present, which parsing alone does not show.
        EXPECT_TRUE(fields["initialized"].asBool());
        EXPECT_EQ(fields["protocol_version"].asInt(), 0);
        EXPECT_EQ(fields["source"].asString(), c.message.sourceId.str());
        EXPECT_EQ(fields["destination"].asString(), c.message.destinationId.str());
        EXPECT_EQ(fields["namespace"].asString(), c.message.nameSpace.str());
        if (c.message.isBinary)
        {
            EXPECT_EQ(fields["payload_type"].asString(), "BINARY");
            // Asks for the field itself and not just its content: in the empty cases the value
            // would look the same if the field had been left out.
            EXPECT_TRUE(fields["has_payload_binary"].asBool());
            EXPECT_FALSE(fields["has_payload_utf8"].asBool());
            EXPECT_EQ(fields["payload_binary"].asString(), toHex(c.message.binaryPayload.data().get()));
        }
        else
        {
            EXPECT_EQ(fields["payload_type"].asString(), "STRING");
            EXPECT_TRUE(fields["has_payload_utf8"].asBool());
            EXPECT_FALSE(fields["has_payload_binary"].asBool());
            EXPECT_EQ(fields["payload_utf8"].asString(), c.message.textPayload.str());
        }
    }
}

// The opposite direction: pychromecast encodes the fields, our code decodes them, and the result
// must equal the message the fields were taken from.
TEST(GoogleCastWire, PychromecastFramesDecodeToTheSameFieldsWithOurs)
{
    for (const WireCase& c : wireCases())
    {
        SCOPED_TRACE(c.name);
        Json::Value fields(Json::objectValue);
        fields["source"] = c.message.sourceId.str();
        fields["destination"] = c.message.destinationId.str();
        fields["namespace"] = c.message.nameSpace.str();
        fields["payload_type"] = c.message.isBinary ? "BINARY" : "STRING";
        if (c.message.isBinary)
            fields["payload_binary"] = toHex(c.message.binaryPayload.data().get());
        else
            fields["payload_utf8"] = c.message.textPayload.str();

        const Message decoded = deserialize(pychromecastBuild(fields));
        EXPECT_EQ(decoded.sourceId, c.message.sourceId);
        EXPECT_EQ(decoded.destinationId, c.message.destinationId);
        EXPECT_EQ(decoded.nameSpace, c.message.nameSpace);
        EXPECT_EQ(decoded.isBinary, c.message.isBinary);
        if (c.message.isBinary)
            EXPECT_EQ(decoded.binaryPayload, c.message.binaryPayload);
        else
            EXPECT_EQ(decoded.textPayload, c.message.textPayload);
    }
}

// Appending lets a caller put something in front of the message first, such as the four-byte
// length that precedes a message on a Cast connection. The four marker bytes must survive, and the
// rest must equal the message serialized alone.
TEST(GoogleCastWire, SerializingAppendsAfterWhatTheVectorHolds)
{
    Message message = makeMessage("s", "d", "urn:x-cast:test");
    message.textPayload = "{}";
    Vector<unsigned char> bytes;
    bytes.get().assign(4, 0xEE);
    Connection::serializeMessage(message, bytes);
    const std::vector<unsigned char> alone = serialize(message);
    // Fatal, because the iterators below step four elements into the vector and need them to
    // exist.
    ASSERT_EQ(bytes.size(), 4 + alone.size());
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4), std::vector<unsigned char>(4, 0xEE));
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 4, bytes.end()), alone);
}

TEST(GoogleCastWire, DamagedFramesKeepWhatWasDecodedBeforeTheDamage)
{
    // A source_id field, a destination_id field, then a length running past the end.
    const std::vector<unsigned char> truncated = {0x12, 0x03, 's', 'r', 'c', 0x1A, 0x02, 'd', 's', 0x22, 0x7F, 'n'};
    Message fromTruncated = deserialize(truncated);
    EXPECT_EQ(fromTruncated.sourceId, "src");
    EXPECT_EQ(fromTruncated.destinationId, "ds");
    EXPECT_EQ(fromTruncated.isBinary, 0);

    // Required fields missing: the frame is no complete CastMessage, yet what it has is read.
    const std::vector<unsigned char> incomplete = {0x22, 0x04, 'u', 'r', 'n', ':', 0x28, 0x01, 0x3A, 0x02, 0x00, 0x07};
    // Lets the independent decoder confirm that the sample really is incomplete, so the checks
    // below test what they are meant to.
    ASSERT_FALSE(pychromecastParse(incomplete)["initialized"].asBool());
    Message fromIncomplete = deserialize(incomplete);
    EXPECT_EQ(fromIncomplete.nameSpace, "urn:");
    EXPECT_EQ(fromIncomplete.isBinary, 1);
    const unsigned char payload[] = {0x00, 0x07};
    EXPECT_EQ(fromIncomplete.binaryPayload, Buffer(payload, payload + 2));

    // Bytes that are no protobuf at all give an empty text message.
    const std::vector<unsigned char> garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    Message fromGarbage = deserialize(garbage);
    EXPECT_TRUE(fromGarbage.nameSpace.empty());
    EXPECT_EQ(fromGarbage.isBinary, 0);
    EXPECT_TRUE(fromGarbage.textPayload.empty());
}

// These defaults are also what a decoded message shows for every field its frame did not supply.
TEST(GoogleCastMessage, StartsAsAnEmptyTextMessage)
{
    const Message message;
    EXPECT_TRUE(message.sourceId.empty());
    EXPECT_TRUE(message.destinationId.empty());
    EXPECT_TRUE(message.nameSpace.empty());
    EXPECT_EQ(message.isBinary, 0);
    EXPECT_TRUE(message.textPayload.empty());
    EXPECT_TRUE(message.binaryPayload.empty());
}

TEST(GoogleCastMessage, JsonPayloadIsCompactSortedAndEndsWithALineFeed)
{
    Message message;
    // Begins as a binary message, so the check below proves that setting a JSON payload turns it
    // back into a text message.
    message.isBinary = 1;
    Json::Value ping(Json::objectValue);
    ping["type"] = "PING";
    // Compares addresses: the method returns the message itself and not a copy, so calls can be
    // chained.
    EXPECT_EQ(&message.setJsonPayload(ping), &message);
    EXPECT_EQ(message.textPayload, "{\"type\":\"PING\"}\n");
    EXPECT_EQ(message.isBinary, 0);

    Json::Value seek(Json::objectValue);
    // The members are set in an unsorted order on purpose. The expected text has them by name,
    // from currentTime to type.
    seek["type"] = "SEEK";
    seek["requestId"] = 7;
    seek["mediaSessionId"] = 3;
    seek["currentTime"] = 12.5;
    seek["resumeState"] = "PLAYBACK_START";
    message.setJsonPayload(seek);
    EXPECT_EQ(message.textPayload, "{\"currentTime\":12.5,\"mediaSessionId\":3,\"requestId\":7,"
                                   "\"resumeState\":\"PLAYBACK_START\",\"type\":\"SEEK\"}\n");

    // Whole numbers held as doubles are written as integers, as receivers expect.
    Json::Value whole(Json::objectValue);
    whole["currentTime"] = 30.0;
    message.setJsonPayload(whole);
    EXPECT_EQ(message.textPayload, "{\"currentTime\":30}\n");
}

TEST(GoogleCastMessage, JsonPayloadReadsBackAndTreatsNonJsonAsNull)
{
    Message message;
    message.textPayload = "{\"type\":\"MEDIA_STATUS\",\"status\":[{\"mediaSessionId\":4}]}";
    const Json::Value status = message.jsonPayload();
    EXPECT_EQ(status["type"].asString(), "MEDIA_STATUS");
    EXPECT_EQ(status["status"][0]["mediaSessionId"].asInt(), 4);

    // An empty text, plain words and markup all have to give a null value rather than an
    // exception.
    for (const char* text : {"", "not json", "<xml/>"})
    {
        SCOPED_TRACE(text);
        message.textPayload = text;
        // Const matters here: the const operator[] returns null for a missing member and adds
        // nothing. Null then reads as "" and 0, so a message handler can look up type and
        // requestId without first checking that the payload was JSON.
        const Json::Value value = message.jsonPayload();
        EXPECT_TRUE(value.isNull());
        EXPECT_EQ(value["type"].asString(), "");
        EXPECT_EQ(value["requestId"].asInt(), 0);
    }
}
