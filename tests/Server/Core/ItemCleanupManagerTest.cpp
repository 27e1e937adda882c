/*
 * Checks the store that remembers which client uses which converted file and deletes a file once
 * its clients are done with it. Each test works on an SQLite file in its own temporary folder: it
 * records accesses and dones, runs a clean-up pass, then looks at the media files and, through the
 * sqlite3 tool, at the rows. The store learns an item's path from the registered loader, so the
 * fixture registers one before a store is made. Passes also run in the constructor and on the
 * default run loop, so some tests poll or accept either order.
 */
#include "Server/Core/ItemCleanupManager.h"

#include "Server/Core/ItemLoader.h"
#include "Server/Core/PathManager.h"
#include "Server/Foundation/AutoPtr.h"

#include "StoreTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::ItemLoader;
using Vantrell::Halvern::PathManager;
using Vantrell::Halvern::Model::ItemCleanupManager;
using Vantrell::Halvern::Model::ItemId;
using Vantrell::Halvern::Model::Value;
using namespace PelloroTest;

namespace {

// The hand-written identifier in the old-form test repeats this text, so the two have to change
// together.
const char* const LOADER_ID = "test.files";

// Items of this test are files named by their "path" property.
class FileLoader : public ItemLoader
{
public:
    bool canHandle(const ItemId& itemId) const override { return itemId.loaderId == LOADER_ID; }
    String itemPath(const ItemId& itemId) const override { return itemId.property("path", Value()).string(); }
    // Only the paths matter to the clean-up store.
    void load(const ItemId&, const LoadSettings&, LoadResult& result, ModificationWatcher*) override
    {
        result.setProperty(PROP_ERROR_MESSAGE, Value("Not supported"));
    }
    void deleteModificationWatcher(ModificationWatcher* watcher) override { delete watcher; }
    void cancelLoad(const ItemId&) override {}
};

// A clean-up store on a file of the test's own.
class CleanupStore : public ItemCleanupManager
{
public:
    // The base constructor already runs a clean-up pass on this file, so loaders and rows have to
    // be in place before a store is made.
    explicit CleanupStore(const std::string& path)
        : ItemCleanupManager(path)
    {
    }
};

// The id depends on the path alone, so calling this again for the same path gives the same
// serialized text, which records() relies on to find the rows.
ItemId idFor(const std::string& path)
{
    ItemId itemId(LOADER_ID, "S1");
    itemId.setProperty("path", Value(path));
    return itemId;
}

bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool startsWithAny(const std::vector<std::string>& texts, const std::string& prefix)
{
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
}

class ItemCleanupManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Needed before a store is used, because an immediate done asks for a pass on this run
        // loop.
        ensureDefaultRunLoop();
        dbPath = temp.file("ItemCleanupManager.db");
        ItemLoader::registerLoader(loader);
    }

    // Registration outlasts the fixture object, so the loader has to be taken out again before the
    // next test registers its own.
    void TearDown() override { ItemLoader::unregisterLoader(loader); }

    std::string mediaFile(const std::string& name)
    {
        const std::string path = temp.file(name);
        writeFile(path, "converted media");
        return path;
    }

    // The store's records as "client|type" lines, in client order.
    std::string records(const std::string& path)
    {
        // Type 0 is an access and type 1 a done: "A|0\nA|1\n" means that client A opened the item
        // and has finished it. An item without rows gives an empty string.
        return sqlite3Output(dbPath, "select client_id || '|' || record_type from record where item_id = '" +
                                         idFor(path).serialize().str() + "' order by client_id, record_type");
    }

    std::string recordCount() { return sqlite3Output(dbPath, "select count(*) from record"); }

    TempDir temp;
    std::string dbPath;
    AutoPtr<ItemLoader> loader{new FileLoader};
};

} // namespace

