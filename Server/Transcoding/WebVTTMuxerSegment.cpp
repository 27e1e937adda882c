/*
 * Turns timed subtitle buffers into numbered WebVTT documents. Samples, gap events, the end of the
 * stream and the pipeline's progress all end in updateTime, which raises lastTime and cuts the
 * segments that time has passed. A cut renders the stored cues, keeps those that reach beyond the
 * segment, and hands the text to sendData with the mutex released. The segment event must reach
 * the probe before the cues and gaps it governs, because their times are converted with the copy
 * it leaves.
 */
#include "Server/Transcoding/WebVTTMuxerSegment.h"

#include <Poco/Exception.h>
#include <Poco/ScopedUnlock.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

const Poco::UInt64 SECOND = 1000000000ULL;
// Ties local time zero to MPEG-TS tick 324000000, which is 3600 s at 90 kHz, so cues can be
// written with their plain stream times. The empty line at the end closes the header.
const char* const SEGMENT_HEADER = "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:324000000\n\n";

// Gives 0 when there is no muxer or no topology; the callers take only values above 0 as known.
double topologyValue(const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer, bool segmentDuration)
{
    Foundation::AutoPtr<LiveTopology> topology = muxer ? muxer->topology() : Foundation::AutoPtr<LiveTopology>();
    if (!topology)
        return 0;
    return segmentDuration ? topology->segmentDuration : topology->duration;
}

} // namespace

// --- StringData

WebVTTMuxerSegment::StringData::StringData(const Foundation::String& segmentText, Poco::Int32 segmentIndex)
    : text(segmentText), index(segmentIndex)
{
}

// The flag is ignored: the text already carries its own header, so a first segment needs nothing
// extra.
Foundation::Pick<Foundation::Vector<unsigned char>> WebVTTMuxerSegment::StringData::segmentData(bool) const
{
    Foundation::Vector<unsigned char> bytes;
    bytes->assign(text.begin(), text.end());
    return Foundation::Pick<Foundation::Vector<unsigned char>>(bytes);
}

// --- WebVTTMuxerSegment

WebVTTMuxerSegment::WebVTTMuxerSegment(GstBin* bin, const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                                       const Foundation::WeakPtr<Transcoder::Delegate>& target,
                                       const TranscodingMutex& mutex, Poco::UInt64 seekTime)
    : LiveMuxerSegment(bin, muxer, target, mutex, seekTime), duration(GST_CLOCK_TIME_NONE),
      lastTime(GST_CLOCK_TIME_NONE), currentSegment(-1)
{
    // Until a segment event arrives, times are converted with these defaults, which leave them
    // unchanged.
    gst_segment_init(&segment, GST_FORMAT_TIME);
    if (!muxer || muxer->branches.size() != 1)
        throw Poco::IllegalStateException("WebVTT Muxer can only be applied to one branch!");
    if (!GST_CLOCK_TIME_IS_VALID(seekTime))
        throw Poco::IllegalStateException("Invalid initial seek time");
    // Without a topology the boundaries stay empty, and updateTime then cuts nothing.
    Foundation::AutoPtr<LiveTopology> topology = muxer->topology();
    if (topology)
        boundaries = topology->boundaries();
    // Starts one segment before the one that holds the seek time: a seek into segment 5 sets 4, so
    // the first time seen in 5 already delivers 4. Segment 0 has none before it and stays 0.
    const Poco::Int64 f = boundaries.segmentAt(seekTime);
    currentSegment = Poco::Int32(f > 0 ? f - 1 : f);

    capsFilter = createElement("capsfilter");
    if (capsFilter)
    {
        addElement(capsFilter, false);
        GstCaps* caps = gst_caps_from_string("text/x-web-vtt");
        g_object_set(capsFilter, "caps", caps, nullptr);
        gst_caps_unref(caps);
    }
    appSink = createElement("appsink");
    if (appSink)
    {
        // Subtitles are sparse. With async on, the pipeline's change to PAUSED would wait for a
        // first cue here; with sync on, each cue would be held until its clock time.
        g_object_set(appSink, "async", FALSE, "sync", FALSE, nullptr);
        addElement(appSink, false);
    }
    linkElements(capsFilter, appSink, true);
    if (capsFilter)
    {
        // On the source pad the probe sees events in order with the buffers that go to the sink.
        // Only the reference to the pad is given back; the probe stays on it.
        GstPad* source = gst_element_get_static_pad(capsFilter, "src");
        gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &WebVTTMuxerSegment::_eventProbe, this, nullptr);
        gst_object_unref(source);
    }
    if (appSink)
    {
        // Off by default, and new-sample is not emitted without it.
        gst_app_sink_set_emit_signals(GST_APP_SINK(appSink), TRUE);
        g_signal_connect(appSink, "new-sample", G_CALLBACK(&LiveMuxerSegment::_newSample), this);
        g_signal_connect(appSink, "eos", G_CALLBACK(&WebVTTMuxerSegment::_eos), this);
    }
}

