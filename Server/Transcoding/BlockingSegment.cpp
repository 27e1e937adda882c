/*
 * Passes the bytes of one segment from writers to a reader through a bounded buffer. addData()
 * blocks while the buffer is over its limit, and getDataFromOffset() waits up to a timeout for
 * bytes, then empties the buffer and wakes the writers. _consumed is the stream offset of the
 * first buffered byte, which ties the reader's offsets to the buffer. finish() and cancel()
 * release both sides, and all of this state is guarded by _mutex.
 */
#include "Server/Transcoding/BlockingSegment.h"

#include "Server/Foundation/DebugBreak.h"

#include <algorithm>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

BlockingSegment::BlockingSegment(int index_, const Foundation::String& playlist_, Poco::UInt64 maxBuffered)
    : Segment(index_, playlist_)
    , _consumed(0)
    , _finished(false)
    , _cancelled(false)
    , _maxBuffered(maxBuffered)
{
}

BlockingSegment::~BlockingSegment()
{
}

void BlockingSegment::addData(const Foundation::Vector<unsigned char>& bytes)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_finished && !_cancelled)
    {
        Foundation::debugBreak();
        TAVR_WARNING("Appending data to finished segment (index: %i, playlist: %s, current size:% ibytes)", index,
                     playlist.c_str(), int(_data.size()));
    }
    // Tested before adding, so the buffer may exceed the limit by one delivery.
    while (_data.size() > _maxBuffered && !_finished && !_cancelled)
        _waitingWriters.wait(_roomCondition, _mutex);
    // A writer released by finish() still gets its bytes in; after cancel() they are dropped.
    if (!_cancelled)
        _data->insert(_data->end(), bytes.begin(), bytes.end());
    _dataCondition.broadcast();
}

void BlockingSegment::finish()
{
    TAVR_DEBUG("Finished Segment (index %i, playlist: %s) ", index, playlist.c_str());
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_data.empty())
        TAVR_WARNING("Finishing empty segment (index %i, playlist: %s) ", index, playlist.c_str());
    _finished = true;
    _dataCondition.broadcast();
    broadcastTooMuchDataCondition();
}

// Also sets _finished, and resets _consumed so that empty() holds again and no later offset counts
// as already taken.
void BlockingSegment::cancel()
{
    TAVR_DEBUG("Canceling segment %i (playlist: %s)", index, playlist.c_str());
    Poco::FastMutex::ScopedLock lock(_mutex);
    _data.clear();
    _finished = true;
    _cancelled = true;
    _consumed = 0;
    _dataCondition.broadcast();
    broadcastTooMuchDataCondition();
}

// Tells whether the segment is untouched, not whether the buffer is drained: once bytes were
// taken, _consumed keeps this false until a cancel.
bool BlockingSegment::empty() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _data.empty() && _consumed == 0;
}

int BlockingSegment::waitingWriters() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _waitingWriters.count();
}

void BlockingSegment::broadcastTooMuchDataCondition()
{
    _waitingWriters.wakeAllAndWaitForThemToLeave(_roomCondition, _mutex);
}

// Called with _mutex held. With _consumed at 100, 50 bytes buffered and a skip of 20, it returns
// the last 30 and moves _consumed to 150. Skipped bytes count as consumed and cannot be read
// later.
Foundation::Buffer BlockingSegment::take(Poco::UInt64 skip)
{
    skip = std::min<Poco::UInt64>(skip, _data.size());
    Foundation::Buffer bytes(_data.begin() + skip, _data.end());
    _consumed += skip + bytes.size();
    _data.clear();
    broadcastTooMuchDataCondition();
    return bytes;
}

Foundation::Buffer BlockingSegment::getDataFromOffset(Poco::UInt64 offset, GetDataResult& result, int timeout)
{
    result = MoreDataToCome;
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (offset < _consumed)
    {
        TAVR_WARNING("Segment %i (playlist %s) - offset %lli points to data already taken", index, playlist.c_str(),
                     (long long)offset);
        result = Cancelled;
        return Foundation::Buffer();
    }
    if (offset > _consumed)
        TAVR_WARNING("Segment %i (playlist %s) - skipping through data", index, playlist.c_str());
    if (_cancelled)
    {
        result = Cancelled;
        return Foundation::Buffer();
    }
    if (_finished)
        result = Complete;
    // Bytes in front of the offset do not satisfy the reader, so it waits unless something lies
    // beyond them. A finished segment answers at once, even with an empty buffer.
    const Poco::UInt64 skip = std::min<Poco::UInt64>(offset - _consumed, _data.size());
    if (_data.size() > skip || _finished)
        return take(skip);

    TAVR_DEBUG("Data for segment %i (playlist %s) is not ready yet, waiting...", index, playlist.c_str());
    // One wait, not a loop: after a timeout or an early wake-up the result may be an empty buffer
    // with MoreDataToCome, and the caller asks again. A negative timeout counts as zero.
    _dataCondition.tryWait(_mutex, std::max(timeout, 0));

    if (_cancelled)
    {
        result = Cancelled;
        return Foundation::Buffer();
    }
    if (_finished)
        result = Complete;
    // The offset is measured again: a cancel in between may have reset what was consumed.
    return take(offset >= _consumed ? offset - _consumed : 0);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
