#include "Server/Transcoding/RegularTranscodingState.h"

#include "Server/Transcoding/TranscodingErrorBus.h"
#include "Server/Transcoding/TranscodingQuirks.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <Poco/Format.h>
#include <Poco/ScopedUnlock.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::Set;
using Foundation::String;

namespace {

const Poco::UInt64 NO_TIMESTAMP = ~Poco::UInt64(0);

template <class T>
bool has(const Set<T>& set, const T& value)
{
    return set->count(value) > 0;
}

bool contains(const String& text, const char* part)
{
    return text.str().find(part) != std::string::npos;
}

// The branches' streams of the muxer that feeds the playlist.
Set<Topology::Stream*> streamsOf(const AutoPtr<LiveTopology::Playlist>& playlist)
{
    Set<Topology::Stream*> streams;
    AutoPtr<LiveTopology::LiveMuxer> muxer = playlist->muxer.get();
    if (muxer.isNull())
        return streams;
    for (const AutoPtr<Topology::Branch>& branch : muxer->branches)
    {
        AutoPtr<Topology::Stream> stream = branch->stream.get();
        if (!stream.isNull())
            streams.insert(stream.get());
    }
    return streams;
}

} // namespace

RegularTranscodingState::RegularTranscodingState(const Logging::Tag& tag, const AutoPtr<Transcoder>& transcoder,
                                                 const AutoPtr<LiveTopology>& topology, int segmentsBehind,
                                                 int segmentsAhead)
    : TranscodingState(tag, transcoder, topology->segmentDuration)
    , _unpausedUpTo(0)
    , _topology(topology)
    , _segmentsBehind(segmentsBehind)
    , _segmentsAhead(segmentsAhead)
    , _prepared(false)
    , _startSegmentIndex(0)
    , _positioned(false)
    , _renditionSeek(false)
    , _lastDataIndex(-1)
    , _dataEndIndex(-1)
    , _renditionAskedUpTo(-1)
{
    becomeTranscoderDelegate();
}

RegularTranscodingState::~RegularTranscodingState()
{
    TAVR_LOG("Deleting Transcoding State");
    try
    {
        shutDown();
        Poco::ScopedLock<TranscodingMutex> lock(_mutex);
        cancelAll();
    }
    catch (const Poco::Exception& exception)
    {
        TAVR_ERROR("Shut-down of a deleted state failed: %s", exception.displayText().c_str());
    }
}

// --- Deliveries (streaming threads, TranscodingMutex held) ---