WebVTTMuxerSegment::~WebVTTMuxerSegment() = default;

Poco::UInt64 WebVTTMuxerSegment::segmentDurationNs() const
{
    double seconds = topologyValue(muxer(), true);
    return seconds > 0 ? Poco::UInt64(seconds * 1e9) : 0;
}

Poco::Int32 WebVTTMuxerSegment::lastSegmentNumber() const
{
    // The last segment the playlists list, which also takes a short tail of the media.
    Foundation::AutoPtr<LiveTopology::LiveMuxer> live = muxer();
    Foundation::AutoPtr<LiveTopology> topology = live ? live->topology() : Foundation::AutoPtr<LiveTopology>();
    if (!topology || !(topology->segmentDuration > 0))
        return -1;
    return Poco::Int32(topology->segmentCount()) - 1;
}

// The same static pad on each call, whatever the caps, with a reference the caller has to release.
GstPad* WebVTTMuxerSegment::requestMuxerSinkPad(GstCaps*)
{
    return capsFilter ? gst_element_get_static_pad(capsFilter, "sink") : nullptr;
}

// An exception must not unwind through GStreamer's C frames, so it ends here and the event travels
// on.
GstPadProbeReturn WebVTTMuxerSegment::_eventProbe(GstPad* pad, GstPadProbeInfo* info, gpointer self)
{
    try
    {
        return static_cast<WebVTTMuxerSegment*>(self)->eventProbe(pad, info);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in %s: %s", "WebVTTMuxerSegment::eventProbe", e.what());
    }
    return GST_PAD_PROBE_OK;
}

// Gaps move the time on through stretches without cues, so that segments with nothing to show can
// be cut too. Segment events replace the copy used for converting times.
GstPadProbeReturn WebVTTMuxerSegment::eventProbe(GstPad*, GstPadProbeInfo* info)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event)
        return GST_PAD_PROBE_OK;
    if (GST_EVENT_TYPE(event) == GST_EVENT_GAP)
    {
        GstClockTime time = GST_CLOCK_TIME_NONE;
        GstClockTime gapDuration = GST_CLOCK_TIME_NONE;
        gst_event_parse_gap(event, &time, &gapDuration);
        if (GST_CLOCK_TIME_IS_VALID(time) && time >= segment.start)
        {
            GstClockTime streamTime = gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, time);
            if (GST_CLOCK_TIME_IS_VALID(streamTime))
            {
                Poco::ScopedLock<TranscodingMutex> lock(transcodingMutex);
                // Nothing is shown before the gap's end, so the time moves there at once: a gap at
                // 12 s lasting 3 s advances to 15 s.
                updateTime(streamTime + (GST_CLOCK_TIME_IS_VALID(gapDuration) ? gapDuration : 0));
            }
        }
    }
    else if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT)
    {
        gst_event_copy_segment(event, &segment);
    }
    return GST_PAD_PROBE_OK;
}

void WebVTTMuxerSegment::handleSample(GstSample* sample)
{
    receivedSample(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    Entry entry;
    GstClockTime cueTime = GST_CLOCK_TIME_NONE;
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ))
    {
        // The decoding time stands in when the buffer has no presentation time. A time outside the
        // segment converts to none, and the cue is then left out below.
        GstClockTime time = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
        if (GST_CLOCK_TIME_IS_VALID(time))
            cueTime = gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, time);
        entry.start = cueTime;
        // A cue without duration shows nothing, instead of reaching the end of time.
        entry.duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
        const char* text = reinterpret_cast<const char*>(map.data);
        // The bytes need not end in a zero. The text stops at the first zero if there is one,
        // otherwise at the buffer's size.
        const void* end = std::memchr(text, 0, map.size);
        entry.text = Foundation::String(text, end ? size_t(static_cast<const char*>(end) - text) : map.size);
        gst_buffer_unmap(buffer, &map);
    }
    // A cue whose time cannot be placed cannot be written.
    if (GST_CLOCK_TIME_IS_VALID(cueTime))
        collect(entry, cueTime);
}

