#include "Server/Transcoding/TsMuxerSegment.h"

#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/Topology.h"

#include <gst/video/video.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

// Where the segments begin once the video has ended (see TsMuxerSegment.h). Shared by the
// probes on the muxer's sink pads, which run on their streams' threads.
struct TailStarts
{
    Foundation::AutoPtr<LiveTopology> topology;
    Poco::Int64 placedSegment; // the segment that holds the position the pipeline was placed at
    std::mutex mutex;          // guards the fields below
    GstClockTime lastVideoTime = GST_CLOCK_TIME_NONE; // the latest picture's stream time
    bool videoEnded = false;
    Poco::Int64 lastMarked = -1; // the latest segment asked for since the video ended
};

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

// Where the media segments begin on the muxer's video input: at the first key unit whose stream
// time lies in a later segment than the one begun last. Passed-through video is cut at its own
// key frames, so each segment begins at one; on the grid of a transcoded variant, a segment whose
// time held no key unit would begin nowhere and stay empty. Owned by the pad probe.
struct SegmentStarts
{
    SegmentBoundaries boundaries;
    Poco::Int64 lastStarted; // -1 before the first
};

void freeSegmentStarts(gpointer data)
{
    delete static_cast<SegmentStarts*>(data);
}

GstPadProbeReturn segmentStartProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    SegmentStarts* starts = static_cast<SegmentStarts*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_FLUSH)
    {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP)
            starts->lastStarted = -1;
        return GST_PAD_PROBE_OK;
    }
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
        return GST_PAD_PROBE_OK;
    const GstClockTime streamTime = GstUtils::bufferStreamTime(pad, buffer);
    if (!GST_CLOCK_TIME_IS_VALID(streamTime))
        return GST_PAD_PROBE_OK;
    const Poco::Int64 index = starts->boundaries.segmentOfKeyUnit(streamTime);
    if (index <= starts->lastStarted || index > G_MAXINT32)
        return GST_PAD_PROBE_OK;
    starts->lastStarted = index;
    // Serialised: the muxer takes it right before this key unit, writes its PAT and PMT in front
    // of it and passes the mark on in front of its packets. No running time: the mark belongs to
    // the next key unit, which is this one.
    gst_pad_send_event(pad, gst_video_event_new_downstream_force_key_unit(
                                GST_BUFFER_PTS(buffer), streamTime, GST_CLOCK_TIME_NONE, TRUE, guint(index)));
    return GST_PAD_PROBE_OK;
}

typedef std::shared_ptr<TailStarts> TailPointer;

void freeTail(gpointer data)
{
    delete static_cast<TailPointer*>(data);
}

// Has the muxer begin segment `index` at the first buffer of any stream from the segment's start
// on, with PAT and PMT in front. Serialised on the stream's own pad; the time is the pad's
// running time, which the muxer compares across its streams.
void markTailSegment(GstPad* pad, const TailStarts& tail, Poco::Int64 index)
{
    const GstClockTime start = GstClockTime(tail.topology->segmentStart(int(index)) * GST_SECOND + 0.5);
    GstClockTime runningTime = 0;
    GstEvent* sticky = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (sticky)
    {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(sticky, &segment);
        // Past the segment's stop as well (the video's segment may end with the video). A start
        // before the segment's own: the first buffer that comes.
        guint64 position = 0;
        guint64 running = 0;
        if (gst_segment_position_from_stream_time_full(segment, GST_FORMAT_TIME, start, &position) == 1 &&
            gst_segment_to_running_time_full(segment, GST_FORMAT_TIME, position, &running) == 1)
            runningTime = running;
        gst_event_unref(sticky);
    }
    gst_pad_send_event(pad, gst_video_event_new_downstream_force_key_unit(GST_CLOCK_TIME_NONE, start, runningTime,
                                                                          TRUE, guint(index)));
}

// On the video input: the latest picture's time, and at the video's end the segment after it.
// The mark goes in before the end of stream, so the muxer holds it before it takes any buffer
// of another stream from past the last picture.
GstPadProbeReturn videoTailProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    TailStarts& tail = **static_cast<TailPointer*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
    {
        const GstClockTime time = GstUtils::bufferStreamTime(pad, GST_PAD_PROBE_INFO_BUFFER(info));
        std::lock_guard<std::mutex> lock(tail.mutex);
        if (GST_CLOCK_TIME_IS_VALID(time) &&
            (!GST_CLOCK_TIME_IS_VALID(tail.lastVideoTime) || time > tail.lastVideoTime))
            tail.lastVideoTime = time;
        return GST_PAD_PROBE_OK;
    }
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event)
        return GST_PAD_PROBE_OK;
    Poco::Int64 next = -1;
    {
        std::lock_guard<std::mutex> lock(tail.mutex);
        if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
        {
            tail.lastVideoTime = GST_CLOCK_TIME_NONE;
            tail.videoEnded = false;
            tail.lastMarked = -1;
            return GST_PAD_PROBE_OK;
        }
        if (GST_EVENT_TYPE(event) != GST_EVENT_EOS || tail.videoEnded)
            return GST_PAD_PROBE_OK;
        tail.videoEnded = true;
        // Not before the segment the pipeline was placed at: what comes before it is dropped, and
        // a mark there would make the first buffer of that segment part of the one before.
        next = tail.placedSegment;
        if (GST_CLOCK_TIME_IS_VALID(tail.lastVideoTime))
            next = std::max<Poco::Int64>(
                next, tail.topology->segmentIndexAt(double(tail.lastVideoTime) / GST_SECOND) + 1);
        tail.lastMarked = next;
    }
    if (next < tail.topology->segmentCount())
        markTailSegment(pad, tail, next);
    return GST_PAD_PROBE_OK;
}

