/*
 * Keeps rows saying who has opened an item's file and who is finished with it, and decides from
 * them when the file can go. The two client calls only write rows; files are deleted in
 * performCleanup alone, which reads the whole table, groups it by item and client, asks each
 * item's loader for the path, and removes the rows of settled items at the end. Passes come from a
 * schedule that renews itself and from immediate done calls, which queue one on the default run
 * loop. Each operation opens its ScopedConnection first and its transaction inside it.
 */
#include "Server/Core/ItemCleanupManager.h"

#include "Server/Core/ItemLoader.h"
#include "Server/Core/PathManager.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Callback.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "Server/SQLite/Statement.h"

#include <Poco/File.h>

#include <map>
#include <set>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::String;

namespace {

Foundation::SingletonHolder<ItemCleanupManager> singleton;

// These values are stored in the record_type column, so changing them would make rows already in a
// database file read as the wrong kind.
const int ACCESS_RECORD = 0;
const int DONE_RECORD = 1;

// How long a delayed done record waits before it counts: four hours.
const Poco::Timestamp::TimeDiff DONE_DELAY_US = 14400000000LL;

// One row without its item and client, which are the keys of the surrounding ItemRecords.
struct Record
{
    int type;
    Poco::Timestamp timestamp;
};

// The rows of one item, as read by a pass.
struct ItemRecords
{
    // Empty when the stored text could not be turned back into an identifier; performCleanup then
    // drops the rows.
    ItemId itemId;
    std::set<String> storedTexts;                   // item_id as stored, for deleting the rows
    std::map<String, std::vector<Record>> clients;  // by client, records in the order read
};

} // namespace

ItemCleanupManager& ItemCleanupManager::instance()
{
    return *singleton.get();
}

void ItemCleanupManager::releaseInstance()
{
    singleton.freeInstance();
}

ItemCleanupManager::ItemCleanupManager()
    : ItemCleanupManager(
          PathManager::instance().getPath(PathManager::ApplicationSupportPath, "Data/ItemCleanupManager.db", true))
{
}

// _performId is set to 0 before the body runs, because scheduledPerformCleanup stores the real id
// there and a later initialisation would lose it.
ItemCleanupManager::ItemCleanupManager(const String& filePath)
    : DatabaseAccess(1, filePath)
    , _performId(0)
{
    scheduledPerformCleanup();
}

ItemCleanupManager::~ItemCleanupManager()
{
    try
    {
        Foundation::RunLoop::defaultRunLoop().cancelPerform(_performId);
    }
    catch (const Poco::IllegalStateException&)
    {
        // No default run loop: no pass can be scheduled.
    }
}

// The index is not unique: that a pair has at most one row of each type rests on the deletes that
// precede each insert. Its leading item_id column also serves the delete by item at the end of a
// pass.
void ItemCleanupManager::initSchema()
{
    database().execute("create table record (item_id text, client_id text, record_type int, timestamp int)");
    database().execute("create index record_idx on record (item_id, client_id)");
}

void ItemCleanupManager::clientAccessedItem(const String& clientId, const ItemId& itemId)
{
    const String item = itemId.serialize();
    try
    {
        ScopedConnection connection(this);
        // Delete and insert share one transaction, so a failure between them cannot leave the pair
        // without its access row, which would make the client look as if it no longer used the
        // file.
        SQLite::ScopedTransaction transaction(database());
        TAVR_DEBUG("Client %s accessed %s", clientId.c_str(), item.c_str());
        // No record_type condition here: a due done record left behind would outweigh the new
        // access, and the file could be deleted while the client uses it again.
        SQLite::Statement remove(database(), "delete from record where item_id=? and client_id=?");
        remove.bindNext(item).bindNext(clientId).execute();
        SQLite::Statement insert(database(),
                                 "insert into record(item_id, client_id, record_type, timestamp) values (?, ?, ?, ?)");
        insert.bindNext(item).bindNext(clientId).bindNext(ACCESS_RECORD).bindNext(Poco::Timestamp()).execute();
        transaction.commit();
    }
    catch (const SQLite::Exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
        handleException(e);
    }
}

