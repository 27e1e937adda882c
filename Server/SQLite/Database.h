// One open SQLite database file: owns the connection handle and turns every SQLite error into
// SQLite::Exception. Owned by its store; SQLite runs serialised, so any thread may use it,
// but every Statement and Column made on it must be gone before it is destroyed.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/SQLite/Column.h"
#include "Server/Foundation/String.h"

#include <Poco/Types.h>

struct sqlite3;

namespace Vantrell {
namespace SQLite {

class Database
{
    TAVR_DECLARE_LOGGING("sqlite")

public:
    // Opens (with SQLITE_OPEN_* flags) or throws with SQLite's text; a failed open leaves no
    // handle behind.
    Database(const Foundation::String& path, int flags);

    // Closes the connection; a failure (statements still alive) is logged and the connection
    // stays open.
    virtual ~Database();

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements that return no rows we look at; the rows changed by the
    // last one.
    int execute(const char* sql);

    // Runs a query and returns column 0 of its first row; "No row to get a column from" when
    // it has none.
    Column executeAndGet(const char* sql);

    // True for a table of that name (not a view or an index).
    bool tableExists(const char* name);

    void setBusyTimeout(int milliseconds);

    Poco::Int64 getLastInsertRowId() const;

    // Throws SQLite's error text for any result other than SQLITE_OK.
    void check(int result) const;

    const Foundation::String& path() const { return _path; }
    sqlite3* handle() const { return _handle; }

private:
    sqlite3* _handle;
    Foundation::String _path;
};

} // namespace SQLite
} // namespace Vantrell
