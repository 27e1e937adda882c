/*
 * Fills one growing buffer from a wrapped segment and serves many readers out of it. A read enters
 * through a reader's adapter, which records the offset it wants and passes the call to the shared
 * access. The access answers from the buffer if it can; otherwise one reader fetches from the
 * segment with the mutex released while others that need new bytes wait for its broadcast. The
 * recorded offsets decide which bytes can be trimmed and which readers are cut off. Locks nest in
 * one order: the access's mutex first, then an adapter's.
 */
#include "Server/Transcoding/SegmentMultiAccess.h"

#include "Server/Foundation/RunLoop.h"

#include <Poco/Exception.h>
#include <Poco/ScopedUnlock.h>

#include <algorithm>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::Buffer;
using Foundation::String;

// --- SegmentAdapter

SegmentMultiAccess::SegmentAdapter::SegmentAdapter(int index, const String& playlist, Poco::UInt64 requestedOffset,
                                                   const Foundation::WeakPtr<SegmentMultiAccess>& access,
                                                   std::unique_ptr<SegmentAdapterDestroyer> destroyer)
    : Segment(index, playlist)
    , _requestedOffset(requestedOffset)
    , _access(access)
    , _destroyer(std::move(destroyer))
{
}

SegmentMultiAccess::SegmentAdapter::~SegmentAdapter()
{
}

Buffer SegmentMultiAccess::SegmentAdapter::getDataFromOffset(Poco::UInt64 offset, GetDataResult& result, int timeout)
{
    {
        // Recorded before the read starts, so trimming during this read already counts the reader
        // at its new position and keeps the bytes it asks for.
        Poco::FastMutex::ScopedLock lock(_mutex);
        _requestedOffset = offset;
    }
    // The adapter's mutex is not held here: the access reads adapters under its own mutex.
    AutoPtr<SegmentMultiAccess> access = _access.get();
    // The weak pointer yields a counted reference, which keeps the access alive until this read
    // returns.
    if (!access)
    {
        result = Cancelled;
        return Buffer();
    }
    return access->getDataFromOffset(this, offset, result, timeout);
}

Poco::UInt64 SegmentMultiAccess::SegmentAdapter::requestedOffset() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _requestedOffset;
}

void SegmentMultiAccess::SegmentAdapter::destroy()
{
    // Needs no lock because the pointer is set in the constructor and never changed. The call can
    // come from a thread serving another reader, with the access's mutex held, so a destroyer must
    // not call back into the access.
    if (_destroyer)
        _destroyer->destroy();
}

// --- SegmentMultiAccess

SegmentMultiAccess::SegmentMultiAccess(const AutoPtr<Segment>& segment, const Poco::Timestamp& created)
    : _created(created)
    , _baseOffset(0)
    , _lastResult(Segment::MoreDataToCome)
    , _segment(segment)
    , _fetching(false)
{
}

SegmentMultiAccess::~SegmentMultiAccess()
{
    AdapterList adapters;
    size_t live = 0;
    {
        Poco::FastMutex::ScopedLock lock(_mutex);
        live = activeAdaptersLocked()->size();
        adapters = _adapters;
    }
    TAVR_INFO("Destroying SegmentMultiAccess (%i active adapters, %i total)", int(live), int(adapters.size()));
    if (live == 0)
        return;
    try
    {
        // The callback captures a copy of the list, since this object is gone when it runs. The
        // list holds weak pointers, so waiting for the clean-up does not prolong an adapter's
        // life. The delay gives readers time to end by themselves, as their next read returns
        // Cancelled.
        Foundation::RunLoop::defaultRunLoop().performAfterDelay(
            Foundation::Callback<void>([adapters]() { _cleanupAdapters(adapters); }), CLEANUP_DELAY_MS);
    }
    catch (const Poco::Exception& e)
    {
        TAVR_WARNING("Could not schedule the clean-up of adapters: %s", e.displayText().c_str());
    }
}

AutoPtr<SegmentMultiAccess::SegmentAdapter>
SegmentMultiAccess::createAdapter(const String& playlist, int index, Poco::UInt64 offset,
                                  std::unique_ptr<SegmentAdapterDestroyer>& destroyer)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    AutoPtr<Segment> segment = _segment.get();
    // An offset beyond the buffered bytes is accepted, because the read waits for the buffer to
    // grow. One below the base cannot be served again.
    if (!segment || segment->playlist != playlist || segment->index != index || offset < _baseOffset)
        return AutoPtr<SegmentAdapter>();
    AutoPtr<SegmentAdapter> adapter(
        new SegmentAdapter(segment->index, segment->playlist, offset, Foundation::WeakPtr<SegmentMultiAccess>(this),
                           std::move(destroyer)));
    _adapters.push_back(Foundation::WeakPtr<SegmentAdapter>(adapter));
    return adapter;
}

