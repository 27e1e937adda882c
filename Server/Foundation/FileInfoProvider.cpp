#include "Server/Foundation/FileInfoProvider.h"

#include "Server/Foundation/FileInfoProviderUnix.h"
#include "Server/Foundation/Map.h"

#include <Poco/Thread.h>
#include <Poco/ThreadLocal.h>

namespace Vantrell {
namespace Foundation {

namespace {

typedef Map<String, List<FileInfo>> ListingCache;

// Poco keeps one storage for every thread it did not start, so only Poco threads may cache.
Poco::ThreadLocal<ListingCache>& listingCache()
{
    static Poco::ThreadLocal<ListingCache> cache;
    return cache;
}

} // namespace

FileInfoProvider& FileInfoProvider::instance()
{
    static FileInfoProviderUnix provider;
    return provider;
}

List<FileInfo> FileInfoProvider::fileInfoForDirectoryItems(const String& folder, int flags, bool useCache)
{
    if (!useCache || !Poco::Thread::current())
        return List<FileInfo>(fileInfoForDirectoryItemsInternal(folder, flags));

    ListingCache& cache = listingCache().get();
    ListingCache::const_iterator found = cache->find(folder);
    if (found != cache.end())
        return found->second;

    List<FileInfo> items(fileInfoForDirectoryItemsInternal(folder, flags));
    cache->emplace(folder, items);
    return items;
}

} // namespace Foundation
} // namespace Vantrell
