/*
 * Cuts each delivery of the pipeline into tables and key frame and files the key frame under an
 * index computed from its timestamp. newData fills _initSegment once and passes the rest to
 * _queue; getSegment answers from the same two. Seeks leave the calling thread through
 * seekToSegment and reach the transcoder in seekToPosition. Error, shutdown and destruction all
 * end in _queue.shutDown, called with _mutex held.
 */
#include "Server/Transcoding/IFrameTranscodingState.h"

#include "Server/Foundation/AsyncExecutor.h"

#include <Poco/ScopedUnlock.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::Set;
using Foundation::String;

// _queue receives *this before the constructor has finished, and the inherited _mutex, which
// exists by then because base classes are built first.
IFrameTranscodingState::IFrameTranscodingState(const Logging::Tag& tag, const AutoPtr<Transcoder>& transcoder,
                                               double segmentDuration, const String& playlistName)
    : TranscodingState(tag, transcoder, segmentDuration)
    , _playlistName(playlistName)
    , _initSegment(new SimpleSegment(INIT_SEGMENT_INDEX, playlistName))
    , _queue(*this, _mutex, playlistName, WINDOW)
{
}

IFrameTranscodingState::~IFrameTranscodingState()
{
    try
    {
        // Runs while _queue still exists, since members are destroyed after this body. A Poco
        // exception is caught because one leaving a destructor would end the process.
        shutDown();
    }
    catch (const Poco::Exception& exception)
    {
        TAVR_ERROR("Shut-down of a deleted state failed: %s", exception.displayText().c_str());
    }
}

AutoPtr<Segment> IFrameTranscodingState::getSegment(const String& /*playlistName*/, int index,
                                                    const String& /*userAgent*/, bool /*prepare*/)
{
    // The initialisation segment bypasses the queue, so asking for it pauses no other transcoder.
    if (index == INIT_SEGMENT_INDEX)
        return _initSegment;
    _transcoder->temporarilyPauseOtherTranscodersFromSameClient(PAUSE_OTHERS_MS);
    return _queue.getSegment(index);
}

void IFrameTranscodingState::newData(const Set<String>& /*playlistNames*/, const Data& data)
{
    Foundation::Vector<unsigned char> bytes = data.segmentData(true);
    const Poco::UInt64 timestamp = data.timestamp();
    const Poco::UInt64 segmentLength = Poco::UInt64(_segmentDuration * 1000000000.0);
    // The second test keeps the division below from dividing by zero. Timestamps are in
    // nanoseconds: with segments of 2 s, 7500000000 / 2000000000 gives index 3.
    if (timestamp == ~Poco::UInt64(0) || segmentLength == 0)
    {
        // Dividing "no time" would make up an index far away.
        TAVR_WARNING("Data didn't have any timestamp or index; Discarding");
        return;
    }
    const int index = int(timestamp / segmentLength);
    // Exactly INIT_SEGMENT_SIZE bytes are refused as well, since nothing would remain after the
    // tables are cut off.
    if (bytes.size() <= INIT_SEGMENT_SIZE)
    {
        TAVR_WARNING("Segment with index %i too small (%i bytes)", index, int(bytes.size()));
        return;
    }
    AutoPtr<SimpleSegment> init = _initSegment;
    if (!init->hasBeenFinished())
    {
        Foundation::Vector<unsigned char> tables;
        tables->assign(bytes.begin(), bytes.begin() + INIT_SEGMENT_SIZE);
        init->addData(tables, true);
    }
    // Done for every delivery, not just the one that filled _initSegment, so each has to begin
    // with its two table packets.
    bytes->erase(bytes.begin(), bytes.begin() + INIT_SEGMENT_SIZE);
    _queue.addSegmentData(index, bytes);
}

void IFrameTranscodingState::eos(const Set<String>& /*playlistNames*/)
{
    _queue.eos();
}

void IFrameTranscodingState::error(const String& /*text*/)
{
    // The caller must hold _mutex. It is released here so that shutDown can take it itself, and is
    // locked again on return; other threads may get in between.
    Poco::ScopedUnlock<TranscodingMutex> unlock(_mutex);
    shutDown();
}

void IFrameTranscodingState::receivedSample(const Set<String>& /*playlistNames*/, Poco::UInt64 /*position*/)
{
}

void IFrameTranscodingState::segmentHasBeenSentToClient(const AutoPtr<Segment>& /*segment*/)
{
}

void IFrameTranscodingState::shutDown()
{
    Poco::ScopedLock<TranscodingMutex> lock(_mutex);
    _queue.shutDown();
}

bool IFrameTranscodingState::supportsEncryption()
{
    return false;
}

void IFrameTranscodingState::seekToSegment(int index)
{
    // The seek holds the state alive; a dying state seeks no more.
    if (!retain())
        return;
    // The closure's copy of this pointer keeps the state alive until the worker has run the seek.
    AutoPtr<IFrameTranscodingState> self(this);
    const double seconds = index * _segmentDuration;
    Foundation::AsyncExecutor::defaultExecutor().run([self, seconds] {
        AutoPtr<IFrameTranscodingState> state = self;
        state->seekToPosition(seconds);
    });
}

void IFrameTranscodingState::disableOutputUntilSeekIsComplete()
{
    _transcoder->disableOutputUntilPositionIsSet();
}

Logging::Tag IFrameTranscodingState::getLoggingTag() const
{
    return _tag;
}

void IFrameTranscodingState::seekToPosition(double seconds)
{
    // Takes no lock of its own, so the worker thread enters setPosition without _mutex.
    _transcoder->setPosition(seconds);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
