// One prepared SQL statement of a Database: binds parameters, steps through rows and hands
// out Columns of the current row. Made and used by one thread at a time (Columns may outlive
// it, see Column). States: ready, on a row, done; from done only reset() leads back.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/SQLite/Column.h"
#include "Server/Foundation/Nullable.h"
#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>

struct sqlite3;
struct sqlite3_stmt;

namespace Vantrell {
namespace SQLite {

class Database;

class Statement
{
    TAVR_DECLARE_LOGGING("sqlite")

public:
    // Prepares sql on the database's connection; throws SQLite's text for bad SQL.
    Statement(Database& database, const Foundation::String& sql);

    // Gives up its share of the prepared statement (see Column).
    virtual ~Statement();

    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters by 1-based position. Text and bytes are copied by SQLite, unless copy is
    // false: then the bytes must stay unchanged until the statement is reset or gone. An
    // empty byte vector binds NULL.
    Statement& bind(int index, int value);
    Statement& bind(int index, long value);
    Statement& bind(int index, long long value);
    Statement& bind(int index, double value);
    Statement& bind(int index, const Foundation::String& value);
    Statement& bind(int index, const Poco::Timestamp& value); // microseconds since 1970
    Statement& bind(int index, const Blob& value, bool copy);
    Statement& bindNull(int index);

    // NULL when empty, otherwise the value (bool as int); for String, double, bool, long,
    // Poco::Timestamp and Blob (copied).
    template <class T>
    Statement& bind(int index, const Foundation::Nullable<T>& value)
    {
        if (value.isNull())
            return bindNull(index);
        return bindPresent(index, value.value());
    }

    // Parameters by name (":name", "@name", "$name"); an unknown name fails with SQLite's
    // range error.
    Statement& bind(const char* name, int value);
    Statement& bind(const char* name, long value);
    Statement& bind(const char* name, long long value);
    Statement& bind(const char* name, double value);
    Statement& bind(const char* name, const Foundation::String& value);
    Statement& bind(const char* name, const Poco::Timestamp& value);
    Statement& bind(const char* name, const Blob& value, bool copy);
    Statement& bindNull(const char* name);

    // Binds at the next position (1 after construction), which moves on even when the bind
    // fails. Bytes are copied.
    template <class T>
    Statement& bindNext(const T& value)
    {
        const int index = _nextIndex++;
        return bind(index, value);
    }
    Statement& bindNext(const Blob& value)
    {
        const int index = _nextIndex++;
        return bind(index, value, true);
    }

    // True on a row, false at the end; throws "Statement needs to be reset" once done.
    bool executeStep();

    // For statements without rows: the rows changed. Throws "Statement need to be reseted"
    // once done and "exec() does not expect results" for a row.
    int execute();

    // Back to ready; bindings and the next position stay.
    void reset();

    // A column of the current row. Throws "No row to get a column from", "Column index out
    // of range" or "Unknown column '<name>'" (cut to 79 characters).
    Column getColumn(int index);
    Column getColumn(const char* name);

    // Throws SQLite's error text for any result other than SQLITE_OK.
    void check(int result) const;

    const Foundation::String& query() const { return _query; }
    int columnCount() const { return _columnCount; }
    bool hasRow() const { return _hasRow; }
    bool isDone() const { return _done; }

private:
    Statement& bindPresent(int index, const Foundation::String& value) { return bind(index, value); }
    Statement& bindPresent(int index, double value) { return bind(index, value); }
    Statement& bindPresent(int index, bool value) { return bind(index, value ? 1 : 0); }
    Statement& bindPresent(int index, long value) { return bind(index, value); }
    Statement& bindPresent(int index, const Poco::Timestamp& value) { return bind(index, value); }
    Statement& bindPresent(int index, const Blob& value) { return bind(index, value, true); }

    int parameterIndex(const char* name) const;

    sqlite3_stmt* _statement;
    Column::ShareCount* _shareCount;
    sqlite3* _connection; // not owned
    Foundation::String _query;
    int _columnCount;
    bool _hasRow;
    bool _done;
    int _nextIndex;
};

} // namespace SQLite
} // namespace Vantrell
