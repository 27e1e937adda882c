/*
 * Checks the share that offers the iTunes music folder, alone, inside ShareManager and under many
 * threads. A global test environment first builds a temporary home and creates the process-wide
 * ITunes object from it; the tests then reach that same object through ITunesMusicShare. Because
 * the library object and the share manager outlive a single test, each test removes what it added
 * or compares with a count taken at its start.
 */
#include "Server/Core/ITunesMusicShare.h"

#include "Server/Core/FolderShare.h"
#include "Server/Core/ITunes.h"
#include "Server/Core/ShareManager.h"

#include "PlistTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Foundation::List;
using Vantrell::Foundation::Set;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Apple::ITunes;
using Vantrell::Halvern::Model::FolderShare;
using Vantrell::Halvern::Model::ITunesMusicShare;
using Vantrell::Halvern::Model::Share;
using Vantrell::Halvern::Model::ShareManager;

namespace {

// The process-wide iTunes library is made once, from the home folder of its first use: this
// program gives it a home with a preference file and a library before any test runs.
class ITunesHome : public ::testing::Environment
{
public:
    void SetUp() override
    {
        _dir = std::make_unique<PelloroTest::TempDir>();
        std::filesystem::create_directories(musicFolder());
        PlistTest::writeLibrary(library(), musicFolder());
        PlistTest::writePreferences(_dir->path(), "binary",
                                    "{\"iTunesRecentDatabases\": [\"localhost-url:" + library() + "\"]}");
        // The home is replaced only until the end of this function. ITunes::instance() has to be
        // called inside that time, as its first call fixes the library path for the rest of the
        // program.
        PlistTest::ScopedHome home(_dir->path());
        ITunes::instance();
    }

    void TearDown() override { _dir.reset(); }

    // Usable only between SetUp() and TearDown(), since _dir is null outside of them.
    static std::string library() { return _dir->file("iTunes Library.xml"); }
    static std::string musicFolder() { return _dir->file("iTunes Media"); }

private:
    // Static so that the tests can ask for the paths without holding the environment object.
    static std::unique_ptr<PelloroTest::TempDir> _dir;
};

std::unique_ptr<PelloroTest::TempDir> ITunesHome::_dir;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new ITunesHome);

} // namespace

TEST(ITunesMusicShare, OffersTheMusicFolderToTheMusicIndexerOnly)
{
    // If something had created the library object earlier, it would follow another home and the
    // checks below would mean nothing.
    ASSERT_EQ(ITunes::instance().libraryPath(), ITunesHome::library());
    Share::Ptr share(new ITunesMusicShare);
    EXPECT_EQ(share->shareId(), "iTunesLibrary");
    EXPECT_EQ(share->name(), "iTunes Library");
    EXPECT_FALSE(share->browsable());
    EXPECT_EQ(share->indexerIds(), Set<String>({"MusicIndexer"}));
    EXPECT_TRUE(share->checkAccess(""));
    EXPECT_TRUE(share->checkAccess("someone"));
    EXPECT_EQ(share->bookmark().resolvePath(true), ITunesHome::musicFolder() + "/");

    // Loaded by its id like any share, and merged with shares of the same name.
    ShareManager& manager = ShareManager::instance();
    // The name differs from "iTunes Library" in case and in the blanks around it, and the two
    // shares must still be merged.
    Share::Ptr folder(new FolderShare("Music", " iTUNES library ", "/srv/music"));
    manager.addShare(folder);
    manager.addShare(share);
    EXPECT_EQ(manager.shareForId("iTunesLibrary").get(), share.get());
    const List<Share::Ptr> merged = manager.mergedSharesForId("iTunesLibrary");
    ASSERT_EQ(merged.size(), 2u);
    // The share asked for comes first, although the folder share was added before it.
    EXPECT_EQ(merged->front().get(), share.get());
    EXPECT_EQ(merged->back().get(), folder.get());
    // The manager is shared by the whole program, so both shares are taken out again.
    manager.removeShare("iTunesLibrary");
    manager.removeShare("Music");
}

TEST(ITunesMusicShare, ThreadsAskForTheFolderWhileTheLibraryChanges)
{
    ITunes& library = ITunes::instance();
    Share::Ptr share(new ITunesMusicShare);
    const std::string expected = ITunesHome::musicFolder() + "/";
    // An earlier test may have read the library already, so only the growth from here on counts.
    const unsigned int readsBefore = library.reloadCount();

    std::atomic<int> wrong(0);
    std::atomic<int> errors(0);
    std::atomic<bool> done(false);
    std::thread toucher([&] {
        // A new modification time for every pass, so bookmark() keeps finding the library changed.
        for (int i = 1; i <= 100000 && !done; ++i)
            PlistTest::touch(ITunesHome::library(), 1600000000 + i);
    });
    std::vector<std::thread> askers;
    for (int t = 0; t < 8; ++t)
    {
        askers.emplace_back([&] {
            for (int i = 0; i < 40; ++i)
            {
                // An exception that left a thread's function would end the whole program, so it is
                // counted and checked after the threads are joined.
                try
                {
                    if (share->bookmark().resolvePath(true) != expected)
                        ++wrong;
                }
                catch (...)
                {
                    ++errors;
                }
            }
        });
    }
    for (std::thread& asker : askers)
        asker.join();
    // Set only after the askers have finished, so that the touching goes on while they work; the
    // limit of 100000 passes ends the loop in any case.
    done = true;
    toucher.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(errors.load(), 0);
    // Without at least one new read the threads would not have met a changing library at all.
    EXPECT_GT(library.reloadCount(), readsBefore);
    EXPECT_EQ(library.musicFolder(), expected);
}
