// The subtitle loaders: which files they take, and files in the encodings people write them
// in loading as their UTF-8 originals, detected or named.
#include "EncodedSubtitleFiles.h"
#include "Server/Subtitles/ASSSubtitleLoader.h"
#include "Server/Subtitles/CharsetDetector.h"
#include "Server/Subtitles/MicroDVDSubtitleLoader.h"
#include "Server/Subtitles/SMISubtitleLoader.h"
#include "Server/Subtitles/SrtSubtitleLoader.h"
#include "Server/Subtitles/SubtitleLoader.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::List;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::ASSSubtitleLoader;
using Vantrell::Halvern::Subtitles::CharsetDetector;
using Vantrell::Halvern::Subtitles::MicroDVDSubtitleLoader;
using Vantrell::Halvern::Subtitles::SMISubtitleLoader;
using Vantrell::Halvern::Subtitles::SrtSubtitleLoader;
using Vantrell::Halvern::Subtitles::SubtitleData;
using Vantrell::Halvern::Subtitles::SubtitleLoader;
using Vantrell::Halvern::Subtitles::SubtitleReference;

namespace {

SubtitleReference fileReference(const std::string& path, const std::string& mimeType)
{
    SubtitleReference reference;
    reference.setType(SubtitleReference::ExternalFile);
    reference.setMimeType(mimeType);
    reference.setPath(path);
    return reference;
}

std::vector<std::string> cueTexts(const AutoPtr<SubtitleData>& data)
{
    std::vector<std::string> texts;
    for (GstBuffer* cue : SubtitleTest::cues(*data))
        texts.push_back(SubtitleTest::cueText(cue));
    return texts;
}

// Every cue as start, duration and bytes, and the header: what a track hands on.
std::string track(const AutoPtr<SubtitleData>& data)
{
    std::string text = data->mimeType().str() + " unit " + std::to_string(data->timestampUnit()) + "\n";
    if (data->header())
        text += "header " + SubtitleTest::bytes(data->header()) + "\n";
    for (GstBuffer* cue : SubtitleTest::cues(*data))
        text += std::to_string(GST_BUFFER_PTS(cue)) + "+" + std::to_string(GST_BUFFER_DURATION(cue)) + " " +
                SubtitleTest::bytes(cue) + "\n";
    return text;
}

// The MIME types of the references every registered loader finds in the file, in order.
std::vector<std::string> recognised(const std::string& path)
{
    std::vector<std::string> types;
    for (SubtitleLoader* loader : SubtitleLoader::getAllLoaders())
    {
        List<SubtitleReference> found(loader->analyzeFile(Poco::Path(path)));
        for (const SubtitleReference& reference : found)
        {
            EXPECT_EQ(reference.type(), SubtitleReference::ExternalFile);
            EXPECT_EQ(reference.path().str(), path);
            EXPECT_TRUE(reference.languageCode().empty());
            EXPECT_TRUE(reference.storedLanguageName().empty());
            EXPECT_TRUE(reference.name().empty());
            EXPECT_TRUE(reference.loaderProperties().empty());
            types.push_back(reference.mimeType().str());
            EXPECT_TRUE(loader->canHandle(reference)) << path;
        }
    }
    return types;
}

} // namespace

TEST(SubtitleLoader, TheRegistryHoldsTheFourLoadersInOrder)
{
    const List<SubtitleLoader*> loaders = SubtitleLoader::getAllLoaders();
    ASSERT_EQ(loaders.size(), 4u);
    auto it = loaders.begin();
    EXPECT_TRUE(dynamic_cast<SrtSubtitleLoader*>(*it++));
    EXPECT_TRUE(dynamic_cast<MicroDVDSubtitleLoader*>(*it++));
    EXPECT_TRUE(dynamic_cast<ASSSubtitleLoader*>(*it++));
    EXPECT_TRUE(dynamic_cast<SMISubtitleLoader*>(*it++));
    EXPECT_EQ(SubtitleLoader::getAllLoaders(), loaders);
}

