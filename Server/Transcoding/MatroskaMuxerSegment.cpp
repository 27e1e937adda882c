/*
 * Joins the video, audio and subtitle branches in one muxer and hands its output on as samples
 * from an application sink. Data enters through the pads given out by requestMuxerSinkPad, where
 * segment events may be re-based, and leaves through the muxer's source pad, where the header
 * probe rewrites at most one buffer and the key flag probe looks at all of them. handleSample then
 * counts and sends what reaches the sink. The duration is set from outside and read on the
 * streaming thread, so it is atomic, and it must be known before the header passes.
 */
#include "Server/Transcoding/MatroskaMuxerSegment.h"

#include "Server/Subtitles/SubtitleTypes.h"
#include "Server/Transcoding/ElementStandIns.h"
#include "Server/Transcoding/GstUtils.h"

#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

namespace {

// The IDs are kept as they stand in the stream, length marker included, so they can be compared
// byte for byte.
const unsigned char INFO_ID[4] = {0x15, 0x49, 0xA9, 0x66};
const unsigned char CLUSTER_ID[4] = {0x1F, 0x43, 0xB6, 0x75};
const size_t DURATION_SIZE = 11; // ID 0x4489, size 0x88, 8-byte float

bool startsWith(const Foundation::String& text, const char* prefix)
{
    return text.str().compare(0, std::strlen(prefix), prefix) == 0;
}

// A plain byte search that does not parse element sizes. Writing the bound as i + 4 <= size keeps
// it right for short buffers: with size 3 the loop never starts, where size - 4 would wrap around.
bool containsId(const unsigned char* data, size_t size, const unsigned char* id)
{
    for (size_t i = 0; i + 4 <= size; ++i)
        if (std::memcmp(data + i, id, 4) == 0)
            return true;
    return false;
}

} // namespace

MatroskaMuxerSegment::MatroskaMuxerSegment(GstBin* bin, const Foundation::AutoPtr<LiveTopology::LiveMuxer>& muxer,
                                           const Foundation::WeakPtr<Transcoder::Delegate>& target,
                                           const TranscodingMutex& mutex, Poco::UInt64 seekTime,
                                           const TranscodingQuirks& quirks)
    : LiveMuxerSegment(bin, muxer, target, mutex, seekTime), lastStatisticsTime(Poco::Timestamp().epochMicroseconds()),
      duration(GST_CLOCK_TIME_NONE)
{
    muxerElement = createElement("matroskamux");
    // Without the element muxerElement stays null, which requestMuxerSinkPad and unlinkElements
    // test for.
    if (muxerElement)
    {
        addElement(muxerElement, false);
        // A streamable muxer does not go back to patch its header, so the duration has to be in
        // place when the header leaves.
        g_object_set(muxerElement, "streamable", TRUE, nullptr);
        // The stock muxer has neither property: the segment does their work itself.
        bool forced = ElementStandIns::setBooleanIfPresent(muxerElement, "force-duration", true);
        // The property is tried only when the quirk asks for stream time. If that fails, the flag
        // makes requestMuxerSinkPad put a probe on each pad it hands out.
        if (quirks.useStreamTime && !ElementStandIns::setBooleanIfPresent(muxerElement, "use-stream-time", true))
            streamTimeByProbe = true;
        GstPad* source = gst_element_get_static_pad(muxerElement, "src");
        if (source)
        {
            if (!forced)
                gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_BUFFER, &MatroskaMuxerSegment::_headerProbe, this,
                                  nullptr);
            // After the header probe: it may replace the header, whose track entries are read.
            gst_pad_add_probe(source, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              &MatroskaMuxerSegment::_keyFlagProbe, this, nullptr);
            // Gives back the reference from gst_element_get_static_pad; the probes belong to the
            // pad and stay.
            gst_object_unref(source);
        }
    }
    appSink = makeAppSink(G_CALLBACK(&LiveMuxerSegment::_newSample), G_CALLBACK(&LiveMuxerSegment::_eos));
    linkElements(muxerElement, appSink, true);
}

MatroskaMuxerSegment::~MatroskaMuxerSegment() = default;

// May be called from another thread than the streaming one. headerProbe reads the value once, so a
// call after the header has passed no longer changes the stream.
void MatroskaMuxerSegment::setDuration(Poco::UInt64 value)
{
    duration = value;
}

Poco::UInt64 MatroskaMuxerSegment::getDuration() const
{
    return duration;
}

GstPad* MatroskaMuxerSegment::requestMuxerSinkPad(GstCaps* caps)
{
    if (!muxerElement)
        return nullptr;
    Foundation::String name = GstUtils::getCapsName(caps);
    // Stays null for caps of no supported kind. The caps "video/x-h264", for example, pick
    // "video_%u", and the muxer fills in the number.
    const char* templateName = nullptr;
    if (startsWith(name, "video"))
        templateName = "video_%u";
    else if (startsWith(name, "audio"))
        templateName = "audio_%u";
    else if (Subtitles::isSubtitleType(name))
        templateName = "subtitle_%u";
    if (!templateName)
    {
        TAVR_ERROR("Unsupported Caps: %s", GstUtils::capsToStringDebug(caps).c_str());
        return nullptr;
    }
    GstPad* pad = gst_element_request_pad_simple(muxerElement, templateName);
    // The probe has to be in place before data flows, because the segment event arrives ahead of
    // the first buffer.
    if (pad && streamTimeByProbe)
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &MatroskaMuxerSegment::_streamTimeProbe, this,
                          nullptr);
    return pad;
}

