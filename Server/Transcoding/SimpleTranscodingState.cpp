/*
 * Hands muxed output to HTTP readers as continuous streams, each tied to a playlist name.
 * getSegment finds or creates a stream and, for the main playlist, moves the transcoder to the
 * requested second; newData fills the stream that carries the playlist's name, and eos finishes
 * it. An error or a shutdown cancels and forgets them all. Both sides share the list of streams
 * under _mutex, which is given up while a restart calls the transcoder and while bytes are
 * written.
 */
#include "Server/Transcoding/SimpleTranscodingState.h"

#include "Server/Transcoding/TranscodingErrorBus.h"
#include "Server/Transcoding/TranscodingQuirks.h"

#include <Poco/ScopedUnlock.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::Set;
using Foundation::String;

SimpleTranscodingState::SimpleTranscodingState(const Logging::Tag& tag, const AutoPtr<Transcoder>& transcoder,
                                               const AutoPtr<LiveTopology>& topology)
    : TranscodingState(tag, transcoder, topology->segmentDuration)
    , _topology(topology)
{
    // Comes last, so that _topology is set before output can be delivered here.
    becomeTranscoderDelegate();
}

SimpleTranscodingState::~SimpleTranscodingState()
{
}

AutoPtr<Segment> SimpleTranscodingState::getSegment(const String& name, int index, const String& userAgent,
                                                    bool /*prepare*/)
{
    Poco::ScopedLock<TranscodingMutex> lock(_mutex);

    TranscodingQuirks& quirks = _transcoder->transcodingQuirks();
    quirks.accurateSeek = false;
    quirks.minimalStreamTime = false;
    // The match ignores case; an Android client leaves useStreamTime as it was.
    if (userAgent.toLowerCase().str().find("android") == std::string::npos)
        quirks.useStreamTime = true;

    if (isMainPlaylist(name))
    {
        {
            Poco::ScopedUnlock<TranscodingMutex> unlock(_mutex);
            _transcoder->disableOutputUntilPositionIsSet();
        }
        cancelAll();
        SegmentPtr segment(new BlockingSegment(index, name, MAIN_STREAM_MAX_BUFFERED));
        // Listed before the position is set: newData can run while the mutex is free below and has
        // to find this stream by name.
        _segments.get().push_back(segment);
        {
            Poco::ScopedUnlock<TranscodingMutex> unlock(_mutex);
            _transcoder->setPosition(double(index));
        }
        return segment;
    }

    // A repeated request gets the stream already running, also one made by newData: with the main
    // stream at 120, early subtitle output is kept under 120, and a later request for subtitles at
    // 120 finds it.
    for (const SegmentPtr& segment : _segments)
    {
        if (segment->playlist == name && segment->index == index)
            return segment;
    }
    SegmentPtr segment(new BlockingSegment(index, name, BlockingSegment::UNLIMITED));
    _segments.get().push_back(segment);
    return segment;
}

// Entered with _mutex held, which the unlock below relies on; it is held again before the next
// name is looked up.
void SimpleTranscodingState::newData(const Set<String>& playlistNames, const Data& data)
{
    if (_failed)
        return;
    for (const String& name : playlistNames)
    {
        SegmentPtr segment;
        for (const SegmentPtr& stored : _segments)
        {
            if (stored->playlist == name)
            {
                segment = stored;
                break;
            }
        }
        if (segment.isNull())
        {
            // Output for a playlist nobody asked for yet joins the running stream's number.
            if (_segments.empty())
                continue;
            segment = new BlockingSegment(_segments->back()->index, name, BlockingSegment::UNLIMITED);
            _segments.get().push_back(segment);
        }
        const bool empty = segment->empty();
        // Released while the segment may hold this thread for a slow reader; the local
        // reference keeps the stream alive if a request drops it meanwhile.
        Poco::ScopedUnlock<TranscodingMutex> unlock(_mutex);
        Foundation::Vector<unsigned char> bytes = data.segmentData(empty);
        segment->addData(bytes);
    }
}

void SimpleTranscodingState::eos(const Set<String>& playlistNames)
{
    for (const SegmentPtr& segment : _segments)
    {
        if (playlistNames->count(segment->playlist) > 0)
            SegmentPtr(segment)->finish();
    }
}

void SimpleTranscodingState::receivedSample(const Set<String>& /*playlistNames*/, Poco::UInt64 position)
{
    _transcoder->pipelineDidAdvance(position);
}

void SimpleTranscodingState::error(const String& text)
{
    TAVR_DEBUG("Receiving error: %s", text.c_str());
    TranscodingErrorBus::instance()->postTranscodingError(text);
    cancelAll();
    // Makes newData drop whatever output still arrives.
    _failed = true;
    _errorText = text;
}

void SimpleTranscodingState::segmentHasBeenSentToClient(const AutoPtr<Segment>& /*segment*/)
{
}

void SimpleTranscodingState::shutDown()
{
    Poco::ScopedLock<TranscodingMutex> lock(_mutex);
    cancelAll();
}

bool SimpleTranscodingState::supportsEncryption()
{
    return false;
}

bool SimpleTranscodingState::isMainPlaylist(const String& name) const
{
    // A name the topology does not know counts as a side stream, so asking for it never restarts
    // the pipeline.
    AutoPtr<LiveTopology::Playlist> playlist = _topology->findPlaylist(name);
    return !playlist.isNull() && !playlist->alternative();
}

// Needs _mutex held. A reader's own reference keeps its stream alive after the list lets go.
void SimpleTranscodingState::cancelAll()
{
    for (SegmentPtr segment : _segments)
        segment->cancel();
    _segments.get().clear();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
