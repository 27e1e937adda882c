#include "Server/Transcoding/SimpleSegment.h"

#include "Server/Foundation/DebugBreak.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstring>

#include <sys/mman.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

// Large enough that a segment of a high bit rate takes few mappings, small enough that a short
// audio or subtitle segment costs only the pages it touches.
const std::size_t BLOCK_SIZE = 1024 * 1024;
// Blocks kept mapped for the next segments, at most: mapping and populating a fresh block costs
// more than copying the data into it.
const std::size_t SPARE_BLOCKS = 32;

// The blocks of dropped segments, shared by all segments. Its lock is taken inside a segment's
// and takes no other.
class BlockPool
{
public:
    // populate: the caller will fill the whole block, so its pages are made at once.
    unsigned char* take(bool populate)
    {
        {
            Poco::FastMutex::ScopedLock lock(_mutex);
            if (!_spare.empty())
            {
                unsigned char* block = _spare.back();
                _spare.pop_back();
                return block;
            }
        }
        // Populating at once costs far less than a page fault on the first write to each page.
        void* block = ::mmap(nullptr, BLOCK_SIZE, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
        if (block == MAP_FAILED)
            throw Poco::OutOfMemoryException("No memory for segment data");
        return static_cast<unsigned char*>(block);
    }

    void give(unsigned char* block)
    {
        {
            Poco::FastMutex::ScopedLock lock(_mutex);
            if (_spare.size() < SPARE_BLOCKS)
            {
                _spare.push_back(block);
                return;
            }
        }
        ::munmap(block, BLOCK_SIZE);
    }

private:
    Poco::FastMutex _mutex;             // guards _spare
    std::vector<unsigned char*> _spare; // mapped, each BLOCK_SIZE bytes
};

// Never destroyed: segments may still be released while the program exits.
BlockPool& blockPool()
{
    static BlockPool* pool = new BlockPool();
    return *pool;
}

} // namespace

SimpleSegment::SimpleSegment(int index_, const Foundation::String& playlist_)
    : Segment(index_, playlist_)
    , _size(0)
    , _finished(false)
    , _cancelled(false)
    , _paused(false)
    , _unpausedOnce(false)
    , _flaggedForRemoval(false)
{
}

SimpleSegment::~SimpleSegment()
{
    releaseLocked();
}

void SimpleSegment::appendLocked(const unsigned char* bytes, std::size_t size)
{
    while (size > 0)
    {
        const std::size_t used = std::size_t(_size % BLOCK_SIZE);
        if (used == 0 && _size == Poco::UInt64(_blocks.size()) * BLOCK_SIZE)
        {
            // A segment that filled a block will fill the next; a short one (audio, subtitles)
            // keeps only the pages it writes.
            _blocks.reserve(_blocks.size() + 1);
            _blocks.push_back(blockPool().take(!_blocks.empty()));
        }
        const std::size_t count = std::min(size, BLOCK_SIZE - used);
        std::memcpy(_blocks.back() + used, bytes, count);
        _size += count;
        bytes += count;
        size -= count;
    }
}

void SimpleSegment::releaseLocked()
{
    for (unsigned char* block : _blocks)
        blockPool().give(block);
    _blocks.clear();
    _size = 0;
}

void SimpleSegment::addData(const Foundation::Vector<unsigned char>& bytes, bool finish)
{
    addData(bytes->data(), bytes.size(), finish);
}

void SimpleSegment::addData(const unsigned char* bytes, std::size_t size, bool finish)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_finished && !_cancelled)
    {
        Foundation::debugBreak();
        TAVR_WARNING("Appending data to finished segment (index: %i, playlist: %s, current size:% ibytes)", index,
                     playlist.c_str(), int(_size));
    }
    if (!_cancelled)
        appendLocked(bytes, size);
    if (finish)
        _finished = true;
    _condition.broadcast();
}

void SimpleSegment::finish()
{
    TAVR_DEBUG("Finished Segment (index %i, playlist: %s) ", index, playlist.c_str());
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_size == 0)
        TAVR_WARNING("Finishing empty segment (index %i, playlist: %s) ", index, playlist.c_str());
    _finished = true;
    _condition.broadcast();
}

bool SimpleSegment::finished() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _finished && !_paused;
}

void SimpleSegment::cancel()
{
    TAVR_DEBUG("Canceling segment %i (playlist: %s)", index, playlist.c_str());
    Poco::FastMutex::ScopedLock lock(_mutex);
    releaseLocked();
    _finished = true;
    _cancelled = true;
    _paused = false;
    _condition.broadcast();
}

void SimpleSegment::pause()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (!_paused && _size != 0)
        TAVR_WARNING("Trying to pause non empty segment");
    _paused = true;
}

void SimpleSegment::unpause()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _paused = false;
    _unpausedOnce = true;
    _condition.broadcast();
}

void SimpleSegment::resetIfPaused()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (!_paused)
        return;
    _finished = false;
    _cancelled = false;
    _paused = false;
    _unpausedOnce = false;
    _flaggedForRemoval = false;
    releaseLocked();
}

Foundation::Buffer SimpleSegment::bytesFrom(Poco::UInt64 offset) const
{
    Poco::UInt64 position = std::min(offset, _size);
    Foundation::Buffer bytes;
    std::vector<unsigned char>& out = bytes.mutableData().get();
    out.reserve(std::size_t(_size - position));
    while (position < _size)
    {
        const std::size_t used = std::size_t(position % BLOCK_SIZE);
        const std::size_t count = std::size_t(std::min<Poco::UInt64>(_size - position, BLOCK_SIZE - used));
        const unsigned char* block = _blocks[std::size_t(position / BLOCK_SIZE)] + used;
        out.insert(out.end(), block, block + count);
        position += count;
    }
    return bytes;
}

Foundation::Buffer SimpleSegment::getDataFromOffset(Poco::UInt64 offset, GetDataResult& result, int timeout)
{
    result = MoreDataToCome;
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_cancelled)
    {
        result = Cancelled;
        return Foundation::Buffer();
    }
    if (!_paused)
    {
        if (_finished)
            result = Complete;
        Foundation::Buffer bytes = bytesFrom(offset);
        if (!bytes.empty() || _finished)
            return bytes;
    }

    TAVR_DEBUG("Data for segment %i (playlist %s) is not ready yet, waiting...", index, playlist.c_str());
    _condition.tryWait(_mutex, std::max(timeout, 0));

    if (_cancelled)
    {
        result = Cancelled;
        return Foundation::Buffer();
    }
    if (_paused)
        return Foundation::Buffer();
    if (_finished)
        result = Complete;
    return bytesFrom(offset);
}

bool SimpleSegment::hasBeenFinished() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _finished;
}

bool SimpleSegment::dataEmpty() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _size == 0;
}

Poco::UInt64 SimpleSegment::dataSize() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _size;
}

bool SimpleSegment::paused() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _paused;
}

bool SimpleSegment::unpausedOnce() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _unpausedOnce;
}

bool SimpleSegment::flaggedForRemoval() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _flaggedForRemoval;
}

void SimpleSegment::setFlaggedForRemoval(bool flagged)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    _flaggedForRemoval = flagged;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