// Every segment event entering the muxer is re-based so that its running time equals its stream
// time: the muxer then writes stream time.
GstPadProbeReturn MatroskaMuxerSegment::_streamTimeProbe(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT)
        return GST_PAD_PROBE_OK;
    const GstSegment* incoming = nullptr;
    gst_event_parse_segment(event, &incoming);
    // Only time segments have a stream time to align with, and one whose base already equals its
    // time needs no new event.
    if (!incoming || incoming->format != GST_FORMAT_TIME || incoming->base == incoming->time)
        return GST_PAD_PROBE_OK;
    GstSegment rebased;
    gst_segment_copy_into(incoming, &rebased);
    // At normal rate, running time is position - start + base and stream time is position - start
    // + time, so equal base and time make them agree. With start 60 s, time 60 s and base 0, a
    // buffer at 65 s has running time 5 s; with base 60 s it has 65 s, its stream time.
    rebased.base = incoming->time;
    GstEvent* replacement = gst_event_new_segment(&rebased);
    // Keeps the sequence number, by which elements recognise events that belong together.
    gst_event_set_seqnum(replacement, gst_event_get_seqnum(event));
    // The probe takes over the event's reference: the old event is released here and the new one
    // takes its place in the info.
    gst_event_unref(event);
    GST_PAD_PROBE_INFO_DATA(info) = replacement;
    return GST_PAD_PROBE_OK;
}

// Called from GStreamer's C code, through which no C++ exception may pass, so failures are logged
// here and the stream goes on.
GstPadProbeReturn MatroskaMuxerSegment::_headerProbe(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    try
    {
        return static_cast<MatroskaMuxerSegment*>(self)->headerProbe(info);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in %s: %s", "MatroskaMuxerSegment::headerProbe", e.what());
    }
    return GST_PAD_PROBE_OK;
}

// Waits for the buffer that holds the Segment Info, replaces it with a longer copy and then
// removes itself. Buffers before it pass unchanged.
GstPadProbeReturn MatroskaMuxerSegment::headerProbe(GstPadProbeInfo* info)
{
    if (headerDone)
        return GST_PAD_PROBE_REMOVE;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    Foundation::Vector<unsigned char> bytes;
    bool hasInfo = containsId(map.data, map.size, INFO_ID);
    bool hasCluster = containsId(map.data, map.size, CLUSTER_ID);
    // Copied out because the insertion makes the data longer, which the mapped memory cannot
    // become.
    if (hasInfo)
        bytes->assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    if (hasCluster && !hasInfo)
    {
        // The header has passed without a Segment Info we could extend.
        headerDone = true;
        return GST_PAD_PROBE_REMOVE;
    }
    if (!hasInfo)
        return GST_PAD_PROBE_OK;
    // Set before the duration is checked: the header comes by once, so an unknown duration ends
    // the search as well.
    headerDone = true;
    Poco::UInt64 known = duration;
    if (!GST_CLOCK_TIME_IS_VALID(known))
        return GST_PAD_PROBE_REMOVE;
    // Nanoseconds to milliseconds: 90 s is 90000000000 ns and becomes 90000.0.
    if (!insertDuration(bytes, double(known) / 1e6))
    {
        TAVR_WARNING("No Segment Info to carry the duration");
        return GST_PAD_PROBE_REMOVE;
    }
    GstBuffer* replacement = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    gst_buffer_fill(replacement, 0, bytes->data(), bytes.size());
    // Takes over flags and timestamps only; the bytes were filled in above and must not be
    // appended again.
    gst_buffer_copy_into(replacement, buffer, GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0,
                         -1);
    // The buffer has grown by DURATION_SIZE bytes, so an end offset from the old one would not
    // fit.
    GST_BUFFER_OFFSET_END(replacement) = GST_BUFFER_OFFSET_NONE;
    gst_buffer_unref(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = replacement;
    return GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn MatroskaMuxerSegment::_keyFlagProbe(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    try
    {
        return static_cast<MatroskaMuxerSegment*>(self)->keyFlagProbe(info);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in %s: %s", "MatroskaMuxerSegment::keyFlagProbe", e.what());
    }
    return GST_PAD_PROBE_OK;
}

// The muxer may push single buffers or lists, and both need the same marking. The result is always
// stored back, since making a buffer or list writable can yield a different object.
GstPadProbeReturn MatroskaMuxerSegment::keyFlagProbe(GstPadProbeInfo* info)
{
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
    {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        if (buffer)
            GST_PAD_PROBE_INFO_DATA(info) = markAudioKeyFlags(buffer);
        return GST_PAD_PROBE_OK;
    }
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    if (!list)
        return GST_PAD_PROBE_OK;
    // The list is copied shallowly so that any of its buffers can be replaced.
    list = gst_buffer_list_make_writable(list);
    gst_buffer_list_foreach(
        list,
        [](GstBuffer** buffer, guint, gpointer self) -> gboolean {
            *buffer = static_cast<MatroskaMuxerSegment*>(self)->markAudioKeyFlags(*buffer);
            return TRUE;
        },
        this);
    GST_PAD_PROBE_INFO_DATA(info) = list;
    return GST_PAD_PROBE_OK;
}

// Takes over the caller's reference and returns one, to the same buffer or to a writable copy; the
// caller must go on with the returned pointer.
GstBuffer* MatroskaMuxerSegment::markAudioKeyFlags(GstBuffer* buffer)
{
    std::vector<std::size_t> offsets;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return buffer;
    // A read-only pass first, so that a buffer without blocks to mark is neither copied nor mapped
    // for writing.
    keyMarker.scan(map.data, map.size, offsets);
    gst_buffer_unmap(buffer, &map);
    if (offsets.empty())
        return buffer;
    // Must come after the unmap above. A copy holds the same bytes, so the offsets found before
    // still fit.
    buffer = gst_buffer_make_writable(buffer);
    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE))
    {
        MatroskaAudioKeyMarker::mark(map.data, offsets);
        gst_buffer_unmap(buffer, &map);
    }
    return buffer;
}

