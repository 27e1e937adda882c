/*
 * Initialises GStreamer once per process, plays a pipeline to its end with problems reported as
 * test failures, and prints a pipeline's graph for diagnosis. The caller keeps its own reference
 * to the pipeline throughout.
 */
#include "support/GstTest.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <mutex>

namespace PelloroTest {

void ensureGstInit()
{
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

bool playToEnd(GstElement* pipeline, int timeoutSeconds)
{
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waits on the bus without a main loop. Messages of other types are dropped meanwhile, and
    // null means the time ran out.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, GstClockTime(timeoutSeconds) * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (!message)
        ADD_FAILURE() << "no end of stream within " << timeoutSeconds << " s";
    else if (!ok)
    {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return ok;
}

void printPipeline(GstElement* bin, const char* heading)
{
    // A null bin is accepted and printed as "no pipeline"; g_free ignores null.
    gchar* graph = bin ? gst_debug_bin_to_dot_data(GST_BIN(bin), GST_DEBUG_GRAPH_SHOW_ALL) : nullptr;
    std::fprintf(stderr, "%s\n%s\n", heading, graph ? graph : "no pipeline");
    g_free(graph);
}

} // namespace PelloroTest
