/*
 * Runs a small store built on DatabaseAccess against real database files and checks when it opens,
 * creates, migrates, closes and deletes them. A ScopedConnection takes the lock and opens the file
 * if needed, which includes the check of the stored schema version. Inside the scope database()
 * gives the connection, and the end of the outermost scope puts a delayed close on the run loop.
 * Failures travel as SQLite exceptions to handleException, which deletes a malformed file so that
 * a later scope can create it anew. The tests compare the store's own counters, its log messages
 * and what the sqlite3 helper reads from the file.
 */
#include "Server/Core/DatabaseAccess.h"

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/SQLite/Statement.h"

#include "StoreTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::RunLoop;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Data::DatabaseAccess;
using namespace PelloroTest;
namespace SQLite = Vantrell::SQLite;

namespace {

// A store of named items, written the way every store is: each operation in a connection
// scope, storage failures logged and handed to handleException.
class ItemStore : public DatabaseAccess
{
public:
    // Opens nothing yet; the file is first touched by a ScopedConnection.
    ItemStore(int version, const std::string& path)
        : DatabaseAccess(version, path)
    {
    }

    // Counts schema creations over the life of the object, so 2 means the file was made anew once.
    int initCount = 0;
    // The (from, to) pairs as passed in, in order of the calls.
    std::vector<std::pair<int, int>> migrations;

    // Creates only the store's own objects. The schema_version table is kept by the base class. It
    // runs inside a scope, so database() is available.
    void initSchema() override
    {
        ++initCount;
        database().execute("create table item (name text)");
        database().execute("create index item_idx on item (name)");
    }

    void migrateSchema(int fromVersion, int toVersion) override
    {
        migrations.emplace_back(fromVersion, toVersion);
        // The base implementation does the real work: it drops the old tables and has the schema
        // created again. Without this call the old layout would stay.
        DatabaseAccess::migrateSchema(fromVersion, toVersion);
    }

    bool addItem(const std::string& name)
    {
        try
        {
            // Stands inside the try, so a failure to open or to set up the schema is handled like
            // a failing statement.
            ScopedConnection connection(this);
            SQLite::Statement insert(database(), "insert into item values (?)");
            insert.bind(1, String(name)).execute();
            return true;
        }
        catch (const SQLite::Exception& e)
        {
            TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
            // By now unwinding has destroyed the statement and the scope, in that order. That
            // matters because handleException may close the connection and delete the file.
            handleException(e);
            return false;
        }
    }

    int countItems()
    {
        try
        {
            ScopedConnection connection(this);
            // The -1 is the fallback for a missing value. The catch below returns it too, so 0
            // from this method really means an empty table.
            return database().executeAndGet("select count(*) from item").getInt(-1);
        }
        catch (const SQLite::Exception& e)
        {
            TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
            handleException(e);
            return -1;
        }
    }

    using DatabaseAccess::dropSchema;
    using DatabaseAccess::handleException;
    using DatabaseAccess::isOpen;
    using DatabaseAccess::pendingCloseId;
};

bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class DatabaseAccessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The end of a scope schedules its delayed close on the default run loop, so that loop has
        // to exist before a store is used.
        ensureDefaultRunLoop();
        // Only a name in a folder of this test's own; no file is there until a store or a helper
        // makes one.
        path = temp.file("Store.db");
    }

    TempDir temp;
    std::string path;
};

} // namespace

TEST_F(DatabaseAccessTest, FirstScopeCreatesTheSchemaAndStoresItsVersion)
{
    LogCapture capture;
    AutoPtr<ItemStore> store(new ItemStore(3, path));
    EXPECT_FALSE(fileExists(path)) << "nothing is opened before the first scope";
    EXPECT_TRUE(store->addItem("a"));
    EXPECT_EQ(1, store->initCount);
    EXPECT_EQ("3\n", sqlite3Output(path, "select version from schema_version"));
    EXPECT_EQ("1\n", sqlite3Output(path, "select count(*) from schema_version"));
    const auto texts = capture.texts("core.databaseaccess");
    EXPECT_TRUE(contains(texts, "Checking schema version"));
    // A stored version of -1 is how a new file without a schema_version table shows up, and it
    // leads to initSchema() rather than a migration.
    EXPECT_TRUE(contains(texts, "Persistent schema version: -1, Current schema version: 3"));
    EXPECT_TRUE(contains(texts, "Initializing schema for " + path));
}

