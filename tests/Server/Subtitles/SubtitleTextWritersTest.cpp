// ASS and WebVTT text: the style lines, the override codes and cue text the exporters write,
// and the ASS dialogue reader.
#include "Server/Subtitles/ASSExporter.h"
#include "Server/Subtitles/ASSParser.h"
#include "Server/Subtitles/ASSStyle.h"
#include "Server/Subtitles/WebVTTExporter.h"

#include "SubtitleTestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Vantrell::Halvern::Subtitles;
using Vantrell::Foundation::String;

namespace {

using SubtitleTest::describe;

// U+00A0 in UTF-8. Being a std::string, it lets the tables below join it to literals with +.
const std::string NBSP = "\xC2\xA0";

// Builds a set inside an expression, so that a table row can hold it. It starts from a fresh set,
// so just the attributes touched by the callback are marked as set.
TextAttributes with(const std::function<void(TextAttributes&)>& set)
{
    TextAttributes attributes;
    set(attributes);
    return attributes;
}

// Appends the runs in list order without merging or dropping any, so a run with empty text is a
// different input from a text with no runs.
AttributedText runs(const std::vector<std::pair<TextAttributes, std::string>>& list)
{
    AttributedText text;
    for (const auto& run : list)
        text.append(run.first, run.second);
    return text;
}

} // namespace

TEST(ASSStyleText, DefaultStyleLineAndColours)
{
    EXPECT_EQ(ASSStyle::getFormat().str(), "Format:Name,Fontname,Fontsize,PrimaryColour,OutlineColour,BackColour,"
                                           "Bold,Italic,BorderStyle,Outline,Shadow,Alignment,MarginL,MarginR,MarginV\n");
    // The first two digits of a colour are 255 minus the alpha: an outline alpha of 192 gives 63,
    // written 3F. Bold is written as -1 when on, whereas italic is written as 1, as the custom
    // style below shows.
    EXPECT_EQ(ASSStyle().getStyle("Default").str(),
              "Style:Default,Arial,38,&H00FFFFFF,&H3F000000,&H7F000000,-1,0,1,2.5,0,2,20,20,20\n");

    ASSStyle custom;
    custom.fontName = "DejaVu Sans";
    custom.fontSize = 21.5f;
    custom.bold = false;
    custom.italic = true;
    // Colours are written blue, green, red, so 255, 128, 0 becomes 0080FF after the alpha digits.
    custom.primaryColour = Color(255, 128, 0);
    // The two extremes of the inverted alpha: 255 is written as 00 and 0 as FF.
    custom.outlineAlpha = 255;
    custom.backAlpha = 0;
    custom.shadowDepth = 1.25f;
    // One value serves both the left and the right margin, hence 7,7,9 at the end of the line.
    custom.horizontalMargin = 7;
    custom.verticalMargin = 9;
    EXPECT_EQ(custom.getStyle("S").str(),
              "Style:S,DejaVu Sans,21.5,&H000080FF,&H00000000,&HFF000000,0,1,1,2.5,1.25,2,7,7,9\n");

    // The last argument decides whether the alpha digits are written; without them the colour has
    // six digits and the alpha passed in has no effect.
    EXPECT_EQ(colorToASS(Color(255, 255, 255), 255, true).str(), "&H00FFFFFF");
    EXPECT_EQ(colorToASS(Color(0, 0, 0), 192, true).str(), "&H3F000000");
    EXPECT_EQ(colorToASS(Color(255, 0, 0), 255, false).str(), "&H0000FF");
}

