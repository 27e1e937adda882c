/*
 * Checks the C++ layer over SQLite through real database files: values, statement states,
 * transactions and the exact wording of errors. Most tests create a table with execute(), bind and
 * step a Statement, then read Columns from its current row, or take a single value with
 * executeAndGet(). Failures pass through failureOf(), which turns the exception into text for
 * comparison, so a reworded message breaks a test even where the old spelling is odd. Some texts
 * are SQLite's own and others come from the layer. Errors met while a transaction or database
 * object is being destroyed are looked for in the log instead.
 */
#include "Server/SQLite/Column.h"
#include "Server/SQLite/Database.h"
#include "Server/SQLite/Exception.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "Server/SQLite/Statement.h"

#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

using Vantrell::Foundation::Nullable;
using Vantrell::Foundation::String;
using Vantrell::SQLite::Blob;
using Vantrell::SQLite::Column;
using Vantrell::SQLite::Database;
using Vantrell::SQLite::Exception;
using Vantrell::SQLite::ScopedTransaction;
using Vantrell::SQLite::Statement;
using PelloroTest::LogCapture;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::TempDir;

namespace {

const int READ_WRITE_CREATE = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// The text of the SQLite::Exception that call throws; fails the test when it throws nothing.
std::string failureOf(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const Exception& e)
    {
        // The code is 0 for SQLite's errors as well as the layer's own, so callers can tell
        // failures apart only by their text.
        EXPECT_EQ(0, e.code());
        return e.message();
    }
    // Reached only when the call returned normally. The failure is recorded and the test goes on
    // with an empty text.
    ADD_FAILURE() << "no SQLite::Exception";
    return std::string();
}

// Googletest builds a new fixture for each test, so every one of them starts with an empty
// database in its own folder.
class SQLiteLayer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = temp.file("test.db");
        db.reset(new Database(path, READ_WRITE_CREATE));
    }

    // Members are destroyed in reverse order, so the database is closed before the folder that
    // holds its file goes away.
    TempDir temp;
    std::string path;
    // Held by pointer so that a test can destroy the connection early, as
    // ClosingWithALiveStatementIsLoggedAndKeepsTheConnection does.
    std::unique_ptr<Database> db;
};

} // namespace

TEST(SQLiteException, FollowsPocoExceptionPattern)
{
    const Exception e("disk I/O error");
    EXPECT_STREQ("SQLiteException", e.name());
    EXPECT_EQ("SQLiteException: disk I/O error", e.displayText());
    EXPECT_EQ(0, e.code());
    // The copy is held as the base class, yet rethrow() has to throw the derived type, or handlers
    // for the SQLite exception would miss it.
    std::unique_ptr<Poco::Exception> copy(e.clone());
    EXPECT_THROW(copy->rethrow(), Exception);
    EXPECT_THROW(throw Exception("x"), Poco::RuntimeException);
}

TEST(SQLiteDatabase, LibraryRunsSerialised)
{
    // The value 1 stands for SQLite's serialised mode, in which threads may share one connection
    // and its statements.
    EXPECT_EQ(1, sqlite3_threadsafe());
}

TEST(SQLiteDatabase, FailedOpenThrowsSQLitesText)
{
    TempDir temp;
    // SQLite creates a missing file but not missing folders, so this open fails in spite of the
    // create flag.
    EXPECT_EQ("unable to open database file",
              failureOf([&] { Database(temp.file("missing/folder/x.db"), READ_WRITE_CREATE); }));
    // Without the create flag a missing file is not made.
    failureOf([&] { Database(temp.file("absent.db"), SQLITE_OPEN_READWRITE); });
    EXPECT_FALSE(std::ifstream(temp.file("absent.db")).good());
}

// Follows the row count that execute() returns: none for creating a table, one for each insert,
// and two for the update that touches both rows.
TEST_F(SQLiteLayer, ExecuteReportsChangedRowsAndErrors)
{
    EXPECT_EQ(0, db->execute("create table t (a int, b text)"));
    EXPECT_EQ(1, db->execute("insert into t values (1, 'x')"));
    EXPECT_EQ(1, db->execute("insert into t values (2, 'y')"));
    EXPECT_EQ(2, db->execute("update t set b = 'z'"));
    // The update in between leaves the last inserted row id alone, so it is still that of the
    // second insert.
    EXPECT_EQ(2, db->getLastInsertRowId());
    EXPECT_EQ("no such table: missing", failureOf([&] { db->execute("select * from missing"); }));
    // Bad SQL fails when the Statement is constructed, before anything is bound or stepped.
    EXPECT_EQ("near \"selec\": syntax error", failureOf([&] { Statement(*db, "selec 1"); }));
}

