// The transport-stream stage of the regular and I-frame live topologies: the branches go into
// "mpegtsmux2" and every output buffer goes to the delegate with its stream time. Logs the
// throughput. Built on the transcoder's thread; output handled on the application sink's thread.
#pragma once

#include "Server/Transcoding/LiveMuxerSegment.h"
#include "Server/Transcoding/TranscodeStatistics.h"

#include <gst/app/gstappsink.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TsMuxerSegment : public LiveMuxerSegment
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.tsmuxer")

public:
    TsMuxerSegment(GstBin* parent, const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                   const Foundation::WeakPtr<Transcoder::Delegate>& delegate, const TranscodingMutex& mutex,
                   Poco::UInt64 initialSeekTime);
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

    Poco::UInt64 lastOutputTimestamp;
    GstElement* muxerElement = nullptr;
    GstElement* appSink = nullptr;
    TranscodeStatistics statistics;
    Poco::Timestamp::TimeVal lastStatisticsTime;
    Poco::Int32 statisticsCount = 0;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