void RegularTranscodingState::newData(const Set<String>& playlistNames, const Data& data)
{
    if (_failed)
        return;

    const SegmentBoundaries boundaries = _topology->boundaries();
    const int mainLimit = _segmentsBehind + _segmentsAhead;
    const int otherLimit = mainLimit + 2;
    const int lastIndex = lastSegmentIndex();

    const Poco::Int32 start = data.startsSegment();
    for (const String& name : playlistNames)
    {
        int timed = data.segmentIndex();
        if (timed == -1)
        {
            const Poco::UInt64 timestamp = data.timestamp();
            if (timestamp != NO_TIMESTAMP && !boundaries.empty())
                timed = int(std::min<Poco::Int64>(boundaries.segmentAt(timestamp), INT_MAX));
        }
        int index = timed;
        if (start != Data::CUT_BY_TIME)
        {
            index = keyUnitSegment(name, start, lastIndex);
            if (index < 0)
            {
                // Dropped, it still tells how far the media reached.
                if (isMainPlaylist(name) && timed >= 0)
                    _lastDataIndex = std::max(_lastDataIndex, std::min(timed, lastIndex));
                continue;
            }
        }
        else if (index == -1)
        {
            TAVR_WARNING("Data didn't have any timestamp or index; Discarding");
            return;
        }
        else if (index > lastIndex)
        {
            TAVR_LOG("Would go beyond last segment (%i > %i) - appending to last instead", index, lastIndex);
            index = lastIndex;
        }
        // Data cut at key units can lie a picture group beyond the segment it goes to; how far the
        // data reached tells where a short file ends.
        if (isMainPlaylist(name))
            _lastDataIndex = std::max(_lastDataIndex, std::max(index, std::min(timed, lastIndex)));
        // A pipeline starts at the key frame before the asked time, so it first cuts the tail of the
        // segment before. Stored, that tail would later be served as the whole segment.
        if (start == Data::CUT_BY_TIME && _positioned && data.segmentIndex() == -1 &&
            index < std::min(_startSegmentIndex, lastIndex))
        {
            TAVR_TRACE("Data for segment %i %s precedes the start segment %i; Discarding", index, name.c_str(),
                       _startSegmentIndex);
            continue;
        }

        for (SegmentPtr segment : _segments)
        {
            if (segment->playlist == name && segment->index < index && !segment->hasBeenFinished() &&
                !segment->dataEmpty())
            {
                TAVR_TRACE("Received Data for Segment %i %s, finishing previous segment %i", index, name.c_str(),
                           segment->index);
                finishAndMeasure(segment);
            }
        }

        const bool main = isMainPlaylist(name);
        if (main)
            _renditionSeek = false;
        SegmentPtr segment;
        for (;;)
        {
            segment = findSegment(name, index);
            if (!segment.isNull())
                break;
            const int count = segmentCountForPlaylist(name);
            if (!main || count < mainLimit)
            {
                segment = new SimpleSegment(index, name);
                _segments.get().push_back(segment);
                break;
            }
            // Room comes only from readers; a flush or the session's end waits for this thread
            // instead, and what the muxer delivers meanwhile is not wanted any more.
            if (data.outdated() || _shutDown)
            {
                TAVR_DEBUG("Have too many segments buffered for playlist %s (%i) while %s; Discarding",
                           name.c_str(), count, _shutDown ? "shut down" : "its muxer flushes");
                return;
            }
            TAVR_DEBUG("Have too many segments buffered for playlist %s (%i), waiting", name.c_str(), count);
            _waitingWriters.wait(_condition, _mutex);
            TAVR_DEBUG("Playlist %s resuming", name.c_str());
        }

        // Only data past what readers asked for is held back: a rendition that ran far ahead
        // while nothing was read would otherwise fill an asked segment at the throttled pace,
        // below real time. Renditions of one source hold each other back through it, so the
        // index asked of any rendition counts for all of them.
        if (!main && segment->index > _renditionAskedUpTo)
        {
            const Poco::Timestamp start;
            for (;;)
            {
                const Poco::Timestamp::TimeDiff elapsed = start.elapsed();
                if (segmentCountForPlaylist(name) < otherLimit || elapsed >= THROTTLE_BUDGET_US)
                    break;
                TAVR_TRACE("Have too many segments buffered for playlist %s, throttling down", name.c_str());
                // Rounded up, so the last fraction of a millisecond is waited for, not spun away.
                const long remaining = long((THROTTLE_BUDGET_US - elapsed + 999) / 1000);
                _waitingWriters.tryWait(_condition, _mutex, remaining);
            }
        }

        if (_transcoder->transcodingQuirks().pauseSegments && !_outputFirstPlaylists.empty() &&
            !has(_outputFirstPlaylists, name) && !has(_unpausablePlaylists, name) &&
            segment->index >= _unpausedUpTo && !segment->unpausedOnce())
        {
            segment->pause();
        }

        data.readSegmentData(segment->dataEmpty(), [&segment](const unsigned char* bytes, std::size_t size) {
            segment->addData(bytes, size, false);
        });

        if (data.segmentIndex() != -1)
            finishAndMeasure(segment);
    }
}

void RegularTranscodingState::eos(const Set<String>& playlistNames)
{
    for (const String& name : playlistNames)
    {
        TAVR_DEBUG("Received EOS for %s", name.c_str());
        if (isMainPlaylist(name))
            checkForEarlyEnd(name);
        for (SegmentPtr segment : _segments)
        {
            if (segment->playlist == name && !segment->hasBeenFinished())
            {
                TAVR_TRACE("Finishing segment %i %s", segment->index, name.c_str());
                finishAndMeasure(segment);
            }
        }
        _eosPlaylists.insert(name);
        if (has(_outputFirstPlaylists, name))
        {
            _outputFirstPlaylists->clear();
            unpauseAll();
        }
    }
}

void RegularTranscodingState::outputFlushing(const Set<String>&)
{
    // A delivery waiting for room looks at its data again.
    _condition.broadcast();
}

