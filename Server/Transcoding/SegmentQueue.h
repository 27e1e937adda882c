// The segments of an I-frame playlist: a range of indices around what the receiver asks for
// (start to start + window, both included), the key frames the pipeline delivered, and the
// requested segments waiting for one. A request outside the range, once nothing inside waits any
// more, moves the range by a seek; requests in its upper half slide it forward. Owned by the
// I-frame state; requests come from HTTP threads, deliveries from the streaming thread, all
// under the pipeline's TranscodingMutex. Segments are held weakly: a segment lives while its
// reader holds it.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Vector.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/SegmentQueueDelegate.h"
#include "Server/Transcoding/SimpleSegment.h"
#include "Server/Transcoding/TranscodingMutex.h"
#include "Server/Transcoding/WaitingWriters.h"

#include <Poco/Condition.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SegmentQueue
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.stateIFrame")

public:
    // One delivered key frame.
    struct Entry
    {
        int index;
        Foundation::Vector<unsigned char> data;
    };

    SegmentQueue(SegmentQueueDelegate& delegate, const TranscodingMutex& mutex, const Foundation::String& playlistName,
                 int window);
    ~SegmentQueue();

    // Takes the mutex itself.
    Foundation::AutoPtr<Segment> getSegment(int index);
    // The mutex is held by the caller (a streaming thread); may wait for the range to move.
    void addSegmentData(int index, const Foundation::Vector<unsigned char>& bytes);
    // The mutex is held by the caller.
    void eos();
    // The mutex is held by the caller. Cancels every segment and lets waiting writers go.
    void shutDown();

    // The current range, -1 and -1 when there is none (diagnostics); mutex held.
    int rangeStart() const { return _rangeStart; }
    int rangeEnd() const { return _rangeEnd; }

    Logging::Tag tavr_getLoggingTag() const { return _delegate.getLoggingTag(); }

private:
    typedef Foundation::WeakPtr<SimpleSegment> SegmentRef;

    bool finishSegments();
    bool checkSeek();
    // The entry that stands for the index, or null.
    const Entry* entryForIndex(int index) const;
    void rangeWasChanged();
    // Sets the range from start on, kept inside 0 .. INT_MAX whatever the indices.
    void setRange(long long start);
    bool inRange(int index) const;

    SegmentQueueDelegate& _delegate;
    TranscodingMutex _mutex; // the pipeline's; guards everything below
    const Foundation::String _playlistName;
    const int _window;
    int _rangeStart;
    int _rangeEnd;
    WaitingWriters _waitingWriters;
    bool _seeking;
    bool _eosReached;
    bool _shutDown;
    Poco::Condition _condition; // writers ahead of the range wait here
    Foundation::List<Entry> _pendingEntries;
    Foundation::List<Entry> _heldEntries; // pending when the latest seek began
    Foundation::List<SegmentRef> _inRangeSegments;
    Foundation::List<SegmentRef> _outOfRangeSegments;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
