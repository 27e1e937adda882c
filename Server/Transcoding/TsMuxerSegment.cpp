#include "Server/Transcoding/TsMuxerSegment.h"

#include "Server/Transcoding/Topology.h"

#include <string>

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

// The kind of stream that caps carry, as the topology names it.
Topology::Stream::Type streamType(GstCaps* caps)
{
    const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
    const char* name = s ? gst_structure_get_name(s) : "";
    if (g_str_has_prefix(name, "video/"))
        return Topology::Stream::Video;
    if (g_str_has_prefix(name, "audio/"))
        return Topology::Stream::Audio;
    return Topology::Stream::Subtitle;
}

const int FIRST_STREAM_PID = 0x41;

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

int TsMuxerSegment::branchPid(GstCaps* caps) const
{
    if (!topologyMuxer || !muxerElement)
        return -1;
    const Topology::Stream::Type type = streamType(caps);
    int index = 0;
    for (const Foundation::AutoPtr<Topology::Branch>& branch : topologyMuxer->branches)
    {
        const int pid = FIRST_STREAM_PID + index++;
        Foundation::AutoPtr<Topology::Stream> stream = branch ? branch->stream.get() : Foundation::AutoPtr<Topology::Stream>();
        if (!stream || stream->type() != type)
            continue;
        GstPad* taken = gst_element_get_static_pad(muxerElement, ("sink_" + std::to_string(pid)).c_str());
        if (!taken)
            return pid;
        gst_object_unref(taken);
    }
    return -1;
}

GstPad* TsMuxerSegment::requestMuxerSinkPad(GstCaps* caps)
{
    if (!muxerElement)
        return nullptr;
    // The branches come ready in any order, and the pipeline is rebuilt after every seek: a PID
    // taken from the branch's place in the muxer keeps each stream under one PID in all the
    // segments of a playlist, where clients expect it.
    const int pid = branchPid(caps);
    if (pid > 0)
    {
        GstPadTemplate* sinkTemplate =
            gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(muxerElement), "sink_%d");
        GstPad* pad = sinkTemplate ? gst_element_request_pad(muxerElement, sinkTemplate,
                                                             ("sink_" + std::to_string(pid)).c_str(), nullptr)
                                   : nullptr;
        if (pad)
            return pad;
    }
    return gst_element_request_pad_simple(muxerElement, "sink_%d");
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
