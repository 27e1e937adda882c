// Style-sheet texts with what the parser makes of them: the sheet printed back, and the
// number of warnings it logs. Shared by the parser's table test and the GUI test that gives
// every printed sheet to Qt.
#pragma once

#include <string>
#include <vector>

namespace StyleSheetTest {

// Holds a table that pairs style-sheet source with its normalised printed form, so a test can
// check parsing and printing with one string comparison. The rows run from plain rule sets through
// selectors, numbers, colours and escapes to malformed text, where they fix how much of the sheet
// survives an error. parseCases hands the same table to every caller. A test may also use only the
// source texts, as the fuzz test does when it parses each prefix of them.
struct ParseCase
{
    // Names the rule that the row pins down, for use in failure messages.
    const char* what;
    // A std::string so that a row can contain a NUL: the row built with an explicit length of 22
    // has one after its first rule set, and the expected print stops there. Its size also counts
    // the bytes after the NUL, so taking prefixes up to size() covers them.
    std::string text;
    // Normalised, not a copy of the source: selectors are split over lines, properties are
    // indented by a tab, and comments are gone. Rule sets print before root properties whatever
    // their order in the source, so "x: 1; a { b: c }" ends with "x: 1;". Empty when nothing was
    // kept.
    std::string printed;
    // Independent of how much was lost. The at-rule row prints nothing and expects 0, while the
    // row "a bad property in a block" keeps two properties and expects 2, one for each property
    // dropped.
    int warnings;
    // Qt cannot read a control character in a function name or a class beginning with a digit,
    // however it is written: it decodes hexadecimal escapes before it reads the sheet.
    bool qtReadsIt = true;
};

// Inline, so that several test sources can include this header without defining the function
// twice.
inline const std::vector<ParseCase>& parseCases()
{
    // Built on the first call and kept until the program ends. Worked colours: #abc doubles each
    // digit, so aa, bb, cc print as 170,187,204. In rgba(10%, 20%, 30%, 0.5) the percentages are
    // of 255 and round to 26, 51 and 77, while the alpha 0.5 rounds to 1. Channels are held to 0
    // to 255: rgb(-5, 300, x) gives 0, 255 and, for the unreadable x, 0. Channels left out are 0
    // and a missing alpha is 255, so rgb(255) prints as rgba(255,0,0,255). The hue 359 is likewise
    // cut to 255.
    static const std::vector<ParseCase> cases = {
        {"empty", "", "", 0},
        {"white space only", " \t\r\n\f\v", "", 0},
        {"one rule set", "a { color: red; }", "a {\n\tcolor: red;\n}\n", 0},
        {"bare properties", "color: red; background: blue", "color: red;\nbackground: blue;\n", 0},
        {"a pseudo-class alone is a property", "a:hover", "a: hover;\n", 0},
        {"descendant selector", "p .note { x: 1 }", "p .note {\n\tx: 1;\n}\n", 0},
        {"two blanks between segments", "p  .note { x: 1 }", "", 1},
        {"two selectors", "a, b { x: 1 }", "a,\nb {\n\tx: 1;\n}\n", 0},
        {"selector missing after comma", "a,{ x: 1 }", "", 1},
        {"attribute-only selector", "[x] { y: 1 }", "y: 1;\n", 0},
        {"every segment part", "a#b.c.d:e::f:!g[h=i] {}", "a#b.c.d:e::f:!g[h=i] {\n}\n", 0},
        {"id after class prints first", "a.b#c { x: y }", "a#c.b {\n\tx: y;\n}\n", 0},
        {"star and comments", "* /* c */ , /**/ .x/**/{ /* in */ a /* b */ : /* c */ 1 /* d */ 2 }",
         "*,\n.x {\n\ta: 1 2;\n}\n", 0},
        {"numbers", "a { b: 1px 2.5em .5 -3 50% }", "a {\n\tb: 1px 2.5em 0.5 -3 50%;\n}\n", 0},
        {"names with dashes", "a { b: -x --x - -1x }", "a {\n\tb: -x --x - -1x;\n}\n", 0},
        {"a dot needs a digit", "a { b: 5. }", "a {\n}\n", 1},
        {"a bad value drops the property", "a { b: 10% 5%x }", "a {\n}\n", 1},
        {"values need separators", "a { b: 1 2,3,,4; c: d\"e\"; f: g }", "a {\n\tb: 1 2 3 4;\n\tf: g;\n}\n", 1},
        {"hex colours", "a { b: #abc; c: #a1b2c3; d: #abcd }",
         "a {\n\tb: rgba(170,187,204,255);\n\tc: rgba(161,178,195,255);\n}\n", 1},
        {"seven hex digits", "a { b: #1234567; c: #12 }", "a {\n}\n", 2},
        {"colour functions",
         "a { b: rgba(10%, 20%, 30%, 0.5) rgb(255) RGB(1,2,3,4,5) hsv(359, 100, 50) hsva(1,2,3) rgb(-5, 300, x) }",
         "a {\n\tb: rgba(26,51,77,1) rgba(255,0,0,255) rgba(1,2,3,4) hsva(255,100,50,255) hsva(1,2,3,255) "
         "rgba(0,255,0,255);\n}\n",
         0},
        {"other functions", "a { b: url(x.png) f( a  b , c ) g(h(i) \"j)\" 'k)') }",
         "a {\n\tb: url(x.png) f(a b ,c) g(h(i)\"j)\" 'k)');\n}\n", 0},
        {"a number-like function name", "a { b: -12(x) }", "a {\n\tb: -12(x);\n}\n", 0},
        {"escapes in strings", "a { b: \"\\\"\" '\\q' \"\\41 b\" \"x\\n\\t\\r\\'\" }",
         "a {\n\tb: \"\\\"\" \"?\" Ab \"x\\n\\t\\r'\";\n}\n", 0},
        {"hexadecimal escapes", "a { b: \\48\\49  \"\\0\" \"\\110000 \\D800\\1F600\r\n!\" }",
         "a {\n\tb: HI \"\xEF\xBF\xBD\" \"\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80!\";\n}\n", 0},
        {"a line break after a backslash", "a { b: \"x\\\ny\"; c: d }", "a {\n\tc: d;\n}\n", 1},
        {"an empty string adds nothing", "a { b: \"\"; c: '' d }", "a {\n\tc: d;\n}\n", 0},
        {"an apostrophe in a quoted function argument", "x { y: z } a { b: f(\"it's\") } c { d: e }",
         "x {\n\ty: z;\n}\n", 0},
        {"a stray closing brace", "a { b: c }}", "", 1},
        {"a stray semicolon", "x:1;;y:2", "x: 1;\n", 0},
        {"an at sign straight after a block", "a{b:c}@", "", 1},
        {"an at sign after a blank", "a{b:c} @", "a {\n\tb: c;\n}\n", 0},
        {"the text ends inside a block", "a { b: c", "", 1},
        {"an at-rule", "@media x { a { b: c } }", "", 0},
        {"an HTML comment marker", "<!-- a { b: c } -->", "", 0},
        {"an escaped colon in a selector", "a\\:b { c: d }", "a\\?b {\n\tc: d;\n}\n", 0},
        {"escaped characters in names", "#\\2E x.\\!y:\\3a z { p\\20q\\\\: r }",
         "#\\.x.\\?y::z {\n\tp\\20 q\\?: r;\n}\n", 0},
        {"escaped characters in function names and units", "a { b: 8\\pt \\31 x(y) 1\\31 x \\31 ; c: \\2d 1 }",
         "a {\n\tb: 8\\?t \\31 x(y) 1\\31 x \"1\";\n\tc: \"-1\";\n}\n", 0},
        {"a control character in a function name", "a { b: rg\\b(0,0,0) }", "a {\n\tb: rg\\b (0,0,0);\n}\n", 0,
         false},
        {"escaped markers without a name after them", ".\\21 :\\3a :\\3a\\21 { x: y }",
         ".\\!:\\:::\\! {\n\tx: y;\n}\n", 0},
        {"a property name beginning with an escaped digit", "x { \\32 : y }", "x {\n\t\\32 : y;\n}\n", 0},
        {"a class beginning with an escaped digit", ".\\31 x { y: z }", ".\\31 x {\n\ty: z;\n}\n", 0, false},
        {"numbers beyond the shortest decimal form", "a { b: 10000000000000000px 0.00000000000000000001 }",
         "a {\n\tb: 10000000000000000px 0;\n}\n", 0},
        {"an escaped character in a root property", "s\\;t: u", "s\\?t: u;\n", 0},
        {"two rule sets", "a { b: c } d { e: f }", "a {\n\tb: c;\n}\nd {\n\te: f;\n}\n", 0},
        {"two rule sets without blanks", "a{b:c}d{e:f}", "a {\n\tb: c;\n}\nd {\n\te: f;\n}\n", 0},
        {"root properties after rule sets", "x: 1; a { b: c }", "a {\n\tb: c;\n}\nx: 1;\n", 0},
        {"a bad property in a block", "a { 1: x; b: c; d e; f: g }", "a {\n\tb: c;\n\tf: g;\n}\n", 2},
        {"a bad root property", "x: ; y: 2", "y: 2;\n", 1},
        {"a brace in a root property", "x: 1 } y: 2", "y: 2;\n", 1},
        {"the text ends in a comment", "a { b: c } /* x", "a {\n\tb: c;\n}\n", 0},
        {"a lone slash at the top", "a { b: c } / d { e: f }", "a {\n\tb: c;\n}\n", 0},
        {"non-ASCII names", "\xC3\xA9 { \xC3\xA9: \xC3\xA9t\xC3\xA9 }",
         "\xC3\xA9 {\n\t\xC3\xA9: \"\xC3\xA9t\xC3\xA9\";\n}\n", 0},
        {"a NUL ends the text", std::string("a { b: c }\0 d { e: f }", 22), "a {\n\tb: c;\n}\n", 0},
        {"Qt widget sheet", "QPushButton#ok:hover { font-size: 12.6px; color: #fff; border: 1px solid rgb(1,2,3) }",
         "QPushButton#ok:hover {\n\tfont-size: 12.6px;\n\tcolor: rgba(255,255,255,255);\n"
         "\tborder: 1px solid rgba(1,2,3,255);\n}\n",
         0},
    };
    // A reference to the one shared table, so callers can loop over it without copying, and
    // references to its rows stay valid between calls.
    return cases;
}

} // namespace StyleSheetTest
