/*
 * Plays a file into fakesinks as fast as it can be read and records the running time of the first
 * video stream's key units. parsebin exposes its pads only while the pipeline runs, so the
 * branches are built in the pad-added callback, and a buffer probe on the chosen branch does the
 * recording. The callbacks write to a state on the caller's stack, so the pipeline has to be
 * stopped before that state is read and destroyed.
 */
#include "support/KeyUnitProbe.h"

#include <gst/gst.h>

#include <mutex>

namespace PelloroTest {

namespace {

// `pipeline` is set before playback starts and does not change while callbacks run, so they read
// it without the mutex.
struct ProbeState
{
    GstElement* pipeline = nullptr;
    std::mutex mutex; // guards everything below, written on streaming threads
    bool videoLinked = false;
    KeyUnitProbe result;
};

GstPadProbeReturn onVideoBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    ProbeState* state = static_cast<ProbeState*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    std::lock_guard<std::mutex> lock(state->mutex);
    ++state->result.buffers;
    // Delta units are not key units, and a buffer without a PTS has no time to record. Both have
    // already been counted in `buffers`.
    if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT) || !GST_BUFFER_PTS_IS_VALID(buffer))
        return GST_PAD_PROBE_OK;
    // A PTS has a place in playback only relative to its segment, which stays on the pad as a
    // sticky event. With a segment starting at 10 s, base 0 and rate 1, a PTS of 12 s gives a
    // running time of 2 s.
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!event)
        return GST_PAD_PROBE_OK;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    const guint64 running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    gst_event_unref(event);
    // A PTS outside the segment has no running time and is left out.
    if (running != GST_CLOCK_TIME_NONE)
        state->result.keyTimes.push_back(static_cast<long long>(running));
    return GST_PAD_PROBE_OK;
}

// The bin takes over the new element's floating reference, so the returned pointer is borrowed and
// must not be unreferenced. It is null when the factory is not available.
GstElement* addElement(ProbeState* state, const char* factory)
{
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element)
        gst_bin_add(GST_BIN(state->pipeline), element);
    return element;
}

void onPadAdded(GstElement*, GstPad* pad, gpointer data)
{
    ProbeState* state = static_cast<ProbeState*>(data);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // A new pad may not have its caps fixed yet; the query then tells what it can produce.
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const gchar* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    const bool video = g_str_has_prefix(name, "video/");
    const bool h264 = g_str_equal(name, "video/x-h264");
    gst_caps_unref(caps);

    bool probe = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Tested and set under one lock, so a single pad is probed even if pads appear on
        // different threads. Later video pads still get a plain sink.
        if (video && !state->videoLinked)
            probe = state->videoLinked = true;
    }
    GstElement* sink = addElement(state, "fakesink");
    // Without sync the sink does not wait for the clock, so a long file need not take its playing
    // time. Without async, a sink added this late does not make the pipeline wait for its first
    // buffer.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    GstElement* first = sink;
    if (probe && h264)
    {
        GstElement* parser = addElement(state, "h264parse");
        GstElement* filter = addElement(state, "capsfilter");
        GstElement* post = addElement(state, "h264postprocessor");
        GstCaps* avc = gst_caps_from_string("video/x-h264,stream-format=avc,alignment=au");
        g_object_set(filter, "caps", avc, nullptr);
        gst_caps_unref(avc);
        gst_element_link_many(parser, filter, post, sink, nullptr);
        // Started from the sink upwards, so each element can take data before the one ahead of it
        // is able to push.
        for (GstElement* element : {sink, post, filter, parser})
            gst_element_sync_state_with_parent(element);
        first = parser;
    }
    else
    {
        gst_element_sync_state_with_parent(sink);
    }
    if (probe)
    {
        GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
        // Installed before the pad is linked below, so no early buffer passes uncounted. On the
        // H.264 branch it sees buffers after h264postprocessor has handled them.
        gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, onVideoBuffer, state, nullptr);
        gst_object_unref(sinkPad);
    }
    GstPad* input = gst_element_get_static_pad(first, "sink");
    gst_pad_link(pad, input);
    gst_object_unref(input);
}

} // namespace

KeyUnitProbe probeKeyUnits(const std::string& path, int timeoutSeconds)
{
    ProbeState state;
    state.pipeline = gst_pipeline_new(nullptr);
    GstElement* source = addElement(&state, "cachedfilesrc");
    GstElement* parse = addElement(&state, "parsebin");
    if (!source || !parse)
    {
        // The bin owns whichever element was made, so this frees it too.
        gst_object_unref(state.pipeline);
        state.result.error = "cachedfilesrc or parsebin missing";
        return state.result;
    }
    g_object_set(source, "location", path.c_str(), nullptr);
    gst_element_link(source, parse);
    g_signal_connect(parse, "pad-added", G_CALLBACK(onPadAdded), &state);

    gst_element_set_state(state.pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(state.pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, GstClockTime(timeoutSeconds) * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string error;
    if (!message)
        error = "no end of stream within " + std::to_string(timeoutSeconds) + " s";
    else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
    {
        GError* gerror = nullptr;
        gst_message_parse_error(message, &gerror, nullptr);
        error = gerror ? gerror->message : "error";
        if (gerror)
            g_error_free(gerror);
    }
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    // Going to NULL stops the streaming threads, after which no callback can touch `state`.
    gst_element_set_state(state.pipeline, GST_STATE_NULL);
    gst_object_unref(state.pipeline);

    std::lock_guard<std::mutex> lock(state.mutex);
    state.result.error = error;
    // A timeout or pipeline error takes precedence; the missing stream is reported only for a file
    // that played to its end. Key times gathered before an error are still returned.
    if (!state.videoLinked && error.empty())
        state.result.error = "no video stream";
    return state.result;
}

} // namespace PelloroTest
