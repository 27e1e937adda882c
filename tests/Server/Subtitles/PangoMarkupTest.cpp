// Plain text and Pango markup into runs: the ten tags, span attributes, the size steps, and
// the SubRip fall-back for markup that is not well-formed.
#include "Server/Subtitles/PangoMarkup.h"
#include "Server/Subtitles/SubtitleParsers.h"

#include "support/Command.h"
#include "support/TempDir.h"

#include "SubtitleTestHelpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace Vantrell::Halvern::Subtitles;

namespace {

using SubtitleTest::describe;

} // namespace

TEST(PangoMarkup, PlainTextIsOneRun)
{
    // The tags come back as literal characters, as this function does not interpret markup. Empty
    // plain text still gives one empty run, whereas empty markup in the table below gives no run
    // at all.
    EXPECT_EQ(describe(plainToAttributedText("a <b>x</b>\nline")), "[a <b>x</b>\nline]");
    const AttributedText empty = plainToAttributedText("");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty.begin()->text.str(), "");
    EXPECT_EQ(empty.begin()->attributes, TextAttributes());
}

TEST(PangoMarkup, TagsAndSpansBecomeRunsAsTabled)
{
    struct Case
    {
        std::string markup;
        // The runs as "[text] attributes", separated by " | ". Attributes appear in a fixed order
        // rather than in that of the tags: b around i still lists FONT_STYLE first.
        std::string runs;
    };
    // Nested size tags add up but stop at three steps, so four small tags give -3. Of several
    // attributes for one property the last readable value wins: "nonsense" leaves the earlier blue
    // in place. Unknown tags, <B> among them, vanish without splitting the text. Blank text
    // between two tags is dropped, but blanks next to other characters stay, as in " the text ".
    const Case cases[] = {
        {"plain", "[plain]"},
        {"", ""},
        {"<b>bold</b> the text <i>italic</i>", "[bold] FONT_WEIGHT: 700 | [ the text ] | [italic] FONT_STYLE: 2"},
        {"<b>a</b> <i>b</i>", "[a] FONT_WEIGHT: 700 | [b] FONT_STYLE: 2"},
        {"<b><i>x</i></b>", "[x] FONT_STYLE: 2, FONT_WEIGHT: 700"},
        {"<small><small>x</small></small>", "[x] FONT_SIZE_RELATIVE: -2"},
        {"<small><small><small><small>x</small></small></small></small>", "[x] FONT_SIZE_RELATIVE: -3"},
        {"<big>x</big>", "[x] FONT_SIZE_RELATIVE: 1"},
        {"<big><big><big><big>x</big></big></big></big>", "[x] FONT_SIZE_RELATIVE: 3"},
        {"<sup>x</sup>", "[x] FONT_SIZE_RELATIVE: -1, RISE: 5000"},
        {"<sub>x</sub>", "[x] FONT_SIZE_RELATIVE: -1, RISE: -5000"},
        {"<s>x</s><u>y</u><tt>z</tt>", "[x] STRIKE_THROUGH: 1 | [y] UNDERLINE: 1 | [z] FONT_FAMILY: Monospace"},
        {"<span size=\"12\">x</span>", "[x] FONT_SIZE_ABSOLUTE: 12"},
        {"<span size=\"x-large\">x</span>", "[x] FONT_SIZE_RELATIVE: 2"},
        {"<span size=\"0\">x</span>", "[x] FONT_SIZE_RELATIVE: 0"},
        {"<span foreground=\"blue\" color=\"red\">x</span>", "[x] FOREGROUND_COLOR: #FF0000"},
        {"<span foreground=\"blue\" color=\"nonsense\">x</span>", "[x] FOREGROUND_COLOR: #0000FF"},
        {"<span color=\"\">x</span>", "[x]"},
        {"<span weight=\"\">x</span>", "[x] FONT_WEIGHT: 400"},
        {"<span font_family=\"Serif\" face=\"Sans\" style=\"italic\" weight=\"bold\">x</span>",
         "[x] FONT_FAMILY: Sans, FONT_STYLE: 2, FONT_WEIGHT: 700"},
        {"<span background=\"#00FF00\" underline=\"double\" underline_color=\"red\" rise=\"-20\">x</span>",
         "[x] BACKGROUND_COLOR: #00FF00, UNDERLINE: 2, UNDERLINE_COLOR: #FF0000, RISE: -20"},
        {"<span strikethrough=\"true\" fallback=\"false\" lang=\"de\" letter_spacing=\"abc\">x</span>",
         "[x] STRIKE_THROUGH: 1, FALLBACK: 0, LANGUAGE: de, LETTER_SPACING: 0"},
        {"<span strikethrough=\"red\">x</span>", "[x] STRIKE_THROUGH: 1, STRIKE_THROUGH_COLOR: #FF0000"},
        {"<B>x</B>", "[x]"},
        {"<b/>x", "[x]"},
        {"<b>a<font color=\"red\">b</font>c</b>", "[abc] FONT_WEIGHT: 700"},
        {"a &amp; b", "[a & b]"},
        {"a &#38; &#x263A;", "[a & \xE2\x98\xBA]"},
        {"a\r\nb", "[a\nb]"},
        {"<!-- note -->a<![CDATA[<b>]]>b<?pi x?>", "[ab]"},
        {"<i>x\n</i>\n<b>y</b>", "[x\n] FONT_STYLE: 2 | [y] FONT_WEIGHT: 700"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.markup);
        EXPECT_EQ(describe(pangoParkupToAttributedText(c.markup)), c.runs);
    }
}

