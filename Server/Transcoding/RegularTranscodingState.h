// The transcoding state of a regular HLS topology: cuts what the muxers deliver for every
// playlist (variants, audio renditions, subtitles) into numbered SimpleSegments, keeps a window
// of them around the receiver's position, holds streaming threads when the receiver falls
// behind, seeks the pipeline when a variant segment nothing produces is asked for, and, for
// clients that need it, holds back segments until the matching segments of others were fetched.
// Made by the session; streaming threads deliver under the pipeline's TranscodingMutex, HTTP
// threads look segments up one request at a time and move the pipeline outside that lock.
#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Set.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/SimpleSegment.h"
#include "Server/Transcoding/TranscodingState.h"
#include "Server/Transcoding/WaitingWriters.h"

#include <Poco/Condition.h>
#include <Poco/Mutex.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class RegularTranscodingState : public TranscodingState
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.stateRegular")

public:
    // A main playlist holds at most segmentsBehind + segmentsAhead segments before its
    // streaming thread waits; the session passes 15 and 5.
    RegularTranscodingState(const Logging::Tag& tag, const Foundation::AutoPtr<Transcoder>& transcoder,
                            const Foundation::AutoPtr<LiveTopology>& topology, int segmentsBehind, int segmentsAhead);

    void newData(const Foundation::Set<Foundation::String>& playlistNames, const Data& data) override;
    void eos(const Foundation::Set<Foundation::String>& playlistNames) override;
    // Also true once the media data ended before the topology's duration.
    bool error() override;
    void error(const Foundation::String& text) override;
    void receivedSample(const Foundation::Set<Foundation::String>& playlistNames, Poco::UInt64 position) override;
    void outputFlushing(const Foundation::Set<Foundation::String>& playlistNames) override;

    Foundation::AutoPtr<Segment> getSegment(const Foundation::String& playlistName, int index,
                                            const Foundation::String& userAgent, bool prepare) override;
    void segmentHasBeenSentToClient(const Foundation::AutoPtr<Segment>& segment) override;
    void shutDown() override;
    bool supportsEncryption() override;

    virtual bool hasAnySegments() const;
    // The index whose request caused the latest seek.
    virtual int startSegmentIndex() const;

    // The longest a throttled delivery to a non-main playlist waits in all, in microseconds.
    static constexpr long THROTTLE_BUDGET_US = 50000;
    // How long a request that pre-warming missed waits before it answers.
    static constexpr long PREPARED_MISS_DELAY_MS = 1000;

protected:
    ~RegularTranscodingState() override;

private:
    typedef Foundation::AutoPtr<SimpleSegment> SegmentPtr;

    // Not an alternative rendition (and known to the topology).
    bool isMainPlaylist(const Foundation::String& name) const;
    int segmentCountForPlaylist(const Foundation::String& name) const;
    bool hasQueuedSegmentFromMainPlaylist(int index) const;
    // A rendition's segment that the pipeline, where it now runs, will not produce.
    bool renditionNeedsSeek(const Foundation::String& name, int index) const;
    // An index from the one the playlist is being produced at up to segmentsAhead beyond it.
    bool comesSoon(const Foundation::String& name, int index) const;
    // Finishes the segment and lets its playlist know the rate it had.
    void finishAndMeasure(SegmentPtr segment);
    bool playlistsHaveSameStream(const Foundation::String& first, const Foundation::String& second) const;
    Foundation::Set<Foundation::String> playlistsThatNeedToBeOutputFirst() const;
    Foundation::Set<Foundation::String> playlistsThatDoNotNeedToBePaused() const;
    void unpauseSegmentsWaitingForThisOne(const SegmentPtr& segment, bool next);

    // The segment that data of a muxer cutting at key units goes to (Data::startsSegment): the
    // one it begins, else the one begun last; -1 for data that belongs to a segment before the
    // pipeline's position.
    int keyUnitSegment(const Foundation::String& name, Poco::Int32 start, int lastIndex);
    SegmentPtr findSegment(const Foundation::String& name, int index) const;
    // The index of the segment that holds the end of the topology's duration.
    int lastSegmentIndex() const;
    // At the end of a main playlist's data: records an end before the topology's duration.
    void checkForEarlyEnd(const Foundation::String& name);
    void applyQuirks(const Foundation::String& userAgent);
    // getSegment with both locks held; move is set when the pipeline must be moved afterwards.
    Foundation::AutoPtr<Segment> findOrMakeSegment(const Foundation::String& name, int index,
                                                   const Foundation::String& userAgent, bool prepare, bool& move);
    // Takes the segments out for a new position of the pipeline and asks for it; both locks
    // held, the TranscodingMutex is released around the call into the pipeline.
    SegmentPtr seek(const Foundation::String& name, int index);
    // Moves the pipeline to the latest position asked for, if it is not there yet; holds
    // neither lock.
    void movePipeline();
    // The position (seconds) a seek for segment index asks the pipeline for.
    double seekPosition(int index) const;
    void pruneBefore(const Foundation::String& name, int index);
    void unpauseAll();
    void cancelAll();

    // All below guarded by the TranscodingMutex, except the constants.
    Foundation::Set<Foundation::String> _eosPlaylists;
    Foundation::Set<Foundation::String> _outputFirstPlaylists;
    Foundation::Set<Foundation::String> _unpausablePlaylists;
    int _unpausedUpTo;
    const Foundation::AutoPtr<LiveTopology> _topology;
    const int _segmentsBehind;
    const int _segmentsAhead;
    WaitingWriters _waitingWriters;
    Foundation::List<SegmentPtr> _segments; // all playlists, in creation order
    Poco::Condition _condition; // streaming threads wait here for room
    Poco::Mutex _requestMutex;  // held while a getSegment looks at the segments; taken before the TranscodingMutex
    Poco::FastMutex _positionMutex; // held while the pipeline is moved; taken alone
    double _positionTarget = 0;     // seconds: the position the latest seek asked for
    Poco::UInt64 _positionsAsked = 0;
    Poco::UInt64 _positionsMade = 0; // the moves asked for that a move has reached
    bool _shutDown = false;          // no reader comes any more: deliveries never wait
    bool _prepared;
    int _startSegmentIndex;
    bool _positioned;      // a seek has placed the pipeline
    bool _renditionSeek;   // the latest seek was a rendition's; no main data since
    int _lastDataIndex;    // the highest index main-playlist data went to since the latest seek
    int _dataEndIndex;     // the last index with data where the data ended early, else -1
    // The highest index of a rendition that a reader asked for near where it is made, since the
    // latest seek, else -1: deliveries up to it are never throttled.
    int _renditionAskedUpTo;
    // Per playlist cut at key units: the segment begun last since the latest seek.
    Foundation::Map<Foundation::String, int> _keyUnitSegments;
    Foundation::String _lastUserAgent;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
