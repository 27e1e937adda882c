/*
 * Writes the muxed branches to an MP4 file. The constructor builds the fixed pair of mp4mux and
 * filesink; MuxerSegment::connect later asks requestMuxerSinkPad for a muxer pad for each branch.
 * Two probes can sit on the file sink's pad: a lasting one that passes buffer times to the
 * delegate, and a blocking one that exists only between pause and resume.
 */
#include "Server/Transcoding/OfflineMuxerSegment.h"

#include "Server/Subtitles/SubtitleTypes.h"
#include "Server/Transcoding/GstUtils.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

OfflineMuxerSegment::OfflineMuxerSegment(GstBin* bin, const Foundation::AutoPtr<Topology::Muxer>& muxer,
                                         Delegate& target, const Foundation::String& location)
    : MuxerSegment(bin, muxer), delegate(&target), muxerElement(nullptr), fileSink(nullptr), pauseProbeId(NO_PROBE)
{
    GstElement* mux = createElement("mp4mux");
    if (mux)
        addElement(mux, false);
    muxerElement = mux;

    fileSink = createElement("filesink");
    if (fileSink)
    {
        g_object_set(fileSink, "location", location.c_str(), nullptr);
        GstPad* sinkPad = gst_element_get_static_pad(fileSink, "sink");
        if (sinkPad)
        {
            // Stays installed after construction and holds a bare this. Without a blocking flag it
            // observes the data and holds nothing back.
            gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, &OfflineMuxerSegment::_sinkProbe, this,
                              nullptr);
            gst_object_unref(sinkPad);
        }
        addElement(fileSink, false);
    }
    linkElements(muxerElement, fileSink, true);
}

OfflineMuxerSegment::~OfflineMuxerSegment() = default;

GstPad* OfflineMuxerSegment::requestMuxerSinkPad(GstCaps* caps)
{
    const Foundation::String name = GstUtils::getCapsName(caps);
    const char* templateName = nullptr;
    // Only the first five characters count: video/x-h264 and video/mpeg both lead to video_%u,
    // where the muxer fills in the number. Subtitle types are looked up instead.
    if (name.str().compare(0, 5, "video") == 0)
        templateName = "video_%u";
    else if (name.str().compare(0, 5, "audio") == 0)
        templateName = "audio_%u";
    else if (Subtitles::isSubtitleType(name))
        templateName = "subtitle_%u";
    if (!templateName)
    {
        TAVR_ERROR("Unsupported Caps: %s", GstUtils::capsToStringDebug(caps).c_str());
        return nullptr;
    }
    return muxerElement ? gst_element_request_pad_simple(muxerElement, templateName) : nullptr;
}

void OfflineMuxerSegment::eosBeforeAnyData()
{
    if (!parent)
        return;
    GstBus* bus = gst_element_get_bus(GST_ELEMENT(parent));
    if (!bus)
        return;
    // The message goes straight onto the bus, without waiting for an end-of-stream event to travel
    // through the muxer to the file sink. gst_bus_post takes over the message, so only the bus
    // reference is dropped here.
    gst_bus_post(bus, gst_message_new_eos(GST_OBJECT(bus)));
    gst_object_unref(bus);
}

void OfflineMuxerSegment::unlinkElements()
{
    MuxerSegment::unlinkElements();
    if (muxerElement && fileSink)
        gst_element_unlink(muxerElement, fileSink);
}

void OfflineMuxerSegment::pause()
{
    Poco::Mutex::ScopedLock lock(pauseMutex);
    // A second pause must not add another probe: its id would overwrite the first, and resume
    // could then remove only one of the two.
    if (pauseProbeId != NO_PROBE || !fileSink)
        return;
    GstPad* sinkPad = gst_element_get_static_pad(fileSink, "sink");
    if (!sinkPad)
        return;
    pauseProbeId = gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, &OfflineMuxerSegment::_pauseProbe,
                                     nullptr, nullptr);
    gst_object_unref(sinkPad);
}

void OfflineMuxerSegment::resume()
{
    Poco::Mutex::ScopedLock lock(pauseMutex);
    if (pauseProbeId == NO_PROBE || !fileSink)
        return;
    // The static pad is the same object pause used, so the stored id is valid on it. Removing the
    // probe wakes a streaming thread waiting there.
    GstPad* sinkPad = gst_element_get_static_pad(fileSink, "sink");
    if (sinkPad)
    {
        gst_pad_remove_probe(sinkPad, pauseProbeId);
        gst_object_unref(sinkPad);
    }
    pauseProbeId = NO_PROBE;
}

GstPadProbeReturn OfflineMuxerSegment::_pauseProbe(GstPad*, GstPadProbeInfo*, gpointer)
{
    // Staying installed is what holds the data.
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OfflineMuxerSegment::_sinkProbe(GstPad*, GstPadProbeInfo* info, gpointer self)
{
    try
    {
        return static_cast<OfflineMuxerSegment*>(self)->sinkProbe(info);
    }
    catch (const std::exception& e)
    {
        TAVR_STATIC_ERROR("Unexpected exception in %s: %s", "OfflineMuxerSegment::sinkProbe", e.what());
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OfflineMuxerSegment::sinkProbe(GstPadProbeInfo* info)
{
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
    {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        // The raw timestamp in nanoseconds, so a PTS of 5000000000 reports five seconds. A buffer
        // without a PTS leaves the last reported position standing.
        if (buffer && GST_BUFFER_PTS_IS_VALID(buffer) && delegate)
            delegate->updatePosition(GST_BUFFER_PTS(buffer));
    }
    else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)
    {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (event && GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT)
            TAVR_DEBUG("Sink Probe received Segment event");
    }
    return GST_PAD_PROBE_OK;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