TEST_F(DatabaseAccessTest, EqualVersionsNeedNoSchemaWork)
{
    // The temporary store is gone at the end of this statement, before the capture starts. The
    // messages checked below therefore come from the second store alone.
    AutoPtr<ItemStore>(new ItemStore(3, path))->addItem("kept");
    LogCapture capture;
    AutoPtr<ItemStore> store(new ItemStore(3, path));
    EXPECT_EQ(1, store->countItems());
    EXPECT_EQ(0, store->initCount);
    EXPECT_TRUE(store->migrations.empty());
    // Compares the whole list, so an extra message about creating or migrating would fail the test
    // as well.
    EXPECT_EQ((std::vector<std::string>{"Checking schema version",
                                        "Persistent schema version: 3, Current schema version: 3"}),
              capture.texts("core.databaseaccess"));
}

TEST_F(DatabaseAccessTest, OtherStoredVersionDropsEveryTableAndStartsAfresh)
{
    // A file of an older layout: related tables with data, an index, a trigger and a counter.
    sqlite3Output(path, "create table schema_version (version integer); insert into schema_version values (11);"
                        "create table parent (id integer primary key autoincrement, name text);"
                        "create table child (parent_id int references parent(id), x int);"
                        "create index child_idx on child (x);"
                        "create trigger child_log after insert on child begin select 1; end;"
                        "insert into parent (name) values ('p'); insert into child values (1, 2);");
    LogCapture capture;
    AutoPtr<ItemStore> store(new ItemStore(13, path));
    EXPECT_EQ(0, store->countItems());
    // The migration is one step from 11 straight to 13, not one call for each version between.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{11, 13}}), store->migrations);
    EXPECT_EQ(1, store->initCount);
    EXPECT_EQ("13\n", sqlite3Output(path, "select version from schema_version"));
    // Nothing of the old layout is left, not even its autoincrement counter.
    EXPECT_EQ("index|item_idx\ntable|item\ntable|schema_version\n",
              sqlite3Output(path, "select type, name from sqlite_master order by type, name"));
    // Dropping tables with related rows, an index and a trigger must leave a sound file behind.
    EXPECT_EQ("ok\n", sqlite3Output(path, "PRAGMA integrity_check"));
    const auto texts = capture.texts("core.databaseaccess");
    EXPECT_TRUE(contains(texts, "Migrating schema from 11 to 13 for " + path));
    EXPECT_TRUE(contains(texts, "Dropping schema for " + path));
    // Foreign keys are back on for the store's own statements.
    {
        // SQLite keeps this setting for each connection, so it has to be asked through the store's
        // own and not through the helper.
        DatabaseAccess::ScopedConnection connection(store.get());
        EXPECT_EQ(1, store->database().executeAndGet("PRAGMA foreign_keys").getInt(-1));
    }
}

TEST_F(DatabaseAccessTest, DatabaseOutsideAScopeIsRefused)
{
    AutoPtr<ItemStore> store(new ItemStore(1, path));
    try
    {
        store->database();
        FAIL() << "no exception";
    }
    catch (const SQLite::Exception& e)
    {
        EXPECT_EQ("No database available. Make sure to have a DatabaseAccess::Connection instance", e.message());
    }
}

