// SubRip formatting tags into runs.
#include "SubtitleTestHelpers.h"

#include "Server/Subtitles/SubtitleParsers.h"

#include <gtest/gtest.h>

#include <sstream>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::AttributedText;
using Vantrell::Halvern::Subtitles::parseSRTFormatting;

using SubtitleTest::describe;

// Runs tagged subtitle text through parseSRTFormatting and compares the result, flattened by
// describe, with an expected string. In that string a run is its text in brackets followed by its
// attributes, and " | " stands between runs. One comparison therefore covers where runs split,
// what they carry and what text is dropped. A mismatch prints the input and the loop goes on to
// the next row.
TEST(SRTFormatting, TagsBecomeRunsAsTabled)
{
    struct Case
    {
        // A std::string because the last row holds a NUL, which its explicit length of 8 keeps.
        // The expected "[ab]" shows that parsing ends at that NUL.
        std::string input;
        // Empty when no run is expected, as for the input "<i></i>".
        std::string runs;
    };
    // Closing a tag ends its own attribute, not the latest one opened: in "<i>a<b>b</i>c</b>" the
    // c stays bold after the italic ends. Nested font tags restore the outer colour, so the three
    // runs are red, blue, red. Neighbouring runs are not merged even when neither has attributes:
    // "x</b>y" gives two.
    const Case cases[] = {
        {"plain", "[plain]"},
        {"", ""},
        {"<b>bold</b> plain", "[bold] FONT_WEIGHT: 700 | [ plain]"},
        {"<i>a<b>b</i>c</b>", "[a] FONT_STYLE: 2 | [b] FONT_STYLE: 2, FONT_WEIGHT: 700 | [c] FONT_WEIGHT: 700"},
        {"< b \t>x</b>", "[x] FONT_WEIGHT: 700"},
        {"<\nb\n>x</b>", "[x] FONT_WEIGHT: 700"},
        {"<B>x</B>", "[x]"},
        {"<b>x</ b>y", "[x] FONT_WEIGHT: 700 | [y]"},
        {"<b>x< /b>y", "[xy] FONT_WEIGHT: 700"},
        {"<u>u</u>", "[u] UNDERLINE: 1"},
        {"<font color=\"#FF0000\">red</font> x", "[red] FOREGROUND_COLOR: #FF0000 | [ x]"},
        {"<font  color = \"red\" >r</font >", "[r] FOREGROUND_COLOR: #FF0000"},
        {"<fontcolor=\"blue\">b", "[b] FOREGROUND_COLOR: #0000FF"},
        {"<font color=\"nonsense\">k", "[k] FOREGROUND_COLOR: #000000"},
        {"<font color=\"re\nd\">k", "[k] FOREGROUND_COLOR: #000000"},
        {"<font color=\"a>b\">v", "[v] FOREGROUND_COLOR: #000000"},
        {"<font color=\"#FF0000\" size=\"3\">x</font>", "[x]"},
        {"<font color=\"\">x", "[x]"},
        {"<font size=\"3\">x", "[x]"},
        {"<font color=\"red\"><u>a</u>b</font>", "[a] FOREGROUND_COLOR: #FF0000, UNDERLINE: 1 | [b] FOREGROUND_COLOR: #FF0000"},
        {"<font color=\"red\">a<font color=\"blue\">b</font>c", "[a] FOREGROUND_COLOR: #FF0000 | [b] FOREGROUND_COLOR: #0000FF | [c] FOREGROUND_COLOR: #FF0000"},
        {"I <3 you\nme", "[I ]"},
        {"a < b", "[a ]"},
        {"a < b > c", "[a ] | [ c] FONT_WEIGHT: 700"},
        {"a <", "[a ]"},
        {"x<br>y<s>z<>w", "[xyzw]"},
        {"<<b>x", "[x]"},
        {"x</b>y", "[x] | [y]"},
        {"fish &amp; chips", "[fish &amp; chips]"},
        {"<i></i>", ""},
        {"one\ntwo", "[one\ntwo]"},
        {"a<b\nc", "[a]"},
        {"a<x\n>b", "[a]"},
        {"a<b>b\nc</b>d", "[a] | [b\nc] FONT_WEIGHT: 700 | [d]"},
        {std::string("ab\0<b>cd", 8), "[ab]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe(parseSRTFormatting(String(c.input))), c.runs) << c.input;
}
