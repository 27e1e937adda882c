// The SAMI loader on files the tests write: the tracks (classes and their languages) a file
// lists, the cues of one track, files in Korean code pages that name their charset, and the
// cue starts against FFmpeg's reading of the same file.
#include "EncodedSubtitleFiles.h"
#include "Server/Subtitles/SMISubtitleLoader.h"
#include "Server/Subtitles/SubtitleFinder.h"
#include "Server/Subtitles/SubtitleLoader.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::List;
using Vantrell::Halvern::Subtitles::AttributedText;
using Vantrell::Halvern::Subtitles::SMISubtitleLoader;
using Vantrell::Halvern::Subtitles::SubtitleData;
using Vantrell::Halvern::Subtitles::SubtitleLoader;
using Vantrell::Halvern::Subtitles::SubtitleReference;
using Vantrell::Halvern::Subtitles::TextAttributes;

namespace {

// One loader, built on the first call, serves all tests in this file, so loading must not depend
// on what an earlier test read.
const SMISubtitleLoader& loader()
{
    static SMISubtitleLoader instance;
    return instance;
}

// Builds a whole file around the given rules and body. Each file gets a P rule with a size, font
// and colour, so the tests also show that those do not end up in the cues.
std::string sami(const std::string& style, const std::string& body)
{
    return "<SAMI>\n<HEAD>\n<TITLE>Test</TITLE>\n<STYLE TYPE=\"text/css\">\n<!--\n"
           "P { margin-left:8pt; font-size:20pt; font-family:Arial; color:white; }\n" +
           style + "\n-->\n</STYLE>\n</HEAD>\n<BODY>\n" + body + "\n</BODY>\n</SAMI>\n";
}

// Each reference as "class|code|name".
std::vector<std::string> tracks(const std::string& path)
{
    std::vector<std::string> result;
    // The listing depends on the path alone; no class is passed in, and the classes found come
    // back as loader properties.
    List<SubtitleReference> references(loader().analyzeFile(Poco::Path(path)));
    for (const SubtitleReference& reference : references)
    {
        EXPECT_EQ(reference.mimeType(), "application/x-smi");
        EXPECT_EQ(reference.type(), SubtitleReference::ExternalFile);
        EXPECT_EQ(reference.path().str(), path);
        EXPECT_TRUE(loader().canHandle(reference));
        // A missing property and an empty class both print as an empty first field. Looking it up
        // with find avoids adding the key, which the index operator would do.
        auto found = reference.loaderProperties()->find("class");
        const std::string className = found == reference.loaderProperties()->end() ? "" : found->second.str();
        result.push_back(className + "|" + reference.languageCode().str() + "|" + reference.storedLanguageName().str());
    }
    return result;
}

// Builds by hand the kind of reference that analyzeFile lists, so that loading can be tested
// without listing first.
SubtitleReference track(const std::string& path, const std::string& className)
{
    SubtitleReference reference;
    reference.setType(SubtitleReference::ExternalFile);
    reference.setMimeType("application/x-smi");
    reference.setPath(path);
    // The property is left out for an empty name, and a reference without it selects the
    // paragraphs of all classes.
    if (!className.empty())
        (*reference.loaderProperties())["class"] = className;
    return reference;
}

// Each cue as "start in ms: text".
std::vector<std::string> cues(const AutoPtr<SubtitleData>& data)
{
    std::vector<std::string> result;
    for (GstBuffer* cue : SubtitleTest::cues(*data))
        result.push_back(std::to_string(GST_BUFFER_PTS(cue) / GST_MSECOND) + ": " + SubtitleTest::cueText(cue));
    return result;
}

} // namespace