TEST_F(DatabaseAccessTest, NestedScopeSharesTheConnectionAndOnlyTheOuterOneSchedulesTheClose)
{
    AutoPtr<ItemStore> store(new ItemStore(1, path));
    std::uint64_t afterInner = 0;
    {
        DatabaseAccess::ScopedConnection outer(store.get());
        {
            // The same thread enters again while the outer scope holds the lock. A lock that
            // cannot be taken twice by its owner would hang here.
            DatabaseAccess::ScopedConnection inner(store.get());
            store->database().execute("insert into item values ('x')");
        }
        // Read while the outer scope is still open; 0 means that no close is pending.
        afterInner = store->pendingCloseId();
        EXPECT_EQ(1, store->database().executeAndGet("select count(*) from item").getInt(-1));
    }
    EXPECT_EQ(0u, afterInner);
    EXPECT_EQ(1, store->initCount);
    const std::uint64_t closeId = store->pendingCloseId();
    EXPECT_NE(0u, closeId);
    EXPECT_TRUE(store->isOpen()) << "the connection stays open between scopes";
    // It is the run loop's entry: cancelling it succeeds exactly once.
    EXPECT_TRUE(RunLoop::defaultRunLoop().cancelPerform(closeId));
}

TEST_F(DatabaseAccessTest, NewScopeCancelsThePendingCloseAndCloseReopensLater)
{
    AutoPtr<ItemStore> store(new ItemStore(1, path));
    store->addItem("a");
    const std::uint64_t first = store->pendingCloseId();
    store->addItem("b");
    const std::uint64_t second = store->pendingCloseId();
    EXPECT_NE(first, second);
    // Cancelling returns false for an entry that is no longer there, which shows who removed it
    // without running the loop.
    EXPECT_FALSE(RunLoop::defaultRunLoop().cancelPerform(first)) << "the second scope cancelled it";

    store->close();
    EXPECT_FALSE(store->isOpen());
    EXPECT_FALSE(RunLoop::defaultRunLoop().cancelPerform(second)) << "close cancelled it";
    LogCapture capture;
    // Both rows survive the close. The schema check in the log proves that the file was opened
    // again and not merely kept open.
    EXPECT_EQ(2, store->countItems());
    EXPECT_TRUE(contains(capture.texts("core.databaseaccess"), "Checking schema version"));
}

TEST_F(DatabaseAccessTest, DelayedCloseSkipsAStoreThatIsAlreadyGone)
{
    // Declared outside the block because the id must outlive the store it came from.
    std::uint64_t closeId = 0;
    {
        AutoPtr<ItemStore> store(new ItemStore(1, path));
        store->addItem("a");
        closeId = store->pendingCloseId();
    }
    // The destructor cancelled the close; nothing of the store is left on the run loop.
    EXPECT_FALSE(RunLoop::defaultRunLoop().cancelPerform(closeId));
}

TEST_F(DatabaseAccessTest, FileRemovedWhileIdleIsCreatedAnew)
{
    AutoPtr<ItemStore> store(new ItemStore(1, path));
    store->addItem("a");
    ASSERT_TRUE(store->isOpen());
    // The open connection keeps the unlinked file alive, so statements on it would still succeed.
    // The next scope has to notice that the path is gone, or new rows would land in a file without
    // a name.
    ASSERT_EQ(0, ::unlink(path.c_str()));
    EXPECT_EQ(0, store->countItems());
    // One creation for the first file and one for its replacement.
    EXPECT_EQ(2, store->initCount);
    EXPECT_EQ("1\n", sqlite3Output(path, "select version from schema_version"));
}