// On the other inputs: once the video has ended, each later segment begins at their buffers.
// A buffer's probe runs only after the muxer took the one before, which, past the last picture,
// it cannot do before the video's end has come; so no buffer past it goes by unmarked.
GstPadProbeReturn tailProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    TailStarts& tail = **static_cast<TailPointer*>(data);
    const GstClockTime time = GstUtils::bufferStreamTime(pad, GST_PAD_PROBE_INFO_BUFFER(info));
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return GST_PAD_PROBE_OK;
    Poco::Int64 index = -1;
    {
        std::lock_guard<std::mutex> lock(tail.mutex);
        if (!tail.videoEnded)
            return GST_PAD_PROBE_OK;
        index = tail.topology->segmentIndexAt(double(time) / GST_SECOND);
        if (index <= tail.lastMarked)
            return GST_PAD_PROBE_OK;
        tail.lastMarked = index;
    }
    markTailSegment(pad, tail, index);
    return GST_PAD_PROBE_OK;
}

// The muxers of regular topologies with video cut at key units; I-frame and progressive
// topologies cut otherwise (no boundaries).
SegmentBoundaries keyUnitCuts(const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer)
{
    Foundation::AutoPtr<LiveTopology> topology = muxer ? muxer->topology() : Foundation::AutoPtr<LiveTopology>();
    if (!topology || topology->type != LiveTopology::Regular || !(topology->segmentDuration > 0))
        return SegmentBoundaries();
    for (const Foundation::AutoPtr<Topology::Branch>& branch : muxer->branches)
    {
        Foundation::AutoPtr<Topology::Stream> stream = branch ? branch->stream.get() : Foundation::AutoPtr<Topology::Stream>();
        if (stream && stream->type() == Topology::Stream::Video)
            return topology->boundaries();
    }
    return SegmentBoundaries();
}

} // namespace

TsMuxerSegment::TsMuxerSegment(GstBin* bin, const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                               const Foundation::WeakPtr<Transcoder::Delegate>& target, const TranscodingMutex& mutex,
                               Poco::UInt64 seekTime, double position)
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
    keyUnitBoundaries = keyUnitCuts(muxer);
    if (!keyUnitBoundaries.empty())
    {
        tailStarts = std::make_shared<TailStarts>();
        tailStarts->topology = muxer->topology();
        tailStarts->placedSegment = tailStarts->topology->segmentIndexAt(position);
    }
    GstPad* sinkPad = appSink && !keyUnitBoundaries.empty() ? gst_element_get_static_pad(appSink, "sink") : nullptr;
    if (sinkPad)
    {
        gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &TsMuxerSegment::_segmentStartProbe, this,
                          nullptr);
        gst_object_unref(sinkPad);
    }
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
    GstPad* pad = nullptr;
    if (pid > 0)
    {
        GstPadTemplate* sinkTemplate =
            gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(muxerElement), "sink_%d");
        if (sinkTemplate)
            pad = gst_element_request_pad(muxerElement, sinkTemplate, ("sink_" + std::to_string(pid)).c_str(),
                                          nullptr);
    }
    if (!pad)
        pad = gst_element_request_pad_simple(muxerElement, "sink_%d");
    if (pad && streamType(caps) == Topology::Stream::Video)
        markSegmentStarts(pad);
    if (pad && tailStarts)
    {
        const bool video = streamType(caps) == Topology::Stream::Video;
        gst_pad_add_probe(pad,
                          video ? GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                  GST_PAD_PROBE_TYPE_EVENT_FLUSH)
                                : GST_PAD_PROBE_TYPE_BUFFER,
                          video ? videoTailProbe : tailProbe, new TailPointer(tailStarts), freeTail);
    }
    return pad;
}

void TsMuxerSegment::markSegmentStarts(GstPad* videoSink)
{
    if (keyUnitBoundaries.empty())
        return;
    gst_pad_add_probe(videoSink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      segmentStartProbe, new SegmentStarts{keyUnitBoundaries, -1}, freeSegmentStarts);
}

GstPadProbeReturn TsMuxerSegment::_segmentStartProbe(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    guint count = 0;
    if (event && gst_video_event_is_force_key_unit(event) &&
        gst_video_event_parse_downstream_force_key_unit(event, nullptr, nullptr, nullptr, nullptr, &count))
        static_cast<TsMuxerSegment*>(self)->nextSegmentStart = Poco::Int32(count);
    return GST_PAD_PROBE_OK;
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
    Poco::Int32 startsSegment = Transcoder::Delegate::Data::CUT_BY_TIME;
    if (!keyUnitBoundaries.empty())
    {
        startsSegment = nextSegmentStart;
        nextSegmentStart = Transcoder::Delegate::Data::CONTINUES_SEGMENT;
    }
    sendData(SampleData(sample, startsSegment));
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
