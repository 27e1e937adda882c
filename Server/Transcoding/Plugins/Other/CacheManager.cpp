#include "CacheManager.h"

#include <cerrno>

namespace Vantrell {
namespace FileReadCache {

using Foundation::AutoPtr;
using Foundation::String;

CacheManager& CacheManager::instance()
{
    // Never destroyed: a source's streaming thread may still close its session while the
    // process's statics go at exit.
    static CacheManager* const manager = new CacheManager;
    return *manager;
}

CacheManager::CacheManager()
    : _lastSessionId(0)
{
}

CacheManager::~CacheManager()
{
}

int CacheManager::openSession(const String& path, int flags, int mode)
{
    Poco::FastMutex::ScopedLock lock(_mutex);

    AutoPtr<CacheFile> file;
    for (const auto& entry : _sessions)
    {
        if (entry.second->file()->matches(path, flags, mode))
        {
            file = entry.second->file();
            break;
        }
    }

    if (!file)
    {
        file = new CacheFile(path, flags, mode);
        const int descriptor = file->descriptor();
        if (descriptor < 0)
        {
            const int failure = errno;
            file = nullptr;
            errno = failure;
            return descriptor;
        }
    }

    _sessions[++_lastSessionId] = new CacheSession(file);
    return _lastSessionId;
}

AutoPtr<CacheSession> CacheManager::getSession(int id)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    auto found = _sessions->find(id);
    if (found == _sessions.end())
        return AutoPtr<CacheSession>();
    return found->second;
}

void CacheManager::removeSession(int id)
{
    AutoPtr<CacheSession> removed;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        auto found = _sessions->find(id);
        if (found == _sessions.end())
            return;
        removed = found->second;
        _sessions->erase(found);
    }
    // The session (and maybe its file and descriptor) goes here, outside the manager's lock.
}

} // namespace FileReadCache
} // namespace Vantrell
