/*
 * Matches requested segment indices with delivered key frames. A request is answered from a stored
 * entry if one stands for its index; otherwise it waits in the in-range or out-of-range list. Each
 * request and each delivery runs finishSegments, and once no segment waits in range, checkSeek may
 * move the range to the oldest live request outside it. A range of -1 means deliveries are
 * dropped, which is the state before the first request, during a seek and after shutdown.
 */
#include "Server/Transcoding/SegmentQueue.h"

#include <Poco/ScopedUnlock.h>

#include <algorithm>
#include <climits>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;

// There is no range yet, so the first request counts as out of range and causes the first seek.
SegmentQueue::SegmentQueue(SegmentQueueDelegate& delegate, const TranscodingMutex& mutex,
                           const Foundation::String& playlistName, int window)
    : _delegate(delegate)
    , _mutex(mutex)
    , _playlistName(playlistName)
    , _window(window)
    , _rangeStart(-1)
    , _rangeEnd(-1)
    , _seeking(false)
    , _eosReached(false)
    , _shutDown(false)
{
}

SegmentQueue::~SegmentQueue()
{
}

bool SegmentQueue::inRange(int index) const
{
    return _rangeStart != -1 && index >= _rangeStart && index <= _rangeEnd;
}

// With a window of 20, start 45 gives 45 to 65, and start -3 gives 0 to 20.
void SegmentQueue::setRange(long long start)
{
    // Numbers come from URLs: near INT_MAX the window would run past it.
    start = std::max(0LL, std::min<long long>(start, INT_MAX));
    _rangeStart = int(start);
    _rangeEnd = int(std::min<long long>(start + _window, INT_MAX));
}

// Requests for an index that is still waited for share one segment. The local pointer keeps a new
// segment alive, as the lists hold weak references.
AutoPtr<Segment> SegmentQueue::getSegment(int index)
{
    Poco::ScopedLock<TranscodingMutex> lock(_mutex);
    if (_shutDown)
    {
        // A cancelled segment tells the reader at once that no data will come, instead of letting
        // it wait for a timeout.
        AutoPtr<SimpleSegment> cancelled(new SimpleSegment(index, _playlistName));
        cancelled->cancel();
        return cancelled;
    }
    for (const Foundation::List<SegmentRef>* list : {&_inRangeSegments, &_outOfRangeSegments})
    {
        for (const SegmentRef& ref : *list)
        {
            AutoPtr<SimpleSegment> segment = ref.get();
            if (!segment.isNull() && segment->index == index)
                return segment;
        }
    }

    AutoPtr<SimpleSegment> segment(new SimpleSegment(index, _playlistName));
    if (!inRange(index))
    {
        TAVR_DEBUG("Creating new segment (index %i) out of range (current %i - %i)", index, _rangeStart, _rangeEnd);
        _outOfRangeSegments.get().push_back(SegmentRef(segment));
    }
    else
    {
        TAVR_DEBUG("Creating new segment (index %i) in range (current %i - %i)", index, _rangeStart, _rangeEnd);
        _inRangeSegments.get().push_back(SegmentRef(segment));
    }

    // Slide forward when the request is in the upper half of the range.
    if (_rangeStart != -1 && (long long)index > (long long)_rangeStart + _window / 2 && index <= _rangeEnd)
    {
        // With range 0 to 20 and a request for 15, the new start is 5. If segment 3 still waits,
        // the start is 3 instead, so no waiting segment falls out of the range.
        long long newStart = (long long)index - _window / 2;
        for (const SegmentRef& ref : _inRangeSegments)
        {
            AutoPtr<SimpleSegment> waiting = ref.get();
            if (!waiting.isNull())
                newStart = std::min<long long>(newStart, waiting->index);
        }
        if (newStart < _rangeStart)
        {
            TAVR_WARNING("When attempting to slide the window new start index %i would be before current start index "
                         "%i. This should never happen",
                         int(newStart), _rangeStart);
        }
        else if (newStart > _rangeStart)
        {
            setRange(newStart);
            rangeWasChanged();
            const int start = _rangeStart;
            _pendingEntries.get().remove_if([start](const Entry& entry) { return entry.index < start; });
            // Writers check their index against the new end, and those now inside it go on.
            _condition.broadcast();
        }
    }

    // A stored entry may already answer the new request. If that leaves nothing waiting in range,
    // an outside request can have its seek.
    finishSegments();
    checkSeek();
    return segment;
}

void SegmentQueue::addSegmentData(int index, const Foundation::Vector<unsigned char>& bytes)
{
    TAVR_DEBUG("Adding segment data (%i - %i bytes, current range: %i %i", index, int(bytes.size()), _rangeStart,
               _rangeEnd);
    if (_rangeStart == -1)
        return;
    // A writer waits once the stored entries reach the end of the range. With range 45 to 65 and
    // 65 stored, 66 waits; with 60 as the last one, 70 is let in, because it shows that 60 stands
    // for 61 to 69.
    while (!_pendingEntries.empty() && _rangeEnd < index && _pendingEntries->back().index >= _rangeEnd)
    {
        TAVR_DEBUG("Index is out of current bounds. Waiting...");
        _waitingWriters.wait(_condition, _mutex);
        if (_rangeStart == -1)
            return;
    }
    // Appended at the end: entryForIndex relies on the entries being in ascending order.
    _pendingEntries.get().push_back(Entry{index, bytes});
    if (finishSegments())
        checkSeek();
}

void SegmentQueue::eos()
{
    TAVR_DEBUG("EOS - Setting flag and finishing all segments after last entry");
    _eosReached = true;
    finishSegments();
}