TEST(SMISubtitleLoader, ListsOneTrackPerClassWithTheLanguageOfTheStyleSheet)
{
    struct Case
    {
        const char* what;
        std::string content;
        std::vector<std::string> tracks;
    };
    const std::string body = "<SYNC Start=1000><P Class=ENCC>Hi<P Class=KRCC>Ho";
    // The paragraphs decide which tracks exist: FRCC stands only in the style sheet and gives
    // none. Tracks come sorted by class in lower case, so jpcc precedes krcc although it appears
    // later in the body. The region is cut off, which turns en-US into en. A known language leaves
    // the name empty; otherwise the name is the rule's Name, else its lang value, else the class.
    const Case cases[] = {
        {"known languages",
         sami(".ENCC { Name:English; lang:en-US; SAMIType:CC; }\n.KRCC { Name:Korean; lang: ko-KR; }", body),
         {"encc|en|", "krcc|ko|"}},
        {"a class without a rule", sami(".ENCC { lang:en-US; }", body + "<P Class=JPCC>x"),
         {"encc|en|", "jpcc||JPCC", "krcc||KRCC"}},
        {"an unknown language with a name", sami(".ENCC { Name: Klingon; lang: tlh }", body),
         {"encc||Klingon", "krcc||KRCC"}},
        {"an unknown language without a name", sami(".ENCC { lang: tlh }", body), {"encc||tlh", "krcc||KRCC"}},
        {"the last selector's class wins", sami(".ENCC, .KRCC { lang: fr }", body), {"encc||ENCC", "krcc|fr|"}},
        {"no class at all", sami("", "<SYNC Start=1000><P>Hi"), {"||"}},
        {"a class only in the style sheet", sami(".FRCC { lang: fr }", "<SYNC Start=1000><P>Hi"), {"||"}},
        {"a damaged style sheet", sami(".ENCC { lang: en; x: #12 } .KRCC { lang ko }", body),
         {"encc|en|", "krcc||"}},
        {"attributes after one without a value", sami(".KRCC { lang: ko }", "<SYNC Start=1><P nowrap Class=KRCC>x"),
         {"krcc|ko|"}},
        {"not SAMI at all", "just text", {"||"}},
    };
    // All cases reuse one path, so each listing has to come from the file's present content and
    // not from an earlier reading.
    PelloroTest::TempDir dir;
    for (const Case& c : cases)
    {
        const std::string path = dir.file("a.smi");
        SubtitleTest::writeFile(path, c.content);
        EXPECT_EQ(tracks(path), c.tracks) << c.what;
    }
    // A file that cannot be opened still lists one track without class or language, just like text
    // that is not SAMI. The extension .srt gives no track at all.
    EXPECT_EQ(tracks(dir.file("missing.sami")), std::vector<std::string>{"||"});
    EXPECT_TRUE(tracks(dir.file("a.srt")).empty());
}

TEST(SMISubtitleLoader, LoadsTheParagraphsOfOneClassAsCues)
{
    struct Case
    {
        const char* what;
        std::string body;
        const char* className;
        std::vector<std::string> cues;
    };
    // A start must be a plain number that is not negative, so "12ms", "-5" and a missing value
    // open no cue, and their text does not join a neighbouring one. A paragraph of only blanks or
    // &nbsp; makes no cue of its own. Paragraphs of one SYNC are joined by a line feed after those
    // of other classes are left out.
    const Case cases[] = {
        {"a non-breaking space ends the cue before it",
         "<SYNC Start=1000><P Class=ENCC>Hello\n<SYNC Start=3000><P Class=ENCC>&nbsp;", "encc", {"1000: Hello"}},
        {"paragraphs of one SYNC are joined by line breaks",
         "<SYNC Start=1000><P Class=ENCC>One<P Class=KRCC>Other<P Class=ENCC>Two<SYNC Start=2000><P Class=ENCC> ",
         "encc",
         {"1000: One\nTwo"}},
        {"every paragraph without a class selected",
         "<SYNC Start=1000><P Class=ENCC>One<P Class=KRCC>Two</SYNC><SYNC Start=2000><P>Three</P></SYNC>", "",
         {"1000: One\nTwo", "2000: Three"}},
        {"BR breaks lines, source line breaks do not, tabs become blanks",
         "<SYNC Start=1000><P Class=ENCC>a\r\nb<br>c\td", "encc", {"1000: ab\nc d"}},
        {"a SYNC without a usable start opens no cue",
         "<SYNC Start=x><P Class=ENCC>x<SYNC Start=12ms><P Class=ENCC>v<SYNC Start=-5><P Class=ENCC>y<SYNC><P Class=ENCC>z"
         "<SYNC Start=4000><P Class=ENCC>w",
         "encc",
         {"4000: w"}},
        {"FONT and the style sheet's colours add nothing",
         "<SYNC Start=1000><P Class=ENCC><FONT color=\"#ff0000\" face=Arial>Red</FONT>", "encc", {"1000: Red"}},
        {"one hour", "<SYNC Start=3600000><P Class=ENCC>Late", "encc", {"3600000: Late"}},
        {"cues in document order, sorted", "<SYNC Start=2000><P Class=ENCC>b<SYNC Start=1000><P Class=ENCC>a", "encc",
         {"1000: a", "2000: b"}},
    };
    PelloroTest::TempDir dir;
    for (const Case& c : cases)
    {
        const std::string path = dir.file("a.smi");
        // The file spells the class in capitals while the reference asks for "encc", so the two
        // must match without regard to case.
        SubtitleTest::writeFile(path, sami(".ENCC { lang: en }", c.body));
        AutoPtr<SubtitleData> data = loader().loadSubtitle(track(path, c.className), "");
        ASSERT_TRUE(data) << c.what;
        EXPECT_EQ(data->mimeType(), "application/x-attributed-text");
        EXPECT_EQ(data->timestampUnit(), SubtitleData::Nanoseconds);
        EXPECT_EQ(cues(data), c.cues) << c.what;
    }

    // The cue lasts up to 1 ns before the next SYNC; an hour is taken in 64 bits.
    SubtitleTest::writeFile(dir.file("b.smi"), sami("", "<SYNC Start=1000><P Class=ENCC>Hello\n"
                                                        "<SYNC Start=3000><P Class=ENCC>&nbsp;\n"
                                                        "<SYNC Start=3600000><P Class=ENCC>Late"));
    // This goes through the general entry point instead of the loader itself, so the reference
    // alone has to lead to SAMI reading.
    AutoPtr<SubtitleData> data = SubtitleLoader::load(track(dir.file("b.smi"), "encc"), "");
    ASSERT_TRUE(data);
    // Three SYNC elements make two cues, as the one at 3000 ms holds only a non-breaking space.
    ASSERT_EQ(data->cues().size(), 2u);
    EXPECT_EQ(GST_BUFFER_PTS(data->cues()->front()), 1 * GST_SECOND);
    // The blank SYNC still ends the cue before it: from 1000 ms to 3000 ms is 2 s, less the 1 ns
    // that keeps a cue from touching the next start.
    EXPECT_EQ(GST_BUFFER_DURATION(data->cues()->front()), 2 * GST_SECOND - 1);
    // 3600000 ms are 3.6e12 ns, which does not fit in 32 bits.
    EXPECT_EQ(GST_BUFFER_PTS(data->cues()->back()), 3600 * GST_SECOND);
}

