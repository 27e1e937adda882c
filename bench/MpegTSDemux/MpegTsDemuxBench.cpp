// Our tsdemux against the stock one, in one run: the demuxing throughput on a 1 GB transport
// stream (filesrc ! tsdemux ! fakesink, three runs each, alternating, median of each), the
// time from PLAYING to the decoder's noMorePads on a 1080p stream, where ours never signals
// no-more-pads and decodebin shows its outputs once a queue is full, and the time from an
// accurate seek to the first video buffer on a 2 GB stream (20 random targets, alternating).
// Both factories are kept and put into the registry in turn, so that decodebin plugs the one
// measured.
#include "Server/Transcoding/Decoder.h"
#include "Server/Transcoding/GstUtils.h"
#include "bench/support/Engine.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using namespace Vantrell;
using namespace Vantrell::Halvern::Transcoding;
using Foundation::AutoPtr;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Takes its list by value, so sorting leaves the caller's order alone. The list must not be empty.
// Of three times 2.1, 5.0 and 1.9 it sorts to 1.9, 2.1, 5.0 and answers index 1, 2.1; of an even
// count it answers the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Blocks until the shell command ends; any status but 0 counts as failure, and the command is
// printed so that it can be tried by hand.
bool run(const std::string& command)
{
    if (std::system(command.c_str()) == 0)
        return true;
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return false;
}

// Handler of the demuxer's pad-added: gives each new pad a fakesink of its own, since the pads
// appear only once data flows. The pipeline comes in as the user data and takes ownership of the
// sink.
void linkFakeSink(GstElement*, GstPad* pad, gpointer pipeline)
{
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // Without sync the sink drops buffers as they come, so the demuxer's speed is measured and not
    // the stream's own pace; without async a sink added late does not hold up the pipeline's state
    // change for a preroll.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    // Before the link: a sink still in NULL has inactive pads and would refuse the first buffers
    // pushed to it.
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

// Seconds from PLAYING to the end of stream of filesrc ! demuxer ! fakesinks; -1 on an error.
double demuxTime(GstElementFactory* factory, const std::string& path)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    g_object_set(source, "location", path.c_str(), nullptr);
    // Made straight from the factory given, so what the registry holds under the name tsdemux does
    // not matter here.
    GstElement* demux = gst_element_factory_create(factory, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, demux, nullptr);
    gst_element_link(source, demux);
    g_signal_connect(demux, "pad-added", G_CALLBACK(linkFakeSink), pipeline);
    // The clock starts before the state change, so opening the file, finding the streams and
    // adding the sinks are part of the time.
    const Clock::time_point start = Clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waits without a limit, so a message is there whenever this returns. The pipeline posts the
    // end of stream only when its sinks have all reached it.
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double elapsed = seconds(Clock::now() - start);
    const bool ok = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    gst_message_unref(message);
    gst_object_unref(bus);
    // An element must be back in NULL before its last reference goes; this also stops the
    // streaming threads that call linkFakeSink.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok ? elapsed : -1;
}

// Reports the decoder's no-more-pads; links nothing.
class Owner : public Decoder::Delegate
{
public:
    void durationAvailable(unsigned long) override {}
    void padAdded(GstPad*, AutoPtr<Topology::Branch>) override {}
    void noMorePads() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        done = true;
        changed.notify_all();
    }
    void removeElements() override {}
    void unknownType(GstPad*, GstCaps*) override {}
    void lastCompressedPad(GstPad*, AutoPtr<Topology::Stream>) override {}

    bool wait()
    {
        // The predicate covers a signal that came before the wait began as well as spurious
        // wake-ups. After 120 s without the signal the answer is false, which noMorePadsTime turns
        // into -1.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(120), [&] { return done; });
    }

private:
    std::mutex mutex; // guards done
    std::condition_variable changed;
    bool done = false;
};

// Given to both the video and the audio branch in noMorePadsTime, so that the topology asks for no
// encoding.
class PassthroughProfile : public Profile
{
public:
    Foundation::String codec() const override { return ""; }
    bool passthrough() const override { return true; }
    int reportAverageBitrate() const override { return 0; }
};

