#include "Server/Transcoding/SimpleSegment.h"

#include "Server/Foundation/DebugBreak.h"

#include <algorithm>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

SimpleSegment::SimpleSegment(int index_, const Foundation::String& playlist_)
    : Segment(index_, playlist_)
    , _finished(false)
    , _cancelled(false)
    , _paused(false)
    , _unpausedOnce(false)
    , _flaggedForRemoval(false)
{
}

SimpleSegment::~SimpleSegment()
{
}

void SimpleSegment::addData(const Foundation::Vector<unsigned char>& bytes, bool finish)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_finished && !_cancelled)
    {
        Foundation::debugBreak();
        TAVR_WARNING("Appending data to finished segment (index: %i, playlist: %s, current size:% ibytes)", index,
                     playlist.c_str(), int(_data.size()));
    }
    if (!_cancelled)
        _data->insert(_data->end(), bytes.begin(), bytes.end());
    if (finish)
        _finished = true;
    _condition.broadcast();
}

void SimpleSegment::finish()
{
    TAVR_DEBUG("Finished Segment (index %i, playlist: %s) ", index, playlist.c_str());
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (_data.empty())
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
    _data.clear();
    _finished = true;
    _cancelled = true;
    _paused = false;
    _condition.broadcast();
}

void SimpleSegment::pause()
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    if (!_paused && !_data.empty())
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
    _data.clear();
}

Foundation::Buffer SimpleSegment::bytesFrom(Poco::UInt64 offset) const
{
    const Poco::UInt64 start = std::min<Poco::UInt64>(offset, _data.size());
    return Foundation::Buffer(_data.begin() + start, _data.end());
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
    return _data.empty();
}

Poco::UInt64 SimpleSegment::dataSize() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _data.size();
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