TEST(SubtitleLoader, FilesAreRecognisedByExtensionAndMicroDVDByItsLines)
{
    PelloroTest::TempDir dir;
    const std::string srt = SubtitleTest::subRip({"Hi"});
    const std::string microDVD = "{0}{25}Hi|there\n";
    struct Case
    {
        const char* name;
        std::string content;
        std::vector<std::string> types;
    };
    const Case cases[] = {
        {"a.srt", srt, {"application/x-srt"}},
        {"b.SRT", srt, {"application/x-srt"}},
        {"c.srt", "", {"application/x-srt"}}, // decided by the name only
        {"d.ass", "", {"application/x-ass"}},
        {"e.ssa", "", {"application/x-ass"}},
        {"f.Ass", "", {"application/x-ass"}},
        {"g.sub", microDVD, {"application/x-micro-dvd-sub"}},
        {"h.SUB", "junk\n" + microDVD, {"application/x-micro-dvd-sub"}},
        {"i.sub", "{1}{1}25\n", {"application/x-micro-dvd-sub"}},
        {"j.sub", std::string(70000, 'x') + "\n" + microDVD, {}}, // no cue line in the first 64 KiB
        {"k.sub", std::string(65530, 'x') + "\n" + microDVD, {}},  // cut short by the 64 KiB
        {"l.sub", std::string(1000, 'x') + "\n" + microDVD, {"application/x-micro-dvd-sub"}},
        {"m.sub", std::string("\x00\x00\x01\xba\x44\x00\x04\x00\x04\x01", 10), {}}, // image subtitles
        {"n.sub", srt, {}},
        {"o.txt", srt, {}},
        {"p", srt, {}},
        {"q.srt.bak", srt, {}},
        {"r.smi", "<SAMI></SAMI>", {"application/x-smi"}}, // one track without class or language
        {"s.SAMI", "", {"application/x-smi"}},
    };
    for (const Case& c : cases)
    {
        const std::string path = dir.file(c.name);
        SubtitleTest::writeFile(path, c.content);
        EXPECT_EQ(recognised(path), c.types) << c.name;
    }
    // A missing ".sub" file holds no MicroDVD line.
    EXPECT_EQ(recognised(dir.file("missing.sub")), std::vector<std::string>());
    EXPECT_EQ(recognised(dir.file("missing.srt")), std::vector<std::string>{"application/x-srt"});
}

TEST(SubtitleLoader, LoadAsksTheLoaderOfTheReferenceType)
{
    PelloroTest::TempDir dir;
    SubtitleTest::writeFile(dir.file("a.srt"), "2\n00:00:05,000 --> 00:00:06,000\nLater\n\n"
                                               "1\n00:00:01,000 --> 00:00:02,000\nFirst\n");
    SubtitleTest::writeFile(dir.file("a.sub"), "{50}{75}Later\n{25}{40}First\n");
    SubtitleTest::writeFile(dir.file("a.ass"), SubtitleTest::assScript({"First", "Later"}));

    // Loaded and sanitized: in start order.
    AutoPtr<SubtitleData> srt = SubtitleLoader::load(fileReference(dir.file("a.srt"), "application/x-srt"), "");
    ASSERT_TRUE(srt);
    EXPECT_EQ(srt->timestampUnit(), SubtitleData::Nanoseconds);
    EXPECT_EQ(cueTexts(srt), (std::vector<std::string>{"First", "Later"}));

    AutoPtr<SubtitleData> microDVD =
        SubtitleLoader::load(fileReference(dir.file("a.sub"), "application/x-micro-dvd-sub"), "");
    ASSERT_TRUE(microDVD);
    EXPECT_EQ(microDVD->timestampUnit(), SubtitleData::Frames);
    EXPECT_EQ(cueTexts(microDVD), (std::vector<std::string>{"First", "Later"}));
    EXPECT_EQ(GST_BUFFER_PTS(microDVD->cues()->front()), 25u);

    AutoPtr<SubtitleData> ass = SubtitleLoader::load(fileReference(dir.file("a.ass"), "application/x-ass"), "");
    ASSERT_TRUE(ass);
    EXPECT_EQ(ass->mimeType(), "application/x-ass");
    EXPECT_EQ(ass->cues().size(), 2u);

    // A file that is gone loads as a track without cues.
    AutoPtr<SubtitleData> gone = SubtitleLoader::load(fileReference(dir.file("gone.srt"), "application/x-srt"), "");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->cues().empty());

    // No loader for streams of the media, other types or references of no kind.
    SubtitleReference stream = fileReference(dir.file("a.srt"), "application/x-srt");
    stream.setType(SubtitleReference::EmbeddedStream);
    EXPECT_FALSE(SubtitleLoader::load(stream, ""));
    // A SAMI reference to a file of another kind is a track without cues.
    AutoPtr<SubtitleData> notSami = SubtitleLoader::load(fileReference(dir.file("a.srt"), "application/x-smi"), "");
    ASSERT_TRUE(notSami);
    EXPECT_TRUE(notSami->cues().empty());
    EXPECT_FALSE(SubtitleLoader::load(fileReference(dir.file("a.srt"), "text/x-raw"), ""));
    EXPECT_FALSE(SubtitleLoader::load(SubtitleReference(), ""));
}

