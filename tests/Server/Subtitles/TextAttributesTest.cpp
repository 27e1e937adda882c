// Text attributes: word readers, the weight scale, merge, difference, debug text and the
// stack of open tags.
#include "Server/Subtitles/AttributedText.h"
#include "Server/Subtitles/TextAttributes.h"
#include "Server/Subtitles/TextAttributesDelta.h"
#include "Server/Subtitles/TextAttributesStack.h"

#include <gtest/gtest.h>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::AttributedText;
using Vantrell::Halvern::Subtitles::Color;
using Vantrell::Halvern::Subtitles::TextAttributes;
using Vantrell::Halvern::Subtitles::TextAttributesDelta;
using Vantrell::Halvern::Subtitles::TextAttributesStack;

namespace {

typedef TextAttributes TA;

// Sets attribute `bit` to a value no fresh set holds; `variant` picks one of two such values.
void setDistinct(TextAttributes& a, int bit, int variant = 0)
{
    // Gives 11 or 12, which differ from the defaults of a fresh set, such as weight 400 or stretch
    // 0.
    const int n = 11 + variant;
    // The three channels differ from each other, so swapped channels would be noticed: variant 0
    // gives 0B0C0D and variant 1 gives 0C0D0E.
    const Color color(static_cast<uint8_t>(n), static_cast<uint8_t>(n + 1), static_cast<uint8_t>(n + 2));
    const String text = "v" + String::number(n);
    // The case numbers are bit positions in the set mask and must follow the order of the
    // attributes. An attribute added without a case here leaves the set untouched, and the mask
    // check in the first test then fails.
    switch (bit)
    {
    case 0: a.setFontDescription(text); break;
    case 1: a.setFontFamily(text); break;
    case 2: a.setFontSizeRelative(n); break;
    case 3: a.setFontSizeAbsolute(n); break;
    case 4: a.setFontStyle(n); break;
    // The setter keeps 11 as it is; snapping to the weight scale is done by the readers, not here.
    case 5: a.setFontWeight(n); break;
    case 6: a.setFontVariant(n); break;
    case 7: a.setFontStretch(n); break;
    case 8: a.setForegroundColor(color); break;
    case 9: a.setBackgroundColor(color); break;
    case 10: a.setUnderline(n); break;
    case 11: a.setUnderlineColor(color); break;
    case 12: a.setRise(n); break;
    // A boolean has just two values, so variant 1 is the default false again and differs from a
    // fresh set by its mask bit alone.
    case 13: a.setStrikeThrough(variant == 0); break;
    case 14: a.setStrikeThroughColor(color); break;
    // Turned round compared with strike-through, because fallback is true in a fresh set and
    // variant 0 has to differ from that.
    case 15: a.setFallback(variant != 0); break;
    case 16: a.setLanguage(text); break;
    case 17: a.setLetterSpacing(n); break;
    case 18: a.setGravity(n); break;
    case 19: a.setGravityHint(n); break;
    }
}

} // namespace

TEST(TextAttributes, FreshSetHasNothingSetAndTheDefaultValues)
{
    // Attributes that are not set still hold usable defaults, so the value alone does not tell
    // whether somebody chose it; the mask does.
    const TextAttributes fresh;
    EXPECT_EQ(fresh.setMask, 0u);
    EXPECT_EQ(fresh.fontWeight, 400);
    EXPECT_TRUE(fresh.fallback);
    EXPECT_FALSE(fresh.strikeThrough);
    EXPECT_EQ(fresh.fontStretch, 0);
    EXPECT_EQ(fresh.toString(), "");
    for (int bit = 0; bit < TA::ATTRIBUTE_COUNT; ++bit)
    {
        TextAttributes one;
        setDistinct(one, bit);
        // The whole mask is compared, so a setter that marked a second attribute would fail as
        // well. Bit 5, for instance, must give exactly 32.
        EXPECT_EQ(one.setMask, 1u << bit) << bit;
        EXPECT_TRUE(one.isSet(static_cast<TA::Attribute>(1 << bit))) << bit;
    }
}

