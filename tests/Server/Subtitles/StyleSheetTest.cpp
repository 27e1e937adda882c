// The style-sheet model, parser and printer: what texts parse into, the printed form, the
// warnings of the recovery.
#include "StyleSheetCases.h"
#include "StyleSheetReadBack.h"
#include "Server/Subtitles/StyleSheet.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::StyleSheet;

namespace {

// Checks the style sheet from both ends: text goes in through parse() and comes out of toString(),
// and sheets put together field by field are printed without the parser. The table from
// parseCases() drives two tests, one on the printed text and the warnings, one that feeds the
// printed text back in and compares the sheets. Small builders make values, properties and
// selector segments, so that what is expected of the printer doesn't hang on the parser. Warnings
// are counted from a log capture, which has to exist before the parse it watches.
int warnings(const PelloroTest::LogCapture& capture)
{
    int count = 0;
    // Only messages of exactly warning priority count; an error from the same source would not
    // raise the number.
    for (const PelloroTest::CapturedMessage& captured : capture.messages("subtitle.parser"))
        if (captured.message.priority() == Vantrell::Halvern::Logging::Message::PRIORITY_WARNING)
            ++count;
    return count;
}

// Starts from an empty sheet each time, because parse() adds to what a sheet already holds.
StyleSheet parsed(const std::string& text)
{
    StyleSheet sheet;
    sheet.parse(String(text));
    return sheet;
}

// With an empty function the text prints bare or quoted, depending on its characters; with one, as
// in ("x.png", "url"), it prints unquoted in brackets: url(x.png).
StyleSheet::Value stringValue(const char* text, const char* function = "")
{
    StyleSheet::Value value;
    value.type = StyleSheet::Value::TypeString;
    value.text = text;
    value.function = function;
    return value;
}

StyleSheet::Value numberValue(double number, const char* unit = "")
{
    StyleSheet::Value value;
    value.type = StyleSheet::Value::TypeNumber;
    value.number = number;
    value.unit = unit;
    return value;
}

StyleSheet::Property property(const char* name, std::initializer_list<StyleSheet::Value> values)
{
    StyleSheet::Property result;
    result.name = name;
    for (const StyleSheet::Value& value : values)
        result.values.pushBack(value);
    return result;
}

// The name may be empty: segment("", {"note"}) stands for ".note".
StyleSheet::SelectorSegment segment(const char* name, std::initializer_list<const char*> classes = {})
{
    StyleSheet::SelectorSegment result;
    result.name = name;
    for (const char* c : classes)
        result.classes.pushBack(c);
    return result;
}

// A sheet of root properties printed, without its ";\n".
std::string printedValues(std::initializer_list<StyleSheet::Value> values)
{
    StyleSheet sheet;
    sheet.properties.pushBack(property("p", values));
    // The one property makes the text at least "p:;\n" long, so size() - 2 below can't wrap
    // around. For the number 12 it is "p: 12;\n", cut to "p: 12".
    const std::string text = sheet.toString().str();
    return text.substr(0, text.size() - 2);
}

} // namespace

TEST(StyleSheet, TextsParseIntoTheSheetsTheyPrintAs)
{
    for (const StyleSheetTest::ParseCase& c : StyleSheetTest::parseCases())
    {
        // A new capture for each case keeps the warnings of earlier cases out of the count.
        PelloroTest::LogCapture capture;
        EXPECT_EQ(parsed(c.text).toString().str(), c.printed) << c.what;
        // Counts what the parse in the check above logged, so the two checks can't change places.
        EXPECT_EQ(warnings(capture), c.warnings) << c.what;
    }
}

// A printed sheet reads back as the sheet it came from (a punctuation character of a name as
// "?"), and from then on prints the same text again.
TEST(StyleSheet, PrintedSheetsReadBackAlike)
{
    for (const StyleSheetTest::ParseCase& c : StyleSheetTest::parseCases())
    {
        const StyleSheet original = parsed(c.text);
        const StyleSheet read = parsed(original.toString().str());
        EXPECT_EQ(StyleSheetTest::ReadBack().difference(original, read), "") << c.what;
        // A second round is needed because the first print may have changed a name; only from here
        // on must the sheet and its text stay fixed.
        const StyleSheet again = parsed(read.toString().str());
        EXPECT_EQ(StyleSheetTest::ReadBack().difference(read, again), "") << c.what;
        EXPECT_EQ(again.toString(), read.toString()) << c.what;
    }
}