// Seconds from PLAYING to noMorePads through the Decoder; the stream names are the demuxer's
// pad names.
double noMorePadsTime(const std::string& path, const char* videoName, const char* audioName)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    Owner owner;
    AutoPtr<Topology> topology(new Topology());
    AutoPtr<Topology::Stream> video(new Topology::VideoStream(videoName));
    video->addBranch(new Topology::Branch(new PassthroughProfile()));
    topology->addStream(video);
    AutoPtr<Topology::Stream> audio(new Topology::AudioStream(audioName));
    audio->addBranch(new Topology::Branch(new PassthroughProfile()));
    topology->addStream(audio);

    GstElement* source = GstUtils::createSource();
    g_object_set(source, "location", path.c_str(), nullptr);
    gst_bin_add(GST_BIN(pipeline), source);
    // The decoder is handed this mutex and the owner, so both are declared before it and outlive
    // it.
    TranscodingMutex mutex;
    AutoPtr<Decoder> decoder(new Decoder(GST_BIN(pipeline), source, mutex, topology, owner, false));
    const Clock::time_point start = Clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const bool ok = owner.wait();
    const double elapsed = seconds(Clock::now() - start);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    // Lets go of the decoder while the pipeline it was built on still exists, and after NULL has
    // stopped the data flow.
    decoder = nullptr;
    gst_object_unref(pipeline);
    return ok ? elapsed : -1;
}

// Links the first video pad and leaves audio and later video pads alone. The prefix fits the names
// of both demuxers, video_0100 and video_0_0100.
void linkVideoToAppSink(GstElement*, GstPad* pad, gpointer sink)
{
    if (!g_str_has_prefix(GST_PAD_NAME(pad), "video"))
        return;
    GstPad* sinkPad = gst_element_get_static_pad(GST_ELEMENT(sink), "sink");
    if (!gst_pad_is_linked(sinkPad))
        gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
}

// Mean seconds from each accurate seek to the first video buffer prerolled after it, over the
// targets; -1 on a failure. filesrc ! demuxer, its video pad into an appsink, in PAUSED.
double seekTime(GstElementFactory* factory, const std::string& path, const std::vector<GstClockTime>& targets)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    g_object_set(source, "location", path.c_str(), nullptr);
    GstElement* demux = gst_element_factory_create(factory, nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, demux, sink, nullptr);
    gst_element_link(source, demux);
    g_signal_connect(demux, "pad-added", G_CALLBACK(linkVideoToAppSink), sink);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    double total = 0;
    // Success means that the appsink holds its first buffer, so the demuxer has found its streams
    // before the first seek is timed. Still changing after 60 s counts as a failure.
    bool ok = gst_element_get_state(pipeline, nullptr, nullptr, 60 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS;
    for (GstClockTime target : targets)
    {
        if (!ok)
            break;
        const Clock::time_point start = Clock::now();
        // The flush throws away the buffer prerolled before, so the sample pulled next comes from
        // after this seek. The stop position is left as it was.
        ok = gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME,
                              GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET,
                              gint64(target), GST_SEEK_TYPE_NONE, -1);
        // A refused seek skips the pull, which would otherwise wait up to 60 s. A null sample, on
        // a timeout or the end of the stream, ends the loop at the next target.
        GstSample* sample = ok ? gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), 60 * GST_SECOND) : nullptr;
        total += seconds(Clock::now() - start);
        ok = sample != nullptr;
        if (sample)
            gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    // When ok still holds, each target was timed, so dividing by their full number is right; the
    // list must not be empty.
    return ok ? total / double(targets.size()) : -1;
}

