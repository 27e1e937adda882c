// The play queue without any receiver: its item list, one analysis at a time, "PlayQueue.prefs"
// as Python's json module reads it, restoring, moving on past failed items and the answers
// given while no receiver is selected or remembered. The queue lives on a main loop thread of
// its own; nothing here selects a receiver, so nothing is browsed or resolved on the network.
#include "Common/PlayQueue.h"

#include "ItemAnalysisEnvironment.h"

#include "Common/MainLoop.h"
#include "Common/PlayQueueItem.h"
#include "Server/Core/PathManager.h"
#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"
#include "support/ThreadMainLoop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Pelloro::PlaybackControl;
using Vantrell::Pelloro::PlayQueue;
using Vantrell::Pelloro::PlayQueueItem;

namespace PelloroTest {

namespace {

const int ANALYSIS_WAIT_MS = 60000;
// Set in the child the keyring test starts in a session of its own.
const char* const KEYRING_CHILD = "PELLORO_PLAYQUEUE_KEYRING_CHILD";

ThreadMainLoop*& mainLoop = ItemAnalysisEnvironment::loop;

std::string toneFile(const std::string& name)
{
    return mediaFixture(name, "-f lavfi -i sine=duration=1 -c:a aac");
}

std::string firstTone()
{
    return toneFile("a.m4a");
}

// One analysis at a time, in queue order: the first item without its media information is the
// one analysing and no other is. An analysis can end within its own start (on a busy machine
// the analyser may finish before the item waits for it), so the first item is not always it.
void expectOnlyTheFirstUnanalysedAnalysing(const std::vector<PlayQueueItem::Ptr>& items)
{
    bool found = false;
    for (const PlayQueueItem::Ptr& item : items)
    {
        const bool due = !found && !item->mediaInfo() && !item->analysisFailed();
        EXPECT_EQ(item->isAnalyzing(), due) << item->path().str();
        found = found || due;
    }
}

// The engine's folders (and with them "PlayQueue.prefs" and "Playback.prefs") in a home of our
// own, set before anything reads them.
class Environment : public ItemAnalysisEnvironment
{
public:
    Environment() : ItemAnalysisEnvironment(firstTone) {}

    void SetUp() override
    {
        setenv("XDG_DATA_HOME", _home.path().c_str(), 1);
        // Receiver passwords go to the file store of that home, except in the child that
        // meets a keyring on the session bus it is given.
        if (!std::getenv(KEYRING_CHILD))
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ItemAnalysisEnvironment::SetUp();
    }

private:
    TempDir _home;
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string preferencesPath()
{
    return Vantrell::Halvern::PathManager::instance()
        .getPath(Vantrell::Halvern::PathManager::ApplicationSupportPath, PlayQueue::PREFERENCES_FILE, false)
        .str();
}

// What the queue tells, counted on the loop thread.
class Recorder : public PlayQueue::Delegate
{
public:
    void onMediaInfoChanged(PlayQueue::Ptr, PlayQueueItem::Ptr item) override
    {
        analysed.push_back(item);
        int running = 0;
        bool gap = false;
        for (const PlayQueueItem::Ptr& other : watched)
        {
            running += other->isAnalyzing() ? 1 : 0;
            // Analysed items always lead the queue when analyses go in its order.
            analysedOutOfOrder = analysedOutOfOrder || (gap && other->mediaInfo());
            gap = gap || !other->mediaInfo();
        }
        mostAnalysesAtOnce = std::max(mostAnalysesAtOnce, running);
    }
    void onCurrentItemChanged(PlayQueue::Ptr) override { ++currentItemChanges; }
    void onPlaybackInfoChanged(PlayQueue::Ptr) override { ++playbackInfoChanges; }
    void onInvalidPassword(PlayQueue::Ptr, bool persistent) override { invalidPasswords.push_back(persistent); }
    void onError(PlayQueue::Ptr, const PlaybackControl::Error& error) override { errors.push_back(error.message.str()); }
    void onNoDeviceSelected(PlayQueue::Ptr) override { ++noDeviceSelected; }
    void onLoadingChanged(PlayQueue::Ptr) override { ++loadingChanges; }

