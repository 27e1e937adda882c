/*
 * Runs a self-renewing cycle: adding a watch arms one delayed poll on the run loop, the poll hands
 * a pass to the executor, and the pass checks the active watches and arms the next poll. The cycle
 * stops when no watch is active and starts again with the next one added. A target has to be
 * registered before a watch can be made for it, and both lists change only under the recursive
 * _mutex. Shutdown goes the way of the cycle: first the poll, then the passes, then the objects
 * they use.
 */
#include "Server/MediaLibrary/ModificationWatching.h"

#include "Server/Core/ShareManager.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/Foundation/RunLoop.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>
#include <exception>
#include <set>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

// Counted from the moment a poll is scheduled, not on a fixed beat: when a pass takes 300 ms and
// then schedules the next poll, that one comes about 1300 ms after the last.
const std::uint32_t POLL_INTERVAL_MS = 1000;

// The tag handed to watchItem has to come from a listing made with the same options, or an
// untouched folder could look changed.
const int FILE_INFO_FLAGS = Foundation::FileInfoProvider::RESOLVE_SYMBOLIC_LINKS |
                            Foundation::FileInfoProvider::RESOLVE_ALIASES;

// An empty path counts as not existing; it is tested first because Poco::File asserts on an empty
// path.
bool exists(const Foundation::String& path)
{
    return !path.empty() && Poco::File(path.str()).exists();
}

} // namespace

FileSystemLoader::ModificationWatching::Watcher::Watcher(FileSystemLoader& loader, Type type,
                                                          const Foundation::String& userId,
                                                          ItemLoader::ModificationWatcher* target)
    : loader(loader)
    , type(type)
    , userId(userId)
    , target(target)
{
    // fire() uses target without a check, so a null one is stopped here with Poco's assertion
    // exception.
    poco_assert(target != 0);
}

// Runs with _mutex held, as part of a pass. If invalidateResult throws, the line after it is
// skipped, but the pass catches the exception and deactivates the watch itself, so the target is
// not told again.
void FileSystemLoader::ModificationWatching::Watcher::fire()
{
    target->invalidateResult();
    active = false;
}

void FileSystemLoader::ModificationWatching::Watcher::perform()
{
    switch (type)
    {
    case TOP_LEVEL_ITEMS:
        // Only a higher revision counts: a watch made at revision 5 stays quiet at 5 and fires at
        // 6.
        if (ShareManager::instance().revision() > shareRevision)
            fire();
        break;
    case ITEM:
    {
        // Access comes first, then existence, then content. Each hit leaves the switch at once, so
        // one check fires at most once and the folder is listed only for an item that is visible
        // and present.
        if (!loader.checkAccess(itemId, userId))
        {
            fire();
            break;
        }
        const Foundation::String path = loader.itemPath(itemId);
        if (!exists(path))
        {
            fire();
            break;
        }
        // The empty tag is tested first, which spares the directory listing for items watched only
        // for access and existence.
        if (!filesTag.empty() &&
            getFilesTag(Foundation::FileInfoProvider::instance().fileInfoForDirectoryItems(path, FILE_INFO_FLAGS,
                                                                                           true)) != filesTag)
            fire();
        break;
    }
    case ITEM_NOT_FOUND:
        if (exists(loader.itemPath(itemId)))
            fire();
        break;
    case ITEM_NOT_AUTHORIZED:
        if (loader.checkAccess(itemId, userId))
            fire();
        break;
    }
}

FileSystemLoader::ModificationWatching::ModificationWatching(FileSystemLoader& loader)
    : _loader(loader)
{
}

