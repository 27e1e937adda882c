/*
 * Runs the music indexer over real folders of small audio files and checks what it leaves behind:
 * rows in the media info store, its log lines and, under strace, its reads of the tree. A typical
 * test fills a TempDir, wraps it in shares, calls runIndex() and compares reindexed() and
 * storedRows() with what the tree should give. The store is a single one for the process, so the
 * tests share a database and keep apart by querying only their own folders. storeFolder() comes
 * before the first use of the store, because it sets where the database lives.
 */
#include "Server/MediaLibrary/MusicIndexer.h"

#include "Server/Core/FolderShare.h"
#include "Server/Core/MediaInfoStore.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/ShareManager.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Transcoding/MediaInfoService.h"

#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/RequireTools.h"
#include "support/SystemCallTrace.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

using Vantrell::Foundation::FileInfo;
using Vantrell::Foundation::FileInfoProvider;
using Vantrell::Foundation::String;
using Vantrell::Halvern::PathManager;
using Vantrell::Halvern::Model::FolderShare;
using Vantrell::Halvern::Model::MediaInfo;
using Vantrell::Halvern::Model::MediaInfoService;
using Vantrell::Halvern::Model::MediaInfoStore;
using Vantrell::Halvern::Model::MusicIndexer;
using Vantrell::Halvern::Model::MutableIndexingState;
using Vantrell::Halvern::Model::Share;
using Vantrell::Halvern::Model::ShareManager;
using PelloroTest::LogCapture;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;

namespace {

// The store lives in a folder of its own for the whole test program (it is a process-wide
// singleton); a traced child is told the parent's folder so that both use one database.
const std::string& storeFolder()
{
    static TempDir ownFolder;
    // The initialiser runs once, on the first call, so later calls only return the string and
    // never move the store. A traced child finds MUSIC_INDEX_STORE set and takes that path instead
    // of its own folder.
    static const std::string folder = [] {
        const char* given = std::getenv("MUSIC_INDEX_STORE");
        const std::string path = given ? given : ownFolder.path();
        // The path manager gets the folder with a trailing slash, but the returned string has
        // none, which is why database() starts its suffix with one.
        PathManager::instance().setCustomPath(PathManager::ApplicationSupportPath, path + "/");
        return path;
    }();
    return folder;
}

std::string database()
{
    return storeFolder() + "/Data/MediaInfo.db";
}

// "directory|name" rows of the store under a folder, sorted.
std::string storedRows(const std::string& folder)
{
    MediaInfoStore::instance(); // creates the file
    // The trailing % makes subfolders match as well: "/x/" also finds rows of "/x/sub/". Callers
    // end the folder with a slash, so that a sibling such as "/x2/" stays out.
    return runCommand("sqlite3 " + shellQuote(database()) +
                      " \"select directory || '|' || name from media_info where directory like '" + folder +
                      "%' order by directory, name\"")
        .output;
}

// ASSERT_EQ needs a void function and leaves only this helper when it fails; the calling test
// records the failure and runs on. The args reach the shell unquoted, the output path quoted.
void ffmpeg(const std::string& args, const std::string& output)
{
    ASSERT_EQ(0, runCommand("ffmpeg -v error -y " + args + " " + shellQuote(output)).exitCode) << args;
}

void makeMp3(const std::string& path)
{
    ffmpeg("-f lavfi -i sine=duration=1 -c:a libmp3lame", path);
}

// Picks the log lines that start with the 16 characters of "Reindexing item " and keeps the rest,
// in log order: "Reindexing item /x/a.mp3" gives "/x/a.mp3".
std::vector<std::string> reindexed(const LogCapture& log)
{
    std::vector<std::string> paths;
    for (const std::string& text : log.texts("core.musicindexer"))
        if (text.rfind("Reindexing item ", 0) == 0)
            paths.push_back(text.substr(16));
    return paths;
}

// A folder share that asks for the music indexer.
class MusicShare : public FolderShare
{
public:
    MusicShare(const String& id, const String& folder) : FolderShare(id, id, folder) {}
    // This set is what sets the share apart from a plain FolderShare; RunsOverTheSharesThatNameIt
    // depends on the difference.
    Vantrell::Foundation::Set<String> indexerIds() const override { return {MusicIndexer::ID}; }

protected:
    ~MusicShare() override {}
};

// Keeps the order of the folders and numbers the ids from one, so two folders become "share1" and
// "share2".
Share::List sharesOf(std::initializer_list<std::string> folders)
{
    Share::List shares;
    int n = 0;
    for (const std::string& folder : folders)
        shares->push_back(Share::Ptr(new MusicShare("share" + std::to_string(++n), folder)));
    return shares;
}

// Each call uses a new indexer and a new state, so only the store carries anything from one run to
// the next. The current path has to be empty again at the end, even after a share that failed.
void runIndex(const Share::List& shares)
{
    MutableIndexingState::Ptr state(new MutableIndexingState);
    MusicIndexer::Ptr indexer(new MusicIndexer);
    indexer->index(*state, shares);
    EXPECT_EQ("", state->currentPath().str());
}

} // namespace