    std::vector<PlayQueueItem::Ptr> analysed;
    std::vector<PlayQueueItem::Ptr> watched;
    int mostAnalysesAtOnce = 0;
    bool analysedOutOfOrder = false;
    int currentItemChanges = 0;
    int playbackInfoChanges = 0;
    std::vector<bool> invalidPasswords;
    std::vector<std::string> errors;
    int noDeviceSelected = 0;
    int loadingChanges = 0;
};

// A fresh queue over an empty "PlayQueue.prefs", made, used and released on the loop thread.
class PlayQueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::remove(preferencesPath().c_str());
        mainLoop->call([this] {
            queue = new PlayQueue(nullptr);
            queue->addDelegate(&recorder);
        });
    }

    void TearDown() override
    {
        mainLoop->call([this] {
            queue->removeDelegate(&recorder);
            queue = nullptr;
            recorder.watched.clear();
            recorder.analysed.clear();
        });
    }

    PlayQueueItem::Ptr add(const std::string& path, int index = 1000)
    {
        return mainLoop->call([this, path, index] {
            PlayQueueItem::Ptr item = queue->newItem(path);
            recorder.watched.push_back(item);
            queue->insertItem(item, index);
            return item;
        });
    }

    bool waitForAnalyses(size_t count)
    {
        return mainLoop->waitUntil([this, count] { return recorder.analysed.size() >= count; }, ANALYSIS_WAIT_MS);
    }

    std::vector<std::string> order()
    {
        return mainLoop->call([this] {
            std::vector<std::string> paths;
            for (int i = 0; i < queue->itemCount(); ++i)
                paths.push_back(queue->itemAtIndex(i)->path().str());
            return paths;
        });
    }

    // The stored file as Python's json module reads it (the engine leaves out the outer
    // braces): items, then the current index.
    std::string storedQueue()
    {
        const CommandResult read = runCommand(
            "/usr/bin/python3 -c 'import json,sys; q=json.loads(\"{\"+open(sys.argv[1]).read()+\"}\")[\"queue\"]; "
            "print(\",\".join(q[\"items\"]), q[\"currentItemIndex\"])' " +
            shellQuote(preferencesPath()));
        EXPECT_EQ(read.exitCode, 0);
        return read.output;
    }

    // json without its outer braces, as the engine writes it.
    void writePreferences(const std::string& json)
    {
        std::ofstream(preferencesPath()) << json;
    }

    PlayQueue::Ptr queue;
    Recorder recorder;
};

} // namespace

TEST_F(PlayQueueTest, InsertMoveAndRemoveKeepTheListInOrder)
{
    // Missing files: their analyses fail at once, which the list does not mind.
    add("/missing/B");
    add("/missing/C");
    add("/missing/A", -5);
    add("/missing/D", 99);
    EXPECT_EQ(order(), (std::vector<std::string>{"/missing/A", "/missing/B", "/missing/C", "/missing/D"}));

    struct MoveCase
    {
        int from;
        int to;
        std::vector<std::string> expected;
    };
    const MoveCase moves[] = {
        {0, 3, {"/missing/B", "/missing/C", "/missing/A", "/missing/D"}},
        {1, 0, {"/missing/C", "/missing/B", "/missing/A", "/missing/D"}},
        {0, 3, {"/missing/B", "/missing/A", "/missing/C", "/missing/D"}},
        {3, 0, {"/missing/D", "/missing/B", "/missing/A", "/missing/C"}},
        {0, 99, {"/missing/B", "/missing/A", "/missing/C", "/missing/D"}},
        {2, -1, {"/missing/C", "/missing/B", "/missing/A", "/missing/D"}},
    };
    for (const MoveCase& c : moves)
    {
        mainLoop->call([&] { queue->moveItem(queue->itemAtIndex(c.from), c.to); });
        EXPECT_EQ(order(), c.expected) << "moving " << c.from << " to " << c.to;
    }

    mainLoop->call([this] {
        PlayQueueItem::Ptr stranger = queue->newItem("/missing/E");
        EXPECT_EQ(queue->indexOfItem(stranger), -1);
        EXPECT_EQ(queue->currentItemIndex(), -1);
        queue->moveItem(nullptr, 0); // saves, changes nothing
        PlayQueueItem::Ptr b = queue->itemAtIndex(1);
        queue->removeItem(b);
        EXPECT_EQ(queue->indexOfItem(b), -1);
        EXPECT_FALSE(b->playQueue());
        EXPECT_EQ(queue->itemCount(), 3);
        EXPECT_EQ(queue->itemAtIndex(0)->playQueue(), queue);
    });
    EXPECT_EQ(storedQueue(), "/missing/C,/missing/A,/missing/D -1\n");
    EXPECT_EQ(recorder.currentItemChanges, 0);
}

