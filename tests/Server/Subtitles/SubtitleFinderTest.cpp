// The subtitle finder on folders made at test time: which files belong to a media file,
// in which order, and the language their names give.
#include "Server/Subtitles/SubtitleFinder.h"
#include "SubtitleTestHelpers.h"
#include "support/TempDir.h"

#include <Poco/File.h>
#include <Poco/Thread.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using Vantrell::Foundation::List;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Subtitles::SubtitleFinder;
using Vantrell::Halvern::Subtitles::SubtitleReference;

namespace {

// Builds small folder trees on disk and asks the one SubtitleFinder instance what it finds there.
// Tree writes the files and flattens each reference into a line of text, so that results compare
// as plain strings. Two ways in are covered: a search that starts from a media path, and the
// analysis of a single file somebody chose. The last test needs no files and calls the language
// guess directly.
const char* const SRT = "1\n00:00:01,000 --> 00:00:02,000\nHi\n";
// A ".sub" file is recognised by its lines and not by its name alone, so the tests that expect one
// need this content.
const char* const MICRO_DVD = "{0}{25}Hi\n";

// add() and find() take paths below the root, and describe() cuts the root off again, so the
// expected lines don't depend on where the temporary folder lies.
class Tree
{
public:
    // Writes a file (and its folders) under the root.
    void add(const std::string& relative, const std::string& content = SRT)
    {
        const std::string path = dir.file(relative);
        // The folders must exist before the file can be written; those already there are left as
        // they are.
        Poco::File(Poco::Path(path).parent()).createDirectories();
        SubtitleTest::writeFile(path, content);
    }

    // "path below the root|MIME type|language code|stored language name" for each reference.
    std::vector<std::string> describe(const List<SubtitleReference>& references) const
    {
        std::vector<std::string> lines;
        for (const SubtitleReference& r : references)
        {
            std::string path = r.path().str();
            // The slash is part of the comparison, so a neighbouring folder whose name merely
            // begins like the root doesn't match. A path outside the root stays whole.
            if (path.compare(0, dir.path().size() + 1, dir.path() + "/") == 0)
                path = path.substr(dir.path().size() + 1);
            lines.push_back(path + "|" + r.mimeType().str() + "|" + r.languageCode().str() + "|" +
                            r.storedLanguageName().str());
        }
        return lines;
    }

    std::vector<std::string> find(const std::string& media) const
    {
        return describe(SubtitleFinder::instance().findSubtitlesForFile(dir.file(media)));
    }