// Case is ignored and the hyphen in compound words is optional, but a trailing space makes "large
// " unknown. An unknown word gives 0, or 400 for a weight.
TEST(TextAttributes, WordReadersFollowTheirTables)
{
    typedef int32_t (*Reader)(const String&);
    struct Case
    {
        // The readers share one signature, so a single table can hold them all as plain function
        // pointers.
        Reader reader;
        const char* word;
        int32_t expected;
    };
    // A weight may also be a number, which is then snapped to the scale: "550" becomes 600 and
    // "2000" becomes 1000. Leading spaces and trailing text are tolerated, so "600px" gives 600,
    // while text without a number falls back to 400.
    const Case cases[] = {
        {TA::fontSizeFromString, "XX-Large", 3},     {TA::fontSizeFromString, "xxsmall", -3},
        {TA::fontSizeFromString, "x-small", -2},     {TA::fontSizeFromString, "Small", -1},
        {TA::fontSizeFromString, "medium", 0},       {TA::fontSizeFromString, "xlarge", 2},
        {TA::fontSizeFromString, "huge", 0},         {TA::fontSizeFromString, "large ", 0},
        {TA::fontStyleFromString, "Oblique", 1},     {TA::fontStyleFromString, "ITALIC", 2},
        {TA::fontStyleFromString, "normal", 0},      {TA::fontVariantFromString, "Small-Caps", 1},
        {TA::fontVariantFromString, "smallcaps", 1}, {TA::fontVariantFromString, "normal", 0},
        {TA::fontStretchFromString, "ultra-condensed", -4},
        {TA::fontStretchFromString, "ExtraCondensed", -3},
        {TA::fontStretchFromString, "condensed", -2}, {TA::fontStretchFromString, "semi-condensed", -1},
        {TA::fontStretchFromString, "semiexpanded", 1}, {TA::fontStretchFromString, "expanded", 2},
        {TA::fontStretchFromString, "extra-expanded", 3}, {TA::fontStretchFromString, "UltraExpanded", 4},
        {TA::gravityFromString, "EAST", 2},          {TA::gravityFromString, "south", 1},
        {TA::gravityFromString, "north", 3},         {TA::gravityFromString, "west", 4},
        {TA::gravityFromString, "auto", 0},          {TA::gravityHintFromString, "Strong", 1},
        {TA::gravityHintFromString, "line", 2},      {TA::gravityHintFromString, "natural", 0},
        {TA::underlineFromString, "Double", 2},      {TA::underlineFromString, "single", 1},
        {TA::underlineFromString, "low", 3},         {TA::underlineFromString, "error", 4},
        {TA::underlineFromString, "wavy", 0},
        {TA::fontWeightFromString, "BOLD", 700},     {TA::fontWeightFromString, "ultralight", 200},
        {TA::fontWeightFromString, "Light", 300},    {TA::fontWeightFromString, "normal", 400},
        {TA::fontWeightFromString, "UltraBold", 800}, {TA::fontWeightFromString, "heavy", 900},
        {TA::fontWeightFromString, "550", 600},      {TA::fontWeightFromString, "abc", 400},
        {TA::fontWeightFromString, "", 400},         {TA::fontWeightFromString, "0", 100},
        {TA::fontWeightFromString, "2000", 1000},    {TA::fontWeightFromString, "945", 900},
        {TA::fontWeightFromString, "950", 1000},     {TA::fontWeightFromString, "-5", 100},
        {TA::fontWeightFromString, " 700", 700},     {TA::fontWeightFromString, "600px", 600},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.reader(c.word), c.expected) << c.word;
}

