// The transcoding state of a progressive topology: the receiver reads one continuous stream per
// playlist (the Matroska main stream, an optional WebVTT stream beside it), each a
// BlockingSegment that the muxer fills and one reader drains. A request for the main playlist
// restarts the pipeline at the requested second and starts a new stream. Made by the session;
// streaming threads deliver (the main stream's writer waits for a slow reader holding no
// pipeline lock), HTTP threads ask for streams.
#pragma once

#include "Server/Foundation/List.h"
#include "Server/Transcoding/BlockingSegment.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/TranscodingState.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class SimpleTranscodingState : public TranscodingState
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.stateSimple")

public:
    // Unread bytes of the main stream above which its writer waits.
    static constexpr Poco::UInt64 MAIN_STREAM_MAX_BUFFERED = 10485760;

    SimpleTranscodingState(const Logging::Tag& tag, const Foundation::AutoPtr<Transcoder>& transcoder,
                           const Foundation::AutoPtr<LiveTopology>& topology);

    void newData(const Foundation::Set<Foundation::String>& playlistNames, const Data& data) override;
    void eos(const Foundation::Set<Foundation::String>& playlistNames) override;
    using TranscodingState::error;
    void error(const Foundation::String& text) override;
    void receivedSample(const Foundation::Set<Foundation::String>& playlistNames, Poco::UInt64 position) override;

    // The number is a start position in whole seconds.
    Foundation::AutoPtr<Segment> getSegment(const Foundation::String& playlistName, int index,
                                            const Foundation::String& userAgent, bool prepare) override;
    void segmentHasBeenSentToClient(const Foundation::AutoPtr<Segment>& segment) override;
    void shutDown() override;
    bool supportsEncryption() override;

protected:
    ~SimpleTranscodingState() override;

private:
    typedef Foundation::AutoPtr<BlockingSegment> SegmentPtr;

    bool isMainPlaylist(const Foundation::String& name) const;
    void cancelAll();

    // All below guarded by the TranscodingMutex, except the topology.
    Foundation::List<SegmentPtr> _segments; // in creation order
    const Foundation::AutoPtr<LiveTopology> _topology;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