// The flag makes later requests come back cancelled and stops further seeks.
void SegmentQueue::shutDown()
{
    TAVR_DEBUG("Shutting down segment queue!");
    _shutDown = true;
    for (Foundation::List<SegmentRef>* list : {&_inRangeSegments, &_outOfRangeSegments})
    {
        for (const SegmentRef& ref : *list)
        {
            AutoPtr<SimpleSegment> segment = ref.get();
            if (!segment.isNull())
                segment->cancel();
        }
        (*list)->clear();
    }
    _pendingEntries->clear();
    _heldEntries->clear();
    // Must come before the wake-up: a woken writer leaves when it sees -1.
    _rangeStart = -1;
    _rangeEnd = -1;
    _waitingWriters.wakeAllAndWaitForThemToLeave(_condition, _mutex);
}

const SegmentQueue::Entry* SegmentQueue::entryForIndex(int index) const
{
    // An entry stands for its own index and every later one up to the next entry.
    for (const Foundation::List<Entry>* entries : {&_heldEntries, &_pendingEntries})
    {
        const Entry* previous = nullptr;
        for (const Entry& entry : *entries)
        {
            if (entry.index == index)
                return &entry;
            // With entries 4 and 7, index 5 gets entry 4. The later entry is needed as proof that
            // nothing closer to 5 is still to come.
            if (previous && previous->index < index && index < entry.index)
                return previous;
            previous = &entry;
        }
    }
    if (_pendingEntries.empty())
        return nullptr;
    // After the end no later entry can follow, so with 7 as the last one, index 9 gets 7.
    if (_eosReached)
        return &_pendingEntries->back();
    // An index before the first delivered entry takes that entry: if the range starts at 45 and 47
    // came first, 46 gets 47.
    if (index < _rangeStart || index >= _pendingEntries->front().index)
        return nullptr;
    TAVR_WARNING("No segment at the beginning of range.");
    return &_pendingEntries->front();
}

// Returns true when the waiting list got shorter, whether a segment was filled or its reader had
// dropped it; either may clear the way for a seek.
bool SegmentQueue::finishSegments()
{
    bool didSomething = false;
    for (auto it = _inRangeSegments->begin(); it != _inRangeSegments->end();)
    {
        AutoPtr<SimpleSegment> segment = it->get();
        const Entry* entry = segment.isNull() ? nullptr : entryForIndex(segment->index);
        if (!segment.isNull() && !entry)
        {
            ++it;
            continue;
        }
        if (entry)
        {
            TAVR_DEBUG("Found segment in range that can be finished (index %i)", segment->index);
            // The bytes are copied into the segment, so the entry stays available for other
            // indices it stands for.
            segment->addData(entry->data, true);
        }
        didSomething = true;
        it = _inRangeSegments->erase(it);
    }
    if (!didSomething)
        TAVR_TRACE("Found no segments that can be finished");
    // Segments their readers dropped are of no use out of range either.
    _outOfRangeSegments->remove_if([](const SegmentRef& ref) { return ref.get().isNull(); });

    // Segments are left here after the end only if no pending entry exists to stand in for them.
    if (_eosReached && !_inRangeSegments.empty())
    {
        TAVR_WARNING("Received EOS but some segments are still waiting for data. Cancelling!");
        for (const SegmentRef& ref : _inRangeSegments)
        {
            AutoPtr<SimpleSegment> segment = ref.get();
            if (!segment.isNull())
                segment->cancel();
        }
        _inRangeSegments->clear();
    }
    return didSomething;
}

bool SegmentQueue::checkSeek()
{
    if (!_inRangeSegments.empty())
        return false;
    if (_seeking)
    {
        TAVR_DEBUG("Can't seek because another seek is in progress");
        return false;
    }
    if (_shutDown)
        return false;
    // Set before the mutex is released below, so a request arriving in that gap cannot start a
    // second seek.
    _seeking = true;

    AutoPtr<SimpleSegment> target;
    for (const SegmentRef& ref : _outOfRangeSegments)
    {
        target = ref.get();
        if (!target.isNull())
            break;
    }
    if (target.isNull())
    {
        _seeking = false;
        return false;
    }

    // Cleared before the mutex is released, so frames still arriving from the old position are
    // dropped and new requests queue as out of range.
    _rangeStart = -1;
    _rangeEnd = -1;
    _eosReached = false;
    {
        Poco::ScopedUnlock<TranscodingMutex> unlock(_mutex);
        _delegate.disableOutputUntilSeekIsComplete();
    }

    // The old entries are kept for look-ups, while new deliveries start an empty list.
    _heldEntries.swap(_pendingEntries);
    _pendingEntries->clear();
    _waitingWriters.wakeAllAndWaitForThemToLeave(_condition, _mutex);
    _heldEntries->splice(_heldEntries->end(), _pendingEntries.get());

    // A quarter of the window lies before the target: with window 20, index 50 gives 45 to 65.
    setRange((long long)target->index - _window / 4);
    rangeWasChanged();

    TAVR_DEBUG("Seeking to segment %i", _rangeStart);
    _delegate.seekToSegment(_rangeStart);
    _seeking = false;
    return true;
}

// Segments only ever move inwards: a slide keeps the waiting ones in range, and a seek starts with
// none waiting there.
void SegmentQueue::rangeWasChanged()
{
    if (_rangeStart == -1)
        return;
    for (auto it = _outOfRangeSegments->begin(); it != _outOfRangeSegments->end();)
    {
        AutoPtr<SimpleSegment> segment = it->get();
        if (!segment.isNull() && inRange(segment->index))
        {
            _inRangeSegments.get().push_back(*it);
            it = _outOfRangeSegments->erase(it);
        }
        else
        {
            ++it;
        }
    }
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
