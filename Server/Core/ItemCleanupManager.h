// Remembers which clients use which item files and deletes a file once no client uses it any
// more and at least one has declared it finished; records of files that are gone are
// forgotten. The records live in "Data/ItemCleanupManager.db"; a pass runs at creation and
// then hourly on the default run loop. One process-wide store; its operations may be called
// from any thread and are serialised by the store's connection scope.
#pragma once

#include "Server/Core/DatabaseAccess.h"
#include "Server/Core/ItemId.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"

#include <atomic>
#include <cstdint>

namespace Vantrell {
namespace Halvern {
namespace Model {

class ItemCleanupManager : public Data::DatabaseAccess
{
    TAVR_DECLARE_LOGGING("core.itemCleanupManager")

public:
    // The time a done record carries.
    enum DoneMode
    {
        eDoneUndated = 0,   // the epoch: never counts towards deletion by itself
        eDoneImmediate = 1, // now, and a pass is requested at once
        eDoneDelayed = 2    // four hours from now
    };

    static const std::uint32_t CLEANUP_INTERVAL_MS = 3600000;

    // Created on first use (which runs the first pass before returning).
    static ItemCleanupManager& instance();
    // Gives up the process-wide store; it goes once no running pass holds it.
    static void releaseInstance();

    // The client uses the item's file: replaces every earlier record of the pair.
    void clientAccessedItem(const Foundation::String& clientId, const ItemId& itemId);

    // The client is done with the item's file: replaces the pair's earlier done record.
    void clientDoneWithItem(const Foundation::String& clientId, const ItemId& itemId, DoneMode mode);

    // One pass: forgets items whose files are gone, deletes files nobody needs.
    void performCleanup();

    // One pass, then the next one scheduled an hour after it ends.
    void scheduledPerformCleanup();

protected:
    // A store on filePath instead of the Application Support folder; runs the first pass.
    explicit ItemCleanupManager(const Foundation::String& filePath);

    // Cancels the scheduled pass, then closes the store.
    ~ItemCleanupManager() override;

    void initSchema() override;

private:
    friend class Foundation::SingletonHolder<ItemCleanupManager>;

    ItemCleanupManager();

    std::atomic<std::uint64_t> _performId; // the scheduled pass on the default run loop
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
