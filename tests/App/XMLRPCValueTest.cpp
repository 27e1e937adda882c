// XML-RPC values read from documents shaped as servers write them, written back, and printed.
#include "App/XMLRPCValue.h"
#include "Server/Foundation/XMLReader.h"

#include <Poco/Exception.h>
#include <Poco/XML/XMLWriter.h>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

using Vantrell::Foundation::String;
using Vantrell::Foundation::XMLReader;
using Vantrell::Pelloro::XMLRPC::Value;

namespace {

// Reads the value of <value>inner</value> inside a wrapper and reports what follows it, so a
// reader left anywhere but on the end of that value shows.
Value readValue(const std::string& inner, std::string* after = nullptr)
{
    // The sibling follows the value without any white space, so exactly one more read from the end
    // of the value must land on it.
    const std::string document = "<param><value>" + inner + "</value><next/></param>";
    XMLReader reader = XMLReader::readerForText(document, String(), 0);
    // Value::read expects the reader to stand on the first node inside the value element, not on
    // the element itself, hence three reads before it is called.
    reader.read(true); // param
    reader.read(true); // value
    reader.read(true); // its first node
    Value value;
    value.read(reader);
    if (after)
    {
        // Expected: the end of `value`; the next node is <next/>.
        *after = reader.nodeType() == XML_READER_TYPE_END_ELEMENT ? "/" + reader.nodeName().str() : reader.nodeName().str();
        reader.read(true);
        *after += " " + reader.nodeName().str();
    }
    return value;
}

// Option 0 makes the writer leave out the XML declaration and all pretty-printing, so the tests
// can compare the whole text with a literal.
std::string written(const Value& value)
{
    std::ostringstream out;
    Poco::XML::XMLWriter writer(out, 0);
    writer.startDocument();
    value.write(writer);
    writer.endDocument();
    std::string text = out.str();
    return text;
}

} // namespace

