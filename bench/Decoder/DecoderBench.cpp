// Time to the first decoded frame of a 1080p H.264 file, after opening it and after an accurate
// seek, through cachedfilesrc and the Decoder against a plain "filesrc ! decodebin" pipeline, in
// one run. The pipelines run five times in turn (PELLORO_BENCH_RUNS changes that); the medians
// count. The goal is a ratio (ours / stock) of at most 1.1.
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/Decoder.h"
#include "Server/Transcoding/GstUtils.h"
#include "bench/support/Engine.h"
#include "bench/support/Processes.h"

#include <gst/gst.h>
#include <glib/gstdio.h>

#include <Poco/Exception.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

using namespace Vantrell;
using namespace Vantrell::Halvern::Transcoding;
using Foundation::AutoPtr;
using Clock = std::chrono::steady_clock;

namespace {

const GstClockTime SEEK_TARGET = 15 * GST_SECOND;

// Processor seconds of the whole process so far.
double processCpu()
{
    struct rusage usage = {};
    ::getrusage(RUSAGE_SELF, &usage);
    return PelloroBench::cpuSeconds(usage);
}

// Waits for the first decoded buffer at or after a minimum time.
struct FirstFrame
{
    std::mutex mutex;
    std::condition_variable changed;
    bool seen = false;
    GstClockTime minimum = 0;
    double cpuAtFirst = 0; // the process's processor seconds when the first frame came

    void reset(GstClockTime atLeast)
    {
        std::lock_guard<std::mutex> guard(mutex);
        seen = false;
        minimum = atLeast;
    }

    void buffer(GstBuffer* buffer)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!seen && GST_BUFFER_PTS(buffer) + GST_SECOND / 10 >= minimum)
        {
            seen = true;
            cpuAtFirst = processCpu();
        }
        changed.notify_all();
    }

    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen; });
    }

    static GstPadProbeReturn probe(GstPad*, GstPadProbeInfo* info, gpointer self)
    {
        static_cast<FirstFrame*>(self)->buffer(GST_PAD_PROBE_INFO_BUFFER(info));
        return GST_PAD_PROBE_OK;
    }
};

void linkSink(GstBin* pipeline, GstPad* pad, FirstFrame& frames)
{
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(pipeline, sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, FirstFrame::probe, &frames, nullptr);
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

class Owner : public Decoder::Delegate
{
public:
    Owner(GstBin* pipeline, FirstFrame& frames) : _pipeline(pipeline), _frames(frames) {}
    void durationAvailable(unsigned long) override {}
    void padAdded(GstPad* pad, AutoPtr<Topology::Branch>) override { linkSink(_pipeline, pad, _frames); }
    void noMorePads() override {}
    void removeElements() override {}
    void unknownType(GstPad*, GstCaps*) override {}
    void lastCompressedPad(GstPad*, AutoPtr<Topology::Stream>) override {}

private:
    GstBin* _pipeline;
    FirstFrame& _frames;
};

class DecodedProfile : public Profile
{
public:
    Foundation::String codec() const override { return ""; }
    bool passthrough() const override { return false; }
    int reportAverageBitrate() const override { return 0; }
};

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// A run that saw no frame in time: says why (the pipeline's error, when it posted one) and
// gives no figure, so the table shows the comparison as failed instead of waiting for ever.
double noFrame(GstElement* pipeline, const char* side, const char* step)
{
    std::fprintf(stderr, "%s: no frame %s within 60 s", side, step);
    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR))
    {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        std::fprintf(stderr, " (%s)", error ? error->message : "error");
        g_clear_error(&error);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    std::fprintf(stderr, "\n");
    return -1;
}

// Processor seconds the process spent from opening to the first frame, per side: less bent by
// a loaded machine than the wall times, they tell more work from more waiting.
std::vector<double> ourOpenCpu, stockOpenCpu;

// Open and seek times of one run through the Decoder, reading through cachedfilesrc or, to tell
// the source's share, filesrc.
std::pair<double, double> runOurs(const std::string& path, bool cachedSource = true)
{
    FirstFrame frames;
    GstElement* pipeline = gst_pipeline_new(nullptr);
    Owner owner(GST_BIN(pipeline), frames);
    AutoPtr<Topology> topology(new Topology());
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
    video->addBranch(new Topology::Branch(new DecodedProfile()));
    topology->addStream(video);

    const Clock::time_point start = Clock::now();
    const double cpuStart = processCpu();
    GstElement* source = cachedSource ? GstUtils::createSource() : gst_element_factory_make("filesrc", nullptr);
    g_object_set(source, "location", path.c_str(), nullptr);
    gst_bin_add(GST_BIN(pipeline), source);
    TranscodingMutex mutex;
    AutoPtr<Decoder> decoder(new Decoder(GST_BIN(pipeline), source, mutex, topology, owner, false));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    double open = frames.wait() ? seconds(Clock::now() - start) : noFrame(pipeline, "Decoder", "after opening");
    if (open > 0 && cachedSource)
        ourOpenCpu.push_back(frames.cpuAtFirst - cpuStart);

    double seek = -1;
    if (open > 0)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        while (decoder->seekInProgress() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The owner keeps its sink: the decoder only unlinks it and reports the pad again.
        frames.reset(SEEK_TARGET);
        const Clock::time_point seekStart = Clock::now();
        if (decoder->seekInProgress())
            open = noFrame(pipeline, "Decoder", "before the seek: its start never ended, so no seek");
        else if (decoder->doSeek(SEEK_TARGET) == Decoder::SeekStarted && frames.wait())
            seek = seconds(Clock::now() - seekStart);
        else
            noFrame(pipeline, "Decoder", "after the seek");
    }

    gst_element_set_state(pipeline, GST_STATE_NULL);
    decoder = nullptr;
    gst_object_unref(pipeline);
    return {open, seek};
}