// Each pair of rows sits on both sides of a bound: 449 still gives 400, but 450 gives 500. The
// class 380 is narrower than its neighbours and covers 340 to 389. Values beyond either end are
// held at 100 and 1000.
TEST(TextAttributes, WeightsSnapToTheScaleWithEachBoundInTheUpperClass)
{
    // The smallest value is written as a subtraction because 2147483648 does not fit an int.
    const int32_t cases[][2] = {
        {-2147483647 - 1, 100}, {-1, 100}, {149, 100},  {150, 200},  {249, 200},  {250, 300},
        {339, 300},             {340, 380}, {389, 380}, {390, 400},  {449, 400},  {450, 500},
        {549, 500},             {550, 600}, {649, 600}, {650, 700},  {749, 700},  {750, 800},
        {849, 800},             {850, 900}, {949, 900}, {950, 1000}, {2147483647, 1000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TA::fontWeightFromInt(c[0]), c[1]) << c[0];
}

TEST(TextAttributes, MergeCopiesExactlyTheAttributesSetInTheOtherSet)
{
    TextAttributes everything;
    for (int bit = 0; bit < TA::ATTRIBUTE_COUNT; ++bit)
        setDistinct(everything, bit);

    TextAttributes merged = everything;
    // A fresh set carries default values such as weight 400, and merging it must not copy them
    // over the ones already set.
    merged.applyTextAttributes(TextAttributes());
    EXPECT_EQ(merged, everything);

    for (int bit = 0; bit < TA::ATTRIBUTE_COUNT; ++bit)
    {
        TextAttributes one;
        // Uses the second variant so that the value differs from the one already in the full set;
        // with equal values a merge that did nothing would pass.
        setDistinct(one, bit, 1);

        TextAttributes target = everything;
        target.applyTextAttributes(one);
        // The expected set is built with the setter instead of the merge, and it differs from the
        // full set in this one attribute, so a stray copy of another would show.
        TextAttributes expected = everything;
        setDistinct(expected, bit, 1);
        EXPECT_EQ(target, expected) << bit;

        TextAttributes fresh;
        // On an empty target the merge has to carry over the mask bit together with the value.
        fresh.applyTextAttributes(one);
        EXPECT_EQ(fresh, one) << bit;
    }
}

// The added set holds new and changed attributes with their new values; the removed set holds
// those missing from the target, with their old values. A change therefore appears once, as added:
// red to blue leaves the removed set empty.
TEST(TextAttributes, DifferenceHoldsAddedChangedAndRemovedAttributes)
{
    TextAttributes bold;
    bold.setFontWeight(700);
    TextAttributes normalWeight;
    // The same number as the default, but marked as set, so going there from a fresh set counts as
    // an addition.
    normalWeight.setFontWeight(400);
    TextAttributes red;
    red.setForegroundColor(Color(255, 0, 0));
    TextAttributes boldRed = bold;
    boldRed.applyTextAttributes(red);
    TextAttributes boldBlue = bold;
    boldBlue.setForegroundColor(Color(0, 0, 255));
    TextAttributes struck;
    struck.setStrikeThrough(true);
    TextAttributes notStruck;
    // Switching off explicitly is a change of value and lands in the added set; leaving the
    // attribute out would land in the removed one.
    notStruck.setStrikeThrough(false);

    struct Case
    {
        const char* what;
        TextAttributes from, to;
        std::string added, removed;
    };
    const Case cases[] = {
        {"equal sets", boldRed, boldRed, "", ""},
        {"fresh sets", TextAttributes(), TextAttributes(), "", ""},
        {"bold to fresh", bold, TextAttributes(), "", "FONT_WEIGHT: 700"},
        {"fresh to weight 400", TextAttributes(), normalWeight, "FONT_WEIGHT: 400", ""},
        {"bold to red", bold, red, "FOREGROUND_COLOR: #FF0000", "FONT_WEIGHT: 700"},
        {"red to blue, bold kept", boldRed, boldBlue, "FOREGROUND_COLOR: #0000FF", ""},
        {"strike-through off", struck, notStruck, "STRIKE_THROUGH: 0", ""},
    };
    for (const Case& c : cases)
    {
        const TextAttributesDelta delta(c.from, c.to);
        EXPECT_EQ(delta.added.toString(), c.added) << c.what;
        EXPECT_EQ(delta.removed.toString(), c.removed) << c.what;
    }

    // The removed set carries the old value even when an equal value is set again elsewhere.
    TextAttributes allSet;
    for (int bit = 0; bit < TA::ATTRIBUTE_COUNT; ++bit)
        setDistinct(allSet, bit);
    // Goes through all attributes at once, away and back again, so one that the comparison forgot
    // would be missing from one of the two sets.
    const TextAttributesDelta gone(allSet, TextAttributes());
    EXPECT_EQ(gone.removed, allSet);
    EXPECT_EQ(gone.added, TextAttributes());
    const TextAttributesDelta back(TextAttributes(), allSet);
    EXPECT_EQ(back.added, allSet);
    EXPECT_EQ(back.removed, TextAttributes());
}

TEST(TextAttributes, DebugTextNamesEachSetAttributeInBitOrder)
{
    TextAttributes blueBackground;
    blueBackground.setBackgroundColor(Color(0, 0, 255));
    TextAttributes boldRed;
    // The colour is set before the weight, yet the text names the weight first: the order comes
    // from the bits, not from the calls.
    boldRed.setForegroundColor(Color(255, 0, 0));
    boldRed.setFontWeight(700);
    TextAttributes all;
    for (int bit = 0; bit < TA::ATTRIBUTE_COUNT; ++bit)
        setDistinct(all, bit);

    // Colours print as # and six capital hex digits, so 11, 12, 13 reads #0B0C0D. Booleans print
    // as 1 or 0, and fallback shows 0 because variant 0 switches it off.
    const std::pair<TextAttributes, std::string> cases[] = {
        {TextAttributes(), ""},
        {blueBackground, "BACKGROUND_COLOR: #0000FF"},
        {boldRed, "FONT_WEIGHT: 700, FOREGROUND_COLOR: #FF0000"},
        {all,
         "FONT_DESCRIPTION: v11, FONT_FAMILY: v11, FONT_SIZE_RELATIVE: 11, FONT_SIZE_ABSOLUTE: 11, "
         "FONT_STYLE: 11, FONT_WEIGHT: 11, FONT_VARIANT: 11, FONT_STRETCH: 11, FOREGROUND_COLOR: #0B0C0D, "
         "BACKGROUND_COLOR: #0B0C0D, UNDERLINE: 11, UNDERLINE_COLOR: #0B0C0D, RISE: 11, STRIKE_THROUGH: 1, "
         "STRIKE_THROUGH_COLOR: #0B0C0D, FALLBACK: 0, LANGUAGE: v11, LETTER_SPACING: 11, GRAVITY: 11, "
         "GRAVITY_HINT: 11"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.first.toString(), c.second);

    TextAttributes negative;
    negative.setRise(-5000);
    EXPECT_EQ(negative.toString(), "RISE: -5000");
}

TEST(TextAttributesStack, ClosingEndsOnlyTheMostRecentTagOfItsKind)
{
    TextAttributes italic;
    italic.setFontStyle(2);
    TextAttributes bold;
    bold.setFontWeight(700);
    TextAttributes red;
    red.setForegroundColor(Color(255, 0, 0));
    TextAttributes blue;
    blue.setForegroundColor(Color(0, 0, 255));

    TextAttributesStack stack;
    EXPECT_EQ(stack.cummulativeAttributes(), TextAttributes());
    stack.pushAttributes(italic);
    stack.pushAttributes(red);
    stack.pushAttributes(bold);
    // The second colour covers the red one without replacing it; red stays in the stack and shows
    // again once blue is removed.
    stack.pushAttributes(blue);
    EXPECT_EQ(stack.cummulativeAttributes().toString(), "FONT_STYLE: 2, FONT_WEIGHT: 700, FOREGROUND_COLOR: #0000FF");

    // Out of order: the italic below everything ends; the others stay.
    stack.removeAttributes(TA::FONT_STYLE);
    EXPECT_EQ(stack.cummulativeAttributes().toString(), "FONT_WEIGHT: 700, FOREGROUND_COLOR: #0000FF");
    // The topmost colour ends, uncovering the red one below.
    stack.removeAttributes(TA::FOREGROUND_COLOR);
    EXPECT_EQ(stack.cummulativeAttributes().toString(), "FONT_WEIGHT: 700, FOREGROUND_COLOR: #FF0000");
    // Nothing holds underline: nothing changes.
    stack.removeAttributes(TA::UNDERLINE);
    EXPECT_EQ(stack.cummulativeAttributes().toString(), "FONT_WEIGHT: 700, FOREGROUND_COLOR: #FF0000");
    // Two bits at once.
    stack.removeAttributes(TA::FONT_WEIGHT | TA::FOREGROUND_COLOR);
    // The bold and the red entry were pushed separately, and one call with both bits ends both,
    // which leaves nothing on the stack.
    EXPECT_EQ(stack.cummulativeAttributes(), TextAttributes());
    EXPECT_TRUE(stack.empty());

    stack.pushAttributes(bold);
    stack.pushAttributes(italic);
    // Popping takes the newest entry whatever it holds: here the italic goes and the bold below it
    // stays.
    stack.popAttributes();
    EXPECT_EQ(stack.cummulativeAttributes().toString(), "FONT_WEIGHT: 700");
    stack.popAttributes();
    // The pop before this one took the last entry, so this one meets an empty stack and must
    // change nothing.
    stack.popAttributes();
    EXPECT_TRUE(stack.empty());
    EXPECT_EQ(stack.cummulativeAttributes(), TextAttributes());
}

TEST(AttributedText, RunsKeepTheirOrderAndCompleteAttributes)
{
    TextAttributes bold;
    bold.setFontWeight(700);
    AttributedText text;
    EXPECT_TRUE(text.empty());
    // A line break inside the text does not split the run, so the two appends give two runs.
    text.append(bold, "a\n");
    text.append(AttributedText::Run(TextAttributes(), "b"));
    // Stops the test on a wrong count, because the checks below dereference the first run.
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text.text(), "a\nb");
    EXPECT_EQ(text.begin()->attributes.fontWeight, 700);

    // The copy has its own runs: appending to it leaves the first text at two, and the differing
    // number of runs makes the two unequal.
    AttributedText copy = text;
    copy.append(bold, "c");
    EXPECT_EQ(text.size(), 2u);
    EXPECT_NE(copy, text);
}
