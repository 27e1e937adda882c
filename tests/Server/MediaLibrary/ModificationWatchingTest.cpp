// Change watching of the file-system loader on folders the test changes: which changes tell a
// watcher (once), which do not, and that polling ends with the watches or the loader. Passes
// run on the default executor, polls on the default run loop; the test counts both.
#include "Server/Core/FolderShare.h"
#include "Server/Core/ItemLoader.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/ShareManager.h"
#include "Server/Core/Value.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/MediaLibrary/FileSystemLoader.h"
#include "Server/MediaLibrary/ModificationWatching.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::ItemLoader;
using Vantrell::Halvern::PathManager;
using Vantrell::Halvern::Model::FileSystemLoader;
using Vantrell::Halvern::Model::FolderShare;
using Vantrell::Halvern::Model::Item;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::ShareManager;
using Vantrell::Halvern::Model::Value;
using PelloroTest::TempDir;
using PelloroTest::waitUntil;

namespace {

// Counts its calls; reports its deletion through a flag the test keeps.
class CountingWatcher : public ItemLoader::ModificationWatcher
{
public:
    // The flag is shared with the test because it has to outlive the watcher: it is read after the
    // watcher is gone. Tests that do not ask about the deletion get a flag of their own by
    // default.
    explicit CountingWatcher(std::shared_ptr<std::atomic<bool>> deleted = std::make_shared<std::atomic<bool>>(false))
        : deleted(deleted)
    {
    }
    ~CountingWatcher() override { *deleted = true; }
    void invalidateResult() override { ++calls; }

    // Atomic because the calls come from passes on the executor while the test thread reads the
    // count.
    std::atomic<int> calls{0};
    std::shared_ptr<std::atomic<bool>> deleted;
};

// Collects what a load reports, so that a test can look at the item, the children and the error
// text after the load. It reports itself as active and in no hurry, so it gives the loader no
// reason to stop early.
class NullResult : public ItemLoader::LoadResult
{
public:
    bool active() const override { return true; }
    bool hurryUp() const override { return false; }
    void setResultItem(const Item::Ptr& item) override { resultItem = item; }
    void setExpectedChildrenCount(int) override {}
    void addChildItem(const Item::Ptr& item) override { children.push_back(item); }
    void setProperty(const String& key, const Value& value) override
    {
        // The tests compare the error text alone, so other properties are dropped.
        if (key == "ErrorMessage")
            error = value.string().str();
    }

    Item::Ptr resultItem;
    std::vector<Item::Ptr> children;
    std::string error;
};

void writeFile(const std::string& path, const std::string& content = "bytes")
{
    // The temporary stream is closed when the statement ends, so the file is complete when the
    // function returns.
    std::ofstream(path, std::ios::binary) << content;
}

// Calls the loader directly, without registering it or running a server. The usual course is to
// load with a fresh watcher, wait for a pass that finds nothing new, change the folder, wait for
// the call, and hand the watcher back to the loader.
class ModificationWatching : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Static for the same reason as the path is: both hold for the whole process, beyond this
        // suite.
        static TempDir data;
        PathManager::instance().setCustomPath(PathManager::ApplicationSupportPath, data.path() + "/");
        try
        {
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::IllegalStateException&)
        {
            // Already running.
        }
    }

    void SetUp() override
    {
        loader = new FileSystemLoader;
        folder = dir.file("share");
        ::mkdir(folder.c_str(), 0755);
        writeFile(folder + "/a.mkv");
        addShare("W1", "Watched", folder);
        // A watch that never fires keeps the passes coming after the others have fired.
        keeper = new CountingWatcher;
        // The item is missing, and such a watch fires when the item appears, so no test may create
        // a file of this name.
        load(FileSystemLoader::createItemId("W1", "never-there.mkv"), keeper, false);
    }

    void TearDown() override
    {
        // A test can add the same share id twice, as with W3 and W4, and the list then holds it
        // twice, so removing an id that is already gone has to be harmless.
        for (const std::string& shareId : shares)
            ShareManager::instance().removeShare(shareId);
    }

    void addShare(const std::string& shareId, const std::string& name, const std::string& path,
                  std::vector<std::string> allowedUsers = {})
    {
        Vantrell::Foundation::Set<String> allowed;
        // These are user ids. The set stays empty by default, as for W1, whose items are then
        // loaded without any user id.
        for (const std::string& user : allowedUsers)
            allowed->insert(user);
        ShareManager::instance().addShare(new FolderShare(shareId, name, path, true, allowed));
        shares.push_back(shareId);
    }

    // No media information: the watching is what these loads are for.
    NullResult load(const ItemId& itemId, CountingWatcher* watcher, bool children, const std::string& userId = "")
    {
        // The watcher goes to the loader as a raw pointer and belongs to it from then on; a test
        // ends it with deleteModificationWatcher and must not touch it afterwards.
        ItemLoader::LoadSettings settings;
        settings.properties["LoadChildren"] = Value(children);
        settings.properties["ItemDetailsLoadPolicy"] = Value(2);
        settings.properties["ChildrenDetailsLoadPolicy"] = Value(2);
        settings.userId = userId;
        NullResult result;
        // The result is a local object, so it has to be complete when load returns; what comes
        // later reaches the test through the watcher alone.
        loader->load(itemId, settings, result, watcher);
        return result;
    }

    unsigned passes() const { return loader->modificationWatching().passCount(); }

    // Waits until `count` more passes have run; false when they did not come in time.
    bool waitForPasses(unsigned count, int timeoutMs = 6000)
    {
        // Counted from now: after 7 passes, a count of 2 waits for the ninth. A pass may already
        // be under way when a file changes, so tests that expect silence wait for two.
        const unsigned target = passes() + count;
        return waitUntil([&] { return passes() >= target; }, timeoutMs);
    }

    // Destroyed after the loader, which is declared below it, so the folder is still there while
    // the loader winds down.
    TempDir dir;
    std::string folder;
    AutoPtr<FileSystemLoader> loader;
    CountingWatcher* keeper = nullptr; // deleted by the loader unless a test deletes it first
    std::vector<std::string> shares;
};

