/*
 * Checks how property values travel to JSON and back: plain kinds become plain JSON, while
 * fractions, timestamps and buffers become objects tagged with "__type__". The helpers write() and
 * read() wrap one serializer and one deserializer call, so a test can chain them or feed
 * hand-written text through parse(). Buffers take one of two routes, inline base64 or an entry in
 * a BufferTable that the JSON names by reference, and the reader must be given the matching table.
 * Later tests cover damaged input and whole property maps.
 */
#include "Server/Core/JsonDeserializer.h"
#include "Server/Core/JsonSerializer.h"
#include "Server/Core/JsonWriter.h"
#include "Server/Core/SimplePropertyContainer.h"
#include "support/Command.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <vector>

using namespace Vantrell::Halvern::Model;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Core::JsonWriter;

namespace {

typedef JsonSerializer::BufferTable BufferTable;
typedef JsonSerializer::ValueMap ValueMap;

Buffer bytes(std::initializer_list<unsigned char> list)
{
    std::vector<unsigned char> v(list);
    return Buffer(v.begin(), v.end());
}

// The result starts as a non-null text, so a null result shows that the serializer really assigned
// it instead of leaving the argument alone.
Json::Value write(const Value& value, BufferTable* table = nullptr)
{
    Json::Value json("left over");
    JsonSerializer().serializeValue(value, json, table);
    return json;
}

// The deserializer hands back an object whose apply() stores the result in the Value, so reading
// takes two steps.
Value read(const Json::Value& json, const BufferTable* table = nullptr)
{
    Value value;
    JsonDeserializer().deserializeValue(json, table).apply(value);
    return value;
}

// A text that fails to parse is reported with its content, but the test goes on with whatever the
// reader left in json. The last argument turns off the collecting of comments.
Json::Value parse(const std::string& text)
{
    Json::Value json;
    EXPECT_TRUE(Json::Reader().parse(text, json, false)) << text;
    return json;
}

// The smallest usable property container: both accessors return the same map, so what setProperty
// stores can be compared directly with what was read back.
class Record : public SimplePropertyContainer
{
public:
    const PropertyMap& properties() const override { return _properties; }
    PropertyMap& properties() override { return _properties; }

private:
    PropertyMap _properties;
};

} // namespace

TEST(JsonSerializer, PlainKindsWritePlainJson)
{
    EXPECT_TRUE(write(Value()).isNull());
    EXPECT_EQ(JsonWriter::compact(write(Value(3))), "3\n");
    // A whole double loses its fraction point, so in the text it looks the same as the integer
    // above.
    EXPECT_EQ(JsonWriter::compact(write(Value(3.0))), "3\n");
    EXPECT_EQ(JsonWriter::compact(write(Value(true))), "true\n");
    EXPECT_EQ(JsonWriter::compact(write(Value("caf\xc3\xa9"))), "\"caf\xc3\xa9\"\n");
    // A text is cut at its first zero byte.
    EXPECT_EQ(write(Value(String(std::string("ab\0cd", 5)))).asString(), "ab");
}

TEST(JsonSerializer, FractionAndTimestampWriteTaggedObjects)
{
    // Members come out sorted by name, and '_' (0x5F) sorts before the lower-case letters, so the
    // tag comes first.
    EXPECT_EQ(JsonWriter::compact(write(Value(Fraction(16, 9)))), "{\"__type__\":\"fraction\",\"den\":9,\"num\":16}\n");
    // Only the low 32 bits travel.
    Json::Value wide = write(Value(Fraction(0x100000005LL, -1)));
    // 0x100000005 is 2^32 + 5, so dropping the upper half leaves 5. The low 32 bits of -1 are all
    // ones, which read as a signed number give -1 again.
    EXPECT_EQ(wide["num"].asInt(), 5);
    EXPECT_EQ(wide["den"].asInt(), -1);

    // The 750 milliseconds have no place in the text format, so the value read back equals the
    // instant at the full second.
    const Poco::Timestamp instant = Poco::DateTime(2015, 3, 7, 14, 5, 9, 750).timestamp();
    Json::Value json = write(Value(instant));
    EXPECT_EQ(json["__type__"].asString(), "timestamp");
    EXPECT_EQ(json["value"].asString(), "Sat, 7 Mar 2015 14:05:09 GMT");
    EXPECT_EQ(read(json), Value(Poco::DateTime(2015, 3, 7, 14, 5, 9).timestamp())); // milliseconds lost
}

TEST(JsonSerializer, TimestampTextAgreesWithPython)
{
    if (!PelloroTest::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    const Poco::Timestamp instant = Poco::DateTime(2031, 11, 28, 3, 4, 5).timestamp();
    const std::string text = write(Value(instant))["value"].asString();
    // Python parses the date text on its own and prints seconds since the epoch, so an error
    // shared by our writer and reader would still show up.
    PelloroTest::CommandResult r = PelloroTest::runCommand(
        "python3 -c 'import email.utils,sys; print(int(email.utils.parsedate_to_datetime(sys.argv[1]).timestamp()))' " +
        PelloroTest::shellQuote(text));
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, std::to_string(instant.epochTime()) + "\n");
    // A zone offset is applied: 15:05 at +0100 is 14:05 UTC.
    EXPECT_EQ(read(parse("{\"__type__\":\"timestamp\",\"value\":\"Sat, 07 Mar 2015 15:05:09 +0100\"}")),
              Value(Poco::DateTime(2015, 3, 7, 14, 5, 9).timestamp()));
}

