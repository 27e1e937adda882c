// Runs a branch segment on decoded media: filesrc ! decodebin, the first decoded pad through
// the segment, the segment's output into a tail pipeline; the other decoded pads into fakesinks.
#pragma once

#include "Server/Transcoding/BasePipelineSegments.h"

#include "support/GstTest.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace PelloroTest {

using SegmentMaker =
    std::function<Vantrell::Halvern::Transcoding::BranchPipelineSegment*(GstBin*, GstPad*)>;

// `tail` is a launch description whose element named "entry" takes the segment's output (paths in
// double quotes). False, with a test failure, on an error, a time-out or a bad description.
inline bool runDecodedSegment(const std::string& input, const std::string& tail, const SegmentMaker& make,
                              int timeoutSeconds = 120)
{
    using Vantrell::Foundation::AutoPtr;
    using Vantrell::Halvern::Transcoding::BranchPipelineSegment;
    GError* error = nullptr;
    GstElement* pipeline =
        gst_parse_launch(("filesrc location=\"" + input + "\" ! decodebin name=decode " + tail).c_str(), &error);
    if (!pipeline || error)
    {
        ADD_FAILURE() << (error ? error->message : "no pipeline");
        if (error)
            g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        return false;
    }
    struct Context
    {
        GstElement* pipeline;
        SegmentMaker make;
        AutoPtr<BranchPipelineSegment> segment;
    } context{pipeline, make, AutoPtr<BranchPipelineSegment>()};
    GstElement* decode = gst_bin_get_by_name(GST_BIN(pipeline), "decode");
    g_signal_connect(decode, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                         Context* c = static_cast<Context*>(data);
                         if (!c->segment)
                         {
                             c->segment = c->make(GST_BIN(c->pipeline), pad);
                             GstElement* entry = gst_bin_get_by_name(GST_BIN(c->pipeline), "entry");
                             GstPad* entrySink = gst_element_get_static_pad(entry, "sink");
                             if (!entrySink) // a muxer
                                 entrySink = gst_element_request_pad_simple(entry, "sink_%u");
                             if (!entrySink)
                                 entrySink = gst_element_request_pad_simple(entry, "audio_%u");
                             if (c->segment->srcPad && entrySink)
                                 gst_pad_link(c->segment->srcPad, entrySink);
                             if (entrySink)
                                 gst_object_unref(entrySink);
                             gst_object_unref(entry);
                             return;
                         }
                         GstElement* drain = gst_element_factory_make("fakesink", nullptr);
                         g_object_set(drain, "async", FALSE, nullptr);
                         gst_bin_add(GST_BIN(c->pipeline), drain);
                         gst_element_sync_state_with_parent(drain);
                         GstPad* sink = gst_element_get_static_pad(drain, "sink");
                         gst_pad_link(pad, sink);
                         gst_object_unref(sink);
                     }),
                     &context);
    gst_object_unref(decode);
    const bool ok = PelloroTest::playToEnd(pipeline, timeoutSeconds);
    context.segment = nullptr;
    gst_object_unref(pipeline);
    return ok;
}

} // namespace PelloroTest