TEST_F(PlayQueueTest, AnalysesRunOneAtATimeInQueueOrder)
{
    const std::string a = toneFile("a.m4a"), b = toneFile("b.m4a"), c = toneFile("c.m4a");
    mainLoop->call([&] {
        for (const std::string& path : {a, b, c})
        {
            PlayQueueItem::Ptr item = queue->newItem(path);
            recorder.watched.push_back(item);
            queue->insertItem(item, 1000);
        }
        expectOnlyTheFirstUnanalysedAnalysing(recorder.watched);
    });
    ASSERT_TRUE(waitForAnalyses(3));
    mainLoop->call([&] {
        // Each is told once. Not necessarily in queue order: the queue starts the next analysis
        // before it tells of the last, and one answered at once (the same file analysed before)
        // is told of within that start.
        std::vector<PlayQueueItem::Ptr> told = recorder.analysed;
        std::vector<PlayQueueItem::Ptr> inserted = recorder.watched;
        const auto byAddress = [](const PlayQueueItem::Ptr& x, const PlayQueueItem::Ptr& y) { return x.get() < y.get(); };
        std::sort(told.begin(), told.end(), byAddress);
        std::sort(inserted.begin(), inserted.end(), byAddress);
        EXPECT_EQ(told, inserted);
        EXPECT_FALSE(recorder.analysedOutOfOrder);
        // Told after the next analysis started: at most that one runs.
        EXPECT_LE(recorder.mostAnalysesAtOnce, 1);
        for (const PlayQueueItem::Ptr& item : recorder.watched)
            EXPECT_TRUE(item->mediaInfo());
    });
}

TEST_F(PlayQueueTest, RemovingTheItemUnderAnalysisStartsTheNext)
{
    // Files no analysis has seen yet, inserted and removed at one go. A first analysis that
    // ended within its own start (the analyser can finish before the item waits for it on a
    // busy machine) leaves nothing under analysis to remove: that try is undone and made again.
    PlayQueueItem::Ptr first, second;
    bool underAnalysis = false;
    for (int attempt = 0; attempt < 5 && !underAnalysis; ++attempt)
    {
        const std::string n = std::to_string(attempt);
        const std::string firstPath = toneFile("removed-1-" + n + ".m4a");
        const std::string secondPath = toneFile("removed-2-" + n + ".m4a");
        underAnalysis = mainLoop->call([&] {
            first = queue->newItem(firstPath);
            second = queue->newItem(secondPath);
            queue->insertItem(first, 0);
            if (!first->isAnalyzing())
            {
                queue->removeItem(first);
                recorder.analysed.clear();
                return false;
            }
            queue->insertItem(second, 1);
            EXPECT_FALSE(second->isAnalyzing());
            queue->removeItem(first);
            EXPECT_TRUE(second->isAnalyzing() || second->mediaInfo());
            // Still held here: its analysis goes on, but tells the queue nothing.
            EXPECT_TRUE(first->isAnalyzing());
            return true;
        });
    }
    ASSERT_TRUE(underAnalysis) << "every first analysis ended within its own start";
    ASSERT_TRUE(mainLoop->waitUntil([&] { return !first->isAnalyzing() && second->mediaInfo(); }, ANALYSIS_WAIT_MS));
    mainLoop->call([&] {
        EXPECT_TRUE(first->mediaInfo());
        EXPECT_EQ(recorder.analysed, std::vector<PlayQueueItem::Ptr>{second});
        first = second = nullptr;
    });
}

