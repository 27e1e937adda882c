/*
 * Takes one prepared SQL statement from binding through stepping to reading columns, and turns
 * SQLite failures into Exception with the connection's message. Binds by name look up the position
 * and then go through the positional overloads. Two flags, set while stepping and cleared by
 * reset(), hold the state: one permits reading columns, the other blocks further stepping. The
 * compiled statement is shared with the Columns handed out, so the destructor gives up a share
 * instead of finalizing it directly.
 */
#include "Server/SQLite/Statement.h"

#include "Server/SQLite/Database.h"
#include "Server/SQLite/Exception.h"

#include <sqlite3.h>

#include <cstring>

namespace Vantrell {
namespace SQLite {

namespace {

// The longest "Unknown column" message, in bytes.
const std::size_t MAX_UNKNOWN_COLUMN_MESSAGE = 79;

} // namespace

Statement::Statement(Database& database, const Foundation::String& sql)
    : _statement(nullptr)
    , _shareCount(nullptr)
    , _connection(database.handle())
    , _query(sql)
    , _columnCount(0)
    , _hasRow(false)
    , _done(false)
    , _nextIndex(1)
{
    // A throw here skips the destructor, yet nothing leaks: SQLite leaves the statement null when
    // preparing fails, and the share count is allocated only afterwards. Only the first statement
    // of the text is compiled; what follows it is ignored.
    check(sqlite3_prepare_v2(_connection, _query.c_str(), static_cast<int>(_query.size()), &_statement, nullptr));
    _shareCount = new Column::ShareCount(1);
    _columnCount = sqlite3_column_count(_statement);
}

Statement::~Statement()
{
    Foundation::String error;
    if (!Column::releaseShare(_connection, _statement, _shareCount, error))
        TAVR_ERROR("Could not finalize statement: %s", error.c_str());
}

Statement& Statement::bind(int index, int value)
{
    check(sqlite3_bind_int(_statement, index, value));
    return *this;
}

Statement& Statement::bind(int index, long value)
{
    check(sqlite3_bind_int64(_statement, index, static_cast<sqlite3_int64>(value)));
    return *this;
}

Statement& Statement::bind(int index, long long value)
{
    check(sqlite3_bind_int64(_statement, index, static_cast<sqlite3_int64>(value)));
    return *this;
}

Statement& Statement::bind(int index, double value)
{
    check(sqlite3_bind_double(_statement, index, value));
    return *this;
}

Statement& Statement::bind(int index, const Foundation::String& value)
{
    // The length is passed explicitly, so text with zero bytes inside is bound whole.
    check(sqlite3_bind_text(_statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind(int index, const Poco::Timestamp& value)
{
    check(sqlite3_bind_int64(_statement, index, static_cast<sqlite3_int64>(value.epochMicroseconds())));
    return *this;
}

Statement& Statement::bind(int index, const Blob& value, bool copy)
{
    // A null pointer is how SQLite learns that the value is NULL rather than zero bytes.
    const void* bytes = value.empty() ? nullptr : value->data();
    check(sqlite3_bind_blob(_statement, index, bytes, static_cast<int>(value.size()),
                            copy ? SQLITE_TRANSIENT : SQLITE_STATIC));
    return *this;
}

Statement& Statement::bindNull(int index)
{
    check(sqlite3_bind_null(_statement, index));
    return *this;
}

int Statement::parameterIndex(const char* name) const
{
    // 0 for an unknown name, which every bind refuses with SQLite's range error.
    return sqlite3_bind_parameter_index(_statement, name);
}

Statement& Statement::bind(const char* name, int value)
{
    return bind(parameterIndex(name), value);
}

Statement& Statement::bind(const char* name, long value)
{
    return bind(parameterIndex(name), value);
}

Statement& Statement::bind(const char* name, long long value)
{
    return bind(parameterIndex(name), value);
}

Statement& Statement::bind(const char* name, double value)
{
    return bind(parameterIndex(name), value);
}

Statement& Statement::bind(const char* name, const Foundation::String& value)
{
    return bind(parameterIndex(name), value);
}

Statement& Statement::bind(const char* name, const Poco::Timestamp& value)
{
    return bind(parameterIndex(name), value);
}

Statement& Statement::bind(const char* name, const Blob& value, bool copy)
{
    return bind(parameterIndex(name), value, copy);
}

Statement& Statement::bindNull(const char* name)
{
    return bindNull(parameterIndex(name));
}

bool Statement::executeStep()
{
    if (_done)
        throw Exception("Statement needs to be reset");
    const int result = sqlite3_step(_statement);
    if (result == SQLITE_ROW)
    {
        _hasRow = true;
        return true;
    }
    _hasRow = false;
    if (result == SQLITE_DONE)
    {
        _done = true;
        return false;
    }
    // An error does not count as done, so the guard above lets a later call step again without
    // reset().
    _done = false;
    throw Exception(sqlite3_errmsg(_connection));
}

int Statement::execute()
{
    // Without this guard SQLite would by default reset a finished statement by itself and run it a
    // second time.
    if (_done)
        throw Exception("Statement need to be reseted");
    const int result = sqlite3_step(_statement);
    if (result == SQLITE_DONE)
    {
        _hasRow = false;
        _done = true;
        // SQLite keeps this number per connection and updates it on INSERT, UPDATE and DELETE;
        // after another kind of statement, such as CREATE TABLE, it is still the earlier count.
        return sqlite3_changes(_connection);
    }
    // Cleared for a row as well, so getColumn() refuses to read after the throw although SQLite
    // stands on one.
    _hasRow = false;
    _done = false;
    if (result == SQLITE_ROW)
        throw Exception("exec() does not expect results");
    throw Exception(sqlite3_errmsg(_connection));
}

void Statement::reset()
{
    // The flags go first because sqlite3_reset returns the error of a failed last step again,
    // which makes check throw; the object is ready all the same.
    _hasRow = false;
    _done = false;
    check(sqlite3_reset(_statement));
}

Column Statement::getColumn(int index)
{
    if (!_hasRow)
        throw Exception("No row to get a column from");
    if (index < 0 || index >= _columnCount)
        throw Exception("Column index out of range");
    return Column(_connection, _statement, _shareCount, index);
}

Column Statement::getColumn(const char* name)
{
    // The comparison is case-sensitive and the first of several equal names wins. The row is
    // checked only after a match, so an unknown name is reported as such even when there is no
    // row.
    for (int index = 0; index < _columnCount; ++index)
    {
        const char* columnName = sqlite3_column_name(_statement, index);
        if (columnName && std::strcmp(columnName, name) == 0)
            return getColumn(index);
    }
    std::string message = "Unknown column '";
    message += name;
    message += "'";
    // The fixed text takes 17 bytes, so a name of up to 62 bytes fits whole; a longer one loses
    // its end and the closing quote.
    if (message.size() > MAX_UNKNOWN_COLUMN_MESSAGE)
        message.resize(MAX_UNKNOWN_COLUMN_MESSAGE);
    throw Exception(message);
}

void Statement::check(int result) const
{
    // The message describes the connection's latest failed call, so it must be fetched before
    // anything else runs on the connection.
    if (result != SQLITE_OK)
        throw Exception(sqlite3_errmsg(_connection));
}

} // namespace SQLite
} // namespace Vantrell
