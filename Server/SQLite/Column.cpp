/*
 * Reads values straight from SQLite's current row and keeps the prepared statement alive through a
 * shared count. Constructors and assignment add a share, release() gives one up through
 * releaseShare, and whoever takes the count from 1 to 0 finalizes the statement. The getters test
 * for NULL first, because SQLite's own conversions would turn it into 0 or an empty value and the
 * caller's default would be lost.
 */
#include "Server/SQLite/Column.h"

#include <sqlite3.h>

namespace Vantrell {
namespace SQLite {

Column::Column(sqlite3* connection, sqlite3_stmt* statement, ShareCount* shareCount, int index)
    : _connection(connection)
    , _statement(statement)
    , _shareCount(shareCount)
    , _index(index)
{
    // Relaxed order is enough for adding: whoever passes the count in already holds a share, so it
    // cannot drop to zero meanwhile.
    _shareCount->fetch_add(1, std::memory_order_relaxed);
}

Column::Column(const Column& other)
    : _connection(other._connection)
    , _statement(other._statement)
    , _shareCount(other._shareCount)
    , _index(other._index)
{
    _shareCount->fetch_add(1, std::memory_order_relaxed);
}

Column& Column::operator=(const Column& other)
{
    if (this != &other)
    {
        // Take the new share before giving up the old one: both may be the same statement.
        other._shareCount->fetch_add(1, std::memory_order_relaxed);
        release();
        _connection = other._connection;
        _statement = other._statement;
        _shareCount = other._shareCount;
        _index = other._index;
    }
    return *this;
}

Column::~Column()
{
    release();
}

void Column::release()
{
    Foundation::String error;
    if (!releaseShare(_connection, _statement, _shareCount, error))
        TAVR_ERROR("Could not finalize statement: %s", error.c_str());
}

// fetch_sub returns the count before the subtraction: 3 means two holders remain, 1 means this was
// the last.
bool Column::releaseShare(sqlite3* connection, sqlite3_stmt* statement, ShareCount* shareCount,
                          Foundation::String& error)
{
    // acq_rel: the holder that finalizes must see everything the others did with the statement.
    if (shareCount->fetch_sub(1, std::memory_order_acq_rel) != 1)
        return true;
    // SQLite destroys the statement even when it reports an error here, which may stem from an
    // earlier failed step. So the count is freed in both cases, and the text is read before
    // another call on the connection can replace it.
    const bool finalized = sqlite3_finalize(statement) == SQLITE_OK;
    if (!finalized)
        error = sqlite3_errmsg(connection);
    delete shareCount;
    return finalized;
}

bool Column::isNull() const
{
    return sqlite3_column_type(_statement, _index) == SQLITE_NULL;
}

int Column::getInt(int defaultValue) const
{
    // SQLite keeps only the low 32 bits of a larger integer: 4294967297 is read as 1. Use
    // getLongLong for such values.
    return isNull() ? defaultValue : sqlite3_column_int(_statement, _index);
}

long Column::getLong(long defaultValue) const
{
    // Where long has 32 bits, as on Windows, the cast cuts larger values.
    return isNull() ? defaultValue : static_cast<long>(sqlite3_column_int64(_statement, _index));
}

long long Column::getLongLong(long long defaultValue) const
{
    return isNull() ? defaultValue : static_cast<long long>(sqlite3_column_int64(_statement, _index));
}

float Column::getFloat(float defaultValue) const
{
    // A float holds whole numbers exactly only up to 16777216; 16777217 is read as 16777216.
    return isNull() ? defaultValue : static_cast<float>(sqlite3_column_double(_statement, _index));
}

double Column::getDouble(double defaultValue) const
{
    return isNull() ? defaultValue : sqlite3_column_double(_statement, _index);
}

Poco::Timestamp Column::getTimestamp(const Poco::Timestamp& defaultValue) const
{
    if (isNull())
        return defaultValue;
    return Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(sqlite3_column_int64(_statement, _index)));
}

Foundation::String Column::getText(const Foundation::String& defaultValue) const
{
    if (isNull())
        return defaultValue;
    // The text belongs to SQLite and lasts only until the next step or conversion, hence the copy.
    // A null pointer for a value that is not NULL means SQLite ran out of memory; that gives an
    // empty string, not the default.
    const unsigned char* text = sqlite3_column_text(_statement, _index);
    if (!text)
        return Foundation::String();
    return Foundation::String(reinterpret_cast<const char*>(text));
}

bool Column::getBlob(Blob& blob) const
{
    blob.clear();
    if (isNull())
        return false;
    // The bytes are fetched before their size, since fetching may convert the value and change its
    // length. A blob of length zero comes back as a null pointer and leaves blob empty, with true
    // as the result.
    const unsigned char* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(_statement, _index));
    const int size = sqlite3_column_bytes(_statement, _index);
    if (bytes && size > 0)
        blob->insert(blob.end(), bytes, bytes + size);
    return true;
}

bool Column::getBlob(Foundation::Nullable<Blob>& blob) const
{
    if (isNull())
    {
        blob = Foundation::Nullable<Blob>();
        return false;
    }
    // An empty vector is assigned first, so that value() has something to refer to.
    blob.assign(Blob());
    return getBlob(blob.value());
}

} // namespace SQLite
} // namespace Vantrell