TEST(XMLRPCValue, ReadsEveryShapeAndStopsOnTheEndOfItsValue)
{
    struct Case
    {
        const char* xml;
        Value::Type type;
        const char* text; // asString
    };
    // The rows fix lenient reading: text that is no number gives 0, blanks around a number are
    // skipped while blanks in strings stay, and text without a type element is a string. A date
    // with an offset is turned into UTC, so 09:08:09+02:00 becomes 07:08:09Z, and one without an
    // offset is taken as UTC. Arrays and structs have an empty asString.
    const Case cases[] = {
        {"<int>42</int>", Value::TYPE_INT, "42"},
        {"<i4> -7 </i4>", Value::TYPE_INT, "-7"},
        {"<int>x</int>", Value::TYPE_INT, "0"},
        {"<int/>", Value::TYPE_INT, "0"},
        {"<string></string>", Value::TYPE_STRING, ""},
        {"<string/>", Value::TYPE_STRING, ""},
        {"<string> a b </string>", Value::TYPE_STRING, " a b "},
        {"<string>&lt;&amp;</string>", Value::TYPE_STRING, "<&"},
        {"abc", Value::TYPE_STRING, "abc"},
        {"  abc  ", Value::TYPE_STRING, "  abc  "},
        {"<nil/>", Value::TYPE_NIL, "<nil>"},
        {"<nil></nil>", Value::TYPE_NIL, "<nil>"},
        {"<boolean>TRUE</boolean>", Value::TYPE_BOOLEAN, "true"},
        {"<boolean>yes</boolean>", Value::TYPE_BOOLEAN, "true"},
        {"<boolean>2</boolean>", Value::TYPE_BOOLEAN, "true"},
        {"<boolean>No</boolean>", Value::TYPE_BOOLEAN, "false"},
        {"<boolean>FALSE</boolean>", Value::TYPE_BOOLEAN, "false"},
        {"<boolean>0</boolean>", Value::TYPE_BOOLEAN, "false"},
        {"<boolean></boolean>", Value::TYPE_BOOLEAN, "false"},
        {"<double>2.5</double>", Value::TYPE_DOUBLE, "2.5"},
        {"<double/>", Value::TYPE_DOUBLE, "0"},
        {"<base64>aGk=</base64>", Value::TYPE_BASE64, "<binary data>"},
        {"<base64/>", Value::TYPE_BASE64, "<binary data>"},
        {"<dateTime.iso8601>2014-05-06T09:08:09+02:00</dateTime.iso8601>", Value::TYPE_DATE_TIME,
         "2014-05-06T07:08:09Z"},
        {"<dateTime.iso8601>20140506T07:08:09</dateTime.iso8601>", Value::TYPE_DATE_TIME, "2014-05-06T07:08:09Z"},
        {"<array><data><value><int>1</int></value><value>x</value><value></value><value/></data></array>",
         Value::TYPE_ARRAY, ""},
        {"<array><data/></array>", Value::TYPE_ARRAY, ""},
        {"<array><data></data></array>", Value::TYPE_ARRAY, ""},
        {"<array/>", Value::TYPE_ARRAY, ""},
        {"<struct><member><name>a</name><value><int>1</int></value></member></struct>", Value::TYPE_STRUCT, ""},
        {"<struct></struct>", Value::TYPE_STRUCT, ""},
        {"<struct/>", Value::TYPE_STRUCT, ""},
        {"<unknown>1</unknown>", Value::TYPE_NIL, "<nil>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.xml);
        std::string after;
        const Value value = readValue(c.xml, &after);
        EXPECT_EQ(value.type(), c.type);
        EXPECT_EQ(value.asString().str(), c.text);
        // For an unknown element only the nil result is checked; where the reader stands
        // afterwards is left open.
        if (std::string(c.xml).find("unknown") == std::string::npos)
        {
            EXPECT_EQ(after, "/value next");
        }
    }
}

TEST(XMLRPCValue, ReadsNestedArraysAndStructsWithTheirEdgeCases)
{
    const Value array = readValue(
        "<array><data>\n<value><int>1</int></value>\n<value>x</value><value></value><value>  </value>"
        "<value><array><data><value><string>in</string></value></data></array></value>"
        "<value><struct><member><name>k</name><value><nil/></value></member></struct></value>"
        "</data></array>");
    // The line breaks between the values must not count as elements: the six are 1, "x", two
    // untyped strings, the inner array and the struct. The check is fatal because the lines below
    // index up to 5.
    ASSERT_EQ(array.size(), 6);
    EXPECT_EQ(array[0].intValue, 1);
    EXPECT_EQ(array[1].stringValue.str(), "x");
    EXPECT_EQ(array[2].type(), Value::TYPE_STRING); // an empty value is the empty string, not nil
    EXPECT_EQ(array[3].type(), Value::TYPE_STRING);
    EXPECT_EQ(array[4][0].stringValue.str(), "in");
    EXPECT_EQ(array[5]["k"].type(), Value::TYPE_NIL);

    // Covers members that are odd but still accepted. A repeated name keeps the later value, a
    // member without a name is stored under the empty key, and a member without a value becomes
    // nil, whereas an empty value element becomes a string.
    const Value s = readValue("<struct>"
                              "<member><name>b</name><value><int>1</int></value></member>"
                              "<member><name>b</name><value><int>2</int></value></member>"
                              "<member><value>no name</value></member>"
                              "<member><name>novalue</name></member>"
                              "<member><name>empty</name><value></value></member>"
                              "<member><name>A</name><value><string>cap</string></value></member>"
                              "</struct>");
    EXPECT_EQ(s["b"].intValue, 2);
    EXPECT_EQ(s[""].stringValue.str(), "no name");
    EXPECT_EQ(s["novalue"].type(), Value::TYPE_NIL);
    EXPECT_EQ(s["empty"].type(), Value::TYPE_STRING);
    Vantrell::Foundation::Set<String> keys = s.keySet();
    EXPECT_EQ(keys.get().begin()->str(), "");
    EXPECT_EQ(std::next(keys.get().begin())->str(), "A"); // capitals sort first
}

// Dates are stricter than numbers: an empty date raises instead of falling back to a default, as
// an empty int does with 0. The second text has month 13, day 45 and hour 99.
TEST(XMLRPCValue, BadDateTimeRaisesSyntaxException)
{
    EXPECT_THROW(readValue("<dateTime.iso8601></dateTime.iso8601>"), Poco::SyntaxException);
    EXPECT_THROW(readValue("<dateTime.iso8601>2014-13-45T99:00:00Z</dateTime.iso8601>"), Poco::SyntaxException);
}

// Members are inserted as b, a, B but written in byte order, where capitals come first: B, a, b.
TEST(XMLRPCValue, WritesTypeElementsAndStructsInKeyOrder)
{
    Value s;
    s["b"] = Value(1);
    s["a"] = Value("x<y");
    s["B"].append(Value());
    EXPECT_EQ(written(s), "<struct><member><name>B</name><value><array><data><value><nil/></value></data></array>"
                          "</value></member><member><name>a</name><value><string>x&lt;y</string></value></member>"
                          "<member><name>b</name><value><int>1</int></value></member></struct>");

    // Writing does not repeat the spelling that was read: "yes" goes out as 1, i4 as int, and a
    // date with an offset as UTC with a Z.
    const Value boolean = readValue("<boolean>yes</boolean>");
    EXPECT_EQ(written(boolean), "<boolean>1</boolean>");
    const Value i4 = readValue("<i4>3</i4>");
    EXPECT_EQ(written(i4), "<int>3</int>");
    const Value date = readValue("<dateTime.iso8601>2014-05-06T09:08:09+02:00</dateTime.iso8601>");
    EXPECT_EQ(written(date), "<dateTime.iso8601>2014-05-06T07:08:09Z</dateTime.iso8601>");
}

TEST(XMLRPCValue, ConvertsToIntegers)
{
    // Conversion cuts towards zero; rounding down would turn -2.9 into -3.
    EXPECT_EQ(readValue("<double>2.9</double>").asInteger(), 2);
    EXPECT_EQ(readValue("<double>-2.9</double>").asInteger(), -2);
    EXPECT_EQ(Value("42").asInteger(), 42);
    EXPECT_EQ(Value("forty").asInteger(), 0);
    EXPECT_EQ(readValue("<boolean>1</boolean>").asInteger(), 1);
    EXPECT_EQ(Value().asInteger(), 0);
}

TEST(XMLRPCValue, PrintsIndentedDebugText)
{
    Value array;
    array.append(Value(1));
    Value member;
    member["a"] = Value("x");
    array.append(member);
    // Each level is indented by four spaces, a comma follows each entry but the last, and strings
    // are printed without quotes. An empty container still gets a line break between its brackets.
    EXPECT_EQ(array.toString().str(), "[\n    1,\n    {\n        a : x\n    }\n]");

    Value empty;
    empty.reset(Value::TYPE_ARRAY);
    EXPECT_EQ(empty.toString().str(), "[\n]");
    empty.reset(Value::TYPE_STRUCT);
    EXPECT_EQ(empty.toString().str(), "{\n}");
}

// Only a nil value may turn into a container by use; any other type must go through reset first.
TEST(XMLRPCValue, RefusesToChangeTypeOutsideReset)
{
    Value text("abc");
    try
    {
        text["member"];
        // FAIL records the failure and returns from the test without throwing, so the handler
        // below cannot mistake it for the expected exception.
        FAIL() << "a string became a struct";
    }
    catch (const Poco::IllegalStateException& e)
    {
        // The numbers are the enumerators' values, 7 for string, 8 for struct and 1 below for
        // array, so reordering Value::Type changes these messages.
        EXPECT_EQ(e.message(), "Can not upgrade value of type 7 to 8");
    }
    try
    {
        text.append(Value(1));
        FAIL() << "a string became an array";
    }
    catch (const Poco::IllegalStateException& e)
    {
        EXPECT_EQ(e.message(), "Can not upgrade value of type 7 to 1");
    }
    // Being const, this copy selects the lookup that cannot add a member and throws out_of_range
    // instead.
    const Value constant(text);
    try
    {
        constant["missing"];
        FAIL() << "a missing member was found";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ(e.what(), "Value with Key missingdoes not exists");
    }
    const Value fallback(5);
    // Comparing addresses shows that get hands back the fallback itself and not a copy, so a
    // caller must keep the fallback alive for as long as it uses the result.
    EXPECT_EQ(&constant.get("missing", fallback), &fallback);

    Value nil;
    nil["now"] = Value(1);
    EXPECT_EQ(nil.type(), Value::TYPE_STRUCT);
    EXPECT_TRUE(nil.hasKey("now"));
}
