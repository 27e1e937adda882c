// The transport-stream stage of the regular and I-frame live topologies: the branches go into
// "mpegtsmux2" and every output buffer goes to the delegate with its stream time. In a regular
// topology a muxer with video also tells where each media segment begins: at the first key
// unit at or after the segment's start (the topology's boundaries), so that a segment starts a
// decoder on its own however it was reached; once the video has ended, the segments that remain
// begin at the other streams' first buffer in them (audio that runs on past the picture). Logs
// the throughput. Built on the transcoder's thread; output handled on the application sink's
// thread.
#pragma once

#include "Server/Transcoding/LiveMuxerSegment.h"
#include "Server/Transcoding/SegmentBoundaries.h"
#include "Server/Transcoding/TranscodeStatistics.h"

#include <gst/app/gstappsink.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

struct TailStarts;

class TsMuxerSegment : public LiveMuxerSegment
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.tsmuxer")

public:
    // position: seconds of the media where the pipeline was placed.
    TsMuxerSegment(GstBin* parent, const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                   const Foundation::WeakPtr<Transcoder::Delegate>& delegate, const TranscodingMutex& mutex,
                   Poco::UInt64 initialSeekTime, double position = 0.0);
    ~TsMuxerSegment() override;

    GstPad* requestMuxerSinkPad(GstCaps* caps) override;
    void unlinkElements() override;
    void printStatistics();
    // True when the live muxer belongs to an I-frame topology.
    bool iFrameMuxer() const;

    Logging::Tag tavr_getLoggingTag() const { return getLoggingTag(); }

protected:
    // One pulled sample: timestamps checked, counted and delivered. The sample stays the caller's.
    void handleSample(GstSample* sample) override;
    // 0x41 plus the place of the first branch of the caps' kind whose PID is still free; -1 when
    // no branch of that kind is left.
    int branchPid(GstCaps* caps) const;
    // Has the muxer mark, in front of the video key unit that begins a media segment, where its
    // output must be cut (see SegmentStarts in the source).
    void markSegmentStarts(GstPad* videoSink);
    static GstPadProbeReturn _segmentStartProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self);

    Poco::UInt64 lastOutputTimestamp;
    GstElement* muxerElement = nullptr;
    GstElement* appSink = nullptr;
    TranscodeStatistics statistics;
    Poco::Timestamp::TimeVal lastStatisticsTime;
    Poco::Int32 statisticsCount = 0;
    // Where the media segments begin when the output is cut at video key units; empty when it
    // is filed by its stream time.
    SegmentBoundaries keyUnitBoundaries;
    // What the next output sample begins, as Data::startsSegment tells it; set from the
    // muxer's marks. Touched on the application sink's thread only.
    Poco::Int32 nextSegmentStart = Transcoder::Delegate::Data::CONTINUES_SEGMENT;
    // Where the segments begin after the video's end; shared with the sink pads' probes. Empty
    // when the output is not cut at video key units.
    std::shared_ptr<TailStarts> tailStarts;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
