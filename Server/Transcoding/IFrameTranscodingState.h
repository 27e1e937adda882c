// The transcoding state of an I-frame topology: its pipeline delivers one key frame at a time as
// transport stream; the first two packets of the first delivery make the initialisation segment
// (number 999999999), and a SegmentQueue hands out the key frames as numbered segments, moving
// the pipeline where the receiver scrubs to. Made by the session; streaming threads deliver under
// the pipeline's TranscodingMutex, HTTP threads ask for segments, seeks run on the worker pool.
#pragma once

#include "Server/Transcoding/SegmentQueue.h"
#include "Server/Transcoding/SegmentQueueDelegate.h"
#include "Server/Transcoding/SimpleSegment.h"
#include "Server/Transcoding/TranscodingState.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class IFrameTranscodingState : public TranscodingState, public SegmentQueueDelegate
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.stateIFrame")

public:
    // The number of the initialisation segment.
    static constexpr int INIT_SEGMENT_INDEX = 999999999;
    // Two transport-stream packets: the tables the initialisation segment carries.
    static constexpr size_t INIT_SEGMENT_SIZE = 376;
    // Segments of the queue's range.
    static constexpr int WINDOW = 40;
    // How long each request pauses the client's other transcoders.
    static constexpr int PAUSE_OTHERS_MS = 1000;

    IFrameTranscodingState(const Logging::Tag& tag, const Foundation::AutoPtr<Transcoder>& transcoder,
                           double segmentDuration, const Foundation::String& playlistName);

    void newData(const Foundation::Set<Foundation::String>& playlistNames, const Data& data) override;
    void eos(const Foundation::Set<Foundation::String>& playlistNames) override;
    using TranscodingState::error;
    void error(const Foundation::String& text) override;
    void receivedSample(const Foundation::Set<Foundation::String>& playlistNames, Poco::UInt64 position) override;

    Foundation::AutoPtr<Segment> getSegment(const Foundation::String& playlistName, int index,
                                            const Foundation::String& userAgent, bool prepare) override;
    void segmentHasBeenSentToClient(const Foundation::AutoPtr<Segment>& segment) override;
    void shutDown() override;
    bool supportsEncryption() override;

    // Runs the seek on the worker pool and returns at once.
    void seekToSegment(int index) override;
    void disableOutputUntilSeekIsComplete() override;
    Logging::Tag getLoggingTag() const override;

    void seekToPosition(double seconds);

protected:
    ~IFrameTranscodingState() override;

private:
    const Foundation::String _playlistName;
    const Foundation::AutoPtr<SimpleSegment> _initSegment;
    SegmentQueue _queue; // guarded by the TranscodingMutex
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
