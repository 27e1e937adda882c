// The process-wide list of shares, in listing order, with the lookups of the file-system
// loader and a revision that grows with every change of the list. Every operation holds the
// manager's lock for its whole run and hands out copies, so any thread may call it. Its lock
// is taken inside the loaders' and watchers' locks, never the other way round.
#pragma once

#include "Server/Core/Share.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

class ShareManager
{
public:
    // Created empty on first use; throws NotFoundException after releaseInstance().
    static ShareManager& instance();
    static void releaseInstance();

    // The first share, in order, whose id is shareId byte for byte; none when there is none.
    Share::Ptr shareForId(const Foundation::String& shareId) const;

    Foundation::List<Share::Ptr> allShares() const;

    // The share shareForId finds, then every other share, in order, whose name lower-cased and
    // trimmed is the found share's; empty when the id is unknown.
    Foundation::List<Share::Ptr> mergedSharesForId(const Foundation::String& shareId) const;

    // Greater after every change of the list.
    Poco::UInt64 revision() const;

    // Appends share at the end of the order. Throws InvalidArgumentException for no share.
    void addShare(const Share::Ptr& share);

    // Removes every share with that id; false when there was none (the revision stays).
    bool removeShare(const Foundation::String& shareId);

private:
    friend class Foundation::SingletonHolder<ShareManager>;

    ShareManager();
    ~ShareManager();
    ShareManager(const ShareManager&) = delete;
    ShareManager& operator=(const ShareManager&) = delete;

    Share::Ptr findShare(const Foundation::String& shareId) const;

    mutable Poco::Mutex _mutex; // recursive; guards _shares and _revision
    Foundation::List<Share::Ptr> _shares;
    Poco::UInt64 _revision = 0;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