// Runs the same texts through both exporters. ASS writes the change from the previous run, and
// going back to plain restores the default style's value, such as \fs38 or \fnArial. Neither
// exporter closes what is still open after the last run.
TEST(ASSExporterText, RunsBecomeOverrideCodesAndText)
{
    const TextAttributes plain;
    const TextAttributes bold = with([](TextAttributes& a) { a.setFontWeight(700); });
    struct Case
    {
        const char* name;
        AttributedText text;
        std::string ass;
        // A cue with text starts with a line break, and &lrm; opens each run and each line after a
        // break. An empty line is filled with &nbsp;, and colour, family, size and strike-through
        // leave no trace.
        std::string webvtt;
    };
    const Case cases[] = {
        {"plain", runs({{plain, "Hello"}}), "Hello", "\n&lrm;Hello"},
        {"bold then plain", runs({{bold, "a"}, {plain, "b"}}), "{\\b700}a{\\b0}b", "\n<b>&lrm;a</b>&lrm;b"},
        {"weight above 900", runs({{with([](TextAttributes& a) { a.setFontWeight(1000); }), "x"}}), "{\\b900}x",
         "\n<b>&lrm;x"},
        {"weight 400", runs({{with([](TextAttributes& a) { a.setFontWeight(400); }), "x"}}), "{\\b400}x",
         "\n<b>&lrm;x"},
        {"colour and back", runs({{with([](TextAttributes& a) { a.setForegroundColor(Color(255, 128, 0)); }), "o"},
                                  {plain, "w"}}),
         "{\\c&H0080FF&}o{\\c&HFFFFFF&}w", "\n&lrm;o&lrm;w"},
        {"line break", runs({{plain, "a\nb"}}), "a\\Nb", "\n&lrm;a\n&lrm;b"},
        {"markup characters", runs({{plain, "a < b & c > d"}}), "a < b & c > d", "\n&lrm;a &lt; b &amp; c &gt; d"},
        {"empty line", runs({{plain, "a\n\nb"}}), "a\\N\\Nb", "\n&lrm;a\n&lrm;&nbsp;\n&lrm;b"},
        {"marks and no-break space", runs({{plain, "\xE2\x80\x8Ex\xE2\x80\x8F" + NBSP}}), "\xE2\x80\x8Ex\xE2\x80\x8F" + NBSP,
         "\n&lrm;&lrm;x&rlm;&nbsp;"},
        {"no runs", AttributedText(), "", ""},
        {"empty run", runs({{plain, ""}}), "", ""},
        {"italic, underline, strike", runs({{with([](TextAttributes& a) {
                                                 // Style 2 is the value the word reader gives for
                                                 // italic. The three codes share one pair of braces,
                                                 // both when they start and when they end.
                                                 a.setFontStyle(2);
                                                 a.setUnderline(1);
                                                 a.setStrikeThrough(true);
                                             }),
                                             "x"},
                                            {plain, "y"}}),
         "{\\i1\\u1\\s1}x{\\i0\\u0\\s0}y", "\n<i><u>&lrm;x</i></u>&lrm;y"},
        {"style 0 and underline 0", runs({{with([](TextAttributes& a) {
                                               // These equal the values of a fresh set but are
                                               // marked as set, so ASS still writes a code for each
                                               // of them.
                                               a.setFontStyle(0);
                                               a.setUnderline(0);
                                               a.setStrikeThrough(false);
                                           }),
                                           "x"}}),
         "{\\i0\\u0\\s0}x", "\n</i></u>&lrm;x"},
        {"family and back", runs({{with([](TextAttributes& a) { a.setFontFamily("Monospace"); }), "m"}, {plain, "n"}}),
         "{\\fnMonospace}m{\\fnArial}n", "\n&lrm;m&lrm;n"},
        {"absolute size and back", runs({{with([](TextAttributes& a) { a.setFontSizeAbsolute(12); }), "s"}, {plain, "n"}}),
         "{\\fs12}s{\\fs38}n", "\n&lrm;s&lrm;n"},
        {"open at the end", runs({{plain, "a"}, {bold, "b"}}), "a{\\b700}b", "\n&lrm;a<b>&lrm;b"},
    };
    // One exporter of each kind serves all cases: every conversion starts from plain, so bold left
    // open by one case does not reach the next.
    const ASSExporter ass;
    const WebVTTExporter webvtt;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ass.attributedTextToString(c.text).str(), c.ass);
        EXPECT_EQ(webvtt.attributedTextToString(c.text).str(), c.webvtt);
    }
}