FileSystemLoader::ModificationWatching::~ModificationWatching()
{
    // The future is moved out under the lock and waited for outside it: scheduledPerform needs
    // _pollMutex too, so waiting with the lock held could block both sides for good.
    std::unique_ptr<Foundation::Future<void>> poll;
    {
        Poco::FastMutex::ScopedLock pollLock(_pollMutex);
        _stopping = true;
        if (_scheduledPoll != NO_POLL)
        {
            try
            {
                Foundation::RunLoop::defaultRunLoop().cancelPerform(_scheduledPoll);
            }
            catch (const Poco::Exception&)
            {
                // No run loop any more: nothing of it can fire.
            }
            _scheduledPoll = NO_POLL;
        }
        poll.swap(_pollFuture);
    }
    // A poll firing just now starts no pass once it sees _stopping; one started before is
    // waited for below.
    if (poll)
        poll->wait();

    // Taken only after the poll has ended, since a poll that got in before _stopping was set may
    // have added one more pass. The waiting is done without _mutex, which a pass needs for its
    // whole run.
    Foundation::List<Foundation::Future<void>> passes;
    {
        Poco::FastMutex::ScopedLock pollLock(_pollMutex);
        passes.swap(_passFutures);
    }
    for (const Foundation::Future<void>& pass : passes)
        pass.wait();

    Poco::Mutex::ScopedLock lock(_mutex);
    for (Watcher* watcher : _watchers)
        delete watcher;
    // A target is registered once per load and may stand in the list several times; the set
    // reduces it to one delete.
    std::set<ItemLoader::ModificationWatcher*> targets(_targets.begin(), _targets.end());
    for (ItemLoader::ModificationWatcher* target : targets)
        delete target;
}

// Appends without looking for an earlier entry, so three loads with the same target make
// targetCount() grow by three. From here on the target belongs to this object.
void FileSystemLoader::ModificationWatching::registerWatcher(ItemLoader::ModificationWatcher* target)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    _targets->push_back(target);
}

// The caller holds _mutex and keeps it until the watch is filled in and added, so no pass sees a
// half-made watch. The target is only compared by address, never used, so a load that finishes
// after deleteWatcher merely gets no watch.
FileSystemLoader::ModificationWatching::Watcher*
FileSystemLoader::ModificationWatching::newWatcher(Watcher::Type type, const Foundation::String& userId,
                                                   ItemLoader::ModificationWatcher* target)
{
    if (!_targets.contains(target))
    {
        TAVR_DEBUG("Target %p is not registered, ignoring", static_cast<void*>(target));
        return nullptr;
    }
    return new Watcher(_loader, type, userId, target);
}

// Takes ownership of the watch. schedulePollIfNeeded locks _mutex a second time, which works only
// because the mutex is recursive.
void FileSystemLoader::ModificationWatching::addWatcher(Watcher* watcher)
{
    _watchers->push_back(watcher);
    schedulePollIfNeeded();
}

void FileSystemLoader::ModificationWatching::watchTopLevelItems(const Foundation::String& userId,
                                                                 Poco::UInt64 shareRevision,
                                                                 ItemLoader::ModificationWatcher* target)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (Watcher* watcher = newWatcher(Watcher::TOP_LEVEL_ITEMS, userId, target))
    {
        watcher->shareRevision = shareRevision;
        addWatcher(watcher);
    }
}

void FileSystemLoader::ModificationWatching::watchItem(const Foundation::String& userId, const ItemId& itemId,
                                                        const Foundation::String& filesTag,
                                                        ItemLoader::ModificationWatcher* target)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (Watcher* watcher = newWatcher(Watcher::ITEM, userId, target))
    {
        watcher->itemId = itemId;
        watcher->filesTag = filesTag;
        addWatcher(watcher);
    }
}

void FileSystemLoader::ModificationWatching::watchItemNotFound(const Foundation::String& userId,
                                                                const ItemId& itemId,
                                                                ItemLoader::ModificationWatcher* target)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (Watcher* watcher = newWatcher(Watcher::ITEM_NOT_FOUND, userId, target))
    {
        watcher->itemId = itemId;
        addWatcher(watcher);
    }
}

void FileSystemLoader::ModificationWatching::watchItemNotAuthorized(const Foundation::String& userId,
                                                                     const ItemId& itemId,
                                                                     ItemLoader::ModificationWatcher* target)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (Watcher* watcher = newWatcher(Watcher::ITEM_NOT_AUTHORIZED, userId, target))
    {
        watcher->itemId = itemId;
        addWatcher(watcher);
    }
}

size_t FileSystemLoader::ModificationWatching::targetCount() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _targets->size();
}