TEST_F(PlayQueueTest, FileHoldsPathsAndCurrentIndexAndRestores)
{
    const std::string a = toneFile("a.m4a"), b = toneFile("b.m4a");
    add(a);
    const PlayQueueItem::Ptr second = add(b);
    mainLoop->call([&] { queue->setCurrentItem(second, false); });
    EXPECT_EQ(storedQueue(), a + "," + b + " 1\n");
    mainLoop->call([&] {
        EXPECT_EQ(recorder.currentItemChanges, 1);
        EXPECT_TRUE(queue->canRestoreState());
    });

    // A second queue restores the list: told once, one analysis started, B current again.
    Recorder other;
    PlayQueue::Ptr restored = mainLoop->call([&] {
        PlayQueue::Ptr made = new PlayQueue(nullptr);
        made->addDelegate(&other);
        made->restoreState();
        EXPECT_EQ(other.currentItemChanges, 1);
        EXPECT_EQ(made->itemCount(), 2);
        EXPECT_EQ(made->currentItemIndex(), 1);
        expectOnlyTheFirstUnanalysedAnalysing({made->itemAtIndex(0), made->itemAtIndex(1)});
        EXPECT_EQ(made->itemAtIndex(1)->playQueue(), made);
        return made;
    });
    // Restoring again replaces the first items: they are detached and tell nothing when their
    // analyses end. An analysis may end within its own start, so they may have told already.
    size_t toldBefore = 0;
    std::vector<PlayQueueItem::Ptr> replaced = mainLoop->call([&] {
        std::vector<PlayQueueItem::Ptr> old{restored->itemAtIndex(0), restored->itemAtIndex(1)};
        toldBefore = other.analysed.size();
        restored->restoreState();
        EXPECT_FALSE(old[0]->playQueue());
        EXPECT_FALSE(old[1]->playQueue());
        EXPECT_NE(restored->itemAtIndex(0), old[0]);
        return old;
    });
    ASSERT_TRUE(mainLoop->waitUntil(
        [&] { return other.analysed.size() >= toldBefore + 2 && !replaced[0]->isAnalyzing(); }, ANALYSIS_WAIT_MS));
    mainLoop->call([&] {
        for (size_t i = toldBefore; i < other.analysed.size(); ++i)
            EXPECT_TRUE(other.analysed[i]->playQueue()) << "an item of the first restore told the queue";
        // Restoring neither saves nor plays.
        EXPECT_EQ(other.noDeviceSelected, 0);
        restored->removeDelegate(&other);
        restored = nullptr;
        replaced.clear();
    });

    mainLoop->call([&] { queue->removeAllItems(); });
    EXPECT_EQ(storedQueue(), " -1\n");
    mainLoop->call([&] {
        EXPECT_FALSE(queue->canRestoreState());
        EXPECT_EQ(recorder.currentItemChanges, 2);
    });
}

TEST_F(PlayQueueTest, InsertingManyAtOnceStoresWhatInsertingOneByOneStores)
{
    // Items inserted before the current one move its index on: the stored index must follow.
    const std::string a = firstTone();
    struct Case
    {
        int index;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0, {"/missing/B", "/missing/C", a, "/missing/D"}},
        {1, {a, "/missing/B", "/missing/C", "/missing/D"}},
        {99, {a, "/missing/D", "/missing/B", "/missing/C"}},
        {-3, {"/missing/B", "/missing/C", a, "/missing/D"}},
    };
    for (const Case& c : cases)
    {
        std::string stored[2];
        for (const bool atOnce : {false, true})
        {
            mainLoop->call([&] {
                queue->removeAllItems();
                queue->insertItem(queue->newItem(a), 0);
                queue->insertItem(queue->newItem("/missing/D"), 1);
                queue->setCurrentItem(queue->itemAtIndex(0), false);
                const PlayQueueItem::Ptr b = queue->newItem("/missing/B"), c2 = queue->newItem("/missing/C");
                if (atOnce)
                {
                    queue->insertItems({b, c2}, c.index);
                    return;
                }
                const int first = std::min(std::max(c.index, 0), queue->itemCount());
                queue->insertItem(b, first);
                queue->insertItem(c2, first + 1);
            });
            EXPECT_EQ(order(), c.expected) << "at " << c.index << (atOnce ? " at once" : " one by one");
            std::ostringstream file;
            file << std::ifstream(preferencesPath()).rdbuf();
            stored[atOnce] = file.str();
        }
        EXPECT_FALSE(stored[0].empty());
        EXPECT_EQ(stored[1], stored[0]) << "at " << c.index;
    }
    std::string items;
    for (const std::string& path : cases[3].expected)
        items += (items.empty() ? "" : ",") + path;
    EXPECT_EQ(storedQueue(), items + " 2\n");
}

