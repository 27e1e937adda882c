// Raw video frames held in memory, so a benchmark measures the pipeline and not the source.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <string>
#include <vector>

namespace PelloroBench {

// `count` frames of videotestsrc's `pattern` in `caps`; the caller unrefs them.
inline std::vector<GstBuffer*> makeFrames(int count, const char* pattern, const char* caps)
{
    std::vector<GstBuffer*> frames;
    GstElement* pipeline = gst_parse_launch((std::string("videotestsrc num-buffers=") + std::to_string(count) +
                                             " pattern=" + pattern + " ! " + caps + " ! appsink name=out sync=false")
                                                .c_str(),
                                            nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink)))
    {
        frames.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return frames;
}

} // namespace PelloroBench