TEST(MusicIndexer, NamesItselfAndTellsAudioExtensions)
{
    MusicIndexer::Ptr indexer(new MusicIndexer);
    EXPECT_EQ("MusicIndexer", indexer->indexerId().str());
    EXPECT_EQ("Music Indexer", indexer->displayName().str());
    struct Case
    {
        const char* name;
        bool audio;
    };
    // Only the last extension counts, in either case: "b.M4A" is audio, "h.mp3.part" is not, and
    // "mp3" without a dot has no extension at all.
    for (const Case& c : {Case{"a.mp3", true}, Case{"b.M4A", true}, Case{"c.FLAC", true}, Case{"d.fla", true},
                          Case{"e.ogv", true}, Case{"f.ogg", false}, Case{"g.txt", false}, Case{"mp3", false},
                          Case{"h.mp3.part", false}, Case{"", false}})
        EXPECT_EQ(c.audio, MusicIndexer::isAudioFile(c.name)) << c.name;
}

// Takes one tree through a first run, an unchanged run, a traced run, a run with one newer file
// and a run with one file deleted. The runs in this process each get their own LogCapture, so
// reindexed() never sees lines of an earlier one.
TEST(MusicIndexer, KeepsTheStoreInStepWithTheTree)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    storeFolder();
    TempDir tree;
    const std::string root = tree.path() + "/";
    ASSERT_EQ(0, runCommand("mkdir -p " + shellQuote(tree.file("sub"))).exitCode);
    makeMp3(tree.file("a.mp3"));
    // The container is named with -f mp4, so the result does not hang on how ffmpeg reads the
    // upper-case extension.
    ffmpeg("-f lavfi -i sine=duration=1 -c:a aac -f mp4", tree.file("b.M4A"));
    ffmpeg("-f lavfi -i sine=duration=1 -c:a flac", tree.file("sub/d.flac"));
    std::ofstream(tree.file("c.txt")) << "not audio\n";
    // A link to a folder is a file of the folder: never followed, and not audio by its name.
    ASSERT_EQ(0, runCommand("ln -s sub " + shellQuote(tree.file("link"))).exitCode);

    {
        LogCapture log;
        runIndex(sharesOf({tree.path()}));
        std::vector<std::string> paths = reindexed(log);
        // The folder's own files in listing order, then the subfolder's.
        ASSERT_EQ(3u, paths.size());
        EXPECT_EQ(root + "sub/d.flac", paths[2]);
        // The listing order of the two files in the root is not fixed, so only the subfolder's
        // place is checked before sorting.
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ((std::vector<std::string>{root + "a.mp3", root + "b.M4A", root + "sub/d.flac"}), paths);
    }
    EXPECT_EQ(root + "|a.mp3\n" + root + "|b.M4A\n" + root + "sub/|d.flac\n", storedRows(root));
    const MediaInfoStore::Record record = MediaInfoStore::instance().loadMediaInfo(
        MediaInfoStore::Key(FileInfoProvider::instance().fileInfoForPath(tree.file("b.M4A"), 0)));
    ASSERT_TRUE(record.mediaInfo);
    EXPECT_EQ(3, record.mediaInfo->mediaInfoType);
    EXPECT_EQ("M4A", record.mediaInfo->property(MediaInfo::PROP_FORMAT_DESCRIPTION_SHORT,
                                                Vantrell::Halvern::Model::Value::emptyValue()).string().str());

    {
        LogCapture log;
        runIndex(sharesOf({tree.path()}));
        EXPECT_TRUE(reindexed(log).empty());
    }
    // The child must use the parent's store: with an empty one of its own it would have to read
    // every audio file again.
    if (PelloroTest::haveTool("strace"))
    {
        // What the process reads of the tree's files in a second run: nothing at all.
        const PelloroTest::TraceResult trace = PelloroTest::traceReads(
            "MusicIndexerTraced.Child", root, {{"MUSIC_INDEX_STORE", storeFolder()}, {"MUSIC_INDEX_TREE", tree.path()}});
        // A failed expectation inside the child shows up here as a non-zero exit code.
        EXPECT_EQ(0, trace.exitCode);
        EXPECT_TRUE(trace.reads.empty()) << trace.reads.size() << " reads";
    }

    // Only the file's times change, not its contents. A full hour keeps the difference clear of
    // any coarse timestamp resolution.
    ASSERT_EQ(0, runCommand("touch -d '+1 hour' " + shellQuote(tree.file("a.mp3"))).exitCode);
    {
        LogCapture log;
        runIndex(sharesOf({tree.path()}));
        EXPECT_EQ(std::vector<std::string>{root + "a.mp3"}, reindexed(log));
    }

    // With one argument this is the C library's remove, which deletes the file, not the algorithm
    // of the same name.
    ASSERT_EQ(0, std::remove(tree.file("b.M4A").c_str()));
    {
        LogCapture log;
        runIndex(sharesOf({tree.path()}));
        EXPECT_TRUE(reindexed(log).empty());
        const std::vector<std::string> texts = log.texts("core.musicindexer");
        EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(),
                                         "File " + root + "b.M4A no longer exists, removing from index"));
    }
    EXPECT_EQ(root + "|a.mp3\n" + root + "sub/|d.flac\n", storedRows(root));
}

