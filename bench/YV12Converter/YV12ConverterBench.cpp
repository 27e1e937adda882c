// Throughput of yv12converter against stock videoconvert, both turning 1080p YV12 frames into
// I420. The frames are made once in memory; the two elements take turns over the same frames
// and the median of their rounds is compared. Frames come either owned by the element, as a
// decoder hands them over, or still shared with their source, which makes ours copy them first.
#include "Server/Transcoding/Plugins/Other/YV12Converter.h"
#include "bench/support/Processes.h"
#include "bench/support/RawFrames.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* const INPUT_CAPS = "video/x-raw,format=YV12,width=1920,height=1080,framerate=25/1";
const char* const OUTPUT_CAPS = "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1";

const int PASSES = 4;

// Frames per second through `element`, every frame taken out as it comes. An owned frame is a
// deep copy made just before it goes in, off the clock, so it is as fresh in the caches as a
// frame a decoder has just written.
double run(const std::vector<GstBuffer*>& frames, const char* element, bool owned)
{
    GstHarness* h = gst_harness_new_parse(element);
    gst_harness_set_sink_caps_str(h, OUTPUT_CAPS);
    gst_harness_set_src_caps_str(h, INPUT_CAPS);
    double seconds = 0;
    for (int pass = 0; pass < PASSES; pass++)
        for (GstBuffer* frame : frames) {
            GstBuffer* input = owned ? gst_buffer_copy_deep(frame) : gst_buffer_ref(frame);
            const auto start = std::chrono::steady_clock::now();
            gst_buffer_unref(gst_harness_push_and_pull(h, input));
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    gst_harness_teardown(h);
    return double(frames.size()) * PASSES / seconds;
}

} // namespace

int main()
{
    gst_init(nullptr, nullptr);
    yv12_converter_register();

    std::vector<GstBuffer*> frames = PelloroBench::makeFrames(25, "smpte", INPUT_CAPS);
    if (frames.empty()) {
        std::fprintf(stderr, "no frames\n");
        return 1;
    }

    PelloroBench::Table table;
    for (bool owned : {true, false}) {
        std::vector<double> ours, stock;
        for (int round = 0; round < 7; round++) {
            ours.push_back(run(frames, "yv12converter", owned));
            stock.push_back(run(frames, "videoconvert", owned));
        }
        const double oursFps = PelloroBench::median(ours), stockFps = PelloroBench::median(stock);
        const char* what = owned ? "owned" : "shared";
        std::printf("1080p YV12 to I420, %s frames, median of %zu alternating rounds of %zu frames\n", what,
                    ours.size(), frames.size() * PASSES);
        std::printf("  yv12converter: %8.1f frames/s\n", oursFps);
        std::printf("  videoconvert:  %8.1f frames/s\n", stockFps);
        table.row(std::string("1080p YV12 to I420, ") + what + " frames (frames/s)", oursFps, stockFps, "fps",
                  ">= 1.0");
    }

    for (GstBuffer* frame : frames)
        gst_buffer_unref(frame);
    return table.exitStatus();
}