TEST(PangoMarkup, MarkupThatIsNotWellFormedIsReadAsSubRip)
{
    // XML does not define &nbsp;, and the others have an unclosed tag, a bare < and &, or tags
    // closed in the wrong order. The last one also has a CRLF, so the fall-back must treat line
    // ends just as a direct call of the SubRip reader does.
    const std::string cases[] = {
        "a &nbsp; b",
        "<b>unclosed",
        "x < y & z",
        "<b>a</i>",
        "a\r\n<i>b",
    };
    for (const std::string& markup : cases)
    {
        SCOPED_TRACE(markup);
        EXPECT_EQ(describe(pangoParkupToAttributedText(markup)), describe(parseSRTFormatting(markup)));
    }
    // A literal result, since the comparisons above would also hold if both readers returned the
    // same wrong runs.
    EXPECT_EQ(describe(pangoParkupToAttributedText("<b>unclosed")), "[unclosed] FONT_WEIGHT: 700");
}

namespace {

// Pango's own reading of each markup (Debian's Python with Pango's introspection): the text, or
// "!" followed by the error for markup Pango rejects. One markup a line in, hex-encoded.
std::vector<std::string> pangoTexts(const std::vector<std::string>& markups)
{
    PelloroTest::TempDir dir;
    std::ofstream input(dir.file("markup"), std::ios::binary);
    for (const std::string& markup : markups)
    {
        // Hex keeps a markup with a line feed on one line of the input. The loop variable must be
        // unsigned: a negative char such as 0xe2 would print as ffffffe2 and be cut to "ff" by the
        // buffer.
        for (unsigned char c : markup)
        {
            char hex[3];
            std::snprintf(hex, sizeof(hex), "%02x", c);
            input << hex;
        }
        input << "\n";
    }
    // Closing writes out what is still buffered; the script started below might otherwise read an
    // incomplete file.
    input.close();
    // The doubled backslash reaches Python as '\0', which tells Pango that no character marks an
    // accelerator. Element 2 of the result is the text without its tags. Each markup prints one
    // line, in hex again, and an error starts with "!", which is no hex digit.
    const std::string script =
        "import sys, gi\n"
        "gi.require_version('Pango', '1.0')\n"
        "from gi.repository import Pango, GLib\n"
        "for line in open(sys.argv[1]):\n"
        "    markup = bytes.fromhex(line.strip()).decode('utf-8')\n"
        "    try:\n"
        "        text = Pango.parse_markup(markup, -1, '\\0')[2]\n"
        "        print(text.encode('utf-8').hex())\n"
        "    except GLib.Error as error:\n"
        "        print('!' + error.message.encode('utf-8').hex())\n";
    // The stream is a temporary, so the script is written and closed at the end of this statement,
    // before Python runs it.
    std::ofstream(dir.file("pango.py")) << script;
    const PelloroTest::CommandResult result =
        PelloroTest::runCommand("/usr/bin/python3 " + dir.file("pango.py") + " " + dir.file("markup"));
    std::vector<std::string> texts;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line))
    {
        // An empty line stands for empty text and is kept as an entry, so that results and markups
        // share their indexes.
        const bool error = !line.empty() && line[0] == '!';
        std::string text = error ? "!" : "";
        // Takes two digits at a time, starting behind the "!" of an error: "!6869" becomes "!hi".
        // The condition needs a full pair, so a single digit left at the end is ignored.
        for (size_t i = error ? 1 : 0; i + 1 < line.size(); i += 2)
            text += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        texts.push_back(text);
    }
    return texts;
}

} // namespace