TEST_F(SQLiteLayer, TableExistsOnlyForTables)
{
    db->execute("create table record (a int); create view seen as select a from record;"
                "create index idx on record (a);");
    struct Case
    {
        const char* name;
        bool exists;
    };
    // The name is compared with its case, so "RECORD" is not found, although SQLite itself would
    // accept it for the same table in a query.
    for (const Case& c : {Case{"record", true}, Case{"seen", false}, Case{"idx", false}, Case{"nothing", false},
                          Case{"RECORD", false}})
        EXPECT_EQ(c.exists, db->tableExists(c.name)) << c.name;
}

TEST_F(SQLiteLayer, GettersReadValuesAndDefaultsForNull)
{
    // 9000000000 does not fit in 32 bits, so a getter that narrows it would show. The text holds a
    // two-byte UTF-8 character, and the blob starts with a zero byte that handling as text would
    // lose.
    db->execute("create table t (i int, r real, s text, b blob, n int);"
                "insert into t values (9000000000, 2.5, 'h\xc3\xa9', x'00ff', null)");
    Statement statement(*db, "select i, r, s, b, n from t");
    ASSERT_TRUE(statement.executeStep());
    const Column i = statement.getColumn("i");
    const Column n = statement.getColumn("n");
    EXPECT_FALSE(i.isNull());
    EXPECT_TRUE(n.isNull());

    EXPECT_EQ(9000000000L, i.getLong(-1));
    EXPECT_EQ(9000000000LL, i.getLongLong(-1));
    // The stored integer is taken as the timestamp's raw microsecond value, without any scaling.
    EXPECT_EQ(Poco::Timestamp(9000000000), i.getTimestamp(Poco::Timestamp(1)));
    EXPECT_DOUBLE_EQ(2.5, statement.getColumn("r").getDouble(-1));
    EXPECT_FLOAT_EQ(2.5f, statement.getColumn("r").getFloat(-1));
    // Reading a real as an integer drops the fraction: 2.5 becomes 2.
    EXPECT_EQ(2, statement.getColumn("r").getInt(-1));
    EXPECT_EQ("h\xc3\xa9", statement.getColumn("s").getText("default"));

    // For a null value each getter returns the default it was given. The defaults differ, so one
    // getter's result cannot pass for another's.
    EXPECT_EQ(-1, n.getInt(-1));
    EXPECT_EQ(-2L, n.getLong(-2));
    EXPECT_EQ(-3LL, n.getLongLong(-3));
    EXPECT_FLOAT_EQ(-4.5f, n.getFloat(-4.5f));
    EXPECT_DOUBLE_EQ(-5.5, n.getDouble(-5.5));
    EXPECT_EQ(Poco::Timestamp(77), n.getTimestamp(Poco::Timestamp(77)));
    EXPECT_EQ("default", n.getText("default"));

    // Starts out filled to show that getBlob() replaces the old bytes, and that for a null it
    // returns false and empties the buffer.
    Blob bytes{1, 2, 3};
    EXPECT_TRUE(statement.getColumn("b").getBlob(bytes));
    EXPECT_EQ((Blob{0x00, 0xff}), bytes);
    EXPECT_FALSE(n.getBlob(bytes));
    EXPECT_TRUE(bytes.empty());
    // The Nullable overload turns a null into a null value instead of an empty blob, again
    // dropping what was there before.
    Nullable<Blob> nullable(Blob{7});
    EXPECT_FALSE(n.getBlob(nullable));
    EXPECT_TRUE(nullable.isNull());
    EXPECT_TRUE(statement.getColumn("b").getBlob(nullable));
    EXPECT_EQ((Blob{0x00, 0xff}), nullable.value());
}

TEST_F(SQLiteLayer, TextStopsAtFirstZeroByte)
{
    db->execute("create table t (s text)");
    Statement insert(*db, "insert into t values (?)");
    // The explicit length of 5 keeps the zero byte and the "cd" after it; without it the literal
    // would end at "ab".
    insert.bind(1, String("ab\0cd", 5)).execute();
    EXPECT_EQ("ab", db->executeAndGet("select s from t").getText(""));
    // The cast matters: length() of a text stops at the first zero byte and would give 2, while
    // the blob's length counts all 5 stored bytes.
    EXPECT_EQ(5, db->executeAndGet("select length(cast(s as blob)) from t").getInt(0));
}

