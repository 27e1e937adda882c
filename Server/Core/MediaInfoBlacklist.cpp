/*
 * Keeps two tables: currently_analyzed holds a row for an analysis that has started and not been
 * recorded as ended, and blacklist holds a count per path. startAnalyze commits a row and hands
 * out its id; endAnalyze deletes that row. Rows still present when the next object is constructed
 * are turned into counts by the constructor, and isBlacklisted reads those counts. One mutex
 * serialises the database work, and SQLite errors are logged and passed to handleException.
 */
#include "Server/Core/MediaInfoBlacklist.h"

#include "Server/Core/PathManager.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "Server/SQLite/Statement.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

MediaInfoBlacklist::MediaInfoBlacklist()
    : MediaInfoBlacklist(PathManager::instance().getPath(PathManager::ApplicationSupportPath, "Data/MediaBlacklist.db", true))
{
}

MediaInfoBlacklist::MediaInfoBlacklist(const String& filePath)
    : DatabaseAccess(2, filePath)
{
    // Has to run before the first startAnalyze on this object: every row found in
    // currently_analyzed counts as left over, so a row of a running analysis would be counted too.
    initBlacklist();
}

void MediaInfoBlacklist::initSchema()
{
    database().execute("create table currently_analyzed (id integer primary key autoincrement not null, path text)");
    database().execute("create table blacklist (path text, level integer)");
}

// Turns leftover rows into levels. The first leftover of a path inserts level 1, which
// isBlacklisted still lets pass; one found at a later start raises it to 2, and 2 > 1 blocks the
// path.
void MediaInfoBlacklist::initBlacklist()
{
    Poco::Mutex::ScopedLock lock(_blacklistLock);
    try
    {
        ScopedConnection connection(this);
        SQLite::ScopedTransaction transaction(database());
        SQLite::Statement select(database(), "select path from currently_analyzed");
        while (select.executeStep())
        {
            const String path = select.getColumn(0).getText(String());
            // The table has no unique constraint on path, so this lookup decides between raising
            // the existing row and inserting a new one.
            SQLite::Statement level(database(), "select level from blacklist where path=?");
            level.bind(1, path);
            if (level.executeStep() && !level.getColumn(0).isNull())
            {
                const int current = level.getColumn(0).getInt(0);
                SQLite::Statement update(database(), "update blacklist set level=? where path=?");
                update.bind(1, current + 1).bind(2, path);
                update.execute();
            }
            else
            {
                SQLite::Statement insert(database(), "insert into blacklist(path, level) values (?, ?)");
                insert.bind(1, path).bind(2, 1);
                insert.execute();
            }
        }
        // Emptied in the same transaction that raises the levels, so a leftover is not counted a
        // second time at the next start.
        database().execute("delete from currently_analyzed");
        transaction.commit();
    }
    catch (const SQLite::Exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
        handleException(e);
    }
}

bool MediaInfoBlacklist::isBlacklisted(const String& path)
{
    Poco::Mutex::ScopedLock lock(_blacklistLock);
    try
    {
        ScopedConnection connection(this);
        SQLite::Statement select(database(), "select level from blacklist where path=?");
        select.bind(1, path);
        if (!select.executeStep())
            return false;
        // A NULL level becomes -1 and so counts as not blacklisted, like a path without a row.
        const int level = select.getColumn(0).isNull() ? -1 : select.getColumn(0).getInt(-1);
        return level > 1;
    }
    catch (const SQLite::Exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
        handleException(e);
    }
    return false;
}

Poco::Int64 MediaInfoBlacklist::startAnalyze(const String& path)
{
    Poco::Mutex::ScopedLock lock(_blacklistLock);
    try
    {
        ScopedConnection connection(this);
        SQLite::ScopedTransaction transaction(database());
        SQLite::Statement insert(database(), "insert into currently_analyzed(path) values (?)");
        insert.bind(1, path);
        insert.execute();
        // Read while the mutex is still held, so no other insert through this object can replace
        // the last row id first.
        const Poco::Int64 id = database().getLastInsertRowId();
        // Committed before the caller gets the id: the row must already be stored if the process
        // dies during the analysis.
        transaction.commit();
        return id;
    }
    catch (const SQLite::Exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
        handleException(e);
    }
    return -1;
}

void MediaInfoBlacklist::endAnalyze(Poco::Int64 id)
{
    if (id == -1)
        return;
    Poco::Mutex::ScopedLock lock(_blacklistLock);
    try
    {
        ScopedConnection connection(this);
        SQLite::ScopedTransaction transaction(database());
        // Deletes by id and not by path, because two analyses of the same path have a row each and
        // ending one must leave the other's in place.
        SQLite::Statement remove(database(), "delete from currently_analyzed where id = ?");
        remove.bind(1, static_cast<long long>(id));
        remove.execute();
        transaction.commit();
    }
    catch (const SQLite::Exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
        handleException(e);
    }
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