TEST(JsonSerializer, BuffersGoInlineOrIntoTheTable)
{
    // The bytes 1, 2, 3 split into the 6-bit groups 0, 16, 8, 3, which base64 writes as A, Q, I,
    // D.
    const Value png(bytes({1, 2, 3}), "image/png");
    Json::Value inlined = write(png);
    EXPECT_EQ(inlined["__type__"].asString(), "buffer");
    EXPECT_EQ(inlined["value"].asString(), "AQID");
    EXPECT_EQ(inlined["mimeType"].asString(), "image/png");
    EXPECT_FALSE(inlined.isMember("reference"));
    EXPECT_EQ(read(inlined), png);
    EXPECT_EQ(write(Value(Buffer(), ""))["mimeType"].asString(), ""); // always written

    BufferTable table;
    // Writing the same value twice makes two table entries with different references; equal
    // buffers are not merged.
    Json::Value first = write(png, &table);
    Json::Value second = write(png, &table);
    EXPECT_EQ(first["reference"].asString().size(), 36u);
    EXPECT_NE(first["reference"], second["reference"]);
    EXPECT_FALSE(first.isMember("value"));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(&table.at(first["reference"].asString()).data(), &png.buffer().data()); // shared bytes
    EXPECT_EQ(read(first, &table), png);

    // With a table only "reference" counts, without one only "value".
    EXPECT_EQ(read(inlined, &table), Value(Buffer(), "image/png"));
    // A reference the table does not hold gives an empty buffer that keeps its MIME type, not an
    // exception.
    EXPECT_EQ(read(parse("{\"__type__\":\"buffer\",\"reference\":\"nope\",\"mimeType\":\"a/b\"}"), &table),
              Value(Buffer(), "a/b"));
    EXPECT_EQ(read(first), Value(Buffer(), "image/png"));
}

TEST(JsonDeserializer, ReadsEachJsonKind)
{
    // The rows also fix the lenient cases: a missing "den" reads as 0, 16.9 is cut to 16, and an
    // object whose tag is absent, unknown or not a text reads as a null value.
    // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, so a double is expected.
    struct Case
    {
        const char* json;
        Value expected;
    } cases[] = {
        {"null", Value()},
        {"3", Value(3)},
        {"3.0", Value(3)},
        {"-2.5", Value(-2.5)},
        {"18446744073709551615", Value(18446744073709551615.0)},
        {"true", Value(true)},
        {"\"x\"", Value("x")},
        {"{\"__type__\":\"fraction\",\"num\":16}", Value(Fraction(16, 0))},
        {"{\"__type__\":\"fraction\",\"num\":16.9,\"den\":9}", Value(Fraction(16, 9))},
        {"{\"__type__\":\"buffer\"}", Value(Buffer(), "")},
        {"{\"__type__\":\"other\"}", Value()},
        {"{\"__type__\":7}", Value()},
        {"{\"plain\":1}", Value()},
        {"{}", Value()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(parse(c.json)), c.expected) << c.json;
    // Looks at the stored kind itself, so the result does not depend on how Value compares a bool
    // with a number.
    EXPECT_EQ(read(parse("true")).type(), Value::eTypeBool);
}

TEST(JsonDeserializer, DamagedValuesRaise)
{
    EXPECT_THROW(read(parse("[1]")), Json::Exception);
    EXPECT_THROW(read(parse("{\"__type__\":\"fraction\",\"num\":\"x\"}")), Json::Exception);
    // '*' is not in the base64 alphabet, so decoding fails in Poco, not in jsoncpp.
    EXPECT_THROW(read(parse("{\"__type__\":\"buffer\",\"value\":\"**\"}")), Poco::DataFormatException);
    // Written out by hand because the message is checked too: a missing "value" reaches the date
    // parser as an empty text.
    try
    {
        read(parse("{\"__type__\":\"timestamp\"}"));
        ADD_FAILURE() << "no exception";
    }
    catch (const Poco::SyntaxException& e)
    {
        EXPECT_EQ(e.message(), "Empty string.");
    }
    EXPECT_THROW(read(parse("{\"__type__\":\"timestamp\",\"value\":\"Sat, 32 Mar 2015 14:05:09 GMT\"}")),
                 Poco::SyntaxException);
}

TEST(JsonSerializer, MapsAndContainersRoundTrip)
{
    // An empty map is written as null, not as {}, and replaces what the target held before.
    Json::Value json("left over");
    JsonSerializer().serializeValueMap(ValueMap(), json, nullptr);
    EXPECT_TRUE(json.isNull());
    Record empty;
    JsonSerializer().serializePropertyContainer(empty, json, nullptr);
    EXPECT_TRUE(json.isNull());
    // The way back matches: null reads as an empty map.
    ValueMap none = JsonDeserializer().deserializeValueMap(Json::Value(), nullptr);
    EXPECT_TRUE(none.empty());

    Record record;
    record.setProperty("Duration", Value(5400.5));
    record.setProperty("Name", Value("Film"));
    record.setProperty("Cover", Value(bytes({0xff, 0xd8}), "image/jpeg"));
    record.setProperty("Rate", Value(Fraction(30000, 1001)));
    // A null property must keep its name in the JSON; otherwise the map read back would have four
    // entries instead of five.
    record.setProperty("Nothing", Value());
    BufferTable table;
    JsonSerializer().serializePropertyContainer(record, json, &table);
    EXPECT_EQ(json.getMemberNames(), (std::vector<std::string>{"Cover", "Duration", "Name", "Nothing", "Rate"}));
    ValueMap back = JsonDeserializer().deserializeValueMap(json, &table);
    EXPECT_EQ(back, record.properties());

    // Without a table the cover bytes have to travel inline, and the same map must still come
    // back.
    JsonSerializer().serializeValueMap(record.properties(), json, nullptr);
    back = JsonDeserializer().deserializeValueMap(json, nullptr);
    EXPECT_EQ(back, record.properties());

    EXPECT_THROW(JsonDeserializer().deserializeValueMap(parse("[1]"), nullptr), Json::Exception);
}
