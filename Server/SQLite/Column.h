// A view on one column of a statement's current row: every getter reads the value at the
// moment it is called, with the caller's default for SQL NULL. Copies, and the Statement they
// come from, share the prepared statement; the last of them to go finalizes it, so a Column
// returned from a function stays readable after its Statement is gone. The share count is
// atomic, so the last holder may be destroyed on any thread; reading values and stepping the
// statement must still happen on one thread at a time.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/Nullable.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Timestamp.h>

#include <atomic>
#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

namespace Vantrell {
namespace SQLite {

typedef Foundation::Vector<unsigned char> Blob;

class Column
{
    TAVR_DECLARE_LOGGING("sqlite")

public:
    // How many Statement and Column objects hold one prepared statement.
    typedef std::atomic<std::uint32_t> ShareCount;

    // Takes one more share of the statement (Statement::getColumn makes these).
    Column(sqlite3* connection, sqlite3_stmt* statement, ShareCount* shareCount, int index);

    Column(const Column& other);
    Column& operator=(const Column& other);

    // Gives up the share; the last one finalizes the statement (a failure is logged).
    virtual ~Column();

    bool isNull() const;

    int getInt(int defaultValue) const;
    long getLong(long defaultValue) const;
    long long getLongLong(long long defaultValue) const;
    float getFloat(float defaultValue) const;
    double getDouble(double defaultValue) const;
    // From the stored microseconds since 1970.
    Poco::Timestamp getTimestamp(const Poco::Timestamp& defaultValue) const;
    // Up to the first zero byte.
    Foundation::String getText(const Foundation::String& defaultValue) const;

    // Empties blob; false for NULL, otherwise appends the bytes and returns true.
    bool getBlob(Blob& blob) const;
    // Empty for NULL (false); otherwise a vector with the bytes (true).
    bool getBlob(Foundation::Nullable<Blob>& blob) const;

    int index() const { return _index; }

    // Gives up one share of a prepared statement; the last one finalizes it and frees the
    // count. Returns false, with SQLite's text in error, when finalizing failed.
    static bool releaseShare(sqlite3* connection, sqlite3_stmt* statement, ShareCount* shareCount,
                             Foundation::String& error);

private:
    void release();

    sqlite3* _connection;      // not owned
    sqlite3_stmt* _statement;  // shared, see ShareCount
    ShareCount* _shareCount;
    int _index;
};

} // namespace SQLite
} // namespace Vantrell