// The second process started by KeepsTheStoreInStepWithTheTree. It indexes the parent's unchanged
// tree against the parent's store, so nothing may be reindexed.
TEST(MusicIndexerTraced, Child)
{
    if (!PelloroTest::isTracedChild())
        GTEST_SKIP() << "runs only under strace";
    storeFolder();
    LogCapture log;
    // The skip above returns first in an ordinary run, where the variable may be unset and a
    // string would be built from a null pointer.
    runIndex(sharesOf({std::getenv("MUSIC_INDEX_TREE")}));
    EXPECT_TRUE(reindexed(log).empty());
}

TEST(MusicIndexer, AFileThatCannotBeReadLosesItsEntry)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    storeFolder();
    TempDir tree;
    makeMp3(tree.file("song.mp3"));
    runIndex(sharesOf({tree.path()}));
    EXPECT_EQ(tree.path() + "/|song.mp3\n", storedRows(tree.path() + "/"));

    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next run looks at the file.
    std::ofstream(tree.file("song.mp3"), std::ios::trunc) << "now only text\n";
    LogCapture log;
    runIndex(sharesOf({tree.path()}));
    // The file is still picked for reindexing; it is the failed read that then removes the old
    // row.
    EXPECT_EQ(std::vector<std::string>{tree.file("song.mp3")}, reindexed(log));
    EXPECT_EQ("", storedRows(tree.path() + "/"));
}

