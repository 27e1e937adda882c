// The base of every SQLite-backed store: owns one database file, opens it on demand inside a
// ScopedConnection and closes it five minutes after the last one, keeps a schema version in
// the file (creating or migrating the schema on open), and recovers from a damaged file by
// deleting it. Shared through AutoPtr; any thread may open a connection scope, which holds
// the store's recursive lock for its whole length. Lock order: this lock before the default
// run loop's mutex.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/SQLite/Database.h"
#include "Server/SQLite/Exception.h"

#include <Poco/Mutex.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Data {

class DatabaseAccess : public Foundation::RefCountedObject
{
    TAVR_DECLARE_LOGGING("core.databaseAccess")

public:
    // How long an unused connection stays open.
    static const std::uint32_t IDLE_CLOSE_DELAY_MS = 300000;

    // The scope inside which a store's statements run: takes the store's lock and opens the
    // database when it is closed (checking the schema). A nested scope on the same thread
    // shares the outer one's connection; only the outermost schedules the idle close.
    class ScopedConnection
    {
    public:
        // Throws when the database cannot be opened; the lock is then released.
        explicit ScopedConnection(DatabaseAccess* access);
        ~ScopedConnection();

        ScopedConnection(const ScopedConnection&) = delete;
        ScopedConnection& operator=(const ScopedConnection&) = delete;

    private:
        void init();

        DatabaseAccess* _access; // not owned; outlives the scope
        bool _owner;             // this scope opened the connection rather than nesting
    };

    // Opens nothing yet.
    DatabaseAccess(int schemaVersion, const Foundation::String& filePath);

    // The open database; SQLite::Exception "No database available. Make sure to have a
    // DatabaseAccess::Connection instance" outside a connection scope.
    SQLite::Database& database();

    // Cancels the idle close and closes the database now; the next scope reopens it.
    void close();

    // Closes the database and removes its file (with SQLite's companion files); the next
    // scope creates it anew.
    void deleteDatabase();

    const Foundation::String& filePath() const { return _filePath; }
    int schemaVersion() const { return _schemaVersion; }

protected:
    // Cancels the idle close and closes.
    ~DatabaseAccess() override;

    // Drops every table (with its indexes and triggers).
    virtual void dropSchema();
    // Creates the store's tables in a fresh file.
    virtual void initSchema() = 0;
    // Default: drop everything and create the schema anew; stores that keep data override it.
    virtual void migrateSchema(int fromVersion, int toVersion);
    // Default: a file reported malformed is closed and removed, so the next scope starts a
    // fresh one; anything else is left alone.
    virtual void handleException(const SQLite::Exception& exception);
    // Stores the current schema version in the file.
    virtual void updateSchemaVersion();

    void initVersionTable();
    void checkSchema();
    void doInitSchema();

    bool isOpen() const;
    std::uint64_t pendingCloseId() const { return _pendingCloseId; }

private:
    // Closes the database and removes the file with its journal, WAL and shared-memory
    // files; throws the first removal failure. Caller holds the lock.
    void closeAndRemoveFiles();
    void cancelPendingClose();

    std::unique_ptr<SQLite::Database> _database; // empty while closed
    bool _inUse;                                 // an owner scope is open
    std::atomic<std::uint64_t> _pendingCloseId;  // read by close() before it takes the lock
    const int _schemaVersion;
    const Foundation::String _filePath;
    const int _openFlags;
    mutable Poco::Mutex _lock; // recursive; guards _database and _inUse for a whole scope
};

} // namespace Data
} // namespace Halvern
} // namespace Vantrell
