// What survives a process that dies inside a transaction, and Columns released on other
// threads. The sqlite3 command-line tool is the judge of the files left behind.
#include "Server/SQLite/Column.h"
#include "Server/SQLite/Database.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "Server/SQLite/Statement.h"

#include "support/Command.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::SQLite::Column;
using Vantrell::SQLite::Database;
using Vantrell::SQLite::ScopedTransaction;
using Vantrell::SQLite::Statement;
using PelloroTest::haveTool;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;

namespace {

const int READ_WRITE_CREATE = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
const int ROWS_PER_BATCH = 200;

// Child process: commits batch after batch of ROWS_PER_BATCH rows, each batch in one
// ScopedTransaction, telling the parent through the pipe when the first batch is in.
[[noreturn]] void writeBatchesForever(const std::string& path, int readyFd)
{
    Database db(path, READ_WRITE_CREATE);
    bool told = false;
    for (int batch = 0;; ++batch)
    {
        ScopedTransaction transaction(db);
        Statement insert(db, "insert into t (batch, n, payload) values (?, ?, ?)");
        for (int n = 0; n < ROWS_PER_BATCH; ++n)
        {
            insert.reset();
            insert.bind(1, batch).bind(2, n).bind(3, String(std::string(300, 'p')));
            insert.execute();
        }
        transaction.commit();
        if (!told)
        {
            const char byte = 1;
            if (write(readyFd, &byte, 1) != 1)
                _exit(3);
            told = true;
        }
    }
}

} // namespace

TEST(SQLiteDurability, KillInsideTransactionsLeavesEachBatchWholeOrAbsent)
{
    if (!haveTool("sqlite3"))
        GTEST_SKIP() << "sqlite3 tool missing";
    TempDir temp;
    const std::string path = temp.file("crash.db");
    {
        Database db(path, READ_WRITE_CREATE);
        db.execute("create table t (batch int, n int, payload text)");
    }

    // Kills at growing delays, so that some land inside a batch and some inside a commit;
    // goes on until three kills left a rollback journal behind (an interrupted transaction).
    int interrupted = 0;
    for (int round = 0; round < 40 && interrupted < 3; ++round)
    {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            close(fds[0]);
            writeBatchesForever(path, fds[1]);
        }
        close(fds[1]);
        char byte = 0;
        ASSERT_EQ(1, read(fds[0], &byte, 1));
        close(fds[0]);
        usleep(1000 + (round % 8) * 3000);
        ASSERT_EQ(0, kill(child, SIGKILL));
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        if (access((path + "-journal").c_str(), F_OK) == 0)
            ++interrupted;

        const std::string quoted = shellQuote(path);
        EXPECT_EQ("ok\n", runCommand("sqlite3 " + quoted + " 'PRAGMA integrity_check'").output) << round;
        // Counts per (round's) batch: every batch present holds all its rows.
        const std::string partial =
            runCommand("sqlite3 " + quoted + " 'select batch, count(*) from t group by batch having count(*) != " +
                       std::to_string(ROWS_PER_BATCH) + "'")
                .output;
        EXPECT_EQ("", partial) << round;
        // Each round appends batches numbered from 0 again: start over from an empty table.
        runCommand("sqlite3 " + quoted + " 'delete from t'");
    }
    EXPECT_EQ(3, interrupted);
}

TEST(SQLiteSharing, LastHolderOnAnyThreadFinalizesOnce)
{
    TempDir temp;
    Database db(temp.file("share.db"), READ_WRITE_CREATE);
    db.execute("create table t (a int); insert into t values (5);");
    for (int i = 0; i < 200; ++i)
    {
        std::vector<Column> columns;
        std::unique_ptr<Statement> statement(new Statement(db, "select a from t"));
        ASSERT_TRUE(statement->executeStep());
        for (int c = 0; c < 4; ++c)
            columns.push_back(statement->getColumn(0));
        EXPECT_EQ(5, columns[0].getInt(0));
        std::optional<Column> extra(columns.back());
        // The statement and its columns go on different threads at the same time.
        std::thread a([&] { columns.clear(); });
        std::thread b([&] { statement.reset(); });
        extra.reset();
        a.join();
        b.join();
    }
    // Every statement was finalized: the connection closes cleanly.
    EXPECT_EQ(nullptr, sqlite3_next_stmt(db.handle(), nullptr));
}
