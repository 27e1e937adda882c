// The same 600 frames of 1280x720 I420 encoded through strevane (the encoder program over the
// protocol) and through x264enc in this process with the same properties; frames per second of
// each and the ratio. The frames are made once up front so neither run pays for them.
#include "External/Common/Logging.h"
#include "Server/Transcoding/Plugins/External/Strevane.h"

#include "bench/support/RawFrames.h"
#include "bench/support/EngineFolder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>


namespace {

const int FRAMES = 600;
const char* const CAPS = "video/x-raw,format=I420,width=1280,height=720,framerate=30/1";
const char* const PROPERTIES = "threads=4 speed-preset=3 key-int-max=60 pass=qual quantizer=21";

// Seconds to push every frame through `encoder` into a fakesink and reach its end of stream.
double encode(const std::string& encoder, const std::vector<GstBuffer*>& frames)
{
    const std::string description = std::string("appsrc name=in format=time is-live=false caps=") + CAPS + " ! " +
                                    encoder + " ! fakesink sync=false";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    g_object_set(source, "max-bytes", guint64(0), "block", TRUE, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const auto start = std::chrono::steady_clock::now();
    for (GstBuffer* frame : frames)
        gst_app_src_push_buffer(GST_APP_SRC(source), gst_buffer_ref(frame));
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        std::fprintf(stderr, "%s failed\n", encoder.c_str());
    gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    gst_object_unref(pipeline);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const PelloroBench::EngineFolder folder("strevane-bench", PELLORO_RESOURCES_DIR);
    if (!folder.ok())
        return 1;
    Vantrell::Halvern::External::Logging::init(folder.path() + "/Logs/encoding-client.log");
    gst_init(&argc, &argv);
    strevane_register();

    const std::vector<GstBuffer*> frames = PelloroBench::makeFrames(FRAMES, "smpte", CAPS);
    const std::string settings = std::string("strevane settings=\"settings, threads=(uint)4, speed-preset=(uint)3, ") +
                                 "key-int-max=(uint)60, pass=(string)qual, quantizer=(uint)21\"";
    // A short warm-up of each, so neither run pays for first-use costs (registry, x264 tables).
    encode(settings, std::vector<GstBuffer*>(frames.begin(), frames.begin() + 30));
    encode(std::string("x264enc ") + PROPERTIES, std::vector<GstBuffer*>(frames.begin(), frames.begin() + 30));

    const double ours = encode(settings, frames);
    const double stock = encode(std::string("x264enc ") + PROPERTIES, frames);
    std::printf("strevane: %.1f frames/s\nx264enc:  %.1f frames/s\nratio:    %.2fx\n", FRAMES / ours, FRAMES / stock,
                stock / ours);

    for (GstBuffer* frame : frames)
        gst_buffer_unref(frame);
    strevane_quit();
    strevane_deregister();
    return 0;
}