TEST(StyleSheet, ParsedFieldsHoldTheirKinds)
{
    // No blank separates the selector's parts, so they all land in one segment; a blank would
    // start a second one, as in "p .note".
    const StyleSheet sheet = parsed("a#b.c.d:e::f:!g[h=i] /* x */ { b: 1px -3 50% #abc hsv(1,2,3,4) \"s\" url( x.png ) }");
    // The size checks are ASSERTs because the lines after them index into these lists.
    ASSERT_EQ(sheet.ruleSets.size(), 1u);
    ASSERT_EQ(sheet.ruleSets[0].selectors.size(), 1u);
    ASSERT_EQ(sheet.ruleSets[0].selectors[0].segments.size(), 1u);
    const StyleSheet::SelectorSegment& s = sheet.ruleSets[0].selectors[0].segments[0];
    EXPECT_EQ(s.name, "a");
    EXPECT_EQ(s.id, "b");
    EXPECT_EQ(*s.classes, (std::vector<String>{"c", "d"}));
    // Only the first colon introduces a pseudo-class: in "::f" the second one stays in the name,
    // as does the "!" of "!g".
    EXPECT_EQ(*s.pseudoClasses, (std::vector<String>{"e", ":f", "!g"}));
    EXPECT_EQ(*s.attributes, (std::vector<String>{"h=i"}));

    ASSERT_EQ(sheet.ruleSets[0].properties.size(), 1u);
    const auto& values = sheet.ruleSets[0].properties[0].values;
    ASSERT_EQ(values.size(), 7u);
    EXPECT_EQ(values[0].type, StyleSheet::Value::TypeNumber);
    EXPECT_EQ(values[0].number, 1);
    EXPECT_EQ(values[0].unit, "px");
    EXPECT_EQ(values[1].number, -3);
    EXPECT_TRUE(values[1].unit.empty());
    EXPECT_EQ(values[2].type, StyleSheet::Value::TypePercentage);
    EXPECT_EQ(values[2].percentage, 50);
    EXPECT_EQ(values[3].type, StyleSheet::Value::TypeRGBA);
    // Each digit of the short form is doubled: #abc is aa, bb, cc, which is 170, 187, 204. The
    // alpha that isn't given becomes 255.
    EXPECT_EQ((std::vector<int>{values[3].red, values[3].green, values[3].blue, values[3].alpha}),
              (std::vector<int>{170, 187, 204, 255}));
    EXPECT_EQ(values[4].type, StyleSheet::Value::TypeHSVA);
    // hsv() also takes a fourth argument, which becomes the alpha.
    EXPECT_EQ((std::vector<int>{values[4].hue, values[4].saturation, values[4].brightness, values[4].alpha}),
              (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(values[5].type, StyleSheet::Value::TypeString);
    EXPECT_EQ(values[5].text, "s");
    EXPECT_TRUE(values[5].function.empty());
    EXPECT_EQ(values[6].function, "url");
    // The blanks inside the brackets of "url( x.png )" are not part of the text.
    EXPECT_EQ(values[6].text, "x.png");
    for (const StyleSheet::Value& value : values)
        EXPECT_TRUE(value.reserved.empty());
}

TEST(StyleSheet, ParsingAppendsToWhatTheSheetHolds)
{
    StyleSheet sheet;
    sheet.parse("a { b: c } x: 1");
    sheet.parse("d { e: f } y: 2");
    // Rule sets and root properties are kept in separate lists and the rule sets print first, so
    // "d" from the second text comes before "x" from the first.
    EXPECT_EQ(sheet.toString(), "a {\n\tb: c;\n}\nd {\n\te: f;\n}\nx: 1;\ny: 2;\n");
}

TEST(StyleSheet, PrintsRuleSetsAsTheWidgetToolkitReadsThem)
{
    StyleSheet sheet;
    EXPECT_EQ(sheet.toString(), "");

    StyleSheet::Selector first;
    StyleSheet::SelectorSegment hovered = segment("a", {"b"});
    hovered.pseudoClasses.pushBack("hover");
    first.segments.pushBack(hovered);
    StyleSheet::Selector second;
    StyleSheet::SelectorSegment withId;
    withId.id = "c";
    second.segments.pushBack(withId);
    // Green and blue are left as constructed; the expected "rgba(255,0,0,255)" relies on their
    // being 0.
    StyleSheet::Value red;
    red.type = StyleSheet::Value::TypeRGBA;
    red.red = 255;
    red.alpha = 255;
    StyleSheet::RuleSet ruleSet;
    ruleSet.selectors.pushBack(first);
    ruleSet.selectors.pushBack(second);
    ruleSet.properties.pushBack(property("color", {red}));
    sheet.ruleSets.pushBack(ruleSet);
    EXPECT_EQ(sheet.toString(), "a.b:hover,\n#c {\n\tcolor: rgba(255,0,0,255);\n}\n");

    // A descendant chain against one segment with a class.
    StyleSheet chains;
    StyleSheet::Selector chain;
    chain.segments.pushBack(segment("p"));
    chain.segments.pushBack(segment("", {"note"}));
    StyleSheet::Selector single;
    single.segments.pushBack(segment("p", {"note"}));
    StyleSheet::RuleSet both;
    both.selectors.pushBack(chain);
    both.selectors.pushBack(single);
    both.properties.pushBack(property("none", {}));
    // A value nobody filled in prints as nothing, but the blank before it stays, hence the two
    // blanks in "empty:  ;".
    both.properties.pushBack(property("empty", {StyleSheet::Value(), StyleSheet::Value()}));
    chains.ruleSets.pushBack(both);
    EXPECT_EQ(chains.toString(), "p .note,\np.note {\n\tnone:;\n\tempty:  ;\n}\n");
}

TEST(StyleSheet, PrintsValuesByKind)
{
    struct Case
    {
        StyleSheet::Value value;
        const char* printed;
    };
    StyleSheet::Value percentage;
    percentage.type = StyleSheet::Value::TypePercentage;
    percentage.percentage = 50;
    StyleSheet::Value hsva;
    hsva.type = StyleSheet::Value::TypeHSVA;
    hsva.hue = 1;
    hsva.saturation = 2;
    hsva.brightness = 3;
    hsva.alpha = 4;
    // 10 to the power of 309, just above the largest double (about 1.8e308). It needs a variable
    // of its own because the table keeps only a pointer to its characters.
    const std::string huge = "1" + std::string(309, '0');
    // Words of letters and inner hyphens print bare; blanks, underscores, letters outside ASCII or
    // a leading number bring quotes. A hex escape ends in a blank so that the next character isn't
    // read as another digit: a backslash before "d" prints as "\5c d", since "\5cd" would name a
    // different character. A unit starting with a digit is escaped the same way, "1x" as "\31 x",
    // or it would run into the number. Numbers never use an exponent, and 2.99999999 is rounded to
    // 3.
    const Case cases[] = {
        {stringValue("bold"), "bold"},
        {stringValue("x-small"), "x-small"},
        {stringValue("Arial Black"), "\"Arial Black\""},
        {stringValue("my_font"), "\"my_font\""},
        {stringValue("caf\xC3\xA9"), "\"caf\xC3\xA9\""},
        {stringValue(""), ""},
        {stringValue("a\tb\"c\\d'\a\b\v\f\r\n"), "\"a\\tb\\\"c\\5c d'\\7 \\8 \\b \\c \\r\\n\""},
        {stringValue("12"), "\"12\""},
        {stringValue("-1x"), "\"-1x\""},
        {stringValue("x.png", "url"), "url(x.png)"},
        {stringValue("a \"b\"", "f"), "f(a \"b\")"},
        {numberValue(12), "12"},
        {numberValue(12.5), "12.5"},
        {numberValue(0.1), "0.1"},
        {numberValue(-0.5), "-0.5"},
        {numberValue(2.99999999), "3"},
        {numberValue(-1.99999999), "-2"},
        {numberValue(1.5, "em"), "1.5em"},
        {numberValue(3e9), "3000000000"},
        {numberValue(-3e9, "px"), "-3000000000px"},
        {numberValue(1e16), "10000000000000000"},
        {numberValue(-1.5e20, "px"), "-150000000000000000000px"},
        {numberValue(1e15 + 0.5), "1000000000000000.5"},
        {numberValue(HUGE_VAL), huge.c_str()}, // more digits than a double holds read as infinite
        {numberValue(1, "1x"), "1\\31 x"},
        {percentage, "50%"},
        {hsva, "hsva(1,2,3,4)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(printedValues({c.value}), std::string("p: ") + c.printed) << c.printed;

    StyleSheet roots;
    roots.properties.pushBack(property("a", {numberValue(1)}));
    roots.properties.pushBack(property("b", {stringValue("c"), numberValue(2, "px")}));
    EXPECT_EQ(roots.toString(), "a: 1;\nb: c 2px;\n");
}

TEST(StyleSheet, ResetKeepsOnlyPercentageAndFunction)
{
    StyleSheet::Value value = stringValue("x", "f");
    value.number = 3;
    value.percentage = 4;
    value.unit = "px";
    value.reserved = "r";
    // Every colour field gets a value other than 0, so that the sum checked at the end shows any
    // field reset() leaves alone.
    value.red = value.green = value.blue = value.hue = value.saturation = value.brightness = value.alpha = 9;
    value.reset(StyleSheet::Value::TypeNumber);
    EXPECT_EQ(value.type, StyleSheet::Value::TypeNumber);
    EXPECT_EQ(value.number, 0);
    // Percentage and function outlive a reset, so code that reuses a value must set or clear them
    // itself.
    EXPECT_EQ(value.percentage, 4);
    EXPECT_EQ(value.function, "f");
    EXPECT_TRUE(value.text.empty() && value.unit.empty() && value.reserved.empty());
    EXPECT_EQ(value.red + value.green + value.blue + value.hue + value.saturation + value.brightness + value.alpha, 0);
}
