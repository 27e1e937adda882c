/*
 * Pins down the behaviour of a tagged value type, of the fraction it can hold and of a container
 * that maps names to such values. Most tests build values through the constructors and compare
 * them with EXPECT_EQ, so they lean on the equality operator, which has a test of its own for
 * fields, ratios and NaN. Display text, rounding and fraction parsing run from tables, and a
 * failing row prints one of its own entries so that it can be found. The tests share no state; the
 * helpers build byte buffers and timestamps and supply a minimal concrete container.
 */
#include "Server/Core/Fraction.h"
#include "Server/Core/SimplePropertyContainer.h"
#include "Server/Core/Value.h"

#include <Poco/DateTime.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

using namespace Vantrell::Halvern::Model;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::Pick;
using Vantrell::Foundation::String;

namespace {

Buffer bytes(std::initializer_list<unsigned char> list)
{
    std::vector<unsigned char> v(list);
    return Buffer(v.begin(), v.end());
}

// Poco::DateTime takes its fields as UTC, so the expected texts do not depend on the time zone of
// the machine.
Poco::Timestamp utc(int year, int month, int day, int hour, int minute, int second, int millisecond = 0)
{
    return Poco::DateTime(year, month, day, hour, minute, second, millisecond).timestamp();
}

// Supplies the storage that the base class reaches through two virtual accessors. Both overloads
// must return the same map, or reads through the const one would miss what was written through the
// other.
class Record : public SimplePropertyContainer
{
public:
    const PropertyMap& properties() const override { return _properties; }
    PropertyMap& properties() override { return _properties; }

private:
    PropertyMap _properties;
};

} // namespace

TEST(Value, ConstructorsSetKindAndOnlyTheirField)
{
    EXPECT_EQ(Value().type(), Value::eTypeEmpty);
    EXPECT_EQ(Value(7).type(), Value::eTypeNumber);
    EXPECT_EQ(Value(7), Value(7.0));
    EXPECT_EQ(Value(true).type(), Value::eTypeBool);
    // The literal has to select a string constructor: a pointer also converts to bool, and that
    // built-in conversion would win over a user-defined one to String.
    EXPECT_EQ(Value("a").type(), Value::eTypeString);
    EXPECT_EQ(Value("a"), Value(String("a")));
    EXPECT_EQ(Value(Fraction(1, 2)).type(), Value::eTypeFraction);
    EXPECT_EQ(Value(Poco::Timestamp(5)).type(), Value::eTypeTimestamp);

    Value buffer(bytes({1, 2}), "image/png");
    EXPECT_EQ(buffer.type(), Value::eTypeBuffer);
    EXPECT_EQ(buffer.mimeType(), "image/png");
    // Fields of other kinds hold their reset values.
    EXPECT_EQ(buffer.number(), 0);
    EXPECT_TRUE(buffer.string().empty());
    EXPECT_EQ(Value("x").number(), 0);
    EXPECT_TRUE(Value(3).buffer().empty());
    EXPECT_EQ(Value(3).timestamp(), Poco::Timestamp(0));
}

TEST(Value, BufferIsSharedUntilWritten)
{
    Buffer data = bytes({1, 2, 3});
    Value value(data, "application/octet-stream");
    // Equal addresses show that constructing a value from a buffer shares the bytes instead of
    // copying them.
    EXPECT_EQ(&value.buffer().data(), &data.data());
    // mutableData() ends the sharing: data gets bytes of its own before the 9 is stored, so the
    // value still reads 1, 2, 3.
    data.mutableData()[0] = 9;
    EXPECT_EQ(value.buffer(), bytes({1, 2, 3}));
}

TEST(Value, AssignmentReplacesEveryField)
{
    // The target starts with a payload and a MIME type, so anything left over from them would show
    // after a string is assigned.
    Value target(bytes({1, 2, 3}), "image/png");
    const Value source("text");
    target = source;
    EXPECT_EQ(target, source);
    EXPECT_TRUE(target.buffer().empty());
    EXPECT_TRUE(target.mimeType().empty());

    Value self(2.5);
    const Value& alias = self;
    // A self-assignment through an alias. An operator that cleared its fields before copying would
    // lose the 2.5 here.
    self = alias;
    EXPECT_EQ(self, Value(2.5));
}