// Both factories bear the name tsdemux, and adding a feature replaces the registry's entry of the
// same name. From here on, whatever looks the demuxer up by name or rank finds this one.
void use(GstElementFactory* factory)
{
    gst_registry_add_feature(gst_registry_get(), GST_PLUGIN_FEATURE(gst_object_ref(factory)));
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    PelloroBench::startEngine();
    const PelloroBench::MainLoopThread loop;

    // The order matters: ours is looked up and held before the stock plugin is loaded, because
    // loading puts the stock factory in its place under the same name. The second lookup then
    // answers the stock one.
    GstElementFactory* ours = gst_element_factory_find("tsdemux");
    GstPlugin* stockPlugin = gst_plugin_load_by_name("mpegtsdemux");
    GstElementFactory* stock = gst_element_factory_find("tsdemux");
    // Equal pointers mean that loading replaced nothing, and the bench would measure one demuxer
    // against itself.
    if (!ours || !stockPlugin || !stock || ours == stock)
    {
        std::fprintf(stderr, "both demuxers are needed\n");
        return 1;
    }

    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp && *tmp ? tmp : "/tmp";
    const std::string small = folder + "/tsdemux-bench-1080p.ts";
    const std::string big = folder + "/tsdemux-bench-1g.ts";
    // Ten seconds are encoded once, then repeated without end by stream copy until -fs stops the
    // output at its size in bytes. The second command runs only if the first succeeded.
    if (!run("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi "
             "-i sine=sample_rate=48000 -t 10 -c:v libx264 -preset ultrafast -g 50 -pix_fmt yuv420p -c:a aac " + small) ||
        !run("ffmpeg -nostdin -loglevel error -y -stream_loop -1 -i " + small + " -map 0 -c copy -fs 1000000000 " + big))
        return 1;

    std::vector<double> ourTimes, stockTimes;
    for (int i = 0; i < 3; ++i)
    {
        ourTimes.push_back(demuxTime(ours, big));
        stockTimes.push_back(demuxTime(stock, big));
    }
    // The file is 1000 MB, so 2.5 s for ours is 400 MB/s and 2.0 s for stock 500 MB/s. Throughput
    // is the inverse of time, hence stock over ours: 2.0 / 2.5 = 0.80, short of the goal.
    const double ourTime = median(ourTimes), stockTime = median(stockTimes);
    std::printf("demuxing 1 GB: ours %.2f s (%.0f MB/s), stock %.2f s (%.0f MB/s), throughput ratio %.2f (goal >= 0.9)\n",
                ourTime, 1000 / ourTime, stockTime, 1000 / stockTime, stockTime / ourTime);

    std::vector<double> ourOpen, stockOpen;
    for (int i = 0; i < 3; ++i)
    {
        // use() must come before each measurement, and the stream names must be those of the
        // demuxer put in, as the two name their pads differently.
        use(ours);
        ourOpen.push_back(noMorePadsTime(small, "video_0100", "audio_0101"));
        use(stock);
        stockOpen.push_back(noMorePadsTime(small, "video_0_0100", "audio_0_0101"));
    }
    std::printf("PLAYING to the decoder's noMorePads on 1080p: ours %.3f s, stock %.3f s\n", median(ourOpen),
                median(stockOpen));

    // Removed before the 2 GB file is written, so that the disk need not hold both.
    std::remove(big.c_str());
    const std::string huge = folder + "/tsdemux-bench-2g.ts";
    if (!run("ffmpeg -nostdin -loglevel error -y -stream_loop -1 -i " + small + " -map 0 -c copy -fs 2000000000 " + huge))
        return 1;
    // The 10 s stream repeated: ffmpeg keeps its times running, so the stream spans all of it.
    gint64 hugeDuration = 0;
    {
        // This finds tsdemux by name, so it is the stock one, the last that use() put in. PAUSED
        // is enough to ask for the duration.
        GstElement* probe = gst_parse_launch(("filesrc location=" + huge + " ! tsdemux ! fakesink").c_str(), nullptr);
        gst_element_set_state(probe, GST_STATE_PAUSED);
        gst_element_get_state(probe, nullptr, nullptr, 60 * GST_SECOND);
        gst_element_query_duration(probe, GST_FORMAT_TIME, &hugeDuration);
        gst_element_set_state(probe, GST_STATE_NULL);
        gst_object_unref(probe);
    }
    // A fixed seed gives the same targets on every run with the same duration, and both sides get
    // the same list.
    std::mt19937 random(60);
    // Targets stay 5 s clear of the end, so that video follows each of them: a 3600 s stream gives
    // 0 to 3595 s. The lower limit of 1 s keeps the range valid for a short or unknown duration.
    std::uniform_int_distribution<gint64> pick(0, std::max<gint64>(hugeDuration - 5 * GST_SECOND, GST_SECOND));
    std::vector<GstClockTime> targets;
    for (int i = 0; i < 20; ++i)
        targets.push_back(GstClockTime(pick(random)));
    std::vector<double> ourSeeks, stockSeeks;
    for (int i = 0; i < 3; ++i)
    {
        ourSeeks.push_back(seekTime(ours, huge, targets));
        stockSeeks.push_back(seekTime(stock, huge, targets));
    }
    // Each value is already a mean over the 20 targets; the median is of three such means. Here
    // the ratio is ours over stock, so lower is better: 0.030 s against 0.020 s gives 1.50, within
    // the goal.
    const double ourSeek = median(ourSeeks), stockSeek = median(stockSeeks);
    std::printf("accurate seek to the first video buffer on 2 GB: ours %.3f s, stock %.3f s, ratio %.2f (goal <= 2)\n",
                ourSeek, stockSeek, ourSeek / stockSeek);

    // The loop above left the stock factory in the registry; ours goes back while this function
    // still holds its reference.
    use(ours);
    gst_object_unref(ours);
    gst_object_unref(stock);
    gst_object_unref(stockPlugin);
    std::remove(small.c_str());
    std::remove(huge.c_str());
    return 0;
}