void RegularTranscodingState::receivedSample(const Set<String>& playlistNames, Poco::UInt64 position)
{
    for (const String& name : playlistNames)
    {
        if (isMainPlaylist(name))
        {
            _transcoder->pipelineDidAdvance(position);
            return;
        }
    }
}

bool RegularTranscodingState::error()
{
    Poco::ScopedLock<TranscodingMutex> lock(_mutex);
    return _failed || _dataEndIndex >= 0;
}

void RegularTranscodingState::checkForEarlyEnd(const String& name)
{
    // The duration comes from the file's header; data that stops more than a segment short of it
    // was cut off (a truncated file). What lies beyond can never be filled.
    const int lastIndex = lastSegmentIndex();
    if (_lastDataIndex >= lastIndex - 1)
        return;
    // Without any data since the seek, the data ends before the segment the seek went to.
    const int endIndex = _lastDataIndex >= 0 ? _lastDataIndex : std::max(_startSegmentIndex - 1, 0);
    TAVR_WARNING("Data of %s ended in segment %i (by %.1f s), before segment %i of the announced %.1f s",
                 name.c_str(), endIndex, _topology->segmentStart(endIndex + 1), lastIndex, _topology->duration);
    if (_dataEndIndex < 0)
    {
        const String text =
            Poco::format("The file's data ends before its announced length of %.0f s.", _topology->duration);
        TranscodingErrorBus::instance()->postTranscodingError(text);
        if (!_errorText.empty())
            _errorText.append("\n");
        _errorText.append(text.str());
    }
    _dataEndIndex = endIndex;
    // Readers waiting past the end are answered with the error rather than an empty segment.
    Foundation::List<SegmentPtr> kept;
    for (SegmentPtr segment : _segments)
    {
        if (segment->index <= _dataEndIndex || segment->hasBeenFinished())
        {
            kept.get().push_back(segment);
            continue;
        }
        TAVR_TRACE("Cancelling Segment %i %s past the end of the data", segment->index, segment->playlist.c_str());
        segment->cancel();
    }
    _segments.swap(kept);
}

void RegularTranscodingState::error(const String& text)
{
    TranscodingErrorBus::instance()->postTranscodingError(text);
    TAVR_DEBUG("Receiving error: %s", text.c_str());
    _failed = true;
    // The source's own end-of-stream after a failure reports this again; once is enough.
    if (!_errorText.empty() && text.toLowerCase() == "internal data stream error.")
        return;
    if (!_errorText.empty())
        _errorText.append("\n");
    _errorText.append(text.str());
    Poco::ScopedUnlock<TranscodingMutex> unlock(_mutex);
    shutDown();
}

// --- Requests (HTTP threads) ---

AutoPtr<Segment> RegularTranscodingState::getSegment(const String& name, int index, const String& userAgent,
                                                     bool prepare)
{
    bool move = false;
    AutoPtr<Segment> segment;
    {
        Poco::Mutex::ScopedLock requestLock(_requestMutex);
        Poco::ScopedLock<TranscodingMutex> lock(_mutex);
        segment = findOrMakeSegment(name, index, userAgent, prepare, move);
    }
    // Without either lock: moving the pipeline flushes it, which waits for its streaming
    // threads, and readers of other segments must not wait for that.
    if (move)
        movePipeline();
    return segment;
}

