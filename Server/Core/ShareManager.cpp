/*
 * Keeps the shares in one ordered list behind a mutex and counts the changes to it. Lookups walk
 * the list from the front, so the order of addShare() calls decides which share wins when ids
 * repeat. A caller can compare revision() values to notice that an earlier copy of the list is out
 * of date.
 */
#include "Server/Core/ShareManager.h"

#include <Poco/Exception.h>

#include <iterator>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

Foundation::SingletonHolder<ShareManager> holder;

// Names that differ only in letter case or outer blanks list as one share.
Foundation::String mergeKey(const Share::Ptr& share)
{
    // For example, "Music " and " music" both give the key "music".
    return share->name().toLowerCase().trim();
}

} // namespace

ShareManager& ShareManager::instance()
{
    return *holder.get();
}

void ShareManager::releaseInstance()
{
    holder.freeInstance();
}

ShareManager::ShareManager()
{
}

ShareManager::~ShareManager()
{
}

// Takes no lock itself: the callers hold _mutex across the call.
Share::Ptr ShareManager::findShare(const Foundation::String& shareId) const
{
    for (const Share::Ptr& share : _shares)
    {
        if (share->shareId() == shareId)
            return share;
    }
    return Share::Ptr();
}

Share::Ptr ShareManager::shareForId(const Foundation::String& shareId) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return findShare(shareId);
}

Foundation::List<Share::Ptr> ShareManager::allShares() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _shares;
}

Foundation::List<Share::Ptr> ShareManager::mergedSharesForId(const Foundation::String& shareId) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    Foundation::List<Share::Ptr> merged;
    const Share::Ptr found = findShare(shareId);
    if (!found)
        return merged;
    merged->push_back(found);
    const Foundation::String key = mergeKey(found);
    for (const Share::Ptr& share : _shares)
    {
        // The found share is skipped by pointer, as it already leads the result; another share
        // with the same id still joins if its name matches.
        if (share != found && mergeKey(share) == key)
            merged->push_back(share);
    }
    return merged;
}

Poco::UInt64 ShareManager::revision() const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _revision;
}

void ShareManager::addShare(const Share::Ptr& share)
{
    if (!share)
        throw Poco::InvalidArgumentException("No share to add");
    Poco::Mutex::ScopedLock lock(_mutex);
    _shares->push_back(share);
    ++_revision;
}

bool ShareManager::removeShare(const Foundation::String& shareId)
{
    // Released after the lock: a share's destructor is not ours to run under it.
    Foundation::List<Share::Ptr> removed;
    // Declared after `removed`, so it is destroyed first and the lock is gone when the shares are
    // let go.
    Poco::Mutex::ScopedLock lock(_mutex);
    for (auto it = _shares.begin(); it != _shares.end();)
    {
        // Taken before the splice, which moves the node into `removed`; advancing `it` afterwards
        // would walk that list instead.
        auto next = std::next(it);
        if ((*it)->shareId() == shareId)
            removed->splice(removed.end(), _shares.get(), it);
        it = next;
    }
    if (removed.empty())
        return false;
    ++_revision;
    return true;
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
