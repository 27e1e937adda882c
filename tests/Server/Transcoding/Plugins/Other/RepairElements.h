// Registers the audio, H.264 and MPEG video repair elements once per test program, after GStreamer is up,
// and small GstHarness helpers their tests share.
#pragma once

#include "Server/Transcoding/Plugins/Other/AacTransform.h"
#include "Server/Transcoding/Plugins/Other/Ac3StreamTransform.h"
#include "Server/Transcoding/Plugins/Other/AudioTimestampCorrector.h"
#include "Server/Transcoding/Plugins/Other/BufferMerge.h"
#include "Server/Transcoding/Plugins/Other/H264Postprocessor.h"
#include "Server/Transcoding/Plugins/Other/H264Processor.h"
#include "Server/Transcoding/Plugins/Other/Mpeg4Postprocessor.h"
#include "Server/Transcoding/Plugins/Other/Mpeg4TimestampParser.h"
#include "Server/Transcoding/Plugins/Other/MpegTimestampParser.h"
#include "Server/Transcoding/Plugins/Other/YV12Converter.h"
#include "support/GstTest.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace PelloroTest {

inline void registerRepairElements()
{
    ensureGstInit();
    static std::once_flag once;
    std::call_once(once, [] {
        aac_transform_register();
        audio_timestamp_corrector_register();
        gst_ac3_transform_register();
        buffer_merge_register();
        gst_h264_postprocessor_register();
        h264_processor_register();
        mpeg_timestamp_parser_register();
        mpeg4_postprocessor_register();
        mpeg4_timestamp_parser_register();
        yv12_converter_register();
    });
}

inline GstBuffer* bufferOf(const std::vector<uint8_t>& bytes, GstClockTime pts = GST_CLOCK_TIME_NONE,
                           GstClockTime duration = GST_CLOCK_TIME_NONE)
{
    GstBuffer* buf = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = duration;
    return buf;
}

inline std::vector<uint8_t> bytesOf(GstBuffer* buf)
{
    std::vector<uint8_t> bytes(gst_buffer_get_size(buf));
    gst_buffer_extract(buf, 0, bytes.data(), bytes.size());
    return bytes;
}

// Every event the harness has received so far, oldest first, of one type.
inline std::vector<GstEvent*> pullEvents(GstHarness* h, GstEventType type)
{
    std::vector<GstEvent*> events;
    while (GstEvent* ev = gst_harness_try_pull_event(h)) {
        if (GST_EVENT_TYPE(ev) == type)
            events.push_back(ev);
        else
            gst_event_unref(ev);
    }
    return events;
}

// Watches an element's bus without a pipeline: returns the first error message's text.
class BusWatch
{
public:
    explicit BusWatch(GstElement* element) : _bus(gst_bus_new()) { gst_element_set_bus(element, _bus); }
    ~BusWatch() { gst_object_unref(_bus); }
    BusWatch(const BusWatch&) = delete;
    BusWatch& operator=(const BusWatch&) = delete;

    // The text and domain/code of the first error posted, if any.
    bool popError(std::string& text, GQuark& domain, int& code)
    {
        GstMessage* msg = gst_bus_pop_filtered(_bus, GST_MESSAGE_ERROR);
        if (!msg)
            return false;
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        text = err->message;
        domain = err->domain;
        code = err->code;
        g_error_free(err);
        gst_message_unref(msg);
        return true;
    }

private:
    GstBus* _bus;
};

// Quotes a file path for a gst-launch description.
inline std::string launchPath(const std::string& path)
{
    return "\"" + path + "\"";
}

// Runs a gst-launch description in-process until EOS (at most two minutes). Returns "" on EOS,
// else the error text. `prepare` may look at the pipeline before it starts.
inline std::string runPipeline(const std::string& description,
                               const std::function<void(GstElement*)>& prepare = nullptr)
{
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &err);
    if (err) {
        std::string text = std::string("parse: ") + err->message;
        g_error_free(err);
        if (pipeline)
            gst_object_unref(pipeline);
        return text;
    }
    if (prepare)
        prepare(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string result;
    if (!msg) {
        result = "timeout";
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(msg, &error, &debug);
        result = error->message;
        if (debug)
            result += std::string(" (") + debug + ")";
        g_error_free(error);
        g_free(debug);
    }
    if (msg)
        gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return result;
}

// Records every caps event leaving the named element's source pad.
class CapsRecorder
{
public:
    void attach(GstElement* pipeline, const char* elementName)
    {
        GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), elementName);
        GstPad* pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onEvent, this, nullptr);
        gst_object_unref(pad);
        gst_object_unref(element);
    }
    std::vector<std::string> caps()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _caps;
    }

private:
    static GstPadProbeReturn onEvent(GstPad*, GstPadProbeInfo* info, gpointer self)
    {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
            GstCaps* caps;
            gst_event_parse_caps(event, &caps);
            gchar* text = gst_caps_to_string(caps);
            auto* recorder = static_cast<CapsRecorder*>(self);
            std::lock_guard<std::mutex> lock(recorder->_mutex);
            recorder->_caps.push_back(text);
            g_free(text);
        }
        return GST_PAD_PROBE_OK;
    }

    std::mutex _mutex; // guards _caps: written on the streaming thread
    std::vector<std::string> _caps;
};

} // namespace PelloroTest
