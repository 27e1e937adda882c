// Text-encoding detection: real files against the uchardet program, the renaming of its
// verdicts, and which bytes of a file a limit lets in.
#include "EncodedSubtitleFiles.h"
#include "Server/Subtitles/CharsetDetector.h"
#include "Server/Subtitles/CharsetDetectorImpl.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

using Vantrell::Halvern::Subtitles::CharsetDetector;
using Vantrell::Halvern::Subtitles::CharsetDetectorImpl;

namespace {

// Checks how a file's text encoding is found, from single bytes up to whole files. Two levels are
// tested: CharsetDetectorImpl is fed bytes and verdicts directly, to pin its letter score and the
// renaming of verdicts, while CharsetDetector is given files or pushed data and asked for the
// final name. The levels meet in the score, which decides whether a windows-1250 verdict is kept.
// Bytes therefore have to be handed in before the verdict is reported, and done() comes before the
// result is read.
std::string upper(std::string text)
{
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// n bytes of unit repeated.
std::string repeated(const std::string& unit, size_t n)
{
    std::string text;
    // The unit must not be empty, or this would never end for n above 0. The cut at n may fall
    // inside a unit, which does no harm to single-byte text.
    while (text.size() < n)
        text += unit;
    return text.substr(0, n);
}

// A Russian sentence in windows-1251.
std::string russian1251()
{
    // The conversion runs once, on the first call, and later calls copy the stored string. The
    // bytes are read back in binary mode so that they stay exactly as written.
    static const std::string text = [] {
        PelloroTest::TempDir dir;
        SubtitleTest::writeEncoded(dir.file("ru"), "Мы должны уйти отсюда до рассвета. Я не знаю, что он хотел сказать.\n",
                                   "cp1251");
        std::ifstream in(dir.file("ru"), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    return text;
}

const std::string ENGLISH = "The quick brown fox jumps over the lazy dog.\n";

} // namespace

// The uchardet program is the judge; only the renames the detector makes for the text
// converter are applied to its answer.
TEST(CharsetDetector, RealEncodingsAgreeWithTheUchardetProgram)
{
    SUBTITLE_REQUIRE_TOOL("uchardet");
    struct Case
    {
        const char* language;
        const char* codec;        // Python's name
        bool centralEuropean;     // a windows-1250 verdict stays
        // Null where no fixed answer is demanded, as for French in cp1252; the program's own
        // verdict is then the only check.
        const char* expected;     // what the detector must say, as a check on the judge
    };
    const Case cases[] = {
        {"ru", "cp1251", false, "WINDOWS-1251"}, {"ru", "koi8_r", false, "KOI8-R"},
        {"ja", "shift_jis", false, "SHIFT_JIS"}, {"ja", "euc_jp", false, "EUC-JP"},
        {"cs", "cp1250", true, "WINDOWS-1250"},  {"pl", "cp1250", true, "WINDOWS-1250"},
        {"fr", "cp1252", false, nullptr},        {"zh", "big5", false, "CP950"},
        {"ko", "euc_kr", false, "CP949"},        {"fr", "utf-16", false, "UTF-16"},
        {"ru", "utf-8", false, "UTF-8"},         {"en", "ascii", false, "ASCII"},
    };
    PelloroTest::TempDir dir;
    for (const Case& c : cases)
    {
        const std::string what = std::string(c.language) + " in " + c.codec;
        const std::string path = dir.file(std::string(c.language) + "-" + c.codec + ".srt");
        SubtitleTest::writeEncoded(path, SubtitleTest::subRip(SubtitleTest::dialogue(c.language).lines), c.codec);

        const PelloroTest::CommandResult judge = PelloroTest::runCommand("uchardet " + PelloroTest::shellQuote(path));
        ASSERT_EQ(judge.exitCode, 0) << what;
        // Keeps the first line without its line end. Without a line end, find gives npos and
        // substr keeps the whole output.
        std::string expected = judge.output.substr(0, judge.output.find('\n'));
        // The upper-case copy serves only to recognise the names. A verdict that is not renamed
        // keeps the program's spelling, and the detector must return it in the same case.
        const std::string verdict = upper(expected);
        // Czech and Polish keep this verdict. For another language the same verdict has to come
        // out as WINDOWS-1252, which is what the letter score is there to bring about.
        if (verdict == "WINDOWS-1250" && !c.centralEuropean)
            expected = "WINDOWS-1252";
        else if (verdict == "BIG5")
            expected = "CP950";
        else if (verdict == "EUC-KR" || verdict == "UHC")
            expected = "CP949";

        const std::string detected = CharsetDetector::detectFileCharset(path.c_str(), -1).str();
        EXPECT_EQ(detected, expected) << what;
        if (c.expected)
        {
            // Compared in upper case, so this holds whichever case the program prints. It catches
            // the program and the detector agreeing on a wrong answer.
            EXPECT_EQ(upper(detected), c.expected) << what;
        }
    }
}

TEST(CharsetDetector, ReportRenamesForTheTextConverter)
{
    struct Case
    {
        const char* bytes; // handed in before the report
        const char* reported;
        const char* stored;
    };
    // The bytes set the score first: "kkk" gives 3 * 4390 = 13170 and "eee" gives 3 * -4533 =
    // -13599. Windows-1250 stays, in the case it was reported in, only with a score above 0. The
    // other renames ignore the score, and names are recognised in either case, as "Big5" and
    // "BIG5" show.
    const Case cases[] = {
        {"kkk", "windows-1250", "windows-1250"},
        {"kkk", "WINDOWS-1250", "WINDOWS-1250"},
        {"eee", "windows-1250", "WINDOWS-1252"},
        {"eee", "WINDOWS-1250", "WINDOWS-1252"},
        {"", "WINDOWS-1250", "WINDOWS-1252"}, // a score of exactly 0
        {"eee", "Big5", "CP950"},
        {"", "BIG5", "CP950"},
        {"", "EUC-KR", "CP949"},
        {"", "UHC", "CP949"},
        {"eee", "windows-1252", "windows-1252"},
        {"", "UTF-8", "UTF-8"},
        {"", "KOI8-R", "KOI8-R"},
        {"", "SHIFT_JIS", "SHIFT_JIS"},
        {"", "gb18030", "gb18030"},
    };
    for (const Case& c : cases)
    {
        CharsetDetectorImpl detector;
        // The report reads the score at the moment it is made, so the bytes have to come first.
        detector.HandleData(c.bytes, static_cast<Poco::UInt32>(std::strlen(c.bytes)));
        detector.Report(c.reported);
        EXPECT_EQ(detector.detectedCharset(), c.stored) << c.bytes << " " << c.reported;
    }

    // A later report replaces an earlier one.
    CharsetDetectorImpl detector;
    detector.Report("UTF-8");
    detector.Report("EUC-KR");
    EXPECT_EQ(detector.detectedCharset(), "CP949");
}

TEST(CharsetDetector, ScoreAddsTheTableValueOfEveryByte)
{
    struct Case
    {
        std::string bytes;
        Poco::Int64 score;
    };
    // Values are added up with their sign: the five-byte case is 1000 - 4533 + 10702 + 0 + 0 =
    // 7169. A signed index would take 0xE3 for -29 and read outside the table.
    const Case cases[] = {
        {"", 0},
        {"A", 1000},
        {"e", -4533},
        {std::string("\xE3"), 10702},            // high bytes index the table unsigned
        {std::string("Ae\xE3\xFF\x00", 5), 7169}, // 0xFF and 0 score nothing
        {std::string("\x9E\x9A"), 4714 + 3989},
    };
    for (const Case& c : cases)
    {
        CharsetDetectorImpl detector;
        // The size comes from the string and not from strlen, because one case contains a zero
        // byte that must be counted in.
        detector.HandleData(c.bytes.data(), static_cast<Poco::UInt32>(c.bytes.size()));
        EXPECT_EQ(detector.score(), c.score) << c.bytes;
    }
    // Reset starts the detector afresh but keeps the score.
    CharsetDetectorImpl detector;
    detector.HandleData("kk", 2);
    detector.Reset();
    EXPECT_EQ(detector.score(), 2 * 4390);
}

TEST(CharsetDetector, LimitLetsInOnlyChunksThatEndBeforeIt)
{
    PelloroTest::TempDir dir;
    struct Case
    {
        const char* what;
        std::string content;
        int limit;
        const char* detected;
        // Only the missing file sets this. The other rows leave it out and get true.
        bool exists = true;
    };
    // This is 15 * 4096 bytes, so text appended to it starts exactly at the sixteenth chunk of
    // 4096.
    const std::string ascii61440 = repeated(ENGLISH, 61440);
    // A chunk is handed in only if the total read so far, with it included, stays below the limit.
    // With 61440 + 8560 = 70000 bytes the sixteenth chunk ends at 65536, which is the limit, so
    // the Russian is not seen and the verdict is ASCII. With 61440 + 3560 = 65000 bytes the
    // sixteenth chunk is short, ends below the limit and counts.
    const Case cases[] = {
        {"missing file", "", -1, "", false},
        {"empty file", "", -1, ""},
        {"5000 bytes, limit 4096: the first chunk reaches it", repeated(russian1251(), 5000), 4096, ""},
        {"4000 bytes, limit 4096: handed in whole", repeated(russian1251(), 4000), 4096, "WINDOWS-1251"},
        {"4096 bytes, limit 4096", repeated(russian1251(), 4096), 4096, ""},
        {"5000 bytes, no limit", repeated(russian1251(), 5000), -1, "WINDOWS-1251"},
        {"Russian after 15 chunks, limit 65536: not handed in", ascii61440 + repeated(russian1251(), 8560), 65536,
         "ASCII"},
        {"Russian after 15 chunks, no limit: the last, short chunk counts", ascii61440 + repeated(russian1251(), 8560),
         -1, "WINDOWS-1251"},
        {"65000 bytes, limit 65536: shorter than the limit, handed in whole",
         ascii61440 + repeated(russian1251(), 3560), 65536, "WINDOWS-1251"},
        {"65536 bytes, limit 65536: the sixteenth chunk reaches it", ascii61440 + repeated(russian1251(), 4096),
         65536, "ASCII"},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        // A new name per case keeps a case from reading the file of an earlier one, and leaves the
        // path of the missing file unwritten.
        const std::string path = dir.file("f" + std::to_string(n++));
        if (c.exists)
            SubtitleTest::writeFile(path, c.content);
        EXPECT_EQ(CharsetDetector::detectFileCharset(path.c_str(), c.limit), c.detected) << c.what;
    }
}

TEST(CharsetDetector, BytesPushedInPiecesGiveTheVerdictOfTheWhole)
{
    const std::string text = repeated(russian1251(), 3000);
    CharsetDetector whole;
    whole.pushData(text.data(), text.size());
    whole.done();
    CharsetDetector pieces;
    for (size_t at = 0; at < text.size(); at += 7)
        pieces.pushData(text.data() + at, std::min<size_t>(7, text.size() - at));
    pieces.done();
    EXPECT_EQ(whole.detectedCharset(), "WINDOWS-1251");
    EXPECT_EQ(pieces.detectedCharset(), whole.detectedCharset());

    CharsetDetector nothing;
    nothing.done();
    EXPECT_EQ(nothing.detectedCharset(), "");
}