Buffer SegmentMultiAccess::getDataFromOffset(SegmentAdapter* reader, Poco::UInt64 offset,
                                             Segment::GetDataResult& result, int timeout)
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    Buffer data = getDataFromOffsetInternal(reader, offset, result, timeout);
    Foundation::List<AutoPtr<SegmentAdapter>> live = activeAdaptersLocked();
    for (AutoPtr<SegmentAdapter>& adapter : live.get())
    {
        if (adapter.get() == reader)
            continue;
        Poco::UInt64 requested = adapter->requestedOffset();
        // Adding the distance to the other reader's offset, rather than subtracting, avoids
        // unsigned wrap-around when that reader is ahead. With offset 20000000, a reader at
        // 9000000 is cut off (19485760 is less), while one at 9514240 is just spared. A reader
        // that stays alive can be hit on several reads, so destroy must tolerate repeats.
        if (requested + DEAD_DISTANCE < offset)
        {
            TAVR_INFO("Found adater at offset %lli (current %lli). Considering adapter dead", (long long)requested,
                      (long long)offset);
            adapter->destroy();
        }
    }
    return data;
}

Buffer SegmentMultiAccess::getDataFromOffsetInternal(SegmentAdapter*, Poco::UInt64 offset,
                                                     Segment::GetDataResult& result, int timeout)
{
    const int activeAtStart = int(activeAdaptersLocked()->size());
    bool fetchedNothing = false;
    for (;;)
    {
        // Looked up afresh on each pass, since the mutex may have been released in between. Once
        // the segment is gone, even buffered bytes are no longer served.
        AutoPtr<Segment> segment = _segment.get();
        if (!segment)
        {
            result = Segment::Cancelled;
            return Buffer();
        }
        if (offset < _baseOffset)
        {
            TAVR_ERROR("Requested offset is too small - can't provide data that has already been removed");
            result = Segment::Cancelled;
            return Buffer();
        }
        if (_lastResult == Segment::Cancelled)
        {
            result = Segment::Cancelled;
            return Buffer();
        }
        const Poco::UInt64 end = _baseOffset + _buffer.size();
        if (_lastResult == Segment::Complete)
        {
            if (offset > end)
            {
                TAVR_WARNING("Requesting data from finished segment with offset that is too large");
                offset = end;
            }
            result = Segment::Complete;
            // Not limited to MAX_READ, because Complete promises that the bytes run to the
            // segment's end. With base 0, 3000000 bytes buffered and offset 1000000, the remaining
            // 2000000 go out at once.
            return Buffer(_buffer.begin() + (offset - _baseOffset), _buffer.end());
        }
        // Tested before the fetching flag, so a reader with buffered bytes is served even while
        // another reader is blocked in a fetch.
        if (offset < end)
        {
            const size_t start = size_t(offset - _baseOffset);
            const size_t count = std::min(_buffer.size() - start, MAX_READ);
            TAVR_DEBUG("Adapter - returning data from offset %lli (size %i, active adapters: %i)", (long long)offset,
                       int(count), activeAtStart);
            result = Segment::MoreDataToCome;
            return Buffer(_buffer.begin() + start, _buffer.begin() + start + count);
        }
        if (_fetching)
        {
            // Ends by broadcast, not by this reader's timeout; every way out of a fetch must
            // therefore clear the flag and broadcast.
            _fetched.wait(_mutex);
            continue;
        }
        // Our own wait on the segment ran out without a byte: let the caller look at its
        // connection before it asks again.
        if (fetchedNothing)
        {
            result = Segment::MoreDataToCome;
            return Buffer();
        }

        // Always from the buffer's end, so the buffer stays contiguous; a reader further on
        // waits until the buffer reaches it.
        _fetching = true;
        Segment::GetDataResult fetchResult = Segment::MoreDataToCome;
        Buffer fetched;
        try
        {
            // The inner scope matters: the mutex is locked again when it closes, also on an
            // exception, so the handler and the code below run with it held. The buffer's end
            // cannot move meanwhile, as only the fetching reader changes the buffer.
            Poco::ScopedUnlock<Poco::FastMutex> unlock(_mutex);
            fetched = segment->getDataFromOffset(end, fetchResult, timeout);
        }
        catch (...)
        {
            _fetching = false;
            _fetched.broadcast();
            throw;
        }
        _fetching = false;
        const std::vector<unsigned char>& bytes = fetched.data().get();
        _buffer.insert(_buffer.end(), bytes.begin(), bytes.end());
        // Stored under the same lock as the bytes, so no reader sees Complete before the last
        // bytes are in the buffer.
        _lastResult = fetchResult;
        _fetched.broadcast();
        trimLocked();
        // If bytes came but the offset is still not reached, the loop fetches again, and the
        // timeout applies to each fetch separately.
        fetchedNothing = fetched.empty() && fetchResult == Segment::MoreDataToCome;
    }
}

