#include "FileReadCache.h"

#include "CacheManager.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <new>

using Vantrell::Foundation::AutoPtr;
using Vantrell::FileReadCache::CacheManager;
using Vantrell::FileReadCache::CacheSession;

namespace {

// Exceptions (a mutex that cannot be locked, memory exhaustion, use after the manager was
// released at exit) never cross this C interface: they become -1 with errno.
template <class Function>
auto guarded(Function function) -> decltype(function())
{
    try
    {
        return function();
    }
    catch (const std::bad_alloc&)
    {
        errno = ENOMEM;
    }
    catch (...)
    {
        errno = EIO;
    }
    return -1;
}

AutoPtr<CacheSession> findSession(int id)
{
    AutoPtr<CacheSession> session = CacheManager::instance().getSession(id);
    if (!session)
        errno = EBADF;
    return session;
}

} // namespace

int cached_open(const char* path, int flags, int mode)
{
    if (path == nullptr)
    {
        errno = EFAULT;
        return -1;
    }
    return guarded([&] { return CacheManager::instance().openSession(path, flags, mode); });
}

int64_t cached_seek(int id, int64_t offset, int whence)
{
    return guarded([&]() -> int64_t {
        AutoPtr<CacheSession> session = findSession(id);
        if (!session)
            return -1;
        return session->seek(offset, whence);
    });
}

int cached_fstat(int id, struct stat* status)
{
    return guarded([&] {
        AutoPtr<CacheSession> session = findSession(id);
        if (!session)
            return -1;
        return session->fstat(status);
    });
}

ssize_t cached_read(int id, void* destination, size_t count)
{
    return guarded([&]() -> ssize_t {
        AutoPtr<CacheSession> session = findSession(id);
        if (!session)
            return -1;
        const ssize_t result = session->read(destination, count);
        // Letting go of the session may close a file; keep the errno of the failed call.
        const int failure = errno;
        session = nullptr;
        errno = failure;
        return result;
    });
}

int cached_close(int id)
{
    guarded([&] {
        CacheManager::instance().removeSession(id);
        return 0;
    });
    return 0;
}