TEST(SMISubtitleLoader, BoldItalicUnderlineAndStrikeThroughMakeRuns)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("a.smi");
    // Italic is nested inside bold, so closing it must return to bold alone for "b2" rather than
    // to plain text. The SYNC at 2000 ms gives the first cue its end.
    SubtitleTest::writeFile(path, sami("", "<SYNC Start=1000><P>x<B>b<I>bi</I>b2</B><U>u</U><S>s</S>"
                                           "<SYNC Start=2000><P>end"));
    AutoPtr<SubtitleData> data = loader().loadSubtitle(track(path, ""), "");
    ASSERT_TRUE(data);
    ASSERT_FALSE(data->cues().empty());
    const AttributedText text = Vantrell::Halvern::Subtitles::attributedTextFromBuffer(data->cues()->front());
    struct Run
    {
        const char* text;
        // The exact set of attributes the run may carry. As the test compares for equality, a size
        // or colour taken over from the P rule would fail it.
        Poco::UInt32 mask;
    };
    const Run expected[] = {
        {"x", 0},
        {"b", TextAttributes::FONT_WEIGHT},
        {"bi", TextAttributes::FONT_WEIGHT | TextAttributes::FONT_STYLE},
        {"b2", TextAttributes::FONT_WEIGHT},
        {"u", TextAttributes::UNDERLINE},
        {"s", TextAttributes::STRIKE_THROUGH},
    };
    // The loop below uses the position of a run as index into the expected list, so the counts
    // must agree first.
    ASSERT_EQ(text.size(), std::size(expected));
    std::size_t i = 0;
    for (const AttributedText::Run& run : text)
    {
        EXPECT_EQ(run.text, expected[i].text);
        EXPECT_EQ(run.attributes.setMask, expected[i].mask) << run.text;
        // The mask already proves which attributes are set, so the values are read only where
        // their bit is present.
        if (run.attributes.isSet(TextAttributes::FONT_WEIGHT))
        {
            EXPECT_EQ(run.attributes.fontWeight, 700);
        }
        if (run.attributes.isSet(TextAttributes::FONT_STYLE))
        {
            EXPECT_EQ(run.attributes.fontStyle, 2);
        }
        if (run.attributes.isSet(TextAttributes::UNDERLINE))
        {
            EXPECT_EQ(run.attributes.underline, 1);
        }
        if (run.attributes.isSet(TextAttributes::STRIKE_THROUGH))
        {
            EXPECT_TRUE(run.attributes.strikeThrough);
        }
        ++i;
    }
}

