/*
 * Carries samples, data, end of stream and flushes from a GStreamer application sink to the
 * transcoder's delegate. The sink's signals and a pad probe enter through static callbacks, which
 * turn the user pointer back into the segment and stop exceptions from reaching GStreamer. Pulled
 * samples go to the derived class's handler, while end of stream and flushes go straight to the
 * sending methods. Those methods collect the playlist names first, then take the mutex and look up
 * the delegate under it. Flush start and stop drive one flag, which each delivery consults when
 * asked whether it is outdated.
 */
#include "Server/Transcoding/LiveMuxerSegment.h"

#include <gst/app/gstappsink.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

// --- SampleData

LiveMuxerSegment::SampleData::SampleData(GstSample* s, Poco::Int32 startsSegment)
    : sample(s ? gst_sample_ref(s) : nullptr), segmentStart(startsSegment)
{
}

LiveMuxerSegment::SampleData::~SampleData()
{
    // Gives back the reference taken in the constructor; a null sample took none.
    if (sample)
        gst_sample_unref(sample);
}

// Gives an empty vector when there is no sample or buffer or the mapping fails, so a caller cannot
// tell these from a buffer of no bytes.
Foundation::Pick<Foundation::Vector<unsigned char>> LiveMuxerSegment::SampleData::segmentData(bool) const
{
    Foundation::Vector<unsigned char> bytes;
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ))
    {
        // The bytes have to be copied before the unmap, after which map.data is no longer valid.
        bytes->assign(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
    }
    return Foundation::Pick<Foundation::Vector<unsigned char>>(bytes);
}

// Calls the reader exactly once in each case, with null and 0 when there is nothing to lend. The
// pointer is valid only during that call, so a reader that needs the bytes later must copy them.
void LiveMuxerSegment::SampleData::readSegmentData(
    bool, const std::function<void(const unsigned char*, std::size_t)>& read) const
{
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
    {
        read(nullptr, 0);
        return;
    }
    // Unmapped even when the reader throws.
    struct Mapped
    {
        GstBuffer* buffer;
        GstMapInfo& map;
        ~Mapped() { gst_buffer_unmap(buffer, &map); }
    } mapped{buffer, map};
    read(map.data, map.size);
}

Poco::UInt64 LiveMuxerSegment::SampleData::timestamp() const
{
    return LiveMuxerSegment::streamTime(sample);
}

namespace {

// One delivery as the delegate sees it: the muxer's data, outdated while the muxer flushes.
class DeliveredData : public Transcoder::Delegate::Data
{
public:
    // Keeps references, not copies: the object must not outlive the data or the muxer segment, and
    // serves for the length of one newData call. Because the flag is a reference too, outdated()
    // answers for the moment of asking; a flush that starts after the wrapping still shows.
    DeliveredData(const Transcoder::Delegate::Data& data, const bool& flushing) : _data(data), _flushing(flushing) {}

    Foundation::Pick<Foundation::Vector<unsigned char>> segmentData(bool first) const override
    {
        return _data.segmentData(first);
    }
    void readSegmentData(bool first, const std::function<void(const unsigned char*, std::size_t)>& read) const override
    {
        _data.readSegmentData(first, read);
    }
    Poco::UInt64 timestamp() const override { return _data.timestamp(); }
    Poco::Int32 segmentIndex() const override { return _data.segmentIndex(); }
    Poco::Int32 startsSegment() const override { return _data.startsSegment(); }
    bool outdated() const override { return _flushing || _data.outdated(); }

private:
    const Transcoder::Delegate::Data& _data;
    const bool& _flushing; // the muxer's flag, read under the TranscodingMutex
};

} // namespace

// --- LiveMuxerSegment

