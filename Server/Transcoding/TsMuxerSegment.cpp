#include "Server/Transcoding/TsMuxerSegment.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

// GStreamer's time format: hours unpadded, the rest zero-padded.
Foundation::String clockText(GstClockTime time)
{
    char text[48];
    snprintf(text, sizeof text, "%u:%02u:%02u.%09u", GST_TIME_ARGS(time));
    return Foundation::String(text);
}

} // namespace

TsMuxerSegment::TsMuxerSegment(GstBin* bin, const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                               const Foundation::WeakPtr<Transcoder::Delegate>& target, const TranscodingMutex& mutex,
                               Poco::UInt64 seekTime)
    : LiveMuxerSegment(bin, muxer, target, mutex, seekTime), lastOutputTimestamp(GST_CLOCK_TIME_NONE),
      lastStatisticsTime(Poco::Timestamp().epochMicroseconds())
{
    muxerElement = createElement("mpegtsmux2");
    if (muxerElement)
    {
        addElement(muxerElement, false);
        Foundation::AutoPtr<LiveTopology> topology = muxer ? muxer->topology() : Foundation::AutoPtr<LiveTopology>();
        if (topology && topology->segmentDuration >= 5.0)
            g_object_set(muxerElement, "pat-interval", guint(90000), "pmt-interval", guint(90000), nullptr);
        if (iFrameMuxer())
            g_object_set(muxerElement, "pat-interval", guint(1), "pmt-interval", guint(1), nullptr);
    }
    appSink = makeAppSink(G_CALLBACK(&LiveMuxerSegment::_newSample), G_CALLBACK(&LiveMuxerSegment::_eos));
    linkElements(muxerElement, appSink, true);
}

TsMuxerSegment::~TsMuxerSegment() = default;

bool TsMuxerSegment::iFrameMuxer() const
{
    Foundation::AutoPtr<LiveTopology::LiveMuxer> live = muxer();
    if (!live)
        return false;
    Foundation::AutoPtr<LiveTopology> topology = live->topology();
    return topology && topology->type == LiveTopology::IFrame;
}

GstPad* TsMuxerSegment::requestMuxerSinkPad(GstCaps*)
{
    return muxerElement ? gst_element_request_pad_simple(muxerElement, "sink_%d") : nullptr;
}

void TsMuxerSegment::unlinkElements()
{
    MuxerSegment::unlinkElements();
    if (muxerElement && appSink)
        gst_element_unlink(muxerElement, appSink);
}

void TsMuxerSegment::handleSample(GstSample* sample)
{
    receivedSample(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer)
        return;
    GstClockTime dts = GST_BUFFER_DTS(buffer);
    GstClockTime output = GST_CLOCK_TIME_IS_VALID(dts) ? dts : GST_BUFFER_PTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(dts) && GST_CLOCK_TIME_IS_VALID(lastOutputTimestamp) && output < lastOutputTimestamp)
        TAVR_WARNING("Received non-monotonous DTS (previous: %s, current: %s", clockText(lastOutputTimestamp).c_str(),
                     clockText(output).c_str());
    lastOutputTimestamp = output;
    statistics.update(output, gst_buffer_get_size(buffer));
    statistics.beginPause();
    sendData(SampleData(sample));
    statistics.endPause();
    printStatistics();
}

void TsMuxerSegment::printStatistics()
{
    Foundation::String line =
        statistics.statisticsLine(lastStatisticsTime, statisticsCount, Poco::Timestamp().epochMicroseconds());
    if (!line.empty())
        TAVR_INFO("%s", line.c_str());
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
