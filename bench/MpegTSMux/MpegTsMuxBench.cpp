// Muxing throughput of mpegtsmux2 against the stock mpegtsmux: ten minutes of pre-encoded 1080p
// H.264 and AAC are read into memory once, then pushed through each muxer into a fakesink, so
// that the run measures the muxers and not the demuxer or the disk. Prints both and the ratio.
#include "Server/Transcoding/Plugins/MpegTSMux/mpegtsmux.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// One track held in memory. It owns one reference on caps and one on each buffer; drain takes
// them, main gives them back at the end, and the muxer runs in between only borrow them.
struct Stream
{
    GstCaps* caps = nullptr;
    std::vector<GstBuffer*> buffers;
    std::size_t bytes = 0;
};

// Succeeds only if the shell reports exit status 0. The path goes into the command inside single
// quotes, so it must not contain one itself.
bool makeInput(const std::string& path, int seconds)
{
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -threads 4 "
        "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(seconds) +
        " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) +
        " -c:v libx264 -preset ultrafast -b:v 4M -maxrate 5M -bufsize 5M -g 50 -pix_fmt yuv420p"
        " -c:a aac -b:a 128k -ac 2 '" + path + "'";
    return std::system(command.c_str()) == 0;
}

// Waits without a time limit for the end of the stream or an error, and leaves the pipeline in
// PLAYING. Setting it to NULL is left to the caller, because loadInput still has to collect
// samples from the sinks first.
bool runToEos(GstElement* pipeline)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
    if (msg && !ok) {
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        std::fprintf(stderr, "pipeline error: %s\n", err->message);
        g_error_free(err);
    }
    if (msg)
        gst_message_unref(msg);
    gst_object_unref(bus);
    return ok;
}

// Runs after the end of the stream, when the whole track is already queued in the appsink. The
// timeout of 0 therefore never cuts the track short: a null sample means that the queue is empty.
void drain(GstElement* pipeline, const char* name, Stream& stream)
{
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), name);
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 0)) {
        // Caps and buffer are only borrowed from the sample, so each needs a reference of its own
        // before the sample is released. The caps of the first sample stand for the whole track.
        if (!stream.caps)
            stream.caps = gst_caps_ref(gst_sample_get_caps(sample));
        GstBuffer* buf = gst_buffer_ref(gst_sample_get_buffer(sample));
        stream.bytes += gst_buffer_get_size(buf);
        stream.buffers.push_back(buf);
        gst_sample_unref(sample);
    }
    gst_object_unref(sink);
}

bool loadInput(const std::string& path, Stream& video, Stream& audio)
{
    // The sinks are read only after end of stream, so they must hold everything until then. With
    // wait-on-eos=true an appsink would hold back its end of stream until someone emptied it, and
    // runToEos would wait forever.
    const std::string description =
        "filesrc location=" + path + " ! qtdemux name=d "
        "d.video_0 ! queue ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! "
        "appsink name=v sync=false wait-on-eos=false "
        "d.audio_0 ! queue ! aacparse ! appsink name=a sync=false wait-on-eos=false";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (!pipeline)
        return false;
    const bool ok = runToEos(pipeline);
    drain(pipeline, "v", video);
    drain(pipeline, "a", audio);
    // Must follow both drains, since an appsink throws away its queued samples when it stops.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok && !video.buffers.empty() && !audio.buffers.empty();
}

void pushAll(GstElement* pipeline, const char* name, const Stream& stream)
{
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), name);
    g_object_set(src, "caps", stream.caps, nullptr);
    // The push takes over a reference, so each buffer gets an extra one and stays available for
    // the next run.
    for (GstBuffer* buf : stream.buffers)
        gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_ref(buf));
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    gst_object_unref(src);
}

// Seconds from start to end of stream for one muxer, 0 on failure.
double muxSeconds(const char* muxer, const Stream& video, const Stream& audio)
{
    // The names v and a are what pushAll looks up, and "m." links the second source to the same
    // muxer. max-bytes=0 removes the queue limit, so a whole track can be queued at once.
    const std::string description = std::string("appsrc name=v format=time max-bytes=0 ! ") + muxer +
                                    " name=m ! fakesink sync=false appsrc name=a format=time max-bytes=0 ! m.";
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (!pipeline)
        return 0;
    // An appsrc refuses buffers until it has been started, so the pipeline has to leave NULL
    // before pushAll.
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    // The time includes pushing, because data can begin to flow while the tracks are still being
    // queued. Parsing the description and tearing down stay outside it.
    const auto start = std::chrono::steady_clock::now();
    pushAll(pipeline, "v", video);
    pushAll(pipeline, "a", audio);
    const bool ok = runToEos(pipeline);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok ? seconds : 0;
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    if (!mpegts_mux_register()) {
        std::fprintf(stderr, "mpegtsmux2 could not be registered\n");
        return 1;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;

    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/pelloro-mpegtsmux-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string input = std::string(dir) + "/input.mp4";
    std::printf("encoding %d s of 1080p H.264 + AAC ...\n", seconds);
    std::fflush(stdout);
    Stream video, audio;
    const bool loaded = makeInput(input, seconds) && loadInput(input, video, audio);
    // Both tracks are in memory by now, so the file can go before any muxer is timed. It goes
    // first because rmdir removes only an empty directory.
    std::remove(input.c_str());
    rmdir(dir);
    if (!loaded) {
        std::fprintf(stderr, "could not make the input\n");
        return 1;
    }
    // Decimal megabytes of input, without the overhead of the transport stream. At the nominal
    // 4.128 Mbit/s, 600 seconds would give about 310 MB.
    const double megabytes = (video.bytes + audio.bytes) / 1e6;
    std::printf("input: %zu video and %zu audio buffers, %.1f MB\n", video.buffers.size(), audio.buffers.size(),
                megabytes);

    // Alternate the two muxers and keep the best of three runs each.
    double stock = 0, ours = 0;
    for (int round = 0; round < 3; ++round) {
        const double s = muxSeconds("mpegtsmux", video, audio);
        const double o = muxSeconds("mpegtsmux2", video, audio);
        if (s <= 0 || o <= 0)
            return 1;
        // Zero means "no run yet", which is unambiguous because failed runs have already returned.
        // Times of 2.0, 1.8 and 1.9 s leave 1.8.
        stock = stock == 0 ? s : std::min(stock, s);
        ours = ours == 0 ? o : std::min(ours, o);
    }
    std::printf("stock mpegtsmux: %8.1f MB/s (%.3f s)\n", megabytes / stock, stock);
    std::printf("mpegtsmux2:      %8.1f MB/s (%.3f s)\n", megabytes / ours, ours);
    // The megabytes cancel out, so the throughput ratio is the inverse ratio of the times: 2.0 s
    // stock against 1.6 s gives 1.25x.
    std::printf("throughput ratio mpegtsmux2 / mpegtsmux: %.2fx (goal: at least 1.0x)\n", stock / ours);

    for (GstBuffer* buf : video.buffers)
        gst_buffer_unref(buf);
    for (GstBuffer* buf : audio.buffers)
        gst_buffer_unref(buf);
    gst_caps_unref(video.caps);
    gst_caps_unref(audio.caps);
    return 0;
}