TEST_F(PlayQueueTest, RestoreReadsMissingIndexAsFirstAndSkipsDamagedEntries)
{
    struct Case
    {
        const char* json;
        int items;
        int current;
    };
    const Case cases[] = {
        {R"("queue": {"items": ["/missing/A", "/missing/B"]})", 2, 0},
        {R"("queue": {"items": ["/missing/A", "/missing/B"], "currentItemIndex": 2})", 2, -1},
        {R"("queue": {"items": ["/missing/A", "/missing/B"], "currentItemIndex": -1})", 2, -1},
        {R"("queue": {"items": ["/missing/A", "/missing/B"], "currentItemIndex": 0.6})", 2, 1},
        {R"("queue": {"items": ["/missing/A", {"x": 1}, ["y"], "/missing/B"], "currentItemIndex": 1})", 2, 1},
        {R"("lastDeviceName": "")", 0, -1},
        {"", 0, -1},
    };
    for (const Case& c : cases)
    {
        // Files that analyse: a missing one fails at once, and a failed current item moves on.
        std::string json = c.json;
        for (const auto& name : {std::make_pair("/missing/A", toneFile("a.m4a")), std::make_pair("/missing/B", toneFile("b.m4a"))})
            for (size_t at = json.find(name.first); at != std::string::npos; at = json.find(name.first))
                json.replace(at, std::string(name.first).size(), name.second);
        writePreferences(json);
        mainLoop->call([&] {
            PlayQueue::Ptr restored = new PlayQueue(nullptr);
            Recorder told;
            restored->addDelegate(&told);
            restored->restoreState();
            EXPECT_EQ(restored->itemCount(), c.items) << c.json;
            EXPECT_EQ(restored->currentItemIndex(), c.current) << c.json;
            EXPECT_EQ(told.currentItemChanges, 1) << c.json;
            EXPECT_EQ(restored->lastDeviceName(), "");
            EXPECT_EQ(restored->lastDeviceType(), Vantrell::Pelloro::Device::AIRPLAY);
            restored->removeDelegate(&told);
        });
    }
}

TEST_F(PlayQueueTest, MovingOnSkipsFailedItemsAndWrapsAround)
{
    const PlayQueueItem::Ptr a = add(toneFile("a.m4a"));
    const PlayQueueItem::Ptr b = add("/missing/B");
    const PlayQueueItem::Ptr c = add(toneFile("c.m4a"));
    ASSERT_TRUE(waitForAnalyses(3));
    mainLoop->call([&] {
        ASSERT_TRUE(b->analysisFailed());
        queue->setCurrentItem(a, false);
        queue->moveToNextItem();
        EXPECT_EQ(queue->currentItem(), c);
        queue->moveToNextItem();
        EXPECT_EQ(queue->currentItem(), a);
        // With nothing playable but the current item, the queue stops.
        queue->removeItem(c);
        queue->moveToNextItem();
        EXPECT_FALSE(queue->currentItem());
        queue->moveToNextItem(); // only logs
        EXPECT_FALSE(queue->currentItem());
        // Each start and the stop asked for a receiver that is not there.
        EXPECT_EQ(recorder.noDeviceSelected, 4);
        EXPECT_FALSE(queue->playbackSource());
    });
    EXPECT_EQ(storedQueue(), toneFile("a.m4a") + ",/missing/B -1\n");
}