TEST_F(DatabaseAccessTest, MalformedFileIsClosedRemovedWithCompanionsAndRecreated)
{
    {
        AutoPtr<ItemStore> filler(new ItemStore(1, path));
        // 300 names of more than 200 characters make about 60 KB, so the data spreads far beyond
        // the first page. Entry 27 is 200 times 'b' followed by "27".
        for (int i = 0; i < 300; ++i)
            filler->addItem(std::string(200, 'a' + i % 26) + std::to_string(i));
    }
    damageAfterFirstPage(path);
    // Leftovers that must not outlive the file they belong to.
    writeFile(path + "-wal", "stale");
    writeFile(path + "-shm", "stale");

    AutoPtr<ItemStore> store(new ItemStore(1, path));
    LogCapture capture;
    // The call that meets the damage reports failure and is not repeated on a new file. Only the
    // next call, further down, finds an empty store.
    EXPECT_EQ(-1, store->countItems());
    const auto texts = capture.texts("core.databaseaccess");
    EXPECT_TRUE(contains(texts, "Database disk image " + path + " is malformed :( Deleting file"));
    EXPECT_FALSE(store->isOpen());
    // The empty suffix stands for the database file itself. A leftover journal or WAL file could
    // otherwise be applied to the new database.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        EXPECT_FALSE(fileExists(path + suffix)) << suffix;

    EXPECT_EQ(0, store->countItems());
    EXPECT_TRUE(store->addItem("fresh"));
    EXPECT_EQ("ok\n", sqlite3Output(path, "PRAGMA integrity_check"));
    EXPECT_EQ("1\n", sqlite3Output(path, "select count(*) from item"));
}

TEST_F(DatabaseAccessTest, OtherFailuresLeaveTheFileAlone)
{
    AutoPtr<ItemStore> store(new ItemStore(1, path));
    store->addItem("a");
    // Called directly with a message that does not speak of damage. The row count below shows that
    // the data stayed too.
    store->handleException(SQLite::Exception("database is locked"));
    EXPECT_TRUE(fileExists(path));
    EXPECT_EQ(1, store->countItems());
}

TEST_F(DatabaseAccessTest, DeleteDatabaseRemovesTheFileAndTheNextScopeCreatesIt)
{
    AutoPtr<ItemStore> store(new ItemStore(1, path));
    store->addItem("a");
    store->deleteDatabase();
    EXPECT_FALSE(store->isOpen());
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(0, store->countItems());
    EXPECT_EQ(2, store->initCount);
}

TEST_F(DatabaseAccessTest, FailedOpenReleasesTheLock)
{
    // SQLite creates a missing file but not a missing folder, so the first open must fail.
    const std::string folder = temp.file("later");
    AutoPtr<ItemStore> store(new ItemStore(1, folder + "/Store.db"));
    try
    {
        DatabaseAccess::ScopedConnection connection(store.get());
        FAIL() << "opened a file in a missing folder";
    }
    catch (const SQLite::Exception& e)
    {
        EXPECT_EQ("unable to open database file", e.message());
    }
    // With the folder in place the same store can open. The attempt comes from another thread
    // because the lock admits its holder again, so a second try on this thread would prove
    // nothing.
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    // Another thread gets the lock: the failed scope gave it back.
    auto other = std::async(std::launch::async, [&] { return store->addItem("x"); });
    ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(20)));
    EXPECT_TRUE(other.get());
}

TEST_F(DatabaseAccessTest, ScopesOfDifferentThreadsExcludeEachOther)
{
    AutoPtr<ItemStore> store(new ItemStore(1, path));
    store->addItem("counter");
    auto work = [&] {
        for (int i = 0; i < 100; ++i)
        {
            DatabaseAccess::ScopedConnection connection(store.get());
            // Read, then write: only exclusive scopes keep every increment.
            const int count = store->database().executeAndGet("select count(*) from item").getInt(-1);
            // Each row is named after the count just read. If two threads both read 5, both would
            // insert "5" and one distinct name would be missing.
            SQLite::Statement insert(store->database(), "insert into item values (?)");
            insert.bind(1, String(std::to_string(count))).execute();
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    // The first row "counter" plus the names "1" to "200" from two threads of 100 rounds each make
    // 201 distinct names.
    EXPECT_EQ("201\n", sqlite3Output(path, "select count(distinct name) from item"));
}
