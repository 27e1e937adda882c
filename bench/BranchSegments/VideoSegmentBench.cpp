// The video segment (1080p25 to "variable-720p" with the software encoder) against the stock
// chain "videoconvert ! videorate ! videoscale ! queue ! x264enc" with the same encoder settings,
// on the same decoded frames, in one run: frames per second of each and the throughput ratio
// (goal at least 0.9). The queue lets the stock encoder work beside the scaling, as the
// segment's encoder (a process of its own) does. The frames are made once up front so neither
// run pays for them.
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/VideoSegment.h"
#include "Server/Transcoding/VideoSettings.h"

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

using namespace Vantrell::Halvern::Transcoding;
using Vantrell::Foundation::AutoPtr;

namespace {

const int DISTINCT = 100; // frames held in memory
const int ROUNDS = 3;     // each pushed this many times, with running timestamps
const GstClockTime FRAME = GST_SECOND / 25;
const char* const CAPS = "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1,pixel-aspect-ratio=1/1,"
                         "interlace-mode=progressive";

AutoPtr<VideoTranscodingProfile> variable720p()
{
    AutoPtr<VideoTranscodingProfile> profile = VideoTranscodingProfile::forNameAndStream("2000", nullptr);
    profile->targetBitrate = -6;
    return profile;
}

struct Ours
{
    AutoPtr<LiveTopology> topology;
    AutoPtr<Topology::Branch> branch;
    AutoPtr<BranchPipelineSegment> segment;
    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;
};

// Builds the segment when the first frame arrives, when the source pad has its caps.
GstPadProbeReturn buildSegment(GstPad* pad, GstPadProbeInfo*, gpointer data)
{
    Ours* ours = static_cast<Ours*>(data);
    ours->segment = new VideoSegment(GST_BIN(ours->pipeline), pad, ours->branch, TranscodingOptions(), TranscodingQuirks());
    GstPad* sinkPad = gst_element_get_static_pad(ours->sink, "sink");
    gst_pad_link(ours->segment->srcPad, sinkPad);
    gst_object_unref(sinkPad);
    return GST_PAD_PROBE_REMOVE;
}

// Encoded frames that reached the sink of the last run; printed so a chain that drops frames shows.
int delivered = 0;

GstPadProbeReturn countFrame(GstPad*, GstPadProbeInfo*, gpointer)
{
    ++delivered;
    return GST_PAD_PROBE_OK;
}

void countAt(GstElement* sink)
{
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &countFrame, nullptr, nullptr);
    gst_object_unref(pad);
}

// Seconds to push every frame into `pipeline`'s appsrc "in" and reach its end of stream.
double run(GstElement* pipeline, const std::vector<GstBuffer*>& frames, int rounds)
{
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    g_object_set(source, "max-bytes", guint64(0), "max-buffers", guint64(8), "block", TRUE, nullptr);
    delivered = 0;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const auto start = std::chrono::steady_clock::now();
    GstClockTime time = 0;
    for (int round = 0; round < rounds; ++round)
        for (GstBuffer* frame : frames)
        {
            GstBuffer* copy = gst_buffer_copy(frame); // shares the memory
            GST_BUFFER_PTS(copy) = time;
            GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
            GST_BUFFER_DURATION(copy) = FRAME;
            time += FRAME;
            gst_app_src_push_buffer(GST_APP_SRC(source), copy);
        }
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, 600 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!message || GST_MESSAGE_TYPE(message) != GST_MESSAGE_EOS)
        std::fprintf(stderr, "a run failed or timed out\n");
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(source);
    return seconds;
}

GstElement* sourcePipeline()
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("appsrc", "in");
    GstCaps* caps = gst_caps_from_string(CAPS);
    g_object_set(source, "format", GST_FORMAT_TIME, "is-live", FALSE, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_bin_add(GST_BIN(pipeline), source);
    return pipeline;
}

double ours(const std::vector<GstBuffer*>& frames, int rounds)
{
    Ours state;
    state.topology = new LiveTopology(LiveTopology::Regular, 5, 2, "");
    AutoPtr<Topology::Stream> stream(new Topology::VideoStream("video_0"));
    state.topology->addStream(stream);
    state.branch = new Topology::Branch(AutoPtr<Profile>(variable720p()));
    stream->addBranch(state.branch);
    state.pipeline = sourcePipeline();
    state.sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(state.sink, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(state.pipeline), state.sink);
    countAt(state.sink);
    GstElement* source = gst_bin_get_by_name(GST_BIN(state.pipeline), "in");
    GstPad* pad = gst_element_get_static_pad(source, "src");
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BLOCK), &buildSegment,
                      &state, nullptr);
    gst_object_unref(pad);
    gst_object_unref(source);
    const double seconds = run(state.pipeline, frames, rounds);
    state.segment = nullptr;
    gst_object_unref(state.pipeline);
    return seconds;
}

double stock(const std::vector<GstBuffer*>& frames, int rounds)
{
    GstCaps* caps = gst_caps_from_string(CAPS);
    VideoSettings settings(caps, variable720p(), true, false, false, TranscodingQuirks());
    gst_caps_unref(caps);
    GstElement* pipeline = sourcePipeline();
    GstElement* tail = gst_parse_bin_from_description(
        "videoconvert ! videorate ! videoscale add-borders=false ! video/x-raw,width=1280,height=720 ! queue ! "
        "x264enc name=encoder ! fakesink name=sink sync=false",
        TRUE, nullptr);
    gst_bin_add(GST_BIN(pipeline), tail);
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    gst_element_link(source, tail);
    gst_object_unref(source);
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(tail), "encoder");
    GstStructure* properties = settings.newX264Settings();
    GstUtils::applyStructure(properties, GST_OBJECT(encoder));
    gst_structure_free(properties);
    gst_object_unref(encoder);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(tail), "sink");
    countAt(sink);
    gst_object_unref(sink);
    const double seconds = run(pipeline, frames, rounds);
    gst_object_unref(pipeline);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const PelloroBench::EngineFolder folder("video-segment-bench", PELLORO_RESOURCES_DIR);
    if (!folder.ok())
        return 1;
    gst_init(&argc, &argv);
    Bootstrap::registerComponents();

    const std::vector<GstBuffer*> frames = PelloroBench::makeFrames(DISTINCT, "ball", CAPS);
    // A short warm-up of each, so neither run pays for first-use costs.
    const std::vector<GstBuffer*> few(frames.begin(), frames.begin() + 10);
    ours(few, 1);
    stock(few, 1);

    const int count = int(frames.size()) * ROUNDS;
    const double oursSeconds = ours(frames, ROUNDS);
    const int oursFrames = delivered;
    const double stockSeconds = stock(frames, ROUNDS);
    const int stockFrames = delivered;
    std::printf("VideoSegment: %.1f frames/s (%d of %d frames out)\nstock chain:  %.1f frames/s (%d of %d frames out)\n"
                "ratio:        %.2fx (goal >= 0.9)\n",
                count / oursSeconds, oursFrames, count, count / stockSeconds, stockFrames, count,
                stockSeconds / oursSeconds);

    for (GstBuffer* frame : frames)
        gst_buffer_unref(frame);
    return 0;
}
