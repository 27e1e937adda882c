// A compressed stream parsed once into memory, so a decoding benchmark measures the decoder and
// not the file, demuxer or parser.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <string>
#include <vector>

namespace PelloroBench {

struct ParsedStream
{
    GstCaps* caps = nullptr;
    std::vector<GstBuffer*> units;

    ParsedStream() = default;
    ParsedStream(const ParsedStream&) = delete;
    ParsedStream& operator=(const ParsedStream&) = delete;
    ~ParsedStream()
    {
        for (GstBuffer* unit : units)
            gst_buffer_unref(unit);
        if (caps)
            gst_caps_unref(caps);
    }
};

// Reads the units of `path` through `chain` (e.g. "qtdemux ! aacparse"); false without caps or units.
inline bool parseStream(const std::string& path, const std::string& chain, ParsedStream& s)
{
    const std::string description = "filesrc location=\"" + path + "\" ! " + chain + " ! appsink name=sink sync=false";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (!pipeline)
        return false;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink)))
    {
        if (!s.caps)
            s.caps = gst_caps_ref(gst_sample_get_caps(sample));
        s.units.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return s.caps && !s.units.empty();
}

} // namespace PelloroBench
