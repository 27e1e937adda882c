// One "mpegtsmux2" with one requested sink pad in a GstHarness, with a bus of its own so that
// the element's error messages can be read. Owned by one test; used on the test's thread.
#pragma once

#include "Server/Transcoding/Plugins/MpegTSMux/mpegtsmux.h"

#include "TsTestUtil.h"
#include "support/GstTest.h"

#include <gst/check/gstharness.h>

#include <mutex>
#include <string>
#include <vector>

namespace MpegTsTest {

// Registers the element once per process. If the lambda throws, call_once leaves the flag unset
// and the next caller tries again. The fatal log mask is process-wide, so it stays in force for
// whatever runs later in the same process.
inline void registerMux()
{
    static std::once_flag once;
    std::call_once(once, [] {
        PelloroTest::ensureGstInit();
        // a critical warning from the muxer is a fault of its own: stop the test there
        g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL));
        if (!mpegts_mux_register())
            throw std::runtime_error("mpegtsmux2 could not be registered");
    });
}

// A copy of what a test checks, so it stays valid after the GstBuffer is unreferenced.
struct OutputBuffer
{
    Bytes bytes;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    bool delta = false;
};

inline OutputBuffer outputBuffer(GstBuffer* buf)
{
    OutputBuffer o;
    o.bytes = bufferBytes(buf);
    o.pts = GST_BUFFER_PTS(buf);
    o.delta = GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    return o;
}

class MuxHarness
{
public:
    // Registration comes first, since the harness creates the element by its factory name. With an
    // empty string no caps are sent, and a test that wants them sends its own through harness().
    explicit MuxHarness(const std::string& caps = std::string())
    {
        registerMux();
        h = gst_harness_new_with_padnames("mpegtsmux2", "sink_%d", "src");
        bus = gst_bus_new();
        gst_element_set_bus(h->element, bus);
        if (!caps.empty())
            gst_harness_set_src_caps_str(h, caps.c_str());
    }

    ~MuxHarness()
    {
        // The element goes first. The reference taken in the constructor is dropped last, and
        // messages nobody read go with the bus.
        gst_harness_teardown(h);
        gst_object_unref(bus);
    }

    MuxHarness(const MuxHarness&) = delete;
    MuxHarness& operator=(const MuxHarness&) = delete;

    GstElement* element() const { return h->element; }
    MpegTsMux* mux() const { return GST_MPEG_TSMUX(h->element); }
    GstHarness* harness() const { return h; }

    // Takes over the caller's reference to buf, whatever flow value comes back.
    GstFlowReturn push(GstBuffer* buf) { return gst_harness_push(h, buf); }

    GstFlowReturn push(size_t size, GstClockTime pts, GstClockTime dts = GST_CLOCK_TIME_NONE, bool delta = false,
                       uint8_t fill = 0xAB)
    {
        GstBuffer* buf = makeBuffer(size, fill);
        GST_BUFFER_PTS(buf) = pts;
        GST_BUFFER_DTS(buf) = dts;
        if (delta)
            GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
        return push(buf);
    }

    // Maps buffer times to stream time: with start 10 s and time 0, a buffer at 12 s lies at
    // stream time 2 s.
    void pushSegment(GstClockTime start, GstClockTime time)
    {
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        segment.start = start;
        segment.time = time;
        segment.position = start;
        gst_harness_push_event(h, gst_event_new_segment(&segment));
    }

    void eos() { gst_harness_push_event(h, gst_event_new_eos()); }

    // Everything pushed out so far, one entry per output buffer.
    std::vector<OutputBuffer> pullAll()
    {
        std::vector<OutputBuffer> out;
        // try_pull does not wait and returns null once the queue is empty. Pulled buffers are gone
        // from the harness, so a later pullAll() or pullBytes() sees just the newer output.
        while (GstBuffer* buf = gst_harness_try_pull(h)) {
            out.push_back(outputBuffer(buf));
            gst_buffer_unref(buf);
        }
        return out;
    }

    Bytes pullBytes()
    {
        Bytes all;
        for (const OutputBuffer& o : pullAll())
            all.insert(all.end(), o.bytes.begin(), o.bytes.end());
        return all;
    }

    // The text and debug text of the first error posted since the last call, empty without one.
    std::string error()
    {
        std::string text;
        // The filtered pop discards messages of other types that it passes on the way. A warning
        // posted before the error is lost here, and without an error the whole bus is emptied, so
        // call warning() first if both matter.
        if (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            GError* err = nullptr;
            gchar* debug = nullptr;
            gst_message_parse_error(msg, &err, &debug);
            text = std::string(err->message) + " | " + (debug ? debug : "");
            g_error_free(err);
            g_free(debug);
            gst_message_unref(msg);
        }
        return text;
    }

    std::string warning()
    {
        std::string text;
        // Discards errors queued ahead of the warning, in the same way as error() does with
        // warnings.
        if (GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_WARNING)) {
            GError* err = nullptr;
            gst_message_parse_warning(msg, &err, nullptr);
            text = err->message;
            g_error_free(err);
            gst_message_unref(msg);
        }
        return text;
    }

private:
    GstHarness* h = nullptr;
    GstBus* bus = nullptr;
};

inline constexpr const char* H264_CAPS = "video/x-h264,stream-format=byte-stream,alignment=au";

// The hex digits go at the very end of the string, directly behind the buffer type that makes the
// caps parser read them as bytes.
inline std::string aacCaps(const std::string& codecDataHex)
{
    return "audio/mpeg,mpegversion=4,framed=true,stream-format=raw,rate=44100,channels=2,codec_data=(buffer)" +
           codecDataHex;
}

} // namespace MpegTsTest