TEST_F(ItemCleanupManagerTest, ImmediateDoneOfTheOnlyClientDeletesTheFileOnTheRunLoop)
{
    AutoPtr<CleanupStore> store(new CleanupStore(dbPath));
    const std::string file = mediaFile("movie.mp4");
    store->clientAccessedItem("A", idFor(file));
    EXPECT_EQ("A|0\n", records(file));
    // performCleanup() is not called in this test, so the deletion has to come from the pass that
    // this call requests.
    store->clientDoneWithItem("A", idFor(file), ItemCleanupManager::eDoneImmediate);
    // The requested pass runs on the default run loop.
    for (int i = 0; i < 200 && fileExists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fileExists(file));
    // The file being gone does not prove that its rows are gone too, so they get a wait of their
    // own, again at most 200 times 50 ms, or ten seconds.
    for (int i = 0; i < 200 && recordCount() != "0\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ("0\n", recordCount());
}

TEST_F(ItemCleanupManagerTest, FileStaysWhileAnotherClientStillUsesIt)
{
    AutoPtr<CleanupStore> store(new CleanupStore(dbPath));
    const std::string file = mediaFile("movie.mp4");
    store->clientAccessedItem("A", idFor(file));
    store->clientAccessedItem("B", idFor(file));
    store->clientDoneWithItem("A", idFor(file), ItemCleanupManager::eDoneImmediate);
    store->performCleanup();
    EXPECT_TRUE(fileExists(file));
    // A done is added beside the access rather than replacing it. B has an access without a done,
    // and that is what keeps the file.
    EXPECT_EQ("A|0\nA|1\nB|0\n", records(file));
    store->clientDoneWithItem("B", idFor(file), ItemCleanupManager::eDoneImmediate);
    store->performCleanup();
    EXPECT_FALSE(fileExists(file));
    // Once the file is deleted, the rows of all its clients go with it, not just those of the
    // client that finished last.
    EXPECT_EQ("", records(file));
}

TEST_F(ItemCleanupManagerTest, UndatedDoneNeverDeletesByItself)
{
    AutoPtr<CleanupStore> store(new CleanupStore(dbPath));
    const std::string file = mediaFile("movie.mp4");
    store->clientAccessedItem("A", idFor(file));
    store->clientDoneWithItem("A", idFor(file), ItemCleanupManager::eDoneUndated);
    store->performCleanup();
    EXPECT_TRUE(fileExists(file));
    EXPECT_EQ("A|0\nA|1\n", records(file));
    // An undated done is stored with time 0, which must not be read as a time long past and
    // therefore due.
    EXPECT_EQ("0\n", sqlite3Output(dbPath, "select timestamp from record where record_type = 1"));

    // Another client finishing it with a dated record does.
    store->clientDoneWithItem("B", idFor(file), ItemCleanupManager::eDoneImmediate);
    store->performCleanup();
    EXPECT_FALSE(fileExists(file));
}

TEST_F(ItemCleanupManagerTest, DelayedDoneCountsFourHoursLaterUnlessTheClientComesBack)
{
    AutoPtr<CleanupStore> store(new CleanupStore(dbPath));
    const std::string kept = mediaFile("kept.mp4");
    const std::string dropped = mediaFile("dropped.mp4");
    // Taken before the dones are recorded, so the time spent in between can make the measured
    // delay longer than four hours but not shorter.
    const Poco::Timestamp before;
    store->clientDoneWithItem("A", idFor(dropped), ItemCleanupManager::eDoneDelayed);
    store->clientDoneWithItem("A", idFor(kept), ItemCleanupManager::eDoneDelayed);
    store->clientAccessedItem("A", idFor(kept)); // removes the done record
    // The access to the kept file has removed its done, so this finds a single row, that of the
    // dropped file.
    const std::string stored = sqlite3Output(dbPath, "select timestamp from record where record_type = 1");
    const long long delay = std::stoll(stored) - before.epochMicroseconds();
    // Four hours are 4 * 3600 * 1000000 = 14400000000 microseconds; the upper limit allows a
    // minute for a slow machine.
    EXPECT_GE(delay, 14400000000LL);
    EXPECT_LT(delay, 14400000000LL + 60000000LL);
    EXPECT_EQ("A|0\n", records(kept));

    store->performCleanup();
    EXPECT_TRUE(fileExists(dropped));

    // Four hours pass.
    store->close();
    // Moves the rows back by four hours and one second instead of waiting, which makes the dropped
    // file's done due. The store is closed while another process writes to its file, and the next
    // pass opens it again.
    sqlite3Output(dbPath, "update record set timestamp = timestamp - 14400000000 - 1000000");
    store->performCleanup();
    EXPECT_FALSE(fileExists(dropped));
    EXPECT_TRUE(fileExists(kept));
}

TEST_F(ItemCleanupManagerTest, RecordsOfMissingFilesAreForgotten)
{
    AutoPtr<CleanupStore> store(new CleanupStore(dbPath));
    const std::string file = mediaFile("gone.mp4");
    store->clientAccessedItem("A", idFor(file));
    ASSERT_EQ(0, ::unlink(file.c_str()));
    LogCapture capture;
    store->performCleanup();
    // A has not finished with the item, but with the file gone there is nothing left to keep track
    // of.
    EXPECT_EQ("", records(file));
    EXPECT_TRUE(contains(capture.texts("core.itemcleanupmanager"), "File " + file + " does not exist, removing from database"));
}

TEST_F(ItemCleanupManagerTest, FileThatCannotBeRemovedIsForgottenAllTheSame)
{
    AutoPtr<CleanupStore> store(new CleanupStore(dbPath));
    const std::string folder = temp.file("folder");
    // A folder with something in it cannot be removed the way a file is, so the deletion fails
    // whoever runs the test.
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    writeFile(folder + "/inside", "x");
    // The pass this requests on the run loop and the one called here may come in either order.
    LogCapture capture;
    store->clientDoneWithItem("A", idFor(folder), ItemCleanupManager::eDoneImmediate);
    store->performCleanup();
    EXPECT_TRUE(fileExists(folder));
    // The row goes although the deletion failed, so later passes do not try the same path again.
    EXPECT_EQ("", records(folder));
    const auto texts = capture.texts("core.itemcleanupmanager");
    EXPECT_TRUE(contains(texts, "Removing file " + folder));
    EXPECT_TRUE(startsWithAny(texts, "Unexpected exception while deleting file: ")) << texts.size();
}

TEST_F(ItemCleanupManagerTest, CreationRunsAPassButKeepsItemsNoLoaderHandlesYet)
{
    // Just a path: the file is not created, so a pass that can resolve the item would forget it at
    // once.
    const std::string gone = temp.file("gone.mp4");
    {
        AutoPtr<CleanupStore> store(new CleanupStore(dbPath));
        store->clientAccessedItem("A", idFor(gone));
    }
    // No loader registered yet (the program is still starting): nothing is forgotten.
    ItemLoader::unregisterLoader(loader);
    {
        AutoPtr<CleanupStore> store(new CleanupStore(dbPath));
        // Without a loader the path is unknown, so the pass cannot tell whether the file is
        // missing and has to keep the row. Otherwise an early start would lose the records of
        // files still to be deleted.
        EXPECT_EQ("A|0\n", records(gone));
    }
    ItemLoader::registerLoader(loader);
    AutoPtr<CleanupStore> store(new CleanupStore(dbPath));
    // The constructor's pass ran before it returned.
    EXPECT_EQ("", records(gone));
}

TEST_F(ItemCleanupManagerTest, UnreadableAndOldFormRowsAreDeletedByTheirStoredText)
{
    const std::string live = mediaFile("live.mp4");
    const std::string gone = temp.file("gone.mp4");
    {
        AutoPtr<CleanupStore> store(new CleanupStore(dbPath));
        store->clientAccessedItem("A", idFor(live));
    }
    // Rows written by hand or by an earlier writer: not JSON, JSON of the wrong shape, and an
    // identifier whose text differs from its string form today ("2.0", an unescaped é).
    const std::string oldForm = "{\"loaderId\":\"test.files\",\"properties\":{\"n\":2.0,\"path\":\"" + gone +
                                "\"},\"serverId\":\"S1\"}";
    sqlite3Output(dbPath, "insert into record values ('garbage', 'A', 0, 0);"
                          "insert into record values ('[1]', 'B', 1, 0);"
                          "insert into record values ('" + oldForm + "', 'C', 0, 0);");
    // The live item's row and the three inserted by hand.
    ASSERT_EQ("4\n", recordCount());
    AutoPtr<CleanupStore> store(new CleanupStore(dbPath));
    // The constructor's pass removed the three. Deleting by an identifier that was parsed and
    // written out again could miss the old form, as its text may come out differently; the stored
    // text matches the row.
    EXPECT_EQ("1\n", recordCount());
    EXPECT_EQ("A|0\n", records(live));
}

TEST_F(ItemCleanupManagerTest, MalformedFileIsReplacedByAFreshOne)
{
    AutoPtr<CleanupStore> store(new CleanupStore(dbPath));
    // Enough rows to spread over several pages, so that damage after the first page hits data in
    // use.
    for (int i = 0; i < 200; ++i)
        store->clientAccessedItem("client-" + std::to_string(i), idFor(temp.file("f" + std::to_string(i))));
    store->close();
    damageAfterFirstPage(dbPath);
    // SQLite takes a file of this name for the database's rollback journal, so a stale one must
    // not be left beside the fresh database.
    writeFile(dbPath + "-journal", "stale journal bytes");

    LogCapture capture;
    const std::string file = mediaFile("movie.mp4");
    // This access is the first to open the damaged file, so the replacement happens within it.
    store->clientAccessedItem("A", idFor(file));
    EXPECT_TRUE(contains(capture.texts("core.databaseaccess"),
                         "Database disk image " + dbPath + " is malformed :( Deleting file"));
    EXPECT_FALSE(fileExists(dbPath + "-journal"));

    store->clientAccessedItem("A", idFor(file));
    // Whether or not the access that met the damage was recorded, a repeated one adds no second
    // row, so the count is one.
    EXPECT_EQ("1\n", recordCount());
    EXPECT_EQ("ok\n", sqlite3Output(dbPath, "PRAGMA integrity_check"));
    EXPECT_FALSE(fileExists(dbPath + "-journal"));
}

TEST_F(ItemCleanupManagerTest, OperationsFromManyThreadsKeepTheRecordRules)
{
    AutoPtr<CleanupStore> store(new CleanupStore(dbPath));
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i)
        files.push_back(mediaFile("m" + std::to_string(i)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i)
            {
                const ItemId itemId = idFor(files[i % files.size()]);
                store->clientAccessedItem("client-" + std::to_string(t), itemId);
                // An undated done does not start a deletion, so the passes running alongside must
                // leave the files alone.
                store->clientDoneWithItem("client-" + std::to_string(t), itemId, ItemCleanupManager::eDoneUndated);
            }
        });
    }
    // Passes run while the clients write, so reading, deleting and adding rows overlap.
    threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i)
            store->performCleanup();
    });
    for (std::thread& thread : threads)
        thread.join();
    // Per item and client: one access and one done record, whatever the interleaving.
    EXPECT_EQ("32\n", recordCount());
    // Lists combinations stored more than once; no output means there are none.
    EXPECT_EQ("", sqlite3Output(dbPath, "select item_id, client_id, record_type from record "
                                        "group by item_id, client_id, record_type having count(*) > 1"));
    for (const std::string& file : files)
        EXPECT_TRUE(fileExists(file));
}