AutoPtr<Segment> RegularTranscodingState::findOrMakeSegment(const String& name, int index, const String& userAgent,
                                                            bool prepare, bool& move)
{
    applyQuirks(userAgent);
    if (_failed)
        return AutoPtr<Segment>();
    if (_dataEndIndex >= 0 && index > _dataEndIndex)
    {
        TAVR_WARNING("Requested segment %i, %s past the end of the data (segment %i)", index, name.c_str(),
                     _dataEndIndex);
        return AutoPtr<Segment>();
    }
    if (prepare)
        _prepared = true;

    if (has(_eosPlaylists, name))
    {
        bool any = false;
        bool allBelow = true;
        for (SegmentPtr segment : _segments)
        {
            if (segment->playlist != name)
                continue;
            any = true;
            if (segment->index >= index)
                allBelow = false;
        }
        if (any && allBelow)
        {
            TAVR_WARNING("Requested segment past EOS, returning empty segment");
            SegmentPtr empty(new SimpleSegment(index, name));
            empty->finish();
            return empty;
        }
    }

    SegmentPtr segment = findSegment(name, index);
    if (!segment.isNull())
        TAVR_LOG("Get Segment %i, %s - returning segment from queue", index, name.c_str());

    if (segment.isNull() && _prepared && !prepare)
    {
        {
            // Released in lock order reversed, retaken request lock first.
            Poco::ScopedUnlock<TranscodingMutex> unlock(_mutex);
            Poco::ScopedUnlock<Poco::Mutex> unlockRequest(_requestMutex);
            Poco::Thread::sleep(PREPARED_MISS_DELAY_MS);
        }
        SegmentPtr missed(new SimpleSegment(index, name));
        missed->cancel();
        return missed;
    }
    if (!prepare)
        _prepared = false;

    const bool main = isMainPlaylist(name);
    if (segment.isNull())
    {
        bool endedHere = false;
        if (!main && has(_eosPlaylists, name))
        {
            endedHere = true;
            for (SegmentPtr stored : _segments)
            {
                if (stored->playlist == name && stored->index >= index)
                    endedHere = false;
            }
        }
        if (endedHere)
        {
            segment = new SimpleSegment(index, name);
            _segments.get().push_back(segment);
            segment->finish();
        }
        else if (main ? hasQueuedSegmentFromMainPlaylist(index) || (_renditionSeek && index == _startSegmentIndex) ||
                            comesSoon(name, index)
                      : !renditionNeedsSeek(name, index))
        {
            TAVR_LOG("Get Segment %i, %s - creating segment", index, name.c_str());
            segment = new SimpleSegment(index, name);
            _segments.get().push_back(segment);
        }
        else
        {
            segment = seek(name, index);
            move = true;
        }
    }

    // A reader waits for it: what comes up to it is not held back. A rendition asked far ahead
    // of where it is made still is, or the video it runs away from piles up in the pipeline.
    if (!main && comesSoon(name, index))
        _renditionAskedUpTo = std::max(_renditionAskedUpTo, index);
    pruneBefore(name, index);

    segment->setFlaggedForRemoval(false);
    unpauseSegmentsWaitingForThisOne(segment, false);

    if (userAgent != _lastUserAgent)
    {
        if (!_lastUserAgent.empty())
        {
            TAVR_DEBUG("Switching user agents, unpausing all segments");
            unpauseAll();
        }
        _lastUserAgent = userAgent;
    }
    return segment;
}

RegularTranscodingState::SegmentPtr RegularTranscodingState::seek(const String& name, int index)
{
    TAVR_DEBUG("Get Segment %i, %s - segment not found, will perform a seek", index, name.c_str());
    {
        Poco::ScopedUnlock<TranscodingMutex> unlock(_mutex);
        _transcoder->disableOutputUntilPositionIsSet();
    }

    Foundation::List<SegmentPtr> taken;
    taken.swap(_segments);
    _renditionAskedUpTo = -1;
    _waitingWriters.wakeAllAndWaitForThemToLeave(_condition, _mutex);
    // What the woken streaming threads stored meanwhile goes the same way.
    taken->splice(taken->end(), _segments.get());

    for (SegmentPtr old : taken)
    {
        old->resetIfPaused();
        // Requests still waiting for this index (another playlist's) or for the next ones (a
        // player that asked ahead, maybe before it asked for this one) are served from the
        // new position too.
        if (!old->finished() && old->dataEmpty() && old->index >= index && old->index <= index + _segmentsAhead &&
            (old->index != index || old->playlist != name))
        {
            TAVR_TRACE("Preserving Segment %i, %s", old->index, old->playlist.c_str());
            _segments.get().push_back(old);
            if (!isMainPlaylist(old->playlist))
                _renditionAskedUpTo = std::max(_renditionAskedUpTo, old->index);
        }
        else
        {
            TAVR_TRACE("Cancelling Segment %i, %s", old->index, old->playlist.c_str());
            old->cancel();
        }
    }
    _eosPlaylists->clear();

    SegmentPtr segment(new SimpleSegment(index, name));
    _segments.get().push_back(segment);
    TAVR_LOG("Get Segment %i, %s - creating segment", index, name.c_str());

    _startSegmentIndex = index;
    _positioned = true;
    _lastDataIndex = -1;
    _keyUnitSegments->clear();
    _renditionSeek = !isMainPlaylist(name);
    _outputFirstPlaylists = playlistsThatNeedToBeOutputFirst();
    _unpausablePlaylists = playlistsThatDoNotNeedToBePaused();
    _unpausedUpTo = 0;

    _positionTarget = seekPosition(index);
    ++_positionsAsked;
    return segment;
}

