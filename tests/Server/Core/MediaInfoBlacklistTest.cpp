// The analysis blacklist over its SQLite file: analyses that end with the process (a child
// killed with SIGKILL) raise their path's crash level; the sqlite3 shell reads the file.
#include "Server/Core/MediaInfoBlacklist.h"
#include "Server/Foundation/AutoPtr.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

using namespace Vantrell;
using namespace Vantrell::Halvern;
using Foundation::AutoPtr;
using Model::MediaInfoBlacklist;

namespace {

// GoogleTest builds a new fixture for each test, so every test has its own directory and starts
// without a database file.
class MediaInfoBlacklistTest : public ::testing::Test
{
protected:
    std::string file() const { return dir.file("MediaBlacklist.db"); }

    // Opening the file is what turns records left by a dead process into crash levels, so a test
    // calls this at the point where that counting should happen.
    AutoPtr<MediaInfoBlacklist> open() const { return AutoPtr<MediaInfoBlacklist>(new MediaInfoBlacklist(file())); }

    // A process that starts analysing the paths and dies without ending them.
    void crashWhileAnalysing(const std::vector<std::string>& paths) const
    {
        const pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0)
        {
            // Opened in the child, after fork(), because an SQLite connection must not be carried
            // over into a child process.
            AutoPtr<MediaInfoBlacklist> blacklist(new MediaInfoBlacklist(file()));
            for (const std::string& path : paths)
                blacklist->startAnalyze(path);
            // SIGKILL can't be caught and no destructor runs, so the started records stay in the
            // file. _exit() is reached only if raise() fails, and the WIFSIGNALED check in the
            // parent then reports it.
            raise(SIGKILL);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(SIGKILL, WTERMSIG(status));
    }

    std::string sqlite(const std::string& sql) const
    {
        // The shell prints one row per line with | between the columns, so path and level appear
        // as "/media/Bad.mkv|1".
        return PelloroTest::runCommand("sqlite3 " + PelloroTest::shellQuote(file()) + " " + PelloroTest::shellQuote(sql))
            .output;
    }

    PelloroTest::TempDir dir;
};

TEST_F(MediaInfoBlacklistTest, FreshFileHasBothTablesAndStartsHandlesAtOne)
{
    AutoPtr<MediaInfoBlacklist> blacklist = open();
    EXPECT_FALSE(blacklist->isBlacklisted("/media/a.mkv"));
    EXPECT_EQ(1, blacklist->startAnalyze("/media/a.mkv"));
    EXPECT_EQ(2, blacklist->startAnalyze("/media/b.mkv"));
    const std::string schema = sqlite(".schema");
    EXPECT_NE(std::string::npos,
              schema.find("CREATE TABLE currently_analyzed (id integer primary key autoincrement not null, path text)"));
    EXPECT_NE(std::string::npos, schema.find("CREATE TABLE blacklist (path text, level integer)"));
}

TEST_F(MediaInfoBlacklistTest, EndedAnalysesLeaveNothingBehind)
{
    {
        AutoPtr<MediaInfoBlacklist> blacklist = open();
        blacklist->endAnalyze(blacklist->startAnalyze("/media/a.mkv"));
        // Handles start at 1, so -1 belongs to no analysis and must pass without effect.
        blacklist->endAnalyze(-1);
        EXPECT_EQ("", sqlite("select * from currently_analyzed"));
    }
    AutoPtr<MediaInfoBlacklist> again = open();
    EXPECT_EQ("", sqlite("select * from blacklist"));
    EXPECT_FALSE(again->isBlacklisted("/media/a.mkv"));
}

TEST_F(MediaInfoBlacklistTest, SecondCrashBlacklistsThePathUntilTheFileIsDeleted)
{
    crashWhileAnalysing({"/media/Bad.mkv"});
    {
        AutoPtr<MediaInfoBlacklist> blacklist = open();
        // The first crash gives level 1, which is not enough; the second one below raises it to 2,
        // and from there the path is blacklisted.
        EXPECT_EQ("/media/Bad.mkv|1\n", sqlite("select path, level from blacklist"));
        EXPECT_FALSE(blacklist->isBlacklisted("/media/Bad.mkv"));
    }
    crashWhileAnalysing({"/media/Bad.mkv"});
    AutoPtr<MediaInfoBlacklist> blacklist = open();
    EXPECT_EQ("/media/Bad.mkv|2\n", sqlite("select path, level from blacklist"));
    EXPECT_EQ("", sqlite("select * from currently_analyzed"));
    EXPECT_TRUE(blacklist->isBlacklisted("/media/Bad.mkv"));
    // Paths are compared byte for byte.
    EXPECT_FALSE(blacklist->isBlacklisted("/media/bad.mkv"));

    blacklist->deleteDatabase();
    EXPECT_FALSE(blacklist->isBlacklisted("/media/Bad.mkv"));
    // The handle is 1 again although earlier analyses used up ids, so deleting also restarts the
    // autoincrement count.
    EXPECT_EQ(1, blacklist->startAnalyze("/media/Bad.mkv"));
}

TEST_F(MediaInfoBlacklistTest, EachLeftRecordCountsOnce)
{
    // Levels count records, not dead processes: this single crash leaves two rows for twice.mkv,
    // which reaches level 2 and is blacklisted at once, while once.mkv stays at 1.
    crashWhileAnalysing({"/media/twice.mkv", "/media/twice.mkv", "/media/once.mkv"});
    AutoPtr<MediaInfoBlacklist> blacklist = open();
    EXPECT_TRUE(blacklist->isBlacklisted("/media/twice.mkv"));
    EXPECT_FALSE(blacklist->isBlacklisted("/media/once.mkv"));
    EXPECT_EQ("/media/once.mkv|1\n/media/twice.mkv|2\n", sqlite("select path, level from blacklist order by path"));
}

TEST_F(MediaInfoBlacklistTest, NullLevelReadsAsNotBlacklisted)
{
    {
        // Creates the tables the insert below needs; the scope closes the database before the
        // shell writes to it.
        AutoPtr<MediaInfoBlacklist> blacklist = open();
    }
    sqlite("insert into blacklist(path, level) values ('/media/null.mkv', NULL)");
    AutoPtr<MediaInfoBlacklist> blacklist = open();
    EXPECT_FALSE(blacklist->isBlacklisted("/media/null.mkv"));
}

} // namespace