void SegmentMultiAccess::trimLocked()
{
    // Until then the buffer still starts at byte 0, so a further reader can begin at any offset.
    if (Poco::Timestamp() - _created < TRIM_MIN_AGE)
        return;
    Poco::UInt64 minimal = 0;
    bool any = false;
    Foundation::List<AutoPtr<SegmentAdapter>> live = activeAdaptersLocked();
    for (const AutoPtr<SegmentAdapter>& adapter : live.get())
    {
        Poco::UInt64 requested = adapter->requestedOffset();
        minimal = any ? std::min(minimal, requested) : requested;
        any = true;
    }
    if (!any || minimal <= _baseOffset + TRIM_THRESHOLD)
        return;
    // Limited to the buffered bytes, since the slowest reader may be asking for an offset beyond
    // the buffer's end.
    const Poco::UInt64 before = std::min<Poco::UInt64>(minimal, _baseOffset + _buffer.size()) - _baseOffset;
    if (before <= TRIM_KEEP)
        return;
    // With base 0 and the slowest reader at 41943040, all of it buffered, 10485760 bytes go and
    // 31457280 stay behind that reader. The threshold lies above the kept amount so that the
    // costly shift of the remaining bytes is not repeated on every fetch.
    const size_t removed = size_t(before - TRIM_KEEP);
    _buffer.erase(_buffer.begin(), _buffer.begin() + removed);
    _baseOffset += removed;
    TAVR_DEBUG("Taking %i bytes from beginning of working buffer", int(removed));
}

Foundation::List<AutoPtr<SegmentMultiAccess::SegmentAdapter>> SegmentMultiAccess::activeAdaptersLocked() const
{
    Foundation::List<AutoPtr<SegmentAdapter>> live;
    // Entries whose adapter has died are skipped but stay in the list. The counted references
    // returned keep the others alive while the caller uses them.
    for (const Foundation::WeakPtr<SegmentAdapter>& weak : _adapters)
    {
        AutoPtr<SegmentAdapter> adapter = weak.get();
        if (adapter)
            live->push_back(adapter);
    }
    return live;
}

Foundation::List<AutoPtr<SegmentMultiAccess::SegmentAdapter>> SegmentMultiAccess::activeAdapters() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return activeAdaptersLocked();
}

Poco::UInt64 SegmentMultiAccess::getMinimalRequestedOffset() const
{
    Foundation::List<AutoPtr<SegmentAdapter>> live = activeAdapters();
    Poco::UInt64 minimal = 0;
    // Offset 0 is a valid request, so a separate flag marks whether a minimum exists yet.
    bool any = false;
    for (AutoPtr<SegmentAdapter>& adapter : live.get())
    {
        Poco::UInt64 requested = adapter->requestedOffset();
        minimal = any ? std::min(minimal, requested) : requested;
        any = true;
    }
    return minimal;
}

Poco::UInt64 SegmentMultiAccess::baseOffset() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _baseOffset;
}

size_t SegmentMultiAccess::bufferedSize() const
{
    Poco::FastMutex::ScopedLock lock(_mutex);
    return _buffer.size();
}

void SegmentMultiAccess::_cleanupAdapters(const AdapterList& adapters)
{
    // References are gathered first, so the logged count matches the adapters then destroyed and
    // none disappears in between.
    std::vector<AutoPtr<SegmentAdapter>> live;
    for (const Foundation::WeakPtr<SegmentAdapter>& weak : adapters)
    {
        AutoPtr<SegmentAdapter> adapter = weak.get();
        if (adapter)
            live.push_back(adapter);
    }
    if (live.empty())
    {
        TAVR_STATIC_INFO("Adapters have been cleaned up on their own");
        return;
    }
    TAVR_STATIC_INFO("Destroying %i inactive adapters", int(live.size()));
    for (AutoPtr<SegmentAdapter>& adapter : live)
        adapter->destroy();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