void RegularTranscodingState::movePipeline()
{
    // One move at a time, each to the position asked for last: seeks asked for while a move was
    // under way end with the pipeline at the latest of them, whichever request makes the move.
    Poco::FastMutex::ScopedLock positioning(_positionMutex);
    double seconds;
    Poco::UInt64 asked;
    {
        Poco::ScopedLock<TranscodingMutex> lock(_mutex);
        if (_positionsMade == _positionsAsked)
            return;
        seconds = _positionTarget;
        asked = _positionsAsked;
    }
    _transcoder->setPosition(seconds);
    Poco::ScopedLock<TranscodingMutex> lock(_mutex);
    _positionsMade = asked;
}

double RegularTranscodingState::seekPosition(int index) const
{
    // Segments cut at key frames begin at one: the seek, which lands on the key unit before its
    // target, goes a little past the boundary, so that a key frame the pipeline stamps a
    // rounding later than its index is still the one it lands on.
    const double start = _topology->segmentStart(index);
    if (_topology->isCutAtKeyFrames() && index > 0)
        return start + double(SegmentBoundaries::KEY_FRAME_ALLOWANCE) / 1e9;
    return index * _segmentDuration;
}

void RegularTranscodingState::pruneBefore(const String& name, int index)
{
    bool anyPast = false;
    const Foundation::List<SegmentPtr> snapshot = _segments;
    for (SegmentPtr past : snapshot)
    {
        if (past->index >= index - _segmentsBehind || !playlistsHaveSameStream(past->playlist, name))
            continue;
        anyPast = true;
        if (!isMainPlaylist(past->playlist))
        {
            TAVR_LOG("Flagging past segment %i, %s for removal", past->index, past->playlist.c_str());
            past->setFlaggedForRemoval(true);
        }
        else
        {
            _segments.get().remove(past);
            TAVR_LOG("Removing past segment %i, %s", past->index, past->playlist.c_str());
            _segments.get().remove_if([&past](const SegmentPtr& other) {
                return other->index <= past->index && other->flaggedForRemoval();
            });
        }
    }
    if (anyPast && isMainPlaylist(name))
        _condition.broadcast();
}

void RegularTranscodingState::segmentHasBeenSentToClient(const AutoPtr<Segment>& sent)
{
    Poco::ScopedLock<TranscodingMutex> lock(_mutex);
    for (SegmentPtr segment : _segments)
    {
        if (static_cast<const Segment*>(segment.get()) == sent.get())
        {
            unpauseSegmentsWaitingForThisOne(segment, true);
            return;
        }
    }
}

void RegularTranscodingState::shutDown()
{
    Poco::ScopedLock<TranscodingMutex> lock(_mutex);
    _shutDown = true;
    cancelAll();
    _segments.get().clear();
    _waitingWriters.wakeAllAndWaitForThemToLeave(_condition, _mutex);
}

bool RegularTranscodingState::supportsEncryption()
{
    return true;
}

bool RegularTranscodingState::hasAnySegments() const
{
    Poco::ScopedLock<TranscodingMutex> lock(_mutex);
    return !_segments.empty();
}

int RegularTranscodingState::startSegmentIndex() const
{
    Poco::ScopedLock<TranscodingMutex> lock(_mutex);
    return _startSegmentIndex;
}

// --- Helpers (TranscodingMutex held) ---

void RegularTranscodingState::applyQuirks(const String& userAgent)
{
    const String agent = userAgent.toLowerCase();
    TranscodingQuirks& quirks = _transcoder->transcodingQuirks();
    // No minimal stream time: it moved the key frame before a seek's position up to that
    // position, and every picture after it, so that a segment reached by a seek began with a key
    // frame. Segments now begin at key frames of their own, and the media keeps its own times
    // (as the subtitles do) however a segment was reached.
    if (contains(agent, "chrome"))
    {
        quirks.accurateSeek = false;
        if (contains(agent, "android"))
            quirks.allowBFrames = false;
    }
    else if (contains(agent, "applecoremedia"))
    {
        quirks.videoToolboxWorkaround = true;
        quirks.accurateSeek = false;
        quirks.pauseSegments = true;
    }
}