    PelloroTest::TempDir dir;
};

// For results in the order of a folder listing, which the file system decides.
std::vector<std::string> sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

TEST(SubtitleFinder, FindsTheFilesOfAMediaFileWithTheLanguageOfTheirNames)
{
    Tree tree;
    tree.add("films/Movie.mkv", "not a film");
    tree.add("films/MOVIE.MKV", SRT); // the media's extension: never offered
    tree.add("films/Movie.srt");
    tree.add("films/movie.EN.srt");
    tree.add("films/Movie.English.srt");
    tree.add("films/Movie.2.srt");
    tree.add("films/Movie.mkv.srt");
    tree.add("films/Movie.de.sub", MICRO_DVD);
    tree.add("films/Movie.nfo", "no subtitle");
    // Doesn't begin with the media's base name, so it belongs to another film.
    tree.add("films/Other.srt");
    tree.add("films/Subs/Movie.ass");
    tree.add("films/Subs/Other.ass");
    tree.add("films/subtitles/Movie.ssa");
    tree.add("films/sub/Movie.fr.srt");
    tree.add("films/Subtitle/Movie.it.srt");
    // Neither "extras" nor a folder inside "Subs" is searched, so this file and the next must not
    // turn up.
    tree.add("films/extras/Movie.srt");
    tree.add("films/Subs/deeper/Movie.srt");

    const std::vector<std::string> found = tree.find("films/Movie.mkv");
    // Six files beside the media and four from the subtitle folders. It has to be an ASSERT,
    // because the ranges below split the list at begin() + 6.
    ASSERT_EQ(found.size(), 10u) << ::testing::PrintToString(found);

    // The media file's own folder first, in its listing's order.
    const std::vector<std::string> beside(found.begin(), found.begin() + 6);
    // "Movie.mkv.srt" gives "mkv" as a language name: three letters alone don't make a code.
    // "movie.EN.srt" comes last because capitals sort before small letters.
    EXPECT_EQ(sorted(beside), (std::vector<std::string>{
                                  "films/Movie.2.srt|application/x-srt||",
                                  "films/Movie.English.srt|application/x-srt||English",
                                  "films/Movie.de.sub|application/x-micro-dvd-sub|de|",
                                  "films/Movie.mkv.srt|application/x-srt||mkv",
                                  "films/Movie.srt|application/x-srt||",
                                  "films/movie.EN.srt|application/x-srt|EN|",
                              }));
    // Then "sub", "subs", "subtitle" and "subtitles", whatever their letter case.
    EXPECT_EQ(std::vector<std::string>(found.begin() + 6, found.end()),
              (std::vector<std::string>{
                  "films/sub/Movie.fr.srt|application/x-srt|fr|",
                  "films/Subs/Movie.ass|application/x-ass||",
                  "films/Subtitle/Movie.it.srt|application/x-srt|it|",
                  "films/subtitles/Movie.ssa|application/x-ass||",
              }));
}

TEST(SubtitleFinder, FindsNothingForMediaWithoutAnExtensionOrFolder)
{
    // The matching ".srt" files are there on purpose: without an extension on the media, even
    // these are not offered.
    Tree tree;
    tree.add("films/Movie", "not a film");
    tree.add("films/Movie.srt");
    tree.add("films/Subs/Movie.srt");
    EXPECT_TRUE(tree.find("films/Movie").empty());
    EXPECT_TRUE(tree.find("nowhere/Movie.mkv").empty());
    // A media path whose folder is a file.
    EXPECT_TRUE(tree.find("films/Movie.srt/Movie.mkv").empty());
}

TEST(SubtitleFinder, RelativeMediaPathsAreSearchedFromTheWorkingFolder)
{
    Tree tree;
    tree.add("Movie.en.srt");
    const std::string before = Poco::Path::current();
    ASSERT_EQ(chdir(tree.dir.path().c_str()), 0);
    // Must run between the two chdir() calls, as the relative path is resolved against the working
    // folder. The media file itself was never written; its path is enough.
    List<SubtitleReference> found(SubtitleFinder::instance().findSubtitlesForFile("Movie.mkv"));
    // The working folder belongs to the whole process, so it is put back before the check, or
    // later tests would run inside this tree.
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(tree.describe(found), (std::vector<std::string>{"Movie.en.srt|application/x-srt|en|"}));
}

// Engine threads live long and look often: a file put beside the media later must be found
// by the next look on the same thread.
TEST(SubtitleFinder, AFileAddedLaterIsFoundByTheNextLookOnTheSameThread)
{
    Tree tree;
    tree.add("films/Movie.mkv", "not a film");
    tree.add("films/Movie.srt");
    std::vector<std::string> first;
    std::vector<std::string> second;
    Poco::Thread thread;
    // Both looks and the writing between them share one function, so they are sure to run on one
    // thread. Anything that thread remembered from the first look would show in the second.
    thread.startFunc([&] {
        first = tree.find("films/Movie.mkv");
        tree.add("films/Movie.fr.srt");
        tree.add("films/Subs/Movie.ass");
        second = tree.find("films/Movie.mkv");
    });
    // The worker fills both vectors, so they may be read only after it has ended.
    thread.join();
    EXPECT_EQ(first.size(), 1u);
    // "Movie.srt" from the first look, plus "Movie.fr.srt" beside it and "Movie.ass" in "Subs".
    EXPECT_EQ(second.size(), 3u) << ::testing::PrintToString(second);
}

TEST(SubtitleFinder, AnalyzeSubtitlesTakesTheLanguageFromTheChosenFilesName)
{
    Tree tree;
    tree.add("dl/Movie.de.srt");
    tree.add("dl/Movie.srt");
    tree.add("dl/Movie.English.ass");
    tree.add("dl/Movie.nfo", "no subtitle");
    SubtitleFinder& finder = SubtitleFinder::instance();
    // The chosen files lie in a different folder from the media; only its base name "Movie"
    // matters, to tell where the language begins.
    const std::string media = "/films/Movie.mkv";
    EXPECT_EQ(tree.describe(finder.analyzeSubtitles(media, tree.dir.file("dl/Movie.de.srt"))),
              (std::vector<std::string>{"dl/Movie.de.srt|application/x-srt|de|"}));
    EXPECT_EQ(tree.describe(finder.analyzeSubtitles(media, tree.dir.file("dl/Movie.srt"))),
              (std::vector<std::string>{"dl/Movie.srt|application/x-srt||"}));
    EXPECT_EQ(tree.describe(finder.analyzeSubtitles(media, tree.dir.file("dl/Movie.English.ass"))),
              (std::vector<std::string>{"dl/Movie.English.ass|application/x-ass||English"}));
    // A file that no loader takes gives an empty list, not an error.
    EXPECT_TRUE(List<SubtitleReference>(finder.analyzeSubtitles(media, tree.dir.file("dl/Movie.nfo"))).empty());
}

TEST(SubtitleFinder, TheLanguageIsTheRestOfTheNameFromItsFirstLetter)
{
    struct Case
    {
        const char* fileBaseName;
        const char* mediaBaseName;
        const char* code;
        const char* name;
    };
    // As many bytes as the media name has are cut off, then everything up to the first letter. A
    // language code found there sets the code, anything else the name, never both. "Movie - 2
    // [fr]" leaves "fr]", which is no code because of the bracket. "Movie.2" has no letter left
    // and sets an empty name, while a file name no longer than the media's changes nothing. In the
    // case cut inside a character, the fifth byte is the first half of a two-byte letter.
    const Case cases[] = {
        {"Movie.EN", "Movie", "EN", "(kept)"},
        {"Movie.eng", "Movie", "eng", "(kept)"},
        {"Movie", "Movie", "(kept)", "(kept)"},
        {"Mov", "Movie", "(kept)", "(kept)"},
        {"Movie.English", "Movie", "(kept)", "English"},
        {"Movie.2", "Movie", "(kept)", ""},
        {"Movie - 2 [fr]", "Movie", "(kept)", "fr]"},
        {"Movie_fr", "Movie", "fr", "(kept)"},
        {"Movie.\xc3\xa7" "a", "Movie", "(kept)", "\xc3\xa7" "a"}, // a letter outside ASCII
        {"Movi\xc3\xa9.fr", "Movie", "(kept)", ""},               // the cut falls inside a character
        {"Film.de", "Movie", "de", "(kept)"},                      // only the length counts
    };
    for (const Case& c : cases)
    {
        SubtitleReference reference;
        // Filled in beforehand to tell a field that was left alone from one that was set to empty.
        reference.setLanguageCode("(kept)");
        reference.setLanguageName("(kept)");
        SubtitleFinder::tryToSetlanguageFromName(c.fileBaseName, c.mediaBaseName, reference);
        EXPECT_EQ(reference.languageCode().str(), c.code) << c.fileBaseName;
        EXPECT_EQ(reference.storedLanguageName().str(), c.name) << c.fileBaseName;
    }
}