// Waits for a pass running on another thread, as that holds _mutex; once this returns, no pass
// there can still call the target. The target is deleted even if it was never registered, so it
// has to be a live heap object that is passed in once.
void FileSystemLoader::ModificationWatching::deleteWatcher(ItemLoader::ModificationWatcher* target)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // Collected first and removed afterwards, because removing from _watchers inside the loop over
    // it would invalidate the loop's iterator.
    Foundation::List<Watcher*> owned;
    for (Watcher* watcher : _watchers)
    {
        if (watcher->target == target)
            owned->push_back(watcher);
    }
    _targets->remove(target);
    for (Watcher* watcher : owned)
    {
        _watchers->remove(watcher);
        delete watcher;
    }
    // Comes after its watches are gone, since each of them holds the bare pointer.
    delete target;

    // With nothing left to check, a poll already scheduled would only run an empty pass.
    if (std::none_of(_watchers.begin(), _watchers.end(), [](const Watcher* watcher) { return watcher->active; }))
    {
        Poco::FastMutex::ScopedLock pollLock(_pollMutex);
        // When cancelling fails the id is kept: scheduledPerform clears it itself when it runs.
        if (_scheduledPoll != NO_POLL && Foundation::RunLoop::defaultRunLoop().cancelPerform(_scheduledPoll))
            _scheduledPoll = NO_POLL;
    }
}

// Does nothing if no watch is active, a poll is already pending or the destructor has begun, so it
// may be called after every change and there is never more than one pending poll.
void FileSystemLoader::ModificationWatching::schedulePollIfNeeded()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const bool anyActive =
        std::any_of(_watchers.begin(), _watchers.end(), [](const Watcher* watcher) { return watcher->active; });
    if (!anyActive)
        return;

    Poco::FastMutex::ScopedLock pollLock(_pollMutex);
    if (_stopping || _scheduledPoll != NO_POLL)
        return;
    // _pollMutex stays locked until the id is stored. A poll that fires at once has to wait for it
    // in scheduledPerform, so it cannot clear the id before it has been set.
    std::uint64_t id = NO_POLL;
    const Foundation::Future<void> poll = Foundation::RunLoop::defaultRunLoop().performAfterDelay(
        Foundation::Callback<void>([this] { scheduledPerform(); }), POLL_INTERVAL_MS, &id);
    _scheduledPoll = id;
    _pollFuture.reset(new Foundation::Future<void>(poll));
}

// Runs on the run loop and takes only _pollMutex; the long work under _mutex is left to the
// executor.
void FileSystemLoader::ModificationWatching::scheduledPerform()
{
    Poco::FastMutex::ScopedLock pollLock(_pollMutex);
    // Cleared before the pass starts, or the pass would find a poll still pending at its end and
    // the cycle would stop.
    _scheduledPoll = NO_POLL;
    if (_stopping)
        return;
    // Finished passes need no waiting for any more.
    _passFutures->remove_if([](const Foundation::Future<void>& pass) { return pass.available(); });
    // Added under the same lock that guards _stopping, so the destructor either prevents this pass
    // or finds it in the list.
    _passFutures->push_back(Foundation::AsyncExecutor::defaultExecutor().run([this] { perform(); }));
}

void FileSystemLoader::ModificationWatching::perform()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    ++_passes;
    // The loop goes over a copy: the mutex is recursive, so a target may add watches from within
    // its callback, and those wait for the next pass.
    const Foundation::List<Watcher*> watchers = _watchers;
    for (Watcher* watcher : watchers)
    {
        if (!watcher->active)
            continue;
        // Caught for each watch on its own, so one that fails goes quiet while the rest are still
        // checked.
        try
        {
            watcher->perform();
        }
        catch (const Poco::Exception& error)
        {
            TAVR_ERROR("Error while invoking item watcher: %s; Watcher will be deactivated",
                       error.displayText().c_str());
            watcher->active = false;
        }
        catch (const std::exception& error)
        {
            TAVR_ERROR("Error while invoking item watcher: %s; Watcher will be deactivated", error.what());
            watcher->active = false;
        }
        catch (...)
        {
            TAVR_ERROR("Error while invoking item watcher; Watcher will be deactivated");
            watcher->active = false;
        }
    }
    // Still under _mutex, after all checks, so watches that went quiet in this pass no longer keep
    // the polling going.
    schedulePollIfNeeded();
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