bool RegularTranscodingState::isMainPlaylist(const String& name) const
{
    AutoPtr<LiveTopology::Playlist> playlist = _topology->findPlaylist(name);
    return !playlist.isNull() && !playlist->alternative();
}

int RegularTranscodingState::segmentCountForPlaylist(const String& name) const
{
    int count = 0;
    for (SegmentPtr segment : _segments)
    {
        if (segment->playlist == name)
            ++count;
    }
    return count;
}

bool RegularTranscodingState::hasQueuedSegmentFromMainPlaylist(int index) const
{
    for (SegmentPtr segment : _segments)
    {
        if (segment->index == index && isMainPlaylist(segment->playlist))
            return true;
    }
    return false;
}

bool RegularTranscodingState::comesSoon(const String& name, int index) const
{
    // Players that fetch ahead ask for the next segments while one is being made; seeking for
    // them would cancel the one being made. Data comes in order, so they are only waited for.
    if (!_positioned)
        return false;
    int producing = -1;
    for (SegmentPtr segment : _segments)
    {
        if (segment->playlist == name && !segment->dataEmpty() && segment->index > producing)
            producing = segment->index;
    }
    if (producing < 0)
        producing = _startSegmentIndex;
    return index >= producing && index <= producing + _segmentsAhead;
}

void RegularTranscodingState::finishAndMeasure(SegmentPtr segment)
{
    segment->finish();
    // Only whole segments tell a rate; a short last one would overstate it. One cut at a key frame
    // may end that key frame's rounding short of the segment duration.
    const double length = _topology->segmentLength(segment->index);
    const double whole =
        _segmentDuration - (_topology->isCutAtKeyFrames() ? double(SegmentBoundaries::KEY_FRAME_ALLOWANCE) / 1e9 : 0);
    if (!(length > 0) || length < whole || segment->dataEmpty())
        return;
    AutoPtr<LiveTopology::Playlist> playlist = _topology->findPlaylist(segment->playlist);
    if (playlist)
        playlist->notePeakBitrate(int(std::min(double(segment->dataSize()) * 8 / length, double(INT_MAX))));
}

bool RegularTranscodingState::renditionNeedsSeek(const String& name, int index) const
{
    // A rendition normally waits for the variant's request to move the pipeline. Clients that
    // read one playlist at a time (rendition first) would wait for ever where the pipeline never
    // comes: before it was placed at all, before where it started, or after it passed the index.
    if (_topology->findPlaylist(name).isNull())
        return false;
    if (!_positioned || index < _startSegmentIndex)
        return true;
    for (SegmentPtr segment : _segments)
    {
        if (segment->playlist == name && segment->index > index && !segment->dataEmpty())
            return true;
    }
    return false;
}

bool RegularTranscodingState::playlistsHaveSameStream(const String& first, const String& second) const
{
    if (first == second)
        return true;
    AutoPtr<LiveTopology::Playlist> one = _topology->findPlaylist(first);
    AutoPtr<LiveTopology::Playlist> other = _topology->findPlaylist(second);
    if (one.isNull() || other.isNull())
        return false;
    const Set<Topology::Stream*> otherStreams = streamsOf(other);
    for (Topology::Stream* stream : streamsOf(one))
    {
        if (has(otherStreams, stream))
            return true;
    }
    return false;
}

Set<String> RegularTranscodingState::playlistsThatNeedToBeOutputFirst() const
{
    Set<String> names;
    for (const AutoPtr<LiveTopology::Group>& group : _topology->groups)
    {
        if (group->type != Topology::Stream::Audio)
            continue;
        for (const AutoPtr<LiveTopology::Playlist>& playlist : group->playlists)
            names.insert(playlist->playlistName());
    }
    if (names.empty())
    {
        for (const AutoPtr<LiveTopology::MainPlaylistDescription>& description : _topology->mainPlaylistDescriptions)
        {
            if (!description->playlist.isNull())
                names.insert(description->playlist->playlistName());
        }
    }
    return names;
}