TEST(ASSExporterText, RelativeSizesScaleTheStyleSize)
{
    const ASSExporter exporter;
    // The sizes fit a factor of 1.2 per step from the style's 38, rounded to whole numbers: 38 x
    // 1.2 = 45.6 gives 46, and 38 / 1.2 / 1.2 = 26.4 gives 26.
    const std::pair<int, const char*> steps[] = {{1, "46"}, {2, "55"}, {3, "66"}, {-1, "32"}, {-2, "26"}, {-3, "22"}};
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.first);
        const TextAttributes size = with([&](TextAttributes& a) { a.setFontSizeRelative(step.first); });
        // The new attributes come first and the previous ones second; the check below swaps them
        // to test the way back.
        EXPECT_EQ(exporter.encodeAttributes(size, TextAttributes(), exporter.style).str(),
                  std::string("{\\fs") + step.second + "}");
        // Dropping a relative and an absolute size together restores the style's size once.
        TextAttributes both = size;
        both.setFontSizeAbsolute(10);
        EXPECT_EQ(exporter.encodeAttributes(TextAttributes(), both, exporter.style).str(), "{\\fs38}");
    }
}

TEST(ASSExporterText, HeaderAndNumberedBlocks)
{
    ASSExporter exporter;
    // The header takes its colour from the exporter's own style, so the style has to be changed
    // before the prefix is asked for.
    exporter.style.primaryColour = Color(0, 255, 0);
    EXPECT_EQ(exporter.getPrefix().str(),
              "[Script Info]\nScriptType: v4.00\nPlayResX: 800\n\n[V4+ Styles]\n" + ASSStyle::getFormat().str() +
                  "Style:Default,Arial,38,&H0000FF00,&H3F000000,&H7F000000,-1,0,1,2.5,0,2,20,20,20\n\n");
    // The leading number counts the blocks made so far, starting at 0. The order of these two
    // calls therefore matters, and the exporter cannot be const.
    EXPECT_EQ(exporter.getBlockData(runs({{TextAttributes(), "one"}})).str(), "0,,Default,,0000,0000,0000,,one");
    EXPECT_EQ(exporter.getBlockData(runs({{TextAttributes(), "two\nlines"}})).str(),
              "1,,Default,,0000,0000,0000,,two\\Nlines");
}

// The text starts after the eighth comma, so the comma in "Hello, world" survives and a block with
// seven commas gives no runs. Drawings between \p1 and \p0 are dropped, codes without a matching
// attribute such as \pos vanish, and a brace that is not closed stays as text.
TEST(ASSParserText, EventBlocksBecomeRuns)
{
    struct Case
    {
        std::string block;
        // Written in the notation of describe(); an empty string means that no run came out, not a
        // run with empty text.
        std::string runs;
    };
    const Case cases[] = {
        {"0,0,Default,,0,0,0,,Hello, world", "[Hello, world]"},
        {"0,0,Default,,0,0,0,Hello", ""},
        {"0,0,Default,,0,0,0,,{\\p1}m 0 0 l 10 0 10 10{\\p0}", ""},
        {"0,0,Default,,0,0,0,,{\\i1}x{\\i0}", "[x] FONT_STYLE: 2"},
        {"0,0,Default,,0,0,0,,{\\b1}x", "[x]"},
        {"0,0,Default,,0,0,0,,{\\fs20}x", "[x]"},
        {"0,0,Default,,0,0,0,,{\\b700}x{\\b0}y", "[x] FONT_WEIGHT: 700 | [y]"},
        {"0,0,Default,,0,0,0,,{\\b1\\i1}x", "[x]"},
        {"0,0,Default,,0,0,0,,{\\u1}x{\\u0}", "[x] UNDERLINE: 1"},
        {"0,0,Default,,0,0,0,,a\\Nb", "[a\nb]"},
        {"0,0,Default,,0,0,0,,a\\nb", "[a\nb]"},
        {"0,0,Default,,0,0,0,,a\\hb", "[a" + NBSP + "b]"},
        {"0,0,Default,,0,0,0,,{unclosed x", "[{unclosed x]"},
        {"0,0,Default,,0,0,0,,{\\pos(1,2)}moved", "[moved]"},
    };
    const ASSParser parser;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.block);
        EXPECT_EQ(describe(parser.parseEntry(c.block)), c.runs);
    }
}