// Each case loads the share anew with its own watcher, changes one thing in the folder and counts
// the calls.
TEST_F(ModificationWatching, NewVideosAndFoldersFireOnceTextFilesNever)
{
    struct Case
    {
        const char* what;
        bool folder;
        const char* name;
        bool fires;
    };
    // The folder is not cleared between the cases, so each load starts from what the earlier ones
    // left behind, and the names must differ. A leading dot does not keep a video from firing.
    for (const Case& c : {Case{"text file", false, "notes.txt", false}, Case{"video", false, "b.mkv", true},
                          Case{"folder", true, "sub", true}, Case{"hidden video", false, ".c.webm", true}})
    {
        SCOPED_TRACE(c.what);
        CountingWatcher* watcher = new CountingWatcher;
        const NullResult result = load(FileSystemLoader::createItemId("W1", ""), watcher, true);
        ASSERT_TRUE(result.resultItem) << result.error;
        ASSERT_TRUE(waitForPasses(1));
        // A pass over the unchanged folder must stay silent; otherwise a call counted later would
        // say nothing about the change.
        EXPECT_EQ(watcher->calls, 0);

        if (c.folder)
            ::mkdir((folder + "/" + c.name).c_str(), 0755);
        else
            writeFile(folder + "/" + c.name);
        if (c.fires)
        {
            EXPECT_TRUE(waitUntil([&] { return watcher->calls > 0; }, 2500));
            // Two more passes see the same changed folder, and the count must still be 1: a watch
            // fires once, not on each pass.
            ASSERT_TRUE(waitForPasses(2));
            EXPECT_EQ(watcher->calls, 1);
        }
        else
        {
            // There is no event to wait for when nothing should happen, so the passes themselves
            // show that the watch had its chance.
            ASSERT_TRUE(waitForPasses(2));
            EXPECT_EQ(watcher->calls, 0);
        }
        loader->deleteModificationWatcher(watcher);
    }
}

// The names "Watched" and "watched " differ in case and in a trailing space and still count as one
// share. Loading W1 therefore also has to watch the folder of W2.
TEST_F(ModificationWatching, MergedSharesWatchEachFolder)
{
    const std::string second = dir.file("second");
    ::mkdir(second.c_str(), 0755);
    addShare("W2", "watched ", second);
    CountingWatcher* watcher = new CountingWatcher;
    ASSERT_TRUE(load(FileSystemLoader::createItemId("W1", ""), watcher, true).resultItem);
    ASSERT_TRUE(waitForPasses(1));
    EXPECT_EQ(watcher->calls, 0);
    // Written to the second folder, though the item loaded was W1.
    writeFile(second + "/late.mkv");
    EXPECT_TRUE(waitUntil([&] { return watcher->calls > 0; }, 2500));
    loader->deleteModificationWatcher(watcher);
}

