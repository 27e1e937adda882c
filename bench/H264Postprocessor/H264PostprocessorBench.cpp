// Throughput of h264postprocessor against stock h264parse config-interval=-1, both turning
// parsed AVC access units into byte-stream with in-band parameter sets. 60 s of 1080p H.264 at
// 20 Mbit/s is made with ffmpeg, demuxed once into memory, then pushed through each element.
#include "Server/Transcoding/Plugins/Other/H264Postprocessor.h"

#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Holds one reference to the caps and one to each unit. There is no destructor, so main releases
// them, and copying the struct adds no references.
struct Stream
{
    GstCaps* caps = nullptr;
    std::vector<GstBuffer*> units;
    size_t bytes = 0;
};

Stream demux(const std::string& path)
{
    Stream s;
    // The caps filter makes each buffer one whole access unit, and sync=false lets the sink run as
    // fast as it can instead of at playback speed.
    std::string description = "filesrc location=\"" + path +
                              "\" ! qtdemux ! h264parse ! video/x-h264,stream-format=avc,alignment=au ! "
                              "appsink name=sink sync=false";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        // The sample owns its caps and buffer, so both need references of their own to outlive it.
        // AVC caps also carry the parameter sets, which the elements need later.
        if (!s.caps)
            s.caps = gst_caps_ref(gst_sample_get_caps(sample));
        GstBuffer* buf = gst_buffer_ref(gst_sample_get_buffer(sample));
        s.bytes += gst_buffer_get_size(buf);
        s.units.push_back(buf);
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return s;
}

// Seconds to push every access unit through `element` and take its output.
double run(const Stream& s, const char* element, const char* sinkCaps)
{
    GstHarness* h = gst_harness_new_parse(element);
    gst_harness_set_sink_caps_str(h, sinkCaps);
    // The harness takes over the reference it is given, hence the extra one here and for every
    // pushed unit; the stream is reused by the next run.
    gst_harness_set_src_caps(h, gst_caps_ref(s.caps));
    auto start = std::chrono::steady_clock::now();
    for (GstBuffer* unit : s.units) {
        gst_harness_push(h, gst_buffer_ref(unit));
        while (GstBuffer* out = gst_harness_try_pull(h))
            gst_buffer_unref(out);
    }
    // An element may hold data back until end of stream, so the output is drained once more, still
    // within the timed stretch.
    gst_harness_push_event(h, gst_event_new_eos());
    while (GstBuffer* out = gst_harness_try_pull(h))
        gst_buffer_unref(out);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gst_harness_teardown(h);
    return seconds;
}

} // namespace

int main()
{
    gst_init(nullptr, nullptr);
    gst_h264_postprocessor_register();

    char dir[] = "/tmp/pelloro-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string path = std::string(dir) + "/input.mp4";
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60 "
                             "-c:v libx264 -preset ultrafast -b:v 20M -maxrate 20M -bufsize 40M -g 50 -bf 2 "
                             "-pix_fmt yuv420p \"" + path + "\"";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the input\n");
        return 1;
    }
    Stream s = demux(path);
    std::remove(path.c_str());
    rmdir(dir);
    // Checked before any run, because without a sample the caps are still null.
    if (s.units.empty()) {
        std::fprintf(stderr, "no access units\n");
        return 1;
    }

    const char* byteStream = "video/x-h264,stream-format=byte-stream,alignment=au";
    // Times, not rates: the large start value loses to the first real run, and the shortest of
    // three counts.
    double ours = 1e9, stock = 1e9;
    for (int round = 0; round < 3; round++) {
        ours = std::min(ours, run(s, "h264postprocessor", byteStream));
        stock = std::min(stock, run(s, "h264parse config-interval=-1", byteStream));
    }
    // Input bytes serve as the measure for both elements, so differing output sizes do not affect
    // the rates.
    const double mb = s.bytes / 1e6;
    std::printf("access units: %zu, %.1f MB\n", s.units.size(), mb);
    std::printf("h264postprocessor:            %8.1f MB/s\n", mb / ours);
    std::printf("h264parse config-interval=-1: %8.1f MB/s\n", mb / stock);
    // With equal input, throughput is inverse to time: 0.12 s for stock against 0.10 s for ours
    // prints 1.20x.
    std::printf("throughput ratio (ours / stock): %.2fx (goal >= 1.0x)\n", stock / ours);

    for (GstBuffer* unit : s.units)
        gst_buffer_unref(unit);
    gst_caps_unref(s.caps);
    return 0;
}
