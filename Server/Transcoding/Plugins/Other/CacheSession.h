// One reader's view of a cached file: its own position and the file size it has learnt.
// Owned by the CacheManager's session map (and by an operation under way on it); calls on
// one session are serialised by its mutex, so any thread may use it.
#pragma once

#include "CacheFile.h"

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

namespace Vantrell {
namespace FileReadCache {

class CacheSession : public Foundation::RefCountedObject
{
public:
    explicit CacheSession(const Foundation::AutoPtr<CacheFile>& file);

    const Foundation::AutoPtr<CacheFile>& file() const { return _file; }

    // Moves the position (whence SEEK_SET, SEEK_CUR or SEEK_END; any other value leaves it)
    // and returns it. No bounds are checked: reads beyond the end return 0.
    Poco::Int64 seek(Poco::Int64 offset, int whence);

    // fstat on the shared descriptor; on success the size becomes the known size.
    int fstat(struct stat* status);

    // Copies up to count bytes from the position on and advances it. Returns the bytes
    // copied (0 at the end of the data), or -1 with errno when the file could not be sought or
    // read (the position stays behind the bytes copied before) or the position is negative.
    ssize_t read(void* destination, size_t count);

    // The known file size, learnt by fstat when still unknown; -1 when that fails.
    Poco::Int64 fileSize();

protected:
    ~CacheSession() override;

private:
    CacheSession(const CacheSession&) = delete;
    CacheSession& operator=(const CacheSession&) = delete;

    Poco::Int64 fileSizeLocked();

    Foundation::AutoPtr<CacheFile> _file; // set once, at construction

    Poco::FastMutex _mutex;  // guards everything below
    Poco::Int64 _position;
    Poco::Int64 _knownSize; // -1 while unknown
    // The whole block read last, so that the small reads within it go without the file's lock.
    Foundation::Buffer _heldBlock;
    Poco::Int64 _heldIndex; // -1 while none
};

} // namespace FileReadCache
} // namespace Vantrell