TEST(Value, SwapAndPickExchangeContents)
{
    Value a("a");
    Value b(Fraction(3, 4));
    a.swap(b);
    EXPECT_EQ(a, Value(Fraction(3, 4)));
    EXPECT_EQ(b, Value("a"));

    Value source(bytes({4}), "x/y");
    Value taken(Pick<Value>(std::move(source)));
    EXPECT_EQ(taken, Value(bytes({4}), "x/y"));
    // Pick leaves the source equal to a default-constructed value, which is a definite state, so
    // reading it after std::move is meaningful here.
    EXPECT_EQ(source, Value());
}

TEST(Value, DisplayText)
{
    // Space, comma, colon, semicolon and newline bring on quotes. In dates the month is padded and
    // the day is not, and seconds are dropped rather than rounded: 14:05:59 on 7 March gives
    // "2015/03/7 14:05". The numerator -5000000000 does not fit in 32 bits.
    struct Case
    {
        Value value;
        const char* text;
    } cases[] = {
        {Value(), "<empty>"},
        {Value(true), "true"},
        {Value(false), "false"},
        {Value("a b"), "\"a b\""},
        {Value("a\" b"), "a\" b"},      // holds a quote: never wrapped
        {Value("a\tb"), "a\tb"},       // tabs do not trigger quoting
        {Value("a\rb"), "a\rb"},
        {Value("x,y"), "\"x,y\""},
        {Value("k:v"), "\"k:v\""},
        {Value("a;b"), "\"a;b\""},
        {Value("a\nb"), "\"a\nb\""},
        {Value(2), "2"},
        {Value(0.5), "0.5"},
        {Value(29.97), "29.97"},
        {Value(bytes({1, 2, 3}), "image/png"), "image/png 3 bytes"},
        {Value(bytes({1, 2, 3}), ""), "3 bytes"},
        {Value(Buffer(), ""), "0 bytes"},
        {Value(Fraction(30000, 1001)), "30000/1001"},
        {Value(Fraction(-5000000000LL, 3)), "-5000000000/3"},
        {Value(Poco::Timestamp(0)), "1970/01/1 00:00"},
        {Value(utc(2015, 3, 7, 14, 5, 59)), "2015/03/7 14:05"},
        {Value(utc(2015, 12, 24, 23, 59, 0)), "2015/12/24 23:59"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value.toString(), c.text) << c.text;
}

TEST(Value, EqualityComparesEveryFieldAndFractionsAsRatios)
{
    // The cross products agree: 30000 * 2002 and 60000 * 1001 are both 60060000.
    EXPECT_EQ(Value(Fraction(30000, 1001)), Value(Fraction(60000, 2002)));
    // Zero denominators fit the same rule. For 0/0 and 5/0 both products are 0, while 1/0 against
    // 0/1 compares 1 with 0.
    EXPECT_EQ(Value(Fraction(0, 0)), Value(Fraction(5, 0)));
    EXPECT_NE(Value(Fraction(1, 0)), Value(Fraction(0, 1)));
    EXPECT_NE(Value(Fraction(1, 2)), Value(Fraction(1, 3)));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    Value notANumber(nan);
    // Comparing an object with itself must still give NaN's answer, so equality cannot take a
    // shortcut for equal addresses.
    EXPECT_NE(notANumber, notANumber);

    EXPECT_NE(Value(bytes({1}), "a"), Value(bytes({1}), "b"));
    EXPECT_NE(Value(bytes({1}), "a"), Value(bytes({2}), "a"));
    EXPECT_EQ(Value(bytes({1}), "a"), Value(bytes({1}), "a"));
    EXPECT_NE(Value(0), Value(false)); // different kinds, both fields reset
    EXPECT_NE(Value(""), Value());
}

TEST(Value, OrderIsKindFirstThenDatum)
{
    // Any string is less than any number, whatever their contents.
    EXPECT_LT(Value("zzz"), Value(-1e300));
    // Together with the line above and the one below, this fixes the order of kinds as empty,
    // string, number, bool.
    EXPECT_LT(Value(), Value(""));
    EXPECT_LT(Value(1e300), Value(false));
    EXPECT_FALSE(Value() < Value());

    EXPECT_LT(Value("B"), Value("a"));
    // As signed chars, 0xc3 would be -61 and sort before 0x7f.
    EXPECT_LT(Value("\x7f"), Value("\xc3\xa4")); // byte-wise, unsigned
    EXPECT_LT(Value(1), Value(2));
    EXPECT_LT(Value(false), Value(true));
    // The MIME type decides before the bytes do: 9 under "a" is less than 1 under "b".
    EXPECT_LT(Value(bytes({9}), "a"), Value(bytes({1}), "b"));
    EXPECT_LT(Value(bytes({1, 2}), "a"), Value(bytes({1, 2, 0}), "a")); // a proper prefix is less
    EXPECT_LT(Value(bytes({0x7f}), "a"), Value(bytes({0x80}), "a"));
    // 30000/1001 is about 29.97, so it is below 30 although its numerator is larger.
    EXPECT_LT(Value(Fraction(30000, 1001)), Value(Fraction(30, 1)));
    EXPECT_FALSE(Value(Fraction(1, 2)) < Value(Fraction(2, 4)));
    EXPECT_LT(Value(Poco::Timestamp(1)), Value(Poco::Timestamp(2)));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(Value(nan) < Value(1));
    // NaN is neither less than 1 nor greater, nor equal to it, so for numbers the lack of an order
    // in both directions does not imply equality.
    EXPECT_FALSE(Value(1) < Value(nan));
}

TEST(Value, IntValueRoundsHalfAwayFromZero)
{
    // 2.5 giving 3 rules out rounding halves to even, and -1.5 giving -2 rules out adding 0.5 and
    // truncating, which would give -1.
    struct Case
    {
        double number;
        int expected;
    } cases[] = {{1.5, 2}, {-1.5, -2}, {2.5, 3}, {-2.5, -3}, {0.49, 0}, {-0.4, 0}, {7, 7}, {-2147483648.0, INT_MIN}};
    for (const Case& c : cases)
        EXPECT_EQ(Value(c.number).intValue(), c.expected) << c.number;
    // Out of range and NaN do not reach undefined conversions.
    EXPECT_EQ(Value(1e20).intValue(), INT_MAX);
    EXPECT_EQ(Value(-1e20).intValue(), INT_MIN);
    EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()).intValue(), 0);
}