// Covers two ways of losing an item that was loaded without its children: its file is deleted, or
// its user is no longer accepted.
TEST_F(ModificationWatching, ItemsWithoutChildrenFireWhenGoneOrRefused)
{
    // The folder's contents do not matter, the item's existence does.
    CountingWatcher* watcher = new CountingWatcher;
    ASSERT_TRUE(load(FileSystemLoader::createItemId("W1", "a.mkv"), watcher, false).resultItem);
    writeFile(folder + "/b.mkv");
    ASSERT_TRUE(waitForPasses(2));
    // A new neighbour was written to the same folder, which would have fired a watch on the
    // folder's children.
    EXPECT_EQ(watcher->calls, 0);
    ASSERT_EQ(::unlink((folder + "/a.mkv").c_str()), 0);
    EXPECT_TRUE(waitUntil([&] { return watcher->calls > 0; }, 2500));
    loader->deleteModificationWatcher(watcher);

    // Access withdrawn: the share comes back for another user only.
    addShare("W3", "Private", folder, {"alice"});
    CountingWatcher* refused = new CountingWatcher;
    ASSERT_TRUE(load(FileSystemLoader::createItemId("W3", "b.mkv"), refused, false, "alice").resultItem);
    ASSERT_TRUE(waitForPasses(1));
    EXPECT_EQ(refused->calls, 0);
    // Between the two calls a pass may find no share at all. That does not disturb the check, as
    // alice has no access to the item in either state.
    ShareManager::instance().removeShare("W3");
    addShare("W3", "Private", folder, {"bob"});
    EXPECT_TRUE(waitUntil([&] { return refused->calls > 0; }, 2500));
    loader->deleteModificationWatcher(refused);
}

// The reverse of the test before: both loads fail, yet their watchers are registered, and they
// fire once the reason for the failure is gone.
TEST_F(ModificationWatching, MissingAndRefusedItemsFireWhenThatChanges)
{
    CountingWatcher* missing = new CountingWatcher;
    // The error text shows that the load failed because of the missing file, so it is this state
    // that the watch starts from.
    EXPECT_EQ(load(FileSystemLoader::createItemId("W1", "later.mkv"), missing, false).error,
              "File or folder not found.");
    ASSERT_TRUE(waitForPasses(1));
    EXPECT_EQ(missing->calls, 0);
    writeFile(folder + "/later.mkv");
    EXPECT_TRUE(waitUntil([&] { return missing->calls > 0; }, 2500));

    addShare("W4", "Private", folder, {"alice"});
    CountingWatcher* refused = new CountingWatcher;
    // The file exists and alice could load it; the failure is due to bob not being in the share's
    // set.
    EXPECT_EQ(load(FileSystemLoader::createItemId("W4", "a.mkv"), refused, false, "bob").error, "Not authorized.");
    ASSERT_TRUE(waitForPasses(1));
    EXPECT_EQ(refused->calls, 0);
    ShareManager::instance().removeShare("W4");
    addShare("W4", "Private", folder, {"alice", "bob"});
    EXPECT_TRUE(waitUntil([&] { return refused->calls > 0; }, 2500));

    loader->deleteModificationWatcher(missing);
    loader->deleteModificationWatcher(refused);
}

// The default item id stands for the top level, whose children are the shares.
TEST_F(ModificationWatching, TopLevelFiresWhenTheShareListChanges)
{
    CountingWatcher* watcher = new CountingWatcher;
    load(ItemId(), watcher, true);
    ASSERT_TRUE(waitForPasses(2));
    EXPECT_EQ(watcher->calls, 0);
    // The new share points at a folder that is already shared, so nothing changes on disk: the
    // list of shares alone has to fire the watch.
    addShare("W5", "Added", folder);
    EXPECT_TRUE(waitUntil([&] { return watcher->calls > 0; }, 2500));
    ASSERT_TRUE(waitForPasses(2));
    EXPECT_EQ(watcher->calls, 1);
    loader->deleteModificationWatcher(watcher);
}

// Checks that releasing the watchers stops the work itself and not just the calls, by watching the
// pass count stand still.
TEST_F(ModificationWatching, DeletingTheLastWatcherEndsPolling)
{
    auto deleted = std::make_shared<std::atomic<bool>>(false);
    CountingWatcher* watcher = new CountingWatcher(deleted);
    // Several loads register the same target; one deletion ends them all.
    load(FileSystemLoader::createItemId("W1", ""), watcher, true);
    load(FileSystemLoader::createItemId("W1", "a.mkv"), watcher, false);
    // The same watcher now has three watches: a folder with its children, an existing file and a
    // missing one.
    load(FileSystemLoader::createItemId("W1", "gone.mkv"), watcher, false);
    ASSERT_TRUE(waitForPasses(1));
    // The fixture's own watch would keep the passes coming, so it has to go too. The member keeps
    // its old value and must not be used after this.
    loader->deleteModificationWatcher(keeper);
    loader->deleteModificationWatcher(watcher);
    // The watcher is gone by the time the call returns, not at some later pass.
    EXPECT_TRUE(*deleted);

    const unsigned after = passes();
    writeFile(folder + "/b.mkv");
    ::unlink((folder + "/a.mkv").c_str());
    // Success here is the wait running out, so this line takes its full 2.5 seconds. Other tests
    // give a change the same time to be noticed, so a poll still running would show up.
    EXPECT_FALSE(waitUntil([&] { return passes() > after; }, 2500));
}