// The process-wide store: its file under the Application Support folder, the schema an
// outside reader sees. Only this test uses instance(), which cannot come back after release.
TEST_F(ItemCleanupManagerTest, ProcessWideStoreLivesInTheDataFolder)
{
    // Set before the first call of instance(), so that the store's file lands in the temporary
    // folder and not in the program's real data folder.
    PathManager::instance().setCustomPath(PathManager::ApplicationSupportPath, temp.file("support"));
    ItemCleanupManager& store = ItemCleanupManager::instance();
    EXPECT_EQ(&store, &ItemCleanupManager::instance());
    const std::string path = temp.file("support/Data/ItemCleanupManager.db");
    EXPECT_EQ(path, store.filePath());
    // sqlite3 prints the statements as they were written when the tables were made, so even a
    // change of letter case or spacing in them shows up here.
    EXPECT_EQ("CREATE TABLE schema_version (version integer);\n"
              "CREATE TABLE record (item_id text, client_id text, record_type int, timestamp int);\n"
              "CREATE INDEX record_idx on record (item_id, client_id);\n",
              sqlite3Output(path, ".schema"));
    EXPECT_EQ("1\n", sqlite3Output(path, "select version from schema_version"));
    // Released while the temporary folder still exists, since the store's file lies inside it.
    ItemCleanupManager::releaseInstance();
}
