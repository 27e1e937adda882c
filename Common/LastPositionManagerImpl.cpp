/*
 * Keeps resume positions in a map in front of an SQLite table. A read asks the map first and goes
 * to the table only on a miss, then remembers the answer; a write or removal changes the map first
 * and then the table. Each operation holds _lock from start to end, so map and table are not
 * changed by two threads at once. Database exceptions end in logAndHandle().
 */
#include "Common/LastPositionManagerImpl.h"

#include "Server/Core/PathManager.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "Server/SQLite/Statement.h"

namespace Vantrell {
namespace Pelloro {

using Foundation::String;
using Halvern::PathManager;

namespace {

const int SCHEMA_VERSION = 1;

} // namespace

LastPositionManagerImpl::LastPositionManagerImpl()
    : LastPositionManagerImpl(
          PathManager::instance().getPath(PathManager::ApplicationSupportPath, "Data/LastPositionManager.db", true))
{
}

LastPositionManagerImpl::LastPositionManagerImpl(const String& filePath)
    : DatabaseAccess(SCHEMA_VERSION, filePath)
{
}

// The primary key allows one row per item, which the update-then-insert in
// setLastPositionForItem() relies on.
void LastPositionManagerImpl::initSchema()
{
    database().execute("create table last_position (item_id text primary key, position real not null)");
}

void LastPositionManagerImpl::logAndHandle(const SQLite::Exception& exception)
{
    TAVR_ERROR("Unexpected exception: %s", exception.displayText().c_str());
    handleException(exception);
}

double LastPositionManagerImpl::lastPositionForItem(const String& itemIdentifier)
{
    Poco::FastMutex::ScopedLock lock(_lock);
    // Looked up with find because the index operator would add an entry, and an unknown item would
    // then pass for a cached one.
    const auto cached = _cache.get().find(itemIdentifier);
    if (cached != _cache.get().end())
        return cached->second;

    double position = 0;
    try
    {
        ScopedConnection connection(this);
        // Left uncommitted: it only reads.
        SQLite::ScopedTransaction transaction(database());
        SQLite::Statement select(database(), "select * from last_position where item_id = ?");
        select.bind(1, itemIdentifier);
        if (select.executeStep())
        {
            SQLite::Column column = select.getColumn("position");
            position = column.isNull() ? 0 : column.getDouble(0);
        }
    }
    catch (const SQLite::Exception& e)
    {
        logAndHandle(e);
        position = 0;
    }
    // A 0 is cached as well, so asking again for an item without a row does not query the table a
    // second time.
    _cache[itemIdentifier] = position;
    return position;
}

void LastPositionManagerImpl::setLastPositionForItem(const String& itemIdentifier, double position)
{
    Poco::FastMutex::ScopedLock lock(_lock);
    // Set before the database is tried, so this run still sees the new position if the write
    // fails.
    _cache[itemIdentifier] = position;
    try
    {
        ScopedConnection connection(this);
        SQLite::ScopedTransaction transaction(database());
        SQLite::Statement update(database(), "update last_position set position = ? where item_id = ?");
        update.bind(1, position).bind(2, itemIdentifier);
        // No row changed means the item is new. A first call with 12.5 updates 0 rows and inserts
        // one; a second with 80 updates that row and skips the insert. Both statements share one
        // transaction, committed only after they succeed.
        if (update.execute() == 0)
        {
            SQLite::Statement insert(database(), "insert into last_position(item_id, position) values (?, ?)");
            insert.bind(1, itemIdentifier).bind(2, position);
            insert.execute();
        }
        transaction.commit();
    }
    catch (const SQLite::Exception& e)
    {
        logAndHandle(e);
    }
}

void LastPositionManagerImpl::removeLastPositionForItem(const String& itemIdentifier)
{
    Poco::FastMutex::ScopedLock lock(_lock);
    // Erased, not set to 0: the next read misses the cache and asks the table.
    _cache.get().erase(itemIdentifier);
    try
    {
        ScopedConnection connection(this);
        SQLite::ScopedTransaction transaction(database());
        SQLite::Statement remove(database(), "delete from last_position where item_id = ?");
        remove.bind(1, itemIdentifier);
        remove.execute();
        transaction.commit();
    }
    catch (const SQLite::Exception& e)
    {
        logAndHandle(e);
    }
}

} // namespace Pelloro
} // namespace Vantrell