void WebVTTMuxerSegment::collect(const Entry& entry, Poco::UInt64 cueTime)
{
    Poco::ScopedLock<TranscodingMutex> lock(transcodingMutex);
    // Filed before the time moves, as updateTime may cut at once and lets go of the mutex while it
    // delivers.
    entries->push_back(entry);
    // The start is passed, not the end: another cue may still begin while this one is shown.
    updateTime(cueTime);
}

void WebVTTMuxerSegment::_eos(GstAppSink* sink, gpointer self)
{
    try
    {
        static_cast<WebVTTMuxerSegment*>(self)->eos(sink);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in %s: %s", "WebVTTMuxerSegment::eos", e.what());
    }
}

void WebVTTMuxerSegment::eos(GstAppSink*)
{
    Poco::ScopedLock<TranscodingMutex> lock(transcodingMutex);
    // Going 10 s beyond the end makes the last segment count as passed. Without a known duration
    // the end of the segment now open is used: with 4 open, start(5) plus 10 s delivers 4.
    Poco::UInt64 end = GST_CLOCK_TIME_IS_VALID(duration) ? duration : boundaries.start(currentSegment + 1);
    updateTime(end + 10 * SECOND);
    eosReceived = true;
}

// Until the end of the stream the time trails the main stream by 5 s, which leaves late cues room
// to arrive: 20 s gives 15 s. Positions up to 5 s are taken as they are, so the unsigned
// subtraction cannot wrap. After the end no cue can come, and the time runs 10 s ahead.
void WebVTTMuxerSegment::onPipelineDidAdvance(Poco::UInt64 position)
{
    Poco::UInt64 target;
    if (eosReceived)
        target = position + 10 * SECOND;
    else
        target = position <= 5 * SECOND ? position : position - 5 * SECOND;
    // As long as no cue, gap or end of stream has set lastTime, progress alone cuts nothing.
    if (GST_CLOCK_TIME_IS_VALID(lastTime) && lastTime < target)
        updateTime(target);
}

void WebVTTMuxerSegment::updateTime(Poco::UInt64 t)
{
    if (!GST_CLOCK_TIME_IS_VALID(t))
        return;
    // Time only moves forward; an earlier time, as from overlapping cues, changes nothing.
    if (GST_CLOCK_TIME_IS_VALID(lastTime) && lastTime > t)
        return;
    lastTime = t;
    // The caller who is cutting will see the new time before it stops.
    if (cutting)
        return;
    // Without a segment length or boundaries no number can be given, but the new time is kept.
    const Poco::UInt64 segmentNs = segmentDurationNs();
    if (!segmentNs || boundaries.empty())
        return;
    const Poco::Int32 lastSegment = lastSegmentNumber();
    const bool bounded = topologyValue(muxer(), false) > 0;
    cutting = true;
    try
    {
        for (;;)
        {
            // The segment that holds lastTime is still open and is not cut. With boundaries every
            // 6 s, 20 s lies in segment 3, so 0 to 2 are due. The limit below is exclusive as
            // well: a last segment of 9 allows a target of 10, which lets 9 out.
            Poco::Int32 target = Poco::Int32(std::min<Poco::Int64>(boundaries.segmentAt(lastTime), INT32_MAX));
            // Past the media's last segment there is nothing to serve.
            if (bounded && target > lastSegment + 1)
                target = lastSegment + 1;
            if (currentSegment >= target)
                break;

            std::ostringstream text;
            text << SEGMENT_HEADER;
            // Cues that outlast the segment, or have yet to begin, are needed again. With an end
            // at 12 s, a cue from 10 to 13 s stays and one from 10 to 12 s goes.
            Foundation::List<Entry> carry;
            const Poco::UInt64 segmentEnd = boundaries.start(currentSegment + 1);
            // A cue that ends where the next segment begins is not shown in it.
            for (const Entry& entry : entries)
                if (entry.start + entry.duration > segmentEnd)
                    carry->push_back(entry);
            renderEntries(text, entries, currentSegment, segmentNs);

            // Committed before the lock is released: cues collected meanwhile join the carried
            // ones, and no other caller cuts this number again.
            const Poco::Int32 index = currentSegment;
            entries = carry;
            ++currentSegment;
            // Keeps a slow delegate from holding up the other threads. The mutex is taken back at
            // the end of each round, before lastTime is read again.
            Poco::ScopedUnlock<TranscodingMutex> unlock(transcodingMutex);
            sendData(StringData(text.str(), index));
        }
    }
    catch (...)
    {
        // The mutex is held again here, since unwinding has ended the unlock. If the flag stayed
        // set, no later call would cut anything.
        cutting = false;
        throw;
    }
    // Cleared in the same hold of the mutex as the last look at lastTime, so no time raised by
    // another thread is missed.
    cutting = false;
}

