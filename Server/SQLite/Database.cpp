/*
 * Wraps one SQLite connection: the constructor opens it or throws, and the destructor closes it.
 * Queries go through Statement and Column objects, which use the handle without owning it and so
 * must be gone before the Database is.
 */
#include "Server/SQLite/Database.h"

#include "Server/SQLite/Exception.h"
#include "Server/SQLite/Statement.h"

#include <sqlite3.h>

namespace Vantrell {
namespace SQLite {

Database::Database(const Foundation::String& path, int flags)
    : _handle(nullptr)
    , _path(path)
{
    const int result = sqlite3_open_v2(path.c_str(), &_handle, flags, nullptr);
    if (result != SQLITE_OK)
    {
        // SQLite hands out a handle even for a failed open; its text must be copied first.
        const Foundation::String message(sqlite3_errmsg(_handle));
        // The destructor does not run when a constructor throws, so the handle is closed here.
        sqlite3_close(_handle);
        _handle = nullptr;
        throw Exception(message);
    }
}

Database::~Database()
{
    // SQLite refuses to close while statements are still unfinalized; a surviving Column is enough
    // for that.
    if (sqlite3_close(_handle) != SQLITE_OK)
        TAVR_ERROR("Could not close database: %s", sqlite3_errmsg(_handle));
}

int Database::execute(const char* sql)
{
    check(sqlite3_exec(_handle, sql, nullptr, nullptr, nullptr));
    // Counts the rows of the latest INSERT, UPDATE or DELETE; a CREATE TABLE leaves the earlier
    // number standing.
    return sqlite3_changes(_handle);
}

Column Database::executeAndGet(const char* sql)
{
    Statement statement(*this, sql);
    statement.executeStep();
    // The Column takes its own share, so the value stays readable after the local Statement is
    // destroyed.
    return statement.getColumn(0);
}

bool Database::tableExists(const char* name)
{
    Statement statement(*this, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?");
    // Parameters are numbered from 1, result columns from 0.
    statement.bind(1, Foundation::String(name));
    statement.executeStep();
    return statement.getColumn(0).getInt(0) == 1;
}

void Database::setBusyTimeout(int milliseconds)
{
    // Zero or less turns waiting off.
    sqlite3_busy_timeout(_handle, milliseconds);
}

Poco::Int64 Database::getLastInsertRowId() const
{
    return sqlite3_last_insert_rowid(_handle);
}

// Anything but SQLITE_OK throws, even SQLITE_ROW and SQLITE_DONE, so results of a step do not
// belong here.
void Database::check(int result) const
{
    if (result != SQLITE_OK)
        throw Exception(sqlite3_errmsg(_handle));
}

} // namespace SQLite
} // namespace Vantrell