std::pair<double, double> runStock(const std::string& path)
{
    FirstFrame frames;
    const Clock::time_point start = Clock::now();
    const double cpuStart = processCpu();
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    GstElement* decodebin = gst_element_factory_make("decodebin", nullptr);
    g_object_set(source, "location", path.c_str(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, decodebin, nullptr);
    gst_element_link(source, decodebin);
    struct Context
    {
        GstBin* pipeline;
        FirstFrame* frames;
    } context{GST_BIN(pipeline), &frames};
    g_signal_connect(decodebin, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                         auto* c = static_cast<Context*>(data);
                         GstCaps* caps = gst_pad_get_current_caps(pad);
                         const bool video = caps && g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/");
                         if (caps)
                             gst_caps_unref(caps);
                         if (video)
                             linkSink(c->pipeline, pad, *c->frames);
                     }),
                     &context);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const double open = frames.wait() ? seconds(Clock::now() - start) : noFrame(pipeline, "decodebin", "after opening");
    if (open > 0)
        stockOpenCpu.push_back(frames.cpuAtFirst - cpuStart);

    double seek = -1;
    if (open > 0)
    {
        gst_element_get_state(pipeline, nullptr, nullptr, 60 * GST_SECOND);
        frames.reset(SEEK_TARGET);
        const Clock::time_point seekStart = Clock::now();
        if (gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                    GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), SEEK_TARGET) &&
            frames.wait())
            seek = seconds(Clock::now() - seekStart);
        else
            noFrame(pipeline, "decodebin", "after the seek");
    }

    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return {open, seek};
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    PelloroBench::startEngine();
    const PelloroBench::MainLoopThread loop;

    // A folder of this run's own: another run of the bench must not remove the file under it.
    gchar* folder = g_dir_make_tmp("decoder-bench-XXXXXX", nullptr);
    if (!folder)
    {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    const std::string path = std::string(folder) + "/1080p.mkv";
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 30 "
                                "-c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p " + path;
    if (std::system(command.c_str()) != 0)
    {
        std::fprintf(stderr, "ffmpeg failed\n");
        std::remove(path.c_str());
        g_rmdir(folder);
        g_free(folder);
        return 1;
    }

    std::vector<double> ourOpen, ourSeek, stockOpen, stockSeek, filesrcOpen;
    for (int run = 0, runs = PelloroBench::runCount(5); run < runs; ++run)
    {
        auto ours = runOurs(path);
        auto stock = runStock(path);
        filesrcOpen.push_back(runOurs(path, false).first);
        std::fprintf(stderr, "run %d: open %.3f s (over filesrc %.3f s) vs %.3f s, seek %.3f vs %.3f s\n", run,
                     ours.first, filesrcOpen.back(), stock.first, ours.second, stock.second);
        ourOpen.push_back(ours.first);
        ourSeek.push_back(ours.second);
        stockOpen.push_back(stock.first);
        stockSeek.push_back(stock.second);
        // A run without a figure fails its comparison; the others would only repeat it.
        if (ours.first <= 0 || ours.second <= 0 || stock.first <= 0 || stock.second <= 0)
            break;
    }
    // A failed run leaves no figure to take the median of.
    for (std::vector<double>* figures : {&ourOpen, &ourSeek, &stockOpen, &stockSeek})
        if (std::any_of(figures->begin(), figures->end(), [](double value) { return value <= 0; }))
            figures->clear();
    using PelloroBench::median;
    PelloroBench::Table table;
    std::printf("Decoder open to first frame over filesrc (the source's share): median %.3f s\n", median(filesrcOpen));
    std::printf("processor time from opening to the first frame (all threads): Decoder %.3f s, decodebin %.3f s\n",
                median(ourOpenCpu), median(stockOpenCpu));
    table.row("Decoder open to first frame vs decodebin", median(ourOpen), median(stockOpen), "s", "<= 1.1");
    table.row("Decoder accurate seek to first frame vs decodebin", median(ourSeek), median(stockSeek), "s", "<= 1.1");

    std::remove(path.c_str());
    g_rmdir(folder);
    g_free(folder);
    return table.exitStatus();
}