// Splits time at each start and end of a cue, so the cues shown do not change between two
// neighbouring points, and writes a block per interval. Cues from 1 to 5 s and 3 to 8 s give the
// points 1, 3, 5 and 8: the first alone, then both, then the second alone.
void WebVTTMuxerSegment::renderEntries(std::ostream& out, const Foundation::List<Entry>& list, Poco::Int32 b,
                                       Poco::UInt64 d)
{
    std::vector<Poco::UInt64> points;
    // The topology's boundaries; the grid of d without them.
    const SegmentBoundaries cuts = boundaries.empty() ? SegmentBoundaries(d) : boundaries;
    const Poco::UInt64 segmentStart = cuts.start(b);
    const Poco::UInt64 segmentEnd = cuts.start(b + 1);
    const Poco::UInt64 earliest = cuts.start(std::max(b - 10, 0));
    for (const Entry& entry : list)
    {
        Poco::UInt64 s = entry.start;
        Poco::UInt64 e = entry.start + entry.duration;
        // A cue that begins more than ten segments before this one, or ends more than ten after
        // it, adds the segment's own edges instead of its distant times. For segment 20 the limits
        // are start(10) and start(31).
        if (e > cuts.start(b + 11) || s < earliest)
        {
            s = segmentStart;
            e = segmentEnd;
        }
        for (Poco::UInt64 point : {s, e})
            if (std::find(points.begin(), points.end(), point) == points.end())
                points.push_back(point);
    }
    std::sort(points.begin(), points.end());
    if (points.size() < 2)
        return;
    // Points before the segment's start are not skipped, so a cue from 10 to 13 s keeps those
    // times in both documents when the cut is at 12 s.
    for (size_t i = 0; i + 1 < points.size() && points[i] <= segmentEnd; ++i)
    {
        const Poco::UInt64 cur = points[i];
        const Poco::UInt64 next = points[i + 1];
        bool timed = false;
        Foundation::String lastSettings;
        // Backwards, so that of several cues shown together the one filed last is written first.
        for (auto it = list->rbegin(); it != list->rend(); ++it)
        {
            const Entry& entry = *it;
            // The end is exclusive, so cues that follow each other directly do not overlap. Cues
            // that begin at or after the segment's end are left to later documents.
            if (!(entry.start <= cur && cur < entry.start + entry.duration && entry.start < segmentEnd))
                continue;
            size_t newline = entry.text.find('\n');
            if (newline == Foundation::String::npos)
                continue;
            Foundation::String settings = entry.text.substr(0, newline);
            Foundation::String payload = entry.text.substr(newline + 1);
            // Neighbouring cues with equal settings share one timing line; different settings need
            // a timing line of their own.
            if (!timed || settings != lastSettings)
            {
                out << renderTime(cur).str() << " --> " << renderTime(next).str() << ' ' << settings.str() << '\n';
                timed = true;
                lastSettings = settings;
            }
            out << payload.str();
            // The payload must end its line, or the line break below would not produce the empty
            // line that closes the block.
            if (payload.empty() || payload.str().back() != '\n')
                out << '\n';
        }
        out << '\n';
    }
}

// Cuts off below the millisecond and writes hours only when there are some: 62.5 s gives
// 01:02.500, and 3723.004 s gives 01:02:03.004.
Foundation::String WebVTTMuxerSegment::renderTime(Poco::UInt64 t)
{
    const unsigned long long hours = t / 3600000000000ULL;
    const unsigned minutes = unsigned((t / 60000000000ULL) % 60);
    const unsigned seconds = unsigned((t / 1000000000ULL) % 60);
    const unsigned milliseconds = unsigned((t / 1000000ULL) % 1000);
    char text[48];
    if (hours)
        snprintf(text, sizeof text, "%02llu:%02u:%02u.%03u", hours, minutes, seconds, milliseconds);
    else
        snprintf(text, sizeof text, "%02u:%02u.%03u", minutes, seconds, milliseconds);
    return Foundation::String(text);
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
