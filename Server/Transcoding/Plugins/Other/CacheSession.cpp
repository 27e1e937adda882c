/*
 * Serves one reader's seeks, size queries and reads from the blocks of a CacheFile that other
 * sessions may share. The calls that touch the position, the known size or the held block take the
 * session's mutex first, so those values change together. A read walks block by block from the
 * position, taking the bytes from the held block or from getBlock, and moves the position along as
 * it copies. It ends when the count is met or a block has nothing beyond the position.
 */
#include "CacheSession.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace Vantrell {
namespace FileReadCache {

using Foundation::AutoPtr;
using Foundation::Buffer;

CacheSession::CacheSession(const AutoPtr<CacheFile>& file)
    : _file(file)
    , _position(0)
    , _knownSize(-1)
    , _heldIndex(-1)
{
}

CacheSession::~CacheSession()
{
}

Poco::Int64 CacheSession::seek(Poco::Int64 offset, int whence)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    switch (whence)
    {
    case SEEK_SET:
        _position = offset;
        break;
    case SEEK_CUR:
        _position += offset;
        break;
    // Measured from the known size, so a file that has grown since the last fstat is still taken
    // at its earlier length.
    case SEEK_END:
        _position = fileSizeLocked() + offset;
        break;
    default:
        break;
    }
    return _position;
}

int CacheSession::fstat(struct stat* status)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    const int result = ::fstat(_file->descriptor(), status);
    if (result == 0)
        _knownSize = status->st_size;
    return result;
}

Poco::Int64 CacheSession::fileSize()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return fileSizeLocked();
}

// Expects the mutex to be held. Poco's FastMutex is not recursive, so seek must come here and not
// to fileSize, which would lock it again.
Poco::Int64 CacheSession::fileSizeLocked()
{
    if (_knownSize != -1)
        return _knownSize;
    struct stat status;
    if (::fstat(_file->descriptor(), &status) != 0)
        return -1;
    _knownSize = status.st_size;
    return _knownSize;
}

ssize_t CacheSession::read(void* destination, size_t count)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_position < 0)
    {
        errno = EINVAL;
        return -1;
    }

    unsigned char* out = static_cast<unsigned char*>(destination);
    size_t copied = 0;
    // The result is an ssize_t, so a larger count is cut to what that type can hold.
    size_t remaining = std::min<size_t>(count, SSIZE_MAX);
    bool refreshed = false; // a short block is read on at most once per call
    while (remaining > 0)
    {
        const Poco::Int64 blockIndex = _position / CacheFile::BLOCK_SIZE;
        // getBlock takes the block number as an int; a position past that range ends the read as
        // the end of the data does.
        if (blockIndex > INT_MAX)
            break;
        const int block = static_cast<int>(blockIndex);
        const Poco::Int64 offsetInBlock = _position - blockIndex * CacheFile::BLOCK_SIZE;
        // Counts the blocks this request still needs after the current one. From 1.5 blocks on
        // with 2 blocks wanted, ceil(3.5) is 4, less block 1 and one more gives 2 further blocks,
        // numbers 2 and 3.
        const double blocksReached =
            std::ceil((static_cast<double>(_position) + static_cast<double>(remaining)) / CacheFile::BLOCK_SIZE);
        const double further = std::min(blocksReached - static_cast<double>(block) - 1.0, static_cast<double>(INT_MAX));
        const int preload = std::max(0, static_cast<int>(further));

        Buffer fetched;
        const Buffer* data = &_heldBlock;
        Poco::Int64 available = CacheFile::BLOCK_SIZE - offsetInBlock;
        if (blockIndex != _heldIndex)
        {
            int error = 0;
            fetched = _file->getBlock(block, preload, error);
            if (error != 0)
                return -1;
            available = static_cast<Poco::Int64>(fetched.size()) - offsetInBlock;
            // A short block ends where a read ended, which need not be the end of the file (a short
            // read from a network share, a file still being written): read on from there, once. An
            // empty answer comes from a read made just now and needs no second look.
            if (available <= 0 && !fetched.empty() && fetched.size() < static_cast<size_t>(CacheFile::BLOCK_SIZE)
                && !refreshed)
            {
                refreshed = true;
                fetched = _file->getBlock(block, preload, error, true);
                if (error != 0)
                    return -1;
                available = static_cast<Poco::Int64>(fetched.size()) - offsetInBlock;
            }
            data = &fetched;
            // Only a whole block is final; a short one may still grow.
            if (fetched.size() == static_cast<size_t>(CacheFile::BLOCK_SIZE))
            {
                _heldBlock = fetched;
                _heldIndex = blockIndex;
            }
        }
        // After the tail of a short block the loop comes back to the same block, finds nothing
        // left there and, once refreshed, stops here.
        if (available <= 0)
            break;

        const size_t n = static_cast<size_t>(std::min<Poco::Int64>(available, static_cast<Poco::Int64>(remaining)));
        std::memcpy(out, data->data().get().data() + offsetInBlock, n);
        out += n;
        copied += n;
        remaining -= n;
        _position += static_cast<Poco::Int64>(n);
    }
    return static_cast<ssize_t>(copied);
}

} // namespace FileReadCache
} // namespace Vantrell