void ItemCleanupManager::clientDoneWithItem(const String& clientId, const ItemId& itemId, DoneMode mode)
{
    const String item = itemId.serialize();
    try
    {
        ScopedConnection connection(this);
        SQLite::ScopedTransaction transaction(database());
        TAVR_DEBUG("Client %s done with (%i) %s", clientId.c_str(), static_cast<int>(mode), item.c_str());
        // The access row stays. Until a delayed done record falls due, that row is what keeps the
        // client counted as a user.
        SQLite::Statement remove(database(),
                                 "delete from record where item_id=? and client_id=? and record_type=?");
        remove.bindNext(item).bindNext(clientId).bindNext(DONE_RECORD).execute();

        // Starts as the current time, which eDoneImmediate keeps. A delayed call at 10:00 stores
        // 14:00, so a pass at 13:30 still ignores it and one at 14:30 counts it.
        Poco::Timestamp timestamp;
        if (mode == eDoneUndated)
            timestamp = Poco::Timestamp(0);
        else if (mode == eDoneDelayed)
            timestamp += DONE_DELAY_US;
        SQLite::Statement insert(database(),
                                 "insert into record(item_id, client_id, record_type, timestamp) values (?, ?, ?, ?)");
        insert.bindNext(item).bindNext(clientId).bindNext(DONE_RECORD).bindNext(timestamp).execute();

        // Runs on the loop once this operation has released the store. Nothing cancels this
        // entry when the store goes, so it holds a reference of its own until it has run.
        if (mode == eDoneImmediate && retain())
        {
            Foundation::AutoPtr<ItemCleanupManager> self(this);
            Foundation::RunLoop::defaultRunLoop().perform([self]() mutable { self->performCleanup(); });
        }
        transaction.commit();
    }
    catch (const SQLite::Exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
        handleException(e);
    }
}