TEST(SubtitleLoader, EncodedFilesLoadTheCuesOfTheirUTF8Original)
{
    struct Case
    {
        const char* language;
        const char* codec; // Python's name
        const char* name;  // the name the settings give the text converter
    };
    const Case cases[] = {
        {"ru", "cp1251", "CP1251"},      {"ru", "koi8_r", "KOI8-R"},   {"ja", "shift_jis", "SHIFT-JIS"},
        {"ja", "euc_jp", "EUC-JP"},      {"cs", "cp1250", "CP1250"},   {"pl", "cp1250", "CP1250"},
        {"fr", "cp1252", "CP1252"},      {"zh", "big5", "BIG-5"},      {"ko", "euc_kr", "EUC-KR"},
        {"fr", "utf-16", "UTF-16"},      {"ru", "utf-8", "UTF-8"},     {"en", "ascii", "UTF-8"},
        {"ko", "utf-16-be", "UTF-16BE"}, {"ja", "utf-8-sig", "UTF-8"},
    };
    PelloroTest::TempDir dir;
    for (const Case& c : cases)
    {
        const std::string what = std::string(c.language) + " in " + c.codec;
        const std::vector<std::string>& lines = SubtitleTest::dialogue(c.language).lines;
        const std::string path = dir.file(std::string(c.language) + "-" + c.codec + ".srt");
        SubtitleTest::writeEncoded(path, SubtitleTest::subRip(lines), c.codec);
        const SubtitleReference reference = fileReference(path, "application/x-srt");
        if (std::string(c.codec) != "utf-16-be") // no mark to detect it by
        {
            EXPECT_EQ(cueTexts(SubtitleLoader::load(reference, "")), lines) << what << ", detected";
        }
        EXPECT_EQ(cueTexts(SubtitleLoader::load(reference, c.name)), lines) << what << ", " << c.name;
    }
}

// The converter here has no Mac Thai: its letters are those of TIS-620.
TEST(SubtitleLoader, MacThaiIsReadAsTis620)
{
    PelloroTest::TempDir dir;
    const std::vector<std::string> lines = {"สวัสดีครับ", "ขอบคุณมาก"};
    const std::string path = dir.file("th.srt");
    SubtitleTest::writeEncoded(path, SubtitleTest::subRip(lines), "tis_620");
    for (const char* name : {"MACTHAI", "MacThai", "TIS-620"})
        EXPECT_EQ(cueTexts(SubtitleLoader::load(fileReference(path, "application/x-srt"), name)), lines) << name;
}

