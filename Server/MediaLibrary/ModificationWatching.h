// The change watching of the file-system loader: each load with a watcher leaves watches
// describing what it saw, and once a second, while any watch is active, a pass on the default
// executor checks them again; a watch whose condition changed tells its watcher once and goes
// quiet. Owned by its loader. Loads and deleteWatcher call it from any thread; the poll timer
// fires on the default run loop.
#pragma once

#include "Server/Core/ItemId.h"
#include "Server/Core/ItemLoader.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/MediaLibrary/FileSystemLoader.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Model {

class FileSystemLoader::ModificationWatching
{
    TAVR_DECLARE_LOGGING("core.fileSystemLoader")

public:
    // One watch: what a load saw, checked again by every pass while active.
    class Watcher
    {
    public:
        enum Type
        {
            TOP_LEVEL_ITEMS = 0,    // fires when the share list's revision has grown
            ITEM = 1,               // fires when the item is hidden, gone, or its folder's tag changed
            ITEM_NOT_FOUND = 2,     // fires when the item's path exists
            ITEM_NOT_AUTHORIZED = 3 // fires when the user may see the item
        };

        Watcher(FileSystemLoader& loader, Type type, const Foundation::String& userId,
                ItemLoader::ModificationWatcher* target);

        // Checks the watch once; fires (tells the target, then goes inactive) when it changed.
        void perform();

        FileSystemLoader& loader;
        const Type type;
        const Foundation::String userId;
        ItemLoader::ModificationWatcher* const target; // never null
        bool active = true;
        Poco::UInt64 shareRevision = 0; // TOP_LEVEL_ITEMS
        ItemId itemId;                  // the other kinds
        Foundation::String filesTag;    // ITEM; empty: only access and existence are watched

    private:
        void fire();
    };

    explicit ModificationWatching(FileSystemLoader& loader);

    // Cancels the poll, waits for a running pass, then frees the watches and deletes the
    // targets still registered (each once).
    ~ModificationWatching();

    // Called by every load that has a watcher; watches are made only for registered targets.
    void registerWatcher(ItemLoader::ModificationWatcher* target);

    void watchTopLevelItems(const Foundation::String& userId, Poco::UInt64 shareRevision,
                            ItemLoader::ModificationWatcher* target);
    void watchItem(const Foundation::String& userId, const ItemId& itemId, const Foundation::String& filesTag,
                   ItemLoader::ModificationWatcher* target);
    void watchItemNotFound(const Foundation::String& userId, const ItemId& itemId,
                           ItemLoader::ModificationWatcher* target);
    void watchItemNotAuthorized(const Foundation::String& userId, const ItemId& itemId,
                                ItemLoader::ModificationWatcher* target);

    // Ends every watch of target, forgets it and deletes it.
    void deleteWatcher(ItemLoader::ModificationWatcher* target);

    // One pass over the active watches; runs on the default executor.
    void perform();

    // Passes run so far, for tests and diagnostics.
    unsigned passCount() const { return _passes.load(); }

    // Targets registered and not deleted, for tests and diagnostics.
    size_t targetCount() const;

private:
    ModificationWatching(const ModificationWatching&) = delete;
    ModificationWatching& operator=(const ModificationWatching&) = delete;

    static const std::uint64_t NO_POLL = ~std::uint64_t(0);

    // A watch for a registered target, else none (logged).
    Watcher* newWatcher(Watcher::Type type, const Foundation::String& userId, ItemLoader::ModificationWatcher* target);
    void addWatcher(Watcher* watcher);
    void schedulePollIfNeeded();
    void scheduledPerform();

    Foundation::List<Watcher*> _watchers;                         // owned, in the order added
    Foundation::List<ItemLoader::ModificationWatcher*> _targets; // registered, duplicates allowed
    FileSystemLoader& _loader;
    mutable Poco::Mutex _mutex; // recursive; guards both lists and every watch; held for a whole pass

    // The poll's own lock, so the run loop never waits for a pass: taken inside _mutex, never
    // around it.
    Poco::FastMutex _pollMutex;
    std::uint64_t _scheduledPoll = NO_POLL;                  // id on the default run loop
    std::unique_ptr<Foundation::Future<void>> _pollFuture;  // of the last scheduled poll
    Foundation::List<Foundation::Future<void>> _passFutures; // of passes that may still run
    bool _stopping = false;                                  // the destructor runs: start nothing

    std::atomic<unsigned> _passes{0};
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