// Works in three steps inside one transaction: read and group the rows, judge each item, then
// delete the rows of the items collected in forget. SQLite errors are logged and passed to
// handleException; trouble with a single file is caught inside the loop, so the other items still
// get their turn.
void ItemCleanupManager::performCleanup()
{
    try
    {
        ScopedConnection connection(this);
        SQLite::ScopedTransaction transaction(database());
        TAVR_DEBUG("Performing Cleanup");

        std::vector<ItemRecords> items;
        {
            // The block ends the select before any row is deleted. The sort puts equal item texts
            // side by side, which lets the loop compare with the last group only.
            SQLite::Statement select(database(), "select * from record order by item_id, client_id");
            while (select.executeStep())
            {
                const String text = select.getColumn("item_id").getText(String());
                ItemId itemId = ItemId::deserialize(text);
                if (items.empty() || !(items.back().itemId == itemId))
                {
                    items.emplace_back();
                    items.back().itemId = itemId;
                }
                // Neighbouring texts that differ but read as the same identifier join one group,
                // so the group has to remember each of them.
                items.back().storedTexts.insert(text);
                const Record record{select.getColumn("record_type").getInt(0),
                                    select.getColumn("timestamp").getTimestamp(Poco::Timestamp())};
                items.back().clients[select.getColumn("client_id").getText(String())].push_back(record);
            }
        }

        // Taken once, so that all done records of the pass are measured against the same moment.
        const Poco::Timestamp now;
        // Points into items, which must not grow or shrink from here on or the pointers would
        // dangle.
        std::vector<const ItemRecords*> forget;
        for (const ItemRecords& item : items)
        {
            const String itemText = item.itemId.serialize();
            // Text that names no identifier can never be resolved: its rows go.
            if (item.itemId.isEmpty())
            {
                // begin() is valid because a group receives its first stored text in the same step
                // that creates it.
                TAVR_INFO("Item %s cannot be read, removing from database", item.storedTexts.begin()->c_str());
                forget.push_back(&item);
                continue;
            }
            // Loaders register while the program starts; until the item's loader is there, its
            // file cannot be looked for, which is no reason to forget it.
            const Foundation::AutoPtr<ItemLoader> loader = ItemLoader::loaderForId(item.itemId);
            if (!loader)
            {
                TAVR_DEBUG("No loader handles item %s yet, keeping it", itemText.c_str());
                continue;
            }
            const String path = loader->itemPath(item.itemId);
            TAVR_TRACE("Processing item %s - path: %s", itemText.c_str(), path.c_str());

            bool exists = false;
            try
            {
                exists = Poco::File(path.str()).exists();
            }
            catch (const Poco::Exception& e)
            {
                TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
            }
            // Checked before the clients are looked at: with the file gone, the rows are dropped
            // even if a client still counts as using it.
            if (!exists)
            {
                TAVR_INFO("File %s does not exist, removing from database", path.c_str());
                forget.push_back(&item);
                continue;
            }

            // A client adds to at most one of these. Access without a due done record counts as
            // still using; a due, dated done record counts as finished; a due undated one, or a
            // lone done record that is not yet due, counts as neither.
            int stillUsing = 0;
            int finished = 0;
            for (const auto& client : item.clients)
            {
                TAVR_TRACE("  Client %s", client.first.c_str());
                bool accessed = false;
                bool done = false;
                // The starting value is never used: lastDone is read only when done is true, and
                // both are set together.
                Poco::Timestamp lastDone = now;
                for (const Record& record : client.second)
                {
                    if (record.type == ACCESS_RECORD)
                    {
                        accessed = true;
                    }
                    else if (record.type == DONE_RECORD && record.timestamp <= now)
                    {
                        done = true;
                        lastDone = record.timestamp;
                    }
                    TAVR_TRACE("    Entry Type %i, Timestamp %lli", record.type,
                               static_cast<long long>(record.timestamp.epochTime()));
                }
                if (done)
                {
                    if (lastDone != Poco::Timestamp(0))
                        ++finished;
                }
                else if (accessed)
                {
                    ++stillUsing;
                }
            }

            // With A done undated and B done immediately, the counts are 0 and 1 and the file
            // goes. With A alone they are 0 and 0 and it stays; if C has only an access row,
            // stillUsing is 1 and it stays too.
            if (stillUsing == 0 && finished >= 1)
            {
                TAVR_INFO("Removing file %s", path.c_str());
                try
                {
                    // false means not recursive, so a directory that still has contents is not
                    // emptied by this call.
                    Poco::File(path.str()).remove(false);
                }
                catch (const Poco::Exception& e)
                {
                    TAVR_ERROR("Unexpected exception while deleting file: %s", e.displayText().c_str());
                }
                forget.push_back(&item);
            }
        }

        // By the texts as stored: an identifier written in another form (or not readable at
        // all) would not be found by its string form.
        SQLite::Statement remove(database(), "delete from record where item_id=?");
        for (const ItemRecords* item : forget)
        {
            for (const String& text : item->storedTexts)
            {
                // The statement is reused for each text, and SQLite accepts new bindings on an
                // executed statement only after a reset.
                remove.reset();
                remove.bind(1, text).execute();
            }
        }
        transaction.commit();
    }
    catch (const SQLite::Exception& e)
    {
        TAVR_ERROR("Unexpected exception: %s", e.displayText().c_str());
        handleException(e);
    }
}

// Each run schedules its own successor. An extra call from elsewhere would start a second chain,
// and as _performId remembers only the latest id, the destructor could cancel just one of them.
void ItemCleanupManager::scheduledPerformCleanup()
{
    performCleanup();
    std::uint64_t id = 0;
    // Names the store without holding it; a store that is going is skipped.
    Foundation::RunLoop::defaultRunLoop().performAfterDelay(
        Foundation::Callback<void>(this, &ItemCleanupManager::scheduledPerformCleanup), CLEANUP_INTERVAL_MS, &id);
    // The id goes through a local because performAfterDelay writes to a plain integer, while the
    // member is atomic.
    _performId = id;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