LiveMuxerSegment::LiveMuxerSegment(GstBin* bin, const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                                   const Foundation::WeakPtr<Transcoder::Delegate>& target,
                                   const TranscodingMutex& mutex, Poco::UInt64 seekTime)
    : MuxerSegment(bin, muxer.cast<Topology::Muxer>()), delegate(target), lastAdvancePosition(GST_CLOCK_TIME_NONE),
      transcodingMutex(mutex), initialSeekTime(seekTime)
{
}

LiveMuxerSegment::~LiveMuxerSegment() = default;

Foundation::AutoPtr<LiveTopology::LiveMuxer> LiveMuxerSegment::muxer() const
{
    return topologyMuxer.cast<LiveTopology::LiveMuxer>();
}

// Null playlists are skipped, and playlists of the same name yield one entry, as the result is a
// set. Without a live muxer the set is empty.
Foundation::Pick<Foundation::Set<Foundation::String>> LiveMuxerSegment::playlistNames() const
{
    Foundation::Set<Foundation::String> names;
    Foundation::AutoPtr<LiveTopology::LiveMuxer> live = muxer();
    if (live)
        for (const Foundation::AutoPtr<LiveTopology::Playlist>& playlist : live->playlists)
            if (playlist)
                names.insert(playlist->playlistName());
    return Foundation::Pick<Foundation::Set<Foundation::String>>(names);
}

// Converts through the sample's own segment. For a segment with start 10 s, time 0 and normal
// rate, a PTS of 12 s gives a stream time of 2 s. A timestamp outside the segment has no stream
// time, and GStreamer returns GST_CLOCK_TIME_NONE for it.
Poco::UInt64 LiveMuxerSegment::streamTime(GstSample* sample)
{
    GstSegment* segment = sample ? gst_sample_get_segment(sample) : nullptr;
    if (!segment || segment->format != GST_FORMAT_TIME)
        return GST_CLOCK_TIME_NONE;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer)
        return GST_CLOCK_TIME_NONE;
    // The decode timestamp stands in only when the PTS is missing; it may be invalid as well,
    // hence the test that follows.
    GstClockTime time = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return GST_CLOCK_TIME_NONE;
    return gst_segment_to_stream_time(segment, GST_FORMAT_TIME, time);
}

void LiveMuxerSegment::receivedSample(GstSample* sample)
{
    Poco::UInt64 time = streamTime(sample);
    // A sample without a usable time is not reported here at all, so the delegate never gets
    // GST_CLOCK_TIME_NONE from this call.
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return;
    Foundation::Set<Foundation::String> names(playlistNames());
    Poco::ScopedLock<TranscodingMutex> lock(transcodingMutex);
    // Looked up under the mutex, because the live transcoder may clear the delegate while holding
    // it. The local pointer is then used for the whole call.
    Foundation::AutoPtr<Transcoder::Delegate> target = delegate.get();
    if (target)
        target->receivedSample(names, time);
}

void LiveMuxerSegment::sendData(const Transcoder::Delegate::Data& data)
{
    Foundation::Set<Foundation::String> names(playlistNames());
    Poco::ScopedLock<TranscodingMutex> lock(transcodingMutex);
    Foundation::AutoPtr<Transcoder::Delegate> target = delegate.get();
    // The wrapper is a temporary that ends with this statement, so the delegate must not keep a
    // reference to it.
    if (target)
        target->newData(names, DeliveredData(data, flushing));
}

void LiveMuxerSegment::sendEos()
{
    Foundation::Set<Foundation::String> names(playlistNames());
    Poco::ScopedLock<TranscodingMutex> lock(transcodingMutex);
    Foundation::AutoPtr<Transcoder::Delegate> target = delegate.get();
    if (target)
        target->eos(names);
}

void LiveMuxerSegment::flushSeen(bool starts)
{
    Foundation::Set<Foundation::String> names(playlistNames());
    Poco::ScopedLock<TranscodingMutex> lock(transcodingMutex);
    // Set before the delegate is told, so that data it still holds from a running delivery already
    // answers outdated when outputFlushing arrives. It is also kept up to date when no delegate is
    // left.
    flushing = starts;
    // The end of a flush only clears the flag; the delegate hears of starts alone.
    if (!starts)
        return;
    Foundation::AutoPtr<Transcoder::Delegate> target = delegate.get();
    if (target)
        target->outputFlushing(names);
}