TEST_F(PlayQueueTest, FailedCurrentItemMovesOnAlsoAfterRestore)
{
    const std::string a = toneFile("a.m4a");
    // The file is read when a queue is made.
    writePreferences(R"("queue": {"items": ["/missing/restored", ")" + a + R"("], "currentItemIndex": 0})");
    mainLoop->call([&] {
        queue->removeDelegate(&recorder);
        queue = new PlayQueue(nullptr);
        queue->addDelegate(&recorder);
        queue->restoreState();
    });
    ASSERT_TRUE(mainLoop->waitUntil([&] { return queue->currentItemIndex() == 1; }, ANALYSIS_WAIT_MS));
    // The move is a setCurrentItem: it saves, and playback starts once the item is analysed.
    EXPECT_EQ(storedQueue(), "/missing/restored," + a + " 1\n");
    ASSERT_TRUE(mainLoop->waitUntil([&] { return recorder.noDeviceSelected == 1; }, ANALYSIS_WAIT_MS));
}

TEST_F(PlayQueueTest, CommandsWithoutReceiverAskForOne)
{
    const PlayQueueItem::Ptr a = add(toneFile("a.m4a"));
    ASSERT_TRUE(waitForAnalyses(1));
    mainLoop->call([&] {
        EXPECT_EQ(queue->lastDeviceName(), "");
        int completions = 0;
        Vantrell::Pelloro::Device::Ptr delivered;
        queue->getSelectedDevice(
            [&](Vantrell::Pelloro::Device::Ptr device) {
                ++completions;
                delivered = device;
            },
            true);
        EXPECT_EQ(completions, 1);
        EXPECT_FALSE(delivered);

        queue->stop();
        EXPECT_EQ(recorder.noDeviceSelected, 1);
        queue->setPlaybackPosition(12);
        EXPECT_EQ(recorder.noDeviceSelected, 2);
        // The placeholder standing for the playback lives only while the delegates are told.
        queue->setCurrentItem(a, true);
        EXPECT_EQ(recorder.noDeviceSelected, 3);
        EXPECT_FALSE(queue->playbackSource());
        EXPECT_FALSE(queue->loading());
        queue->setCurrentItem(nullptr, false);
        EXPECT_EQ(recorder.noDeviceSelected, 4);
        EXPECT_EQ(recorder.currentItemChanges, 2);
    });
    EXPECT_EQ(storedQueue(), toneFile("a.m4a") + " -1\n");
    mainLoop->call([&] {
        // The current item removed: stop, emptied, told.
        queue->setCurrentItem(a, false);
        const int changes = recorder.currentItemChanges;
        const int loading = recorder.loadingChanges;
        queue->removeItem(a);
        EXPECT_FALSE(queue->currentItem());
        EXPECT_EQ(recorder.currentItemChanges, changes + 1);
        EXPECT_GT(recorder.loadingChanges, loading);
    });
}