TEST_F(SQLiteLayer, EmptyBlobIsStoredAsNull)
{
    db->execute("create table t (b blob)");
    Statement insert(*db, "insert into t values (?)");
    // After storing, an empty blob cannot be told from a null, so code that needs the difference
    // has to keep it elsewhere.
    insert.bind(1, Blob(), true).execute();
    const Column column = db->executeAndGet("select b from t");
    EXPECT_TRUE(column.isNull());
    Blob bytes;
    EXPECT_FALSE(column.getBlob(bytes));
}

TEST_F(SQLiteLayer, BlobBoundWithoutCopyIsReadWhenExecuted)
{
    db->execute("create table t (b blob)");
    const Blob bytes{9, 8, 7};
    Statement insert(*db, "insert into t values (?)");
    // With false the statement refers to the caller's bytes, which therefore have to stay alive
    // and unchanged until it has been executed.
    insert.bind(1, bytes, false).execute();
    Blob read;
    EXPECT_TRUE(db->executeAndGet("select b from t").getBlob(read));
    EXPECT_EQ(bytes, read);
}

TEST_F(SQLiteLayer, BindsEveryKindByIndexNameAndNullable)
{
    // Column v has no declared type, so SQLite keeps each value in the type it was bound with, and
    // typeof() below can show it.
    db->execute("create table t (k text, v)");
    Statement insert(*db, "insert into t values (:k, :v)");
    auto put = [&](const char* key, const std::function<void(Statement&)>& bindValue) {
        // SQLite refuses to bind to a statement that has been stepped, so the reset comes first. A
        // reset keeps old bindings, but both parameters are bound again on each call.
        insert.reset();
        insert.bind(":k", String(key));
        bindValue(insert);
        insert.execute();
    };
    // Index 2 and the name ":v" reach the same parameter, since parameters are numbered from 1 in
    // order of appearance. The cases switch between the two forms.
    put("int", [](Statement& s) { s.bind(2, 7); });
    put("long", [](Statement& s) { s.bind(":v", 8000000000L); });
    put("longlong", [](Statement& s) { s.bind(2, 9000000000LL); });
    put("double", [](Statement& s) { s.bind(":v", 0.25); });
    put("text", [](Statement& s) { s.bind(2, String("t")); });
    put("time", [](Statement& s) { s.bind(":v", Poco::Timestamp(1234567)); });
    // The blob is a temporary that is gone before put() executes the statement, so it has to be
    // copied.
    put("blob", [](Statement& s) { s.bind(":v", Blob{1}, true); });
    put("null", [](Statement& s) { s.bindNull(":v"); });
    put("n-null", [](Statement& s) { s.bind(2, Nullable<String>()); });
    put("n-text", [](Statement& s) { s.bind(2, Nullable<String>(String("nt"))); });
    put("n-double", [](Statement& s) { s.bind(2, Nullable<double>(1.5)); });
    put("n-bool", [](Statement& s) { s.bind(2, Nullable<bool>(true)); });
    put("n-long", [](Statement& s) { s.bind(2, Nullable<long>(-4L)); });
    put("n-time", [](Statement& s) { s.bind(2, Nullable<Poco::Timestamp>(Poco::Timestamp(5))); });
    put("n-blob", [](Statement& s) { s.bind(2, Nullable<Blob>(Blob{2, 3})); });

    struct Expected
    {
        const char* key;
        const char* type;
        const char* text;
    };
    const Expected expected[] = {
        {"int", "integer", "7"},         {"long", "integer", "8000000000"}, {"longlong", "integer", "9000000000"},
        {"double", "real", "0.25"},      {"text", "text", "t"},             {"time", "integer", "1234567"},
        {"blob", "blob", "01"},          {"null", "null", ""},              {"n-null", "null", ""},
        {"n-text", "text", "nt"},        {"n-double", "real", "1.5"},       {"n-bool", "integer", "1"},
        {"n-long", "integer", "-4"},     {"n-time", "integer", "5"},        {"n-blob", "blob", "0203"},
    };
    // Blobs are shown in hex so that they can be compared as text: the bytes 2 and 3 read "0203".
    // A null gives the empty default.
    Statement select(*db, "select typeof(v), case when typeof(v) = 'blob' then hex(v) else v end from t where k = ?");
    for (const Expected& e : expected)
    {
        select.reset();
        select.bind(1, String(e.key));
        ASSERT_TRUE(select.executeStep()) << e.key;
        EXPECT_EQ(e.type, select.getColumn(0).getText("")) << e.key;
        EXPECT_EQ(e.text, select.getColumn(1).getText("")) << e.key;
    }
}