Set<String> RegularTranscodingState::playlistsThatDoNotNeedToBePaused() const
{
    Set<String> names;
    for (const AutoPtr<Topology::Muxer>& muxer : _topology->muxers)
    {
        AutoPtr<LiveTopology::LiveMuxer> liveMuxer = muxer.cast<LiveTopology::LiveMuxer>();
        if (liveMuxer.isNull())
            continue;
        bool transcodesVideo = false;
        for (const AutoPtr<Topology::Branch>& branch : liveMuxer->branches)
        {
            if (!branch->profile.isNull() && !branch->profile.cast<VideoTranscodingProfile>().isNull())
                transcodesVideo = true;
        }
        if (!transcodesVideo)
            continue;
        for (const AutoPtr<LiveTopology::Playlist>& playlist : liveMuxer->playlists)
            names.insert(playlist->playlistName());
    }
    return names;
}

void RegularTranscodingState::unpauseSegmentsWaitingForThisOne(const SegmentPtr& segment, bool next)
{
    if (!has(_outputFirstPlaylists, segment->playlist))
        return;
    const int limit = segment->index + (next ? 1 : 0);
    int count = 0;
    for (SegmentPtr other : _segments)
    {
        if (other->index >= limit)
            continue;
        if (other->paused())
        {
            TAVR_TRACE("Unpausing segment %s %i", other->playlist.c_str(), other->index);
            ++count;
        }
        other->unpause();
    }
    if (count > 0)
        TAVR_LOG("Unpaused %i segments", count);
    if (_unpausedUpTo < limit)
        _unpausedUpTo = limit;
}

// The playlists list segmentCount() segments; the last one takes the media's tail.
int RegularTranscodingState::lastSegmentIndex() const
{
    if (_segmentDuration <= 0 || _topology->segmentCount() <= 0)
        return std::numeric_limits<int>::max();
    return _topology->segmentCount() - 1;
}

int RegularTranscodingState::keyUnitSegment(const String& name, Poco::Int32 start, int lastIndex)
{
    auto begun = _keyUnitSegments->find(name);
    if (start == Data::CONTINUES_SEGMENT)
        return begun == _keyUnitSegments->end() ? -1 : begun->second;
    const int index = start > lastIndex ? lastIndex : int(start);
    if (_positioned && index < std::min(_startSegmentIndex, lastIndex))
    {
        // The pipeline starts at the key frame before the asked time: what comes before the
        // segment's own first key unit belongs to the segment before.
        TAVR_TRACE("Key unit of segment %i %s precedes the start segment %i; Discarding", index, name.c_str(),
                   _startSegmentIndex);
        if (begun != _keyUnitSegments->end())
            _keyUnitSegments->erase(begun);
        return -1;
    }
    // The media's tail past its last listed segment stays in that segment.
    if (begun != _keyUnitSegments->end() && index <= begun->second)
        return begun->second;
    // Segments between the one begun last and this one held no key unit (a picture group longer
    // than a segment): they stay empty, and are kept so that asking for them moves nothing.
    const int firstSkipped = begun != _keyUnitSegments->end() ? begun->second + 1 : _startSegmentIndex;
    for (int skipped = firstSkipped; skipped < index; ++skipped)
    {
        if (findSegment(name, skipped).isNull())
            _segments.get().push_back(new SimpleSegment(skipped, name));
    }
    (*_keyUnitSegments)[name] = index;
    // Nothing reaches the segments before it any more.
    for (SegmentPtr segment : _segments)
    {
        if (segment->playlist == name && segment->index < index && !segment->hasBeenFinished())
        {
            TAVR_TRACE("Key unit of segment %i %s finishes segment %i", index, name.c_str(), segment->index);
            finishAndMeasure(segment);
        }
    }
    return index;
}

RegularTranscodingState::SegmentPtr RegularTranscodingState::findSegment(const String& name, int index) const
{
    for (SegmentPtr segment : _segments)
    {
        if (segment->index == index && segment->playlist == name)
            return segment;
    }
    return SegmentPtr();
}

void RegularTranscodingState::unpauseAll()
{
    for (SegmentPtr segment : _segments)
        segment->unpause();
}

void RegularTranscodingState::cancelAll()
{
    for (SegmentPtr segment : _segments)
    {
        TAVR_TRACE("Cancelling Segment %i %s", segment->index, segment->playlist.c_str());
        segment->cancel();
    }
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
