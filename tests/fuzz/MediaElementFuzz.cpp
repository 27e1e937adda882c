// One of our elements that reads media from files, fed through appsrc: the input's first byte
// picks the size of the buffers it is cut into; for elements that take codec data in their
// caps, two bytes of length and that many bytes of codec data follow. The stream ends with
// end-of-stream, which must come out at the far end (or an error on the bus) without delay.
// ELEMENT, REGISTER, CAPS and WITH_CODEC_DATA name the element.
#include "FuzzSupport.h"
#include "Server/Transcoding/Plugins/MpegTSDemux/mpegtsdemux.h"
#include "Server/Transcoding/Plugins/Other/AacTransform.h"
#include "Server/Transcoding/Plugins/Other/H264Postprocessor.h"
#include "Server/Transcoding/Plugins/Other/H264Processor.h"
#include "Server/Transcoding/Plugins/Other/MlpParse.h"
#include "Server/Transcoding/Plugins/Other/Mpeg4TimestampParser.h"
#include "Server/Transcoding/Plugins/Other/MpegTimestampParser.h"
#include "Server/Transcoding/Plugins/Other/Vc1Parse.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>

namespace {

void linkToNewSink(GstElement* element, GstPad* pad, gpointer pipeline)
{
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    (void)element;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gst_init(nullptr, nullptr);
    if (!REGISTER())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > Fuzz::MEDIA_LIMIT)
        return 0;
    const std::size_t chunk = std::size_t(1) << (data[0] % 16);
    ++data;
    --size;

    GstCaps* caps = gst_caps_from_string(CAPS);
    if (WITH_CODEC_DATA)
    {
        if (size < 2)
        {
            gst_caps_unref(caps);
            return 0;
        }
        const std::size_t length = std::min<std::size_t>((std::size_t(data[0]) << 8) | data[1], size - 2);
        if (length > 0)
        {
            GstBuffer* codecData = gst_buffer_new_memdup(data + 2, length);
            gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, codecData, nullptr);
            gst_buffer_unref(codecData);
        }
        data += 2 + length;
        size -= 2 + length;
    }

    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("appsrc", nullptr);
    GstElement* element = gst_element_factory_make(ELEMENT, nullptr);
    if (!element)
        std::abort();
    g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, "max-bytes", guint64(0), nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(pipeline), source, element, nullptr);
    gst_element_link(source, element);
    GstPad* sourcePad = gst_element_get_static_pad(element, "src");
    if (sourcePad)
    {
        linkToNewSink(element, sourcePad, pipeline);
        gst_object_unref(sourcePad);
    }
    else
        g_signal_connect(element, "pad-added", G_CALLBACK(linkToNewSink), pipeline);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstClockTime timestamp = 0;
    for (std::size_t at = 0; at < size; at += chunk)
    {
        const std::size_t length = std::min(chunk, size - at);
        GstBuffer* buffer = gst_buffer_new_memdup(data + at, length);
        GST_BUFFER_PTS(buffer) = timestamp;
        GST_BUFFER_DTS(buffer) = timestamp;
        GST_BUFFER_DURATION(buffer) = 40 * GST_MSECOND;
        timestamp += 40 * GST_MSECOND;
        gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(source));

    // An element that swallows the end of the stream leaves a player waiting for ever.
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!message)
    {
        std::fprintf(stderr, "%s: no end of stream and no error after 20 s\n", ELEMENT);
        std::abort();
    }
    gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return 0;
}