bool MatroskaMuxerSegment::insertDuration(Foundation::Vector<unsigned char>& bytes, double milliseconds)
{
    std::vector<unsigned char>& data = *bytes;
    for (size_t i = 0; i + 12 <= data.size(); ++i)
    {
        // After the four ID bytes, 0x01 announces an 8-byte size whose value is in the seven bytes
        // that follow. A size in a shorter form is passed over, as it might have no room for the
        // larger value.
        if (std::memcmp(&data[i], INFO_ID, 4) != 0 || data[i + 4] != 0x01)
            continue;
        Poco::UInt64 size = 0;
        for (size_t k = 5; k < 12; ++k)
            size = (size << 8) | data[i + k];
        // Seven value bytes of all ones mean an unknown size in EBML. This turns away an Info of
        // unknown size as well as a sum that would reach that value or overflow.
        if (size + DURATION_SIZE >= (Poco::UInt64(1) << 56) - 1)
            return false;
        size += DURATION_SIZE;
        // Written back from the lowest byte up to the front, big-endian. A size of 80 becomes 91,
        // so the last byte changes from 0x50 to 0x5B.
        for (size_t k = 11; k >= 5; --k)
        {
            data[i + k] = static_cast<unsigned char>(size & 0xFF);
            size >>= 8;
        }
        // Shifting the bits out from the top gives big-endian order on any host: 90000.0 is
        // 0x40F5F90000000000 and is stored as 40 F5 F9 followed by five zero bytes.
        Poco::UInt64 bits = 0;
        static_assert(sizeof bits == sizeof milliseconds, "8-byte float");
        std::memcpy(&bits, &milliseconds, sizeof bits);
        unsigned char element[DURATION_SIZE] = {0x44, 0x89, 0x88};
        for (int k = 0; k < 8; ++k)
            element[3 + k] = static_cast<unsigned char>(bits >> (56 - 8 * k));
        // Offset i + 12 is just behind ID and size, so the Duration becomes the first child of the
        // Info.
        data.insert(data.begin() + long(i + 12), element, element + DURATION_SIZE);
        return true;
    }
    return false;
}

void MatroskaMuxerSegment::unlinkElements()
{
    // The base class undoes its own links first; the link from muxer to sink was made in this
    // class's constructor.
    MuxerSegment::unlinkElements();
    if (muxerElement && appSink)
        gst_element_unlink(muxerElement, appSink);
}

void MatroskaMuxerSegment::handleSample(GstSample* sample)
{
    receivedSample(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer)
        return;
    GstClockTime dts = GST_BUFFER_DTS(buffer);
    // The decoding time is preferred; the presentation time stands in where a buffer has none.
    GstClockTime output = GST_CLOCK_TIME_IS_VALID(dts) ? dts : GST_BUFFER_PTS(buffer);
    // A buffer at time 0 is sent but left out of the statistics. The flag is kept so that
    // beginPause and endPause stay paired.
    bool counted = output != 0;
    if (counted)
    {
        statistics.update(output, gst_buffer_get_size(buffer));
        // The statistics are paused while sendData runs, so the time spent there is kept apart.
        statistics.beginPause();
    }
    sendData(SampleData(sample));
    if (counted)
    {
        statistics.endPause();
        printStatistics();
    }
}

void MatroskaMuxerSegment::printStatistics()
{
    Foundation::String line =
        statistics.statisticsLine(lastStatisticsTime, statisticsCount, Poco::Timestamp().epochMicroseconds());
    // An empty line means there is nothing to report at this moment.
    if (!line.empty())
        TAVR_INFO("%s", line.c_str());
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