// Links that lead back to the folder must not make the listing endless or the watch restless.
TEST_F(ModificationWatching, ASymlinkLoopIsListedNotFollowed)
{
    // Both lead back to the share's own folder.
    ASSERT_EQ(::symlink(".", (folder + "/loop").c_str()), 0);
    // A relative target is resolved from the folder that holds the link, so "../share" is that
    // folder again, by its own name.
    ASSERT_EQ(::symlink("../share", (folder + "/self").c_str()), 0);
    CountingWatcher* watcher = new CountingWatcher;
    const NullResult result = load(FileSystemLoader::createItemId("W1", ""), watcher, true);
    int selves = 0;
    for (const Item::Ptr& child : result.children)
        selves += child->property("Name", Value()).string() == "self";
    EXPECT_EQ(selves, 1);
    EXPECT_EQ(result.children.size(), 2u); // a.mkv and self; "loop" takes the hidden "." of its target
    ASSERT_TRUE(waitForPasses(3));
    // Three passes over the looping folder have to come to an end and find it unchanged each time.
    EXPECT_EQ(watcher->calls, 0);
    loader->deleteModificationWatcher(watcher);
}

// Two cases in which a watch must not call its target: the target was not registered, or the check
// itself fails.
TEST_F(ModificationWatching, UnregisteredTargetsAndFailingChecksAreLeftAlone)
{
    PelloroTest::LogCapture capture;
    // Lives on the stack, which is possible because an unregistered watcher does not pass to the
    // loader; deleting it there would be an error.
    CountingWatcher stranger;
    loader->modificationWatching().watchItemNotFound("", FileSystemLoader::createItemId("W1", "x.mkv"), &stranger);
    char address[32];
    // The message contains the pointer as text, so the address is printed in the same form for the
    // comparison.
    std::snprintf(address, sizeof(address), "%p", static_cast<void*>(&stranger));
    const std::string expected = std::string("Target ") + address + " is not registered, ignoring";
    bool logged = false;
    // Other messages can be in the same log, so each one is compared, not just the last.
    for (const std::string& text : capture.texts("core.filesystemloader"))
        logged = logged || text == expected;
    EXPECT_TRUE(logged);

    // A tag on a file: listing it fails, the watch is logged and retired without firing.
    CountingWatcher* watcher = new CountingWatcher;
    // Goes past load() on purpose, to pair a tag with a file: registered first, since a watch for
    // an unregistered target is ignored, as shown above.
    loader->modificationWatching().registerWatcher(watcher);
    loader->modificationWatching().watchItem("", FileSystemLoader::createItemId("W1", "a.mkv"), "tag", watcher);
    // This is also the item that the stranger's refused watch was waiting for. Had that watch been
    // kept, the new file would fire it and its count below would not be 0.
    writeFile(folder + "/x.mkv");
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const std::string& text : capture.texts("core.filesystemloader"))
                if (text.find("Error while invoking item watcher: ") == 0 &&
                    text.find("; Watcher will be deactivated") != std::string::npos)
                    return true;
            return false;
        },
        6000));
    EXPECT_EQ(watcher->calls, 0);
    EXPECT_EQ(stranger.calls, 0);
    loader->deleteModificationWatcher(watcher);
}

// Destroys a loader at three different moments while it still holds a watcher; in each round the
// watcher has to be freed with it.
TEST_F(ModificationWatching, DestroyingTheLoaderStopsPollingAndFreesTargets)
{
    // Round 0 destroys the loader right after the load, round 1 after at least one pass, and round
    // 2 after at least two.
    for (int round = 0; round < 3; ++round)
    {
        // A loader of its own, because the fixture's one has to live until the end of the test;
        // its passes go on meanwhile and are counted separately.
        AutoPtr<FileSystemLoader> shortLived(new FileSystemLoader);
        auto deleted = std::make_shared<std::atomic<bool>>(false);
        CountingWatcher* watcher = new CountingWatcher(deleted);
        ItemLoader::LoadSettings settings;
        settings.properties["LoadChildren"] = Value(true);
        settings.properties["ChildrenDetailsLoadPolicy"] = Value(2);
        NullResult result;
        shortLived->load(FileSystemLoader::createItemId("W1", ""), settings, result, watcher);
        // Destroyed with a poll scheduled, in or after the first pass.
        if (round > 0)
        {
            ASSERT_TRUE(
                waitUntil([&] { return shortLived->modificationWatching().passCount() >= unsigned(round); }, 6000));
        }
        // Drops the reference held here, which destroys the loader. The flag is read straight
        // afterwards, so the watcher must be freed before this statement is finished and not by a
        // later task.
        shortLived = nullptr;
        EXPECT_TRUE(*deleted);
    }
}

} // namespace
