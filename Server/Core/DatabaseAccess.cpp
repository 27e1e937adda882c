#include "Server/Core/DatabaseAccess.h"

#include "Server/Foundation/Callback.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Foundation/Vector.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "Server/SQLite/Statement.h"

#include <Poco/File.h>

namespace Vantrell {
namespace Halvern {
namespace Data {

namespace {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
const int OPEN_FLAGS = 6;

const char* const MALFORMED_TEXT = "database disk image is malformed";

// name as an SQL identifier, whatever characters it holds.
Foundation::String quoteIdentifier(const Foundation::String& name)
{
    Foundation::String quoted("\"");
    for (char c : name)
    {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace

// --- ScopedConnection

DatabaseAccess::ScopedConnection::ScopedConnection(DatabaseAccess* access)
    : _access(access)
    , _owner(false)
{
    init();
}

void DatabaseAccess::ScopedConnection::init()
{
    _access->_lock.lock();
    if (_access->_inUse)
        return;
    try
    {
        // Someone removed the file (a recovery, or by hand): start over on a new one.
        if (_access->_database && !Poco::File(_access->_filePath).exists())
            _access->_database.reset();
        if (!_access->_database)
        {
            std::unique_ptr<SQLite::Database> database(new SQLite::Database(_access->_filePath, _access->_openFlags));
            database->execute("PRAGMA foreign_keys = ON;");
            _access->_database = std::move(database);
            _access->checkSchema();
        }
        _access->cancelPendingClose();
        _owner = true;
        _access->_inUse = true;
    }
    catch (...)
    {
        _access->_lock.unlock();
        throw;
    }
}

DatabaseAccess::ScopedConnection::~ScopedConnection()
{
    if (_owner)
    {
        _access->_inUse = false;
        try
        {
            std::uint64_t id = 0;
            // Names the store without holding it: the run loop retains it around the call and
            // skips the call for a store that is already going.
            Foundation::RunLoop::defaultRunLoop().performAfterDelay(
                Foundation::Callback<void>(_access, &DatabaseAccess::close), IDLE_CLOSE_DELAY_MS, &id);
            _access->_pendingCloseId = id;
        }
        catch (const Poco::Exception& e)
        {
            TAVR_STATIC_WARNING("Could not schedule closing %s: %s", _access->_filePath.c_str(),
                                e.displayText().c_str());
        }
    }
    _access->_lock.unlock();
}

// --- DatabaseAccess

DatabaseAccess::DatabaseAccess(int schemaVersion, const Foundation::String& filePath)
    : _inUse(false)
    , _pendingCloseId(0)
    , _schemaVersion(schemaVersion)
    , _filePath(filePath)
    , _openFlags(OPEN_FLAGS)
{
}

DatabaseAccess::~DatabaseAccess()
{
    try
    {
        close();
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Could not close %s: %s", _filePath.c_str(), e.displayText().c_str());
    }
}

SQLite::Database& DatabaseAccess::database()
{
    if (!_database)
        throw SQLite::Exception("No database available. Make sure to have a DatabaseAccess::Connection instance");
    return *_database;
}

void DatabaseAccess::cancelPendingClose()
{
    try
    {
        Foundation::RunLoop::defaultRunLoop().cancelPerform(_pendingCloseId);
    }
    catch (const Poco::IllegalStateException&)
    {
        // No default run loop: nothing can have been scheduled on it.
    }
}

void DatabaseAccess::close()
{
    // Cancelled before taking the lock: a connection scope holds the lock while it
    // schedules on the run loop.
    cancelPendingClose();
    Poco::Mutex::ScopedLock lock(_lock);
    _database.reset();
}

bool DatabaseAccess::isOpen() const
{
    Poco::Mutex::ScopedLock lock(_lock);
    return _database != nullptr;
}

void DatabaseAccess::closeAndRemoveFiles()
{
    // The connection goes first: removing the file under an open connection would leave
    // the connection writing to a file nobody can see any more.
    _database.reset();
    Poco::File file(_filePath);
    if (file.exists())
        file.remove();
    // A journal or WAL left beside a new file of the same name would be applied to it.
    for (const char* suffix : {"-journal", "-wal", "-shm"})
    {
        Poco::File companion(_filePath + suffix);
        if (companion.exists())
            companion.remove();
    }
}

void DatabaseAccess::deleteDatabase()
{
    Poco::Mutex::ScopedLock lock(_lock);
    try
    {
        closeAndRemoveFiles();
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Could not delete database: %s", e.displayText().c_str());
    }
}

void DatabaseAccess::initVersionTable()
{
    database().execute("create table if not exists schema_version (version integer)");
}

void DatabaseAccess::checkSchema()
{
    TAVR_LOG("Checking schema version");
    try
    {
        initVersionTable();
        int storedVersion = -1;
        {
            SQLite::Statement select(database(), "select version from schema_version");
            if (select.executeStep())
                storedVersion = select.getColumn(0).getInt(0);
        }
        TAVR_LOG("Persistent schema version: %i, Current schema version: %i", storedVersion, _schemaVersion);
        if (storedVersion == -1)
        {
            doInitSchema();
        }
        else if (storedVersion != _schemaVersion)
        {
            TAVR_INFO("Migrating schema from %i to %i for %s", storedVersion, _schemaVersion, _filePath.c_str());
            migrateSchema(storedVersion, _schemaVersion);
        }
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s, file: %s", e.displayText().c_str(), _filePath.c_str());
    }
}

void DatabaseAccess::doInitSchema()
{
    TAVR_INFO("Initializing schema for %s", _filePath.c_str());
    initVersionTable();
    initSchema();
    updateSchemaVersion();
}

void DatabaseAccess::updateSchemaVersion()
{
    database().execute("delete from schema_version");
    SQLite::Statement insert(database(), "insert into schema_version values (?)");
    insert.bind(1, _schemaVersion);
    insert.execute();
}

void DatabaseAccess::migrateSchema(int, int)
{
    dropSchema();
    doInitSchema();
}

void DatabaseAccess::dropSchema()
{
    TAVR_INFO("Dropping schema for %s", _filePath.c_str());
    SQLite::Database& db = database();

    Foundation::Vector<Foundation::String> tables;
    {
        // SQLite's own tables (sqlite_sequence, ...) cannot all be dropped; they are emptied.
        SQLite::Statement select(db, "select name from sqlite_master where type = 'table' "
                                     "and name not like 'sqlite\\_%' escape '\\'");
        while (select.executeStep())
            tables.pushBack(select.getColumn(0).getText(""));
    }

    // With foreign keys on, dropping a referenced table first fails or cascades; the setting
    // can only change outside a transaction.
    db.execute("PRAGMA foreign_keys = OFF;");
    try
    {
        SQLite::ScopedTransaction transaction(db);
        for (const Foundation::String& table : tables)
            db.execute(("drop table if exists " + quoteIdentifier(table)).c_str());
        if (db.tableExists("sqlite_sequence"))
            db.execute("delete from sqlite_sequence");
        transaction.commit();
    }
    catch (...)
    {
        db.execute("PRAGMA foreign_keys = ON;");
        throw;
    }
    db.execute("PRAGMA foreign_keys = ON;");
    db.execute("VACUUM;");
}

void DatabaseAccess::handleException(const SQLite::Exception& exception)
{
    if (exception.displayText().find(MALFORMED_TEXT) == std::string::npos)
        return;
    TAVR_ERROR("Database disk image %s is malformed :( Deleting file", _filePath.c_str());
    Poco::Mutex::ScopedLock lock(_lock);
    try
    {
        closeAndRemoveFiles();
    }
    catch (const Poco::Exception& e)
    {
        TAVR_ERROR("Error while removing file: %s", e.displayText().c_str());
    }
}

} // namespace Data
} // namespace Halvern
} // namespace Vantrell