// A stream that ends without output is reported like any other end, so the delegate still gets its
// eos.
void LiveMuxerSegment::eosBeforeAnyData()
{
    sendEos();
}

// Does nothing by default; a derived class that follows the main stream's position overrides it.
void LiveMuxerSegment::onPipelineDidAdvance(Poco::UInt64) {}

// The handlers receive this as a LiveMuxerSegment pointer, so a derived class's own handler must
// cast the gpointer to this type before going further down. No reference is taken for them: the
// segment has to stay alive as long as the sink can emit signals.
GstElement* LiveMuxerSegment::makeAppSink(GCallback newSample, GCallback eos)
{
    GstElement* sink = createElement("appsink");
    if (!sink)
        return nullptr;
    // Without sync, samples are handed over as they arrive instead of at their clock time; without
    // async, the change to PAUSED does not wait for a first sample to reach this sink.
    g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
    addElement(sink, false);
    // An appsink emits no new-sample signal by default; without this the handler connected below
    // would not run.
    gst_app_sink_set_emit_signals(GST_APP_SINK(sink), TRUE);
    g_signal_connect(sink, "new-sample", newSample, this);
    g_signal_connect(sink, "eos", eos, this);
    watchFlushes(sink);
    return sink;
}

// The pad reference from gst_element_get_static_pad is released at the end, while the probe stays
// on the pad. If the sink has no such pad, flushes go unnoticed and the flag stays false.
void LiveMuxerSegment::watchFlushes(GstElement* sink)
{
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    if (!pad)
        return;
    // Runs before the sink handles the flush: its handling waits for the streaming thread,
    // which may be waiting in the delegate for room that only a reader can make.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, &LiveMuxerSegment::_flushProbe, this, nullptr);
    gst_object_unref(pad);
}

// Only watches: each path returns GST_PAD_PROBE_OK, so the event travels on to the sink even when
// the delegate has thrown. Runs on the thread that sends the flush.
GstPadProbeReturn LiveMuxerSegment::_flushProbe(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event)
        return GST_PAD_PROBE_OK;
    // GStreamer's C code calls this function, and an exception must not unwind through C frames;
    // the same holds for the two signal handlers below.
    try
    {
        if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START)
            static_cast<LiveMuxerSegment*>(self)->flushSeen(true);
        else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
            static_cast<LiveMuxerSegment*>(self)->flushSeen(false);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in %s: %s", "flush probe", e.what());
    }
    return GST_PAD_PROBE_OK;
}

void LiveMuxerSegment::_eos(GstElement*, gpointer self)
{
    try
    {
        static_cast<LiveMuxerSegment*>(self)->sendEos();
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in %s: %s", "eos", e.what());
    }
}

GstFlowReturn LiveMuxerSegment::_newSample(GstElement* sink, gpointer self)
{
    try
    {
        GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
        // No sample comes once the sink is at end of stream or stopped. That is no error, so the
        // flow is not broken off; the end itself is reported by the eos signal.
        if (!sample)
            return GST_FLOW_OK;
        // The reference is dropped even when the handler throws.
        struct SampleRef
        {
            GstSample* sample;
            ~SampleRef() { gst_sample_unref(sample); }
        } ref{sample};
        // The reference ends with this call, so a handler that keeps the sample longer must take
        // its own, as SampleData does.
        static_cast<LiveMuxerSegment*>(self)->handleSample(sample);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in %s: %s", "newSample", e.what());
    }
    // Also reached after a caught exception: the failure is logged, that sample may be lost, and
    // the stream goes on with the next one.
    return GST_FLOW_OK;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
