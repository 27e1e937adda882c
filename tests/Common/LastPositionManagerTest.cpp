// The resume-position store over its SQLite file. The sqlite3 tool reads the file behind the
// store's back; a restart is a new process of this program.
#include "Common/LastPositionManager.h"
#include "Common/LastPositionManagerImpl.h"

#include "Server/Core/PathManager.h"
#include "Server/Foundation/RunLoop.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

using Vantrell::Foundation::String;
using Vantrell::Halvern::PathManager;
using Vantrell::Pelloro::LastPositionManager;
using Vantrell::Pelloro::LastPositionManagerImpl;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

const char* const STEP_VARIABLE = "PELLORO_RESUME_STEP";
const char* const FOLDER_VARIABLE = "PELLORO_RESUME_FOLDER";

// What sqlite3 prints for a statement on the file.
std::string sqlite(const std::string& file, const std::string& statement)
{
    return runCommand("sqlite3 " + shellQuote(file) + " " + shellQuote(statement)).output;
}

bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The program's default run loop, on which the store schedules closing its file.
class RunLoopEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        try
        {
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::Exception&)
        {
            // Already running.
        }
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new RunLoopEnvironment);

// One side of a restart, run in a process of its own: the process-wide store below the given
// Application Support folder stores a position ("write") or only reads it ("read").
class RestartStep : public ::testing::Test
{
public:
    void TestBody() override
    {
        const std::string step = std::getenv(STEP_VARIABLE);
        PathManager::instance().setCustomPath(PathManager::ApplicationSupportPath, std::getenv(FOLDER_VARIABLE));
        LastPositionManager* store = LastPositionManager::instance();
        if (step == "write")
            store->setLastPositionForItem("film", 120.5);
        std::cout << "position " << store->lastPositionForItem("film") << std::endl;
    }
};

// Listed only in the processes a restart test starts.
[[maybe_unused]] const bool stepRegistered = std::getenv(STEP_VARIABLE) != nullptr &&
    ::testing::RegisterTest("LastPositionRestart", "Step", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new RestartStep; }) != nullptr;

} // namespace

class LastPositionManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(PelloroTest::haveTool("sqlite3"));
        file = folder.file("LastPositionManager.db");
        store = new LastPositionManagerImpl(file);
    }

    PelloroTest::TempDir folder;
    std::string file;
    LastPositionManagerImpl::Ptr store;
};

TEST_F(LastPositionManagerTest, TheFileHoldsOneTableAndTheSchemaVersion)
{
    EXPECT_FALSE(exists(file));
    store->setLastPositionForItem("film", 3);
    // SQLite keeps the statement as given, but for the case of its first two words.
    EXPECT_EQ(sqlite(file, ".schema"),
              "CREATE TABLE schema_version (version integer);\n"
              "CREATE TABLE last_position (item_id text primary key, position real not null);\n");
    EXPECT_EQ(sqlite(file, "select version from schema_version"), "1\n");
}

TEST_F(LastPositionManagerTest, StoringTwiceUpdatesTheOneRow)
{
    EXPECT_EQ(store->lastPositionForItem("film"), 0);
    store->setLastPositionForItem("film", 10);
    store->setLastPositionForItem("film", 20.5);
    EXPECT_EQ(store->lastPositionForItem("film"), 20.5);
    EXPECT_EQ(sqlite(file, "select count(*) from last_position"), "1\n");
    EXPECT_EQ(sqlite(file, "select item_id, position from last_position"), "film|20.5\n");
}

TEST_F(LastPositionManagerTest, ReadsComeFromTheCacheOnceAnItemWasSeen)
{
    // Seen without a position: remembered as 0, the row written behind the store's back
    // is not read again in this run.
    EXPECT_EQ(store->lastPositionForItem("film"), 0);
    sqlite(file, "insert into last_position values ('film', 42)");
    EXPECT_EQ(store->lastPositionForItem("film"), 0);

    LastPositionManagerImpl::Ptr fresh(new LastPositionManagerImpl(file));
    EXPECT_EQ(fresh->lastPositionForItem("film"), 42);
}

TEST_F(LastPositionManagerTest, RemovingDeletesTheRowAndTheCachedValue)
{
    store->setLastPositionForItem("film", 61.25);
    store->setLastPositionForItem("other", 5);
    store->removeLastPositionForItem("film");
    EXPECT_EQ(sqlite(file, "select item_id from last_position"), "other\n");
    // Asked of the file again: a row put back meanwhile is found.
    sqlite(file, "insert into last_position values ('film', 8)");
    EXPECT_EQ(store->lastPositionForItem("film"), 8);
}

TEST_F(LastPositionManagerTest, AMalformedFileIsDeletedAndMadeAnew)
{
    for (int i = 0; i < 20; ++i)
        store->setLastPositionForItem(String("item ") + String::number(i), i);
    store = nullptr;

    // Bytes in the middle of the file: the table's page.
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekg(0, std::ios::end);
    const std::streamoff size = bytes.tellg();
    ASSERT_GT(size, 4096);
    bytes.seekp(size / 2);
    bytes << std::string(64, 'X');
    bytes.close();

    PelloroTest::LogCapture log;
    store = new LastPositionManagerImpl(file);
    EXPECT_EQ(store->lastPositionForItem("item 3"), 0);
    bool logged = false;
    for (const std::string& text : log.texts("pelloro.lastposition"))
        logged |= text.rfind("Unexpected exception:", 0) == 0 && text.find("malformed") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_FALSE(exists(file));

    store->setLastPositionForItem("after", 7.5);
    EXPECT_EQ(sqlite(file, "select item_id, position from last_position"), "after|7.5\n");
    EXPECT_EQ(sqlite(file, "pragma integrity_check"), "ok\n");
}

TEST(LastPositionRestart, APositionSurvivesARestart)
{
    PelloroTest::TempDir folder;
    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    const auto step = [&](const std::string& name) {
        return runCommand(std::string(STEP_VARIABLE) + "=" + name + " " + FOLDER_VARIABLE + "=" +
                          shellQuote(folder.path()) + " " + shellQuote(self) +
                          " --gtest_filter=LastPositionRestart.Step 2>/dev/null");
    };
    const PelloroTest::CommandResult written = step("write");
    EXPECT_EQ(written.exitCode, 0);
    EXPECT_NE(written.output.find("position 120.5\n"), std::string::npos) << written.output;
    EXPECT_TRUE(exists(folder.file("Data/LastPositionManager.db")));

    const PelloroTest::CommandResult read = step("read");
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_NE(read.output.find("position 120.5\n"), std::string::npos) << read.output;
}