TEST(MusicIndexer, AShareThatCannotBeListedDoesNotStopTheNext)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    storeFolder();
    TempDir tree;
    makeMp3(tree.file("song.mp3"));
    LogCapture log;
    // The missing folder comes first, so the song is indexed only if the run goes on after the
    // error.
    runIndex(sharesOf({tree.file("missing"), tree.path()}));

    const std::vector<std::string> errors = [&] {
        std::vector<std::string> texts;
        for (const auto& captured : log.messages("core.musicindexer"))
            if (captured.message.priority() == Vantrell::Halvern::Logging::Message::PRIORITY_ERROR)
                texts.push_back(captured.message.text().str());
        return texts;
    }();
    ASSERT_EQ(1u, errors.size());
    // Position 0 means the text starts with this prefix. The spelling is that of the logged
    // message and has to match it.
    EXPECT_EQ(0u, errors[0].find("Error occured while trying to index share: ")) << errors[0];
    EXPECT_NE(std::string::npos, errors[0].find("missing")) << errors[0];
    EXPECT_EQ(std::vector<std::string>{tree.file("song.mp3")}, reindexed(log));
}

TEST(MusicIndexer, RunsOverTheSharesThatNameIt)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    storeFolder();
    TempDir music;
    TempDir films;
    makeMp3(music.file("song.mp3"));
    makeMp3(films.file("score.mp3"));
    ShareManager::instance().addShare(Share::Ptr(new MusicShare("music", music.path())));
    ShareManager::instance().addShare(Share::Ptr(new FolderShare("films", "films", films.path())));

    const MusicIndexer::Run run = MusicIndexer::indexMusicShares();
    // The run goes on in the background; the bounded wait makes a hung run fail the test instead
    // of blocking it.
    ASSERT_TRUE(run.done.tryWait(60000));
    EXPECT_FALSE(run.done.failed());
    EXPECT_EQ("", run.state->currentPath().str());
    EXPECT_EQ(music.path() + "/|song.mp3\n", storedRows(music.path() + "/"));
    EXPECT_EQ("", storedRows(films.path() + "/"));
    // The share manager outlives the test, so shares left in it would be seen by later users of
    // the same instance.
    ShareManager::instance().removeShare("music");
    ShareManager::instance().removeShare("films");
}

TEST(MusicIndexer, TheStoreAnswersOthersDuringARun)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    storeFolder();
    TempDir stored;
    TempDir tree;
    makeMp3(stored.file("known.mp3"));
    runIndex(sharesOf({stored.path()}));
    const FileInfo known = FileInfoProvider::instance().fileInfoForPath(stored.file("known.mp3"), 0);
    ASSERT_TRUE(MediaInfoService::instance().getMediaInfo(known, false, false));

    makeMp3(tree.file("0.mp3"));
    // Copies 1 to 199 plus the original make 200 files, which gives the run enough work to overlap
    // with the queries below.
    ASSERT_EQ(0, runCommand("cd " + shellQuote(tree.path()) + " && for i in $(seq 1 199); do cp 0.mp3 $i.mp3; done")
                     .exitCode);

    MutableIndexingState::Ptr state(new MutableIndexingState);
    std::atomic<bool> finished{false};
    std::thread indexing([&] {
        MusicIndexer::Ptr indexer(new MusicIndexer);
        indexer->index(*state, sharesOf({tree.path()}));
        finished = true;
    });
    // A store held for the whole run would answer only after it: count the answers that came
    // while the run still went on.
    int answeredDuringRun = 0;
    while (!finished)
    {
        const MediaInfo::Ptr info = MediaInfoService::instance().getMediaInfo(known, false, false);
        EXPECT_TRUE(info);
        // Checked again after the answer, because the run may have ended while the query waited,
        // and such an answer proves nothing.
        if (!finished)
            ++answeredDuringRun;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The thread holds references to state, finished and tree, so it must end before they do. The
    // loop above uses EXPECT rather than ASSERT, since leaving early would destroy a thread that
    // is still joinable and end the program.
    indexing.join();
    EXPECT_GT(answeredDuringRun, 0);
    EXPECT_EQ("200", runCommand("sqlite3 " + shellQuote(database()) + " \"select count(*) from media_info where "
                                "directory = '" + tree.path() + "/'\" | tr -d '\\n'").output);
}