TEST_F(SQLiteLayer, BindNextFillsParametersInOrderAndMovesOnAfterAFailure)
{
    db->execute("create table t (a, b, c)");
    Statement insert(*db, "insert into t values (?, ?, ?)");
    insert.bindNext(String("x")).bindNext(2).bindNext(Poco::Timestamp(3));
    // Three parameters are already filled, so a fourth has no place. The two failures leave the
    // earlier values bound, and the insert below still stores x, 2 and 3.
    EXPECT_EQ("column index out of range", failureOf([&] { insert.bindNext(4); }));
    EXPECT_EQ("column index out of range", failureOf([&] { insert.bindNext(5); }));
    insert.execute();
    const Column row = db->executeAndGet("select a || ',' || b || ',' || c from t");
    EXPECT_EQ("x,2,3", row.getText(""));
}

TEST_F(SQLiteLayer, UnknownParameterNameIsSQLitesRangeError)
{
    Statement statement(*db, "select :a");
    // SQLite answers an unknown name with index 0, which lies outside its range starting at 1,
    // hence a message about an index rather than a name.
    EXPECT_EQ("column index out of range", failureOf([&] { statement.bind(":b", 1); }));
    EXPECT_EQ("column index out of range", failureOf([&] { statement.bindNull(":b"); }));
}

TEST_F(SQLiteLayer, StatementStatesAndTheirMessages)
{
    db->execute("create table t (a int); insert into t values (1); insert into t values (2);");
    Statement select(*db, "select a from t where a >= ? order by a");
    // Leaves the row with 2 as the only match, so the first step finds a row and the second
    // reaches the end.
    select.bind(1, 2);
    EXPECT_EQ("No row to get a column from", failureOf([&] { select.getColumn(0); }));
    EXPECT_EQ("No row to get a column from", failureOf([&] { select.getColumn("a"); }));
    ASSERT_TRUE(select.executeStep());
    // Here the capital letter marks the layer's own message; SQLite's begins in lower case. With
    // one column only index 0 is valid.
    EXPECT_EQ("Column index out of range", failureOf([&] { select.getColumn(1); }));
    EXPECT_EQ("Column index out of range", failureOf([&] { select.getColumn(-1); }));
    EXPECT_FALSE(select.executeStep());
    EXPECT_TRUE(select.isDone());
    // A finished statement refuses both calls until it is reset. Their messages are spelt
    // differently and are compared as they are.
    EXPECT_EQ("Statement needs to be reset", failureOf([&] { select.executeStep(); }));
    EXPECT_EQ("Statement need to be reseted", failureOf([&] { select.execute(); }));
    // Reset keeps the binding: the same single row again.
    select.reset();
    ASSERT_TRUE(select.executeStep());
    EXPECT_EQ(2, select.getColumn(0).getInt(0));
    EXPECT_FALSE(select.executeStep());

    Statement selectAll(*db, "select a from t");
    // execute() is for statements that give no rows. After the failure the statement has neither a
    // row nor the done state, so it is not left halfway through its results.
    EXPECT_EQ("exec() does not expect results", failureOf([&] { selectAll.execute(); }));
    EXPECT_FALSE(selectAll.hasRow());
    EXPECT_FALSE(selectAll.isDone());
}

TEST_F(SQLiteLayer, ColumnFollowsTheCurrentRow)
{
    db->execute("create table t (a int); insert into t values (10); insert into t values (20);");
    Statement select(*db, "select a from t order by a");
    ASSERT_TRUE(select.executeStep());
    const Column a = select.getColumn("a");
    EXPECT_EQ(10, a.getInt(0));
    ASSERT_TRUE(select.executeStep());
    // The same Column object now gives 20: it reads the statement's current row and is no
    // snapshot. A value needed later has to be read before the next step.
    EXPECT_EQ(20, a.getInt(0));
}

TEST_F(SQLiteLayer, ColumnOutlivesItsStatement)
{
    db->execute("create table t (a text); insert into t values ('kept');");
    Column column = db->executeAndGet("select a from t");
    const Column copy(column);
    // Assigns the column from its own copy, which shares the same row; releasing the old value too
    // early would lose the row for both.
    column = copy;
    EXPECT_EQ("kept", column.getText(""));
    EXPECT_EQ("kept", copy.getText(""));
    // The condition is false for every row, so there is nothing to return, and that is reported as
    // an error rather than as a null column.
    EXPECT_EQ("No row to get a column from", failureOf([&] { db->executeAndGet("select a from t where 0"); }));
}

