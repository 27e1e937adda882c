#include "Server/Transcoding/SimpleSegment.h"

#include "Server/Foundation/DebugBreak.h"

#include <Poco/Exception.h>
#include <Poco/Timestamp.h>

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

// Waiting readers are woken for every WAKE_BYTES of new data rather than for every delivery
// (a muxer hands over a few KiB at a time, and each wake costs a thread switch and a socket
// write); a waiting reader looks again every WAIT_SLICE_MS, so a smaller rest is not held back
// longer than that.
const Poco::UInt64 WAKE_BYTES = 256 * 1024;
const int WAIT_SLICE_MS = 100;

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

// A block of the pool, given back when the last piece in it is dropped.
std::shared_ptr<unsigned char> takeBlock(bool populate)
{
    return std::shared_ptr<unsigned char>(blockPool().take(populate),
                                          [](unsigned char* block) { blockPool().give(block); });
}

} // namespace

SimpleSegment::SimpleSegment(int index_, const Foundation::String& playlist_)
    : Segment(index_, playlist_)
    , _blockUsed(0)
    , _lastPieceInBlock(false)
    , _size(0)
    , _announced(0)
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

bool SimpleSegment::startAppendLocked()
{
    if (_finished && !_cancelled)
    {
        Foundation::debugBreak();
        TAVR_WARNING("Appending data to finished segment (index: %i, playlist: %s, current size:% ibytes)", index,
                     playlist.c_str(), int(_size));
    }
    return !_cancelled;
}

void SimpleSegment::appendLocked(const unsigned char* bytes, std::size_t size)
{
    while (size > 0)
    {
        if (!_block || _blockUsed == BLOCK_SIZE)
        {
            // A segment that filled a block will fill the next; a short one (audio, subtitles)
            // keeps only the pages it writes.
            _block = takeBlock(_block != nullptr);
            _blockUsed = 0;
            _lastPieceInBlock = false;
        }
        const std::size_t count = std::min(size, BLOCK_SIZE - _blockUsed);
        unsigned char* at = _block.get() + _blockUsed;
        std::memcpy(at, bytes, count);
        if (_lastPieceInBlock)
        {
            _pieces.back().size += count;
            _ends.back() += count;
        }
        else
        {
            _pieces.reserve(_pieces.size() + 1);
            _ends.reserve(_ends.size() + 1);
            _pieces.push_back(SharedBytes{std::shared_ptr<const unsigned char>(_block, at), count});
            _ends.push_back(_size + count);
            _lastPieceInBlock = true;
        }
        _blockUsed += count;
        _size += count;
        bytes += count;
        size -= count;
    }
}

void SimpleSegment::releaseLocked()
{
    _pieces.clear();
    _ends.clear();
    _block.reset();
    _blockUsed = 0;
    _lastPieceInBlock = false;
    _size = 0;
    _announced = 0;
}

void SimpleSegment::addData(const Foundation::Vector<unsigned char>& bytes, bool finish)
{
    addData(bytes->data(), bytes.size(), finish);
}

void SimpleSegment::addData(const unsigned char* bytes, std::size_t size, bool finish)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (startAppendLocked())
        appendLocked(bytes, size);
    if (finish)
        _finished = true;
    if (finish || _size - _announced >= WAKE_BYTES)
    {
        _announced = _size;
        _condition.broadcast();
    }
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

std::size_t SimpleSegment::pieceAt(Poco::UInt64 offset) const
{
    return std::size_t(std::upper_bound(_ends.begin(), _ends.end(), offset) - _ends.begin());
}

Foundation::Buffer SimpleSegment::bytesFrom(Poco::UInt64 offset) const
{
    Foundation::Buffer bytes;
    std::vector<unsigned char>& out = bytes.mutableData().get();
    out.reserve(std::size_t(_size - std::min(offset, _size)));
    for (std::size_t i = pieceAt(offset); i < _pieces.size(); ++i)
    {
        const Poco::UInt64 start = _ends[i] - _pieces[i].size;
        const unsigned char* from = _pieces[i].data.get() + (offset > start ? offset - start : 0);
        out.insert(out.end(), from, _pieces[i].data.get() + _pieces[i].size);
    }
    return bytes;
}

std::vector<SharedBytes> SimpleSegment::piecesFrom(Poco::UInt64 offset) const
{
    std::vector<SharedBytes> pieces;
    std::size_t i = pieceAt(offset);
    pieces.reserve(_pieces.size() - i);
    for (; i < _pieces.size(); ++i)
    {
        const Poco::UInt64 start = _ends[i] - _pieces[i].size;
        if (offset <= start)
        {
            pieces.push_back(_pieces[i]);
            continue;
        }
        // A read from within the piece: the same bytes, kept alive by the same owner.
        const std::size_t skip = std::size_t(offset - start);
        pieces.push_back(SharedBytes{std::shared_ptr<const unsigned char>(_pieces[i].data, _pieces[i].data.get() + skip),
                                     _pieces[i].size - skip});
    }
    return pieces;
}

bool SimpleSegment::readableLocked(Poco::UInt64 offset, GetDataResult& result, int timeout)
{
    result = MoreDataToCome;
    if (_cancelled)
    {
        result = Cancelled;
        return false;
    }
    if (!_paused)
    {
        if (_finished)
            result = Complete;
        if (offset < _size || _finished)
            return true;
    }

    TAVR_DEBUG("Data for segment %i (playlist %s) is not ready yet, waiting...", index, playlist.c_str());
    const Poco::Timestamp start;
    const Poco::Timestamp::TimeDiff limit = Poco::Timestamp::TimeDiff(std::max(timeout, 0)) * 1000;
    for (;;)
    {
        const int left = int((limit - std::min(limit, start.elapsed())) / 1000);
        if (_condition.tryWait(_mutex, std::min(left, WAIT_SLICE_MS)) || left <= WAIT_SLICE_MS)
            break;
        // What a read made now would answer at once: bytes too few to have woken readers yet.
        if (_cancelled || (!_paused && (_finished || offset < _size)))
            break;
    }

    if (_cancelled)
    {
        result = Cancelled;
        return false;
    }
    if (_paused)
        return false;
    if (_finished)
        result = Complete;
    return true;
}

Foundation::Buffer SimpleSegment::getDataFromOffset(Poco::UInt64 offset, GetDataResult& result, int timeout)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return readableLocked(offset, result, timeout) ? bytesFrom(offset) : Foundation::Buffer();
}

std::vector<SharedBytes> SimpleSegment::getPiecesFromOffset(Poco::UInt64 offset, GetDataResult& result, int timeout)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return readableLocked(offset, result, timeout) ? piecesFrom(offset) : std::vector<SharedBytes>();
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