TEST_F(PlayQueueTest, PasswordsLiveInMemoryOrInTheStoreAndArePromptedOnce)
{
    using Vantrell::Halvern::Networking::Bonjour::BonjourBrowseItem;
    using Vantrell::Pelloro::Device;
    BonjourBrowseItem::Ptr browseItem(new BonjourBrowseItem("Den", "_airplay._tcp.", "local.", 2));
    browseItem->txtRecord["deviceid"] = "AA:BB:CC:00:00:46";
    const Device::Ptr den = Device::deviceForBrowseItem(browseItem);
    ASSERT_TRUE(den);
    mainLoop->call([&] {
        EXPECT_EQ(queue->getDevicePassword(den), "");
        EXPECT_FALSE(queue->isDevicePasswordPersistent(den));
        queue->setDevicePassword(den, "kept", true);
        EXPECT_EQ(queue->getDevicePassword(den), "kept");
        EXPECT_TRUE(queue->isDevicePasswordPersistent(den));
        // A password for this run only removes the stored one.
        queue->setDevicePassword(den, "now", false);
        EXPECT_EQ(queue->getDevicePassword(den), "now");
        EXPECT_FALSE(queue->isDevicePasswordPersistent(den));
        queue->setDevicePassword(den, "again", true);
        EXPECT_EQ(queue->getDevicePassword(den), "again");
        EXPECT_TRUE(queue->isDevicePasswordPersistent(den));
    });
    mainLoop->call([&] {
        PlayQueue::Ptr other = new PlayQueue(nullptr);
        EXPECT_EQ(other->getDevicePassword(den), "again");
        // No receiver is selected: the prompt starts from "not remembered".
        queue->reportInvalidPassword();
        queue->reportInvalidPassword();
        EXPECT_EQ(recorder.invalidPasswords, std::vector<bool>{false});
        queue->cancelUpdatePassword();
        queue->reportInvalidPassword();
        EXPECT_EQ(recorder.invalidPasswords.size(), 2u);
        queue->setDevicePassword(den, "", false);
    });
}

// --- The desktop's Secret Service: secret-tool finds only the passwords to remember

namespace {

Vantrell::Pelloro::Device::Ptr airPlayReceiver(const std::string& name, const std::string& id)
{
    using Vantrell::Halvern::Networking::Bonjour::BonjourBrowseItem;
    BonjourBrowseItem::Ptr browseItem(new BonjourBrowseItem(name, "_airplay._tcp.", "local.", 2));
    browseItem->txtRecord["deviceid"] = id;
    return Vantrell::Pelloro::Device::deviceForBrowseItem(browseItem);
}

} // namespace

TEST_F(PlayQueueTest, KeyringChild)
{
    if (!std::getenv(KEYRING_CHILD))
        GTEST_SKIP() << "runs only in the keyring session";
    mainLoop->call([&] {
        queue->setDevicePassword(airPlayReceiver("Den", "AA:BB:CC:00:00:01"), "kept", true);
        queue->setDevicePassword(airPlayReceiver("Study", "AA:BB:CC:00:00:02"), "now", false);
        // Remembered, then for this run only: no longer stored.
        const auto attic = airPlayReceiver("Attic", "AA:BB:CC:00:00:03");
        queue->setDevicePassword(attic, "first", true);
        queue->setDevicePassword(attic, "second", false);
    });
}

TEST_F(PlayQueueTest, OnlyRememberedPasswordsReachTheSecretService)
{
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
        if (!haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    TempDir home;
    ASSERT_EQ(::mkdir(home.file("run").c_str(), 0700), 0);
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const std::string lookup = "secret-tool lookup service AirPlay account AA:BB:CC:00:00:0";
    // One private session bus whose keyring starts unlocked; both end with the session.
    const std::string script = "eval \"$(printf pw | gnome-keyring-daemon --unlock --components=secrets)\" >/dev/null\n" +
                               std::string(KEYRING_CHILD) + "=1 " + shellQuote(self) +
                               " --gtest_filter=PlayQueueTest.KeyringChild > child.log 2>&1; echo \"child=$?\"\n"
                               "echo \"den=$(" + lookup + "1)\"\n"
                               "echo \"study=$(" + lookup + "2)\"\n"
                               "echo \"attic=$(" + lookup + "3)\"\n";
    const CommandResult result = runCommand(
        "cd " + shellQuote(home.path()) + " && env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME=" +
        shellQuote(home.path()) + " XDG_DATA_HOME=" + shellQuote(home.file("data")) + " XDG_RUNTIME_DIR=" +
        shellQuote(home.file("run")) + " timeout 120 dbus-run-session -- sh -c " + shellQuote(script) + " 2>/dev/null");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("child=0\n"), std::string::npos)
        << result.output << runCommand("cat " + shellQuote(home.file("child.log"))).output;
    EXPECT_NE(result.output.find("den=kept\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("study=\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("attic=\n"), std::string::npos) << result.output;
}

} // namespace PelloroTest