TEST_F(SQLiteLayer, UnknownColumnMessageIsCutTo79Characters)
{
    db->execute("create table t (a int); insert into t values (1);");
    Statement select(*db, "select a from t");
    ASSERT_TRUE(select.executeStep());
    // Column names are matched with their case, so "A" does not find "a".
    EXPECT_EQ("Unknown column 'A'", failureOf([&] { select.getColumn("A"); }));
    const std::string longName(100, 'n');
    const std::string message = failureOf([&] { select.getColumn(longName.c_str()); });
    EXPECT_EQ(79u, message.size());
    // The text before the name takes 16 characters, so 63 of the 100 letters fit into the 79 and
    // the closing quote is cut off.
    EXPECT_EQ(("Unknown column '" + longName).substr(0, 79), message);
}

TEST_F(SQLiteLayer, TransactionCommitsOnceAndRollsBackOtherwise)
{
    db->execute("create table t (a int)");
    {
        ScopedTransaction transaction(*db);
        db->execute("insert into t values (1)");
        transaction.commit();
        // The refused second commit does not undo the first: the row with 1 is still counted
        // below.
        EXPECT_EQ("Transaction already commited", failureOf([&] { transaction.commit(); }));
    }
    {
        ScopedTransaction transaction(*db);
        db->execute("insert into t values (2)");
    }
    // The second guard went out of scope without a commit and rolled its insert back, so only the
    // first row remains.
    EXPECT_EQ(1, db->executeAndGet("select count(*) from t").getInt(-1));

    // BEGIN inside an open transaction fails in the constructor.
    ScopedTransaction outer(*db);
    // The inner constructor throws, so its destructor never runs and cannot roll back the outer
    // transaction.
    EXPECT_EQ("cannot start a transaction within a transaction", failureOf([&] { ScopedTransaction inner(*db); }));
}

TEST_F(SQLiteLayer, FailedCommitLeavesTheTransactionToRollBack)
{
    db->execute("PRAGMA foreign_keys = ON; create table p (id integer primary key);"
                "create table c (p int references p(id) deferrable initially deferred)");
    {
        ScopedTransaction transaction(*db);
        db->execute("insert into c values (42)");
        // SQLite keeps the transaction open after this failure, so the guard must still count it
        // as uncommitted and roll back when it goes out of scope.
        EXPECT_EQ("FOREIGN KEY constraint failed", failureOf([&] { transaction.commit(); }));
    }
    EXPECT_EQ(0, db->executeAndGet("select count(*) from c").getInt(-1));
    // The connection is usable: no transaction was left open.
    ScopedTransaction next(*db);
    // Getting this far shows that the rollback took place, as a new BEGIN would fail inside an
    // open transaction.
    next.commit();
}

// An exception leaving a destructor would normally end the program, so the guard writes the failed
// rollback to the log.
TEST_F(SQLiteLayer, FailingRollbackIsLoggedNotThrown)
{
    LogCapture capture;
    {
        ScopedTransaction transaction(*db);
        // Ends the transaction behind the guard's back, so its ROLLBACK fails.
        db->execute("COMMIT");
    }
    const auto texts = capture.texts("sqlite");
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("Could not perform rollback: SQLiteException: cannot rollback - no transaction is active", texts[0]);
    EXPECT_EQ(1, capture.messages("sqlite")[0].message.priority());
}

TEST_F(SQLiteLayer, ClosingWithALiveStatementIsLoggedAndKeepsTheConnection)
{
    // Saved beforehand, because the Database object is gone after the reset while its connection
    // stays open.
    sqlite3* handle = db->handle();
    LogCapture capture;
    {
        Statement statement(*db, "select 1");
        db.reset();
        // The connection is still open, so the statement is still usable.
        EXPECT_TRUE(statement.executeStep());
    }
    // With the statement finalised at the end of the block, the connection can be closed at last.
    // The test does this itself, as no Database object owns the handle any more.
    EXPECT_EQ(SQLITE_OK, sqlite3_close(handle));
    const auto texts = capture.texts("sqlite");
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("Could not close database: unable to close due to unfinalized statements or unfinished backups",
              texts[0]);
}