TEST(PangoMarkup, PangoReadsTheSameTextFromTheTenTags)
{
    // The probe loads the same Pango bindings as the script, so a machine without them does not
    // get as far as the comparison.
    const bool pango = PelloroTest::toolFound(
        PelloroTest::runCommand("/usr/bin/python3 -c \"import gi; gi.require_version('Pango', '1.0'); "
                                "from gi.repository import Pango\" 2>/dev/null")
                .exitCode == 0,
        "Pango for Debian's python3 (gir1.2-pango-1.0)");
    if (!pango)
        GTEST_SKIP() << "Pango's introspection is not installed";
    // The last three are markups that Pango is expected to reject, which leads them to the SubRip
    // comparison below; the others compare the plain text.
    const std::vector<std::string> markups = {
        "plain text",
        "<b>bold</b> and <i>italic</i>",
        "<big>big</big><small>small</small><sub>2</sub><sup>3</sup>",
        "<s>struck</s>,<tt>mono</tt>,<u>under</u>",
        "<span size=\"12\" foreground=\"#FF0000\" weight=\"bold\">styled</span> after",
        "<b><i>nested <u>deep</u></i> level</b>",
        "a &amp; b &lt; c &gt; d &#38; &#x263A;",
        "line one\nline two",
        "<span font_family=\"Serif\" style=\"italic\">face</span><b/>end",
        "unclosed <b>bold",
        "a &nbsp; b",
        "x < y",
    };
    const std::vector<std::string> texts = pangoTexts(markups);
    // Results are matched by index, so a script that stopped halfway must end the test here.
    ASSERT_EQ(texts.size(), markups.size());
    for (size_t i = 0; i < markups.size(); ++i)
    {
        SCOPED_TRACE(markups[i]);
        const AttributedText ours = pangoParkupToAttributedText(markups[i]);
        // Where Pango reports an error, our reader must have fallen back to SubRip. Otherwise only
        // the text is compared, as the script does not return Pango's attributes.
        if (!texts[i].empty() && texts[i][0] == '!')
            EXPECT_EQ(describe(ours), describe(parseSRTFormatting(markups[i]))) << "Pango: " << texts[i];
        else
            EXPECT_EQ(ours.text().str(), texts[i]);
    }
}

TEST(PangoMarkup, BlankTextBetweenTagsIsDroppedWherePangoKeepsIt)
{
    EXPECT_EQ(pangoParkupToAttributedText("<b>a</b> <i>b</i>").text().str(), "ab");
    // This test does not skip itself. If the script yields no line, only the check above counts.
    const std::vector<std::string> texts = pangoTexts({"<b>a</b> <i>b</i>"});
    if (!texts.empty())
    {
        EXPECT_EQ(texts.front(), "a b");
    }
}