TEST(Value, EmptyValueIsOneSharedObject)
{
    EXPECT_EQ(&Value::emptyValue(), &Value::emptyValue());
    EXPECT_EQ(Value::emptyValue(), Value());
}

TEST(Fraction, FromStringAndToString)
{
    // Blanks around the numbers are accepted. Text without exactly one slash gives 0/0, while a
    // part that is missing or not a number becomes 0 alone, as in "16/" giving 16/0.
    struct Case
    {
        const char* text;
        long long num;
        long long den;
    } cases[] = {
        {"16/9", 16, 9},   {" 16 / 9 ", 16, 9}, {"16:9", 0, 0}, {"16/9/1", 0, 0}, {"", 0, 0},
        {"a/9", 0, 9},     {"16/", 16, 0},     {"-4/3", -4, 3},
    };
    for (const Case& c : cases)
    {
        Fraction f = Fraction::fromString(c.text);
        EXPECT_EQ(f.numerator, c.num) << c.text;
        EXPECT_EQ(f.denominator, c.den) << c.text;
    }
    EXPECT_EQ(Fraction(30000, 1001).toString(), "30000/1001");
}

TEST(PropertyContainer, ReadWriteAndMerge)
{
    Record record;
    const Value fallback("fallback");
    // A missing name gives back the caller's object itself.
    EXPECT_EQ(&record.property("Width", fallback), &fallback);

    record.setProperty("Width", Value(1920));
    record.setProperty("Codec", Value("h264"));
    EXPECT_EQ(record.property("Width", fallback), Value(1920));
    EXPECT_TRUE(record.hasProperty("Width"));
    EXPECT_TRUE(record.hasProperty("Width", Value::eTypeNumber));
    EXPECT_FALSE(record.hasProperty("Width", Value::eTypeString));
    // A missing name does not count as an empty value, even when that kind is asked for.
    EXPECT_FALSE(record.hasProperty("Height", Value::eTypeEmpty));

    record.setProperty("Width", Value(1280));
    EXPECT_EQ(record.property("Width", fallback), Value(1280));

    // setProperties merges: names it lacks stay.
    PropertyContainer::PropertyMap update{{"Height", Value(720)}, {"Codec", Value("hevc")}};
    record.setProperties(update);
    EXPECT_EQ(record.propertyNames(), (Vantrell::Foundation::Set<String>{"Codec", "Height", "Width"}));
    EXPECT_EQ(record.property("Codec", fallback), Value("hevc"));

    record.removeProperty("Width");
    // Removing a name that is not there is no error and leaves the others in place.
    record.removeProperty("Missing");
    EXPECT_FALSE(record.hasProperty("Width"));
    EXPECT_EQ(record.properties().size(), 2u);
}