// The detector names HZ files "HZ-GB-2312", which the converter here does not know: ICU's
// decodes them (they used to load as empty text).
TEST(SubtitleLoader, HZFilesLoadTheirChineseText)
{
    PelloroTest::TempDir dir;
    const std::vector<std::string> lines = {"我们必须在天亮之前离开这里。", "我不知道他想说什么。", "请把你身后的门关上。"};
    const std::string path = dir.file("zh.srt");
    SubtitleTest::writeEncoded(path, SubtitleTest::subRip(lines), "hz");
    EXPECT_EQ(CharsetDetector::detectFileCharset(path.c_str(), -1), "HZ-GB-2312");
    for (const char* name : {"", "HZ-GB-2312", "HZ"})
        EXPECT_EQ(cueTexts(SubtitleLoader::load(fileReference(path, "application/x-srt"), name)), lines) << name;
}

TEST(SubtitleLoader, UTF16FilesLoadLikeTheirUTF8Twins)
{
    PelloroTest::TempDir dir;
    const std::vector<std::string>& lines = SubtitleTest::dialogue("ja").lines;
    struct Format
    {
        const char* extension;
        const char* mimeType;
        std::string text;
    };
    const Format formats[] = {
        {"srt", "application/x-srt", SubtitleTest::subRip(lines)},
        {"ass", "application/x-ass", SubtitleTest::assScript(lines)},
    };
    for (const Format& format : formats)
    {
        const std::string twin = dir.file(std::string("utf8.") + format.extension);
        SubtitleTest::writeFile(twin, format.text);
        const std::string expected = track(SubtitleLoader::load(fileReference(twin, format.mimeType), "UTF-8"));
        ASSERT_NE(expected.find(lines.back()), std::string::npos) << expected;
        if (std::string(format.extension) == "ass")
        {
            ASSERT_NE(expected.find("header [Script Info]\n"), std::string::npos) << expected;
        }

        for (const char* codec : {"utf-16", "utf-16-le", "utf-16-be"})
        {
            const std::string path = dir.file(std::string(codec) + "." + format.extension);
            // With a byte-order mark in front, as editors write UTF-16 (Python's "utf-16" writes
            // one of its own).
            const bool ownMark = std::string(codec) == "utf-16";
            SubtitleTest::writeEncoded(path, (ownMark ? "" : "\xEF\xBB\xBF") + format.text, codec);
            const SubtitleReference reference = fileReference(path, format.mimeType);
            EXPECT_EQ(track(SubtitleLoader::load(reference, "")), expected) << codec << " " << format.extension;
            EXPECT_EQ(track(SubtitleLoader::load(reference, "UTF-16")), expected) << codec << " " << format.extension;
        }
    }
}

TEST(SubtitleLoader, ParserErrorsPassThrough)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("ru.srt");
    // A translator's credit before the first cue, as many files have: the SubRip reader looks
    // at it for a time line.
    SubtitleTest::writeEncoded(
        path, "Перевод: Иван Петров\n\n" + SubtitleTest::subRip(SubtitleTest::dialogue("ru").lines), "cp1251");
    // Named wrongly as UTF-8: the bytes stay as they are and the SubRip reader refuses them.
    EXPECT_THROW(SubtitleLoader::load(fileReference(path, "application/x-srt"), "UTF-8"), Poco::Exception);
}

TEST(SubtitleLoader, OnlyTheFirstEightMebibytesAreRead)
{
    PelloroTest::TempDir dir;
    const std::string path = dir.file("long.srt");
    const size_t limit = 8388608;
    std::string text = "1\n00:00:01,000 --> 00:00:02,000\nFirst\n\n";
    // Lines of filler up to 100 bytes before the limit.
    while (text.size() + 1024 <= limit - 100)
        text += std::string(1023, '#') + "\n";
    text += std::string(limit - 100 - text.size() - 1, '#') + "\n";
    text += "\n2\n00:00:03,000 --> 00:00:04,000\nInside\n\n";
    text += std::string(200, '#') + "\n\n3\n00:00:05,000 --> 00:00:06,000\nBeyond\n";
    ASSERT_GT(text.size(), limit);
    SubtitleTest::writeFile(path, text);
    EXPECT_EQ(cueTexts(SubtitleLoader::load(fileReference(path, "application/x-srt"), "UTF-8")),
              (std::vector<std::string>{"First", "Inside"}));
}