TEST(SMISubtitleLoader, CueStartsMatchFFmpeg)
{
    SUBTITLE_REQUIRE_TOOL("ffprobe");
    PelloroTest::TempDir dir;
    const std::string path = dir.file("x.smi");
    std::string body;
    // The starts include fractions of a second and a full hour, so lost milliseconds or a 32-bit
    // overflow would show.
    const int starts[] = {500, 1250, 4000, 7999, 12000, 3600000};
    for (int start : starts)
        body += "<SYNC Start=" + std::to_string(start) + "><P Class=ENCC>Line " + std::to_string(start) + "\n";
    SubtitleTest::writeFile(path, sami(".ENCC { Name: English; lang: en-US; }", body));

    // The options print one bare start time in seconds per packet, such as 1.250000 for 1250 ms.
    const PelloroTest::CommandResult probe = PelloroTest::runCommand(
        "ffprobe -v error -of csv=p=0 -show_entries packet=pts_time " + PelloroTest::shellQuote(path));
    ASSERT_EQ(probe.exitCode, 0);
    std::vector<double> expected;
    // std::stod throws on an empty string, so empty lines have to be left out.
    for (const std::string& line : PelloroTest::lines(probe.output))
        if (!line.empty())
            expected.push_back(std::stod(line));

    AutoPtr<SubtitleData> data = loader().loadSubtitle(track(path, "encc"), "");
    std::vector<double> actual;
    // Exact comparison of the doubles works here: nanosecond counts of this size and 10^9 are
    // exact as double, so the quotient is the double nearest to the true value, the same one that
    // std::stod gets from the decimal text.
    for (GstBuffer* cue : SubtitleTest::cues(*data))
        actual.push_back(static_cast<double>(GST_BUFFER_PTS(cue)) / GST_SECOND);
    EXPECT_EQ(actual, expected);
}

TEST(SMISubtitleLoader, KoreanCodePagesWithACharsetMetaLoadAsTheirUTF8Original)
{
    SUBTITLE_REQUIRE_TOOL("iconv");
    const std::vector<std::string>& korean = SubtitleTest::dialogue("ko").lines;
    const std::vector<std::string>& english = SubtitleTest::dialogue("en").lines;
    std::string body;
    std::vector<std::string> expected;
    // Both languages are indexed by the Korean count, so the English dialogue must have at least
    // as many lines.
    for (std::size_t i = 0; i < korean.size(); ++i)
    {
        const std::string start = std::to_string(1000 * (i + 1));
        // Real files: FONT colours, unclosed P and SYNC, blank lines closed by &nbsp;.
        body += "<SYNC Start=" + start + "><P Class=KRCC><font color=\"#ffff00\">" + korean[i] + "</font>\n"
                "<P Class=ENCC>" + english[i] + "\n"
                "<SYNC Start=" + start + "500><P Class=KRCC>&nbsp;\n<P Class=ENCC>&nbsp;\n";
        // Only the Korean line is expected: the English paragraph of the same SYNC belongs to
        // another class, and neither the FONT tags nor the line feed after them may remain in the
        // text.
        expected.push_back(start + ": " + korean[i]);
    }
    const std::string style = ".KRCC { Name: Korean; lang: ko-KR; SAMIType: CC; }\n"
                              ".ENCC { Name: English; lang: en-US; SAMIType: CC; }";
    struct Case
    {
        const char* iconvName;
        const char* charset;
    };
    // iconv's name for the encoding stands beside the label the file declares; ks_c_5601-1987 is a
    // customary label for text in CP949.
    const Case cases[] = {{"CP949", "ks_c_5601-1987"}, {"EUC-KR", "euc-kr"}};
    for (const Case& c : cases)
    {
        // A new directory for each encoding, so that the finder below meets only the file of the
        // present case.
        PelloroTest::TempDir dir;
        std::string content = sami(style, body);
        // The sami function writes a TITLE into each file, so the search finds a position; without
        // one, insert would throw. The meta element and what precedes it are plain ASCII and read
        // the same in both code pages, so the label can be found before the charset is known.
        content.insert(content.find("<TITLE>"),
                       std::string("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=") + c.charset +
                           "\">\n");
        const std::string original = dir.file("original.txt");
        const std::string path = dir.file("film.smi");
        SubtitleTest::writeFile(original, content);
        // The shell returns iconv's exit code, which is not zero if a character has no place in
        // the target encoding. The check below therefore stops the test before a damaged file is
        // read.
        const PelloroTest::CommandResult converted = PelloroTest::runCommand(
            "iconv -f UTF-8 -t " + std::string(c.iconvName) + " " + PelloroTest::shellQuote(original) + " > " +
            PelloroTest::shellQuote(path));
        ASSERT_EQ(converted.exitCode, 0) << c.iconvName;

        // The film itself is never written; the finder gets along with its path and finds film.smi
        // by the shared base name.
        List<SubtitleReference> references(
            Vantrell::Halvern::Subtitles::SubtitleFinder::instance().findSubtitlesForFile(dir.file("film.mkv")));
        std::vector<std::string> codes;
        for (const SubtitleReference& reference : references)
            codes.push_back(reference.languageCode().str());
        // English comes first although the Korean class leads in both the style sheet and the
        // body, which is the order by class name that the listing test shows.
        EXPECT_EQ(codes, (std::vector<std::string>{"en", "ko"})) << c.charset;

        EXPECT_EQ(cues(SubtitleLoader::load(track(path, "krcc"), "")), expected) << c.charset;
    }
}
