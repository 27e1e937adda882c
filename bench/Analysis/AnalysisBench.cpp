// Two measurements, each against its stock counterpart in one run:
// 1. the play queue's pass over 20 files (MediaAnalyzer, BITRATE_MODE_NONE, no video decoding)
//    against in-process GstDiscoverer, ratio of the total times (goal at most 1.0);
// 2. 50 snapshots at random times of a 1080p H.264 file (VideoSnapshot) against
//    "decodebin ! videoconvert ! appsink" with flushing key-unit seeks, ratio of the mean
//    latencies (goal at most 1.2). The stock decoder gets as many threads as VideoSnapshot
//    gives its own (two), or the stock side would be measured with the whole machine.
// Fixtures are made with ffmpeg in a temporary folder.
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/MediaAnalyzer.h"
#include "Server/Transcoding/VideoSnapshot.h"
#include "bench/support/Engine.h"

#include <Poco/Exception.h>
#include <Poco/TemporaryFile.h>
#include <Poco/File.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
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

// The shell splits args into options, while the path is quoted to stay one word. True only when
// ffmpeg exits with 0.
bool make(const std::string& args, const std::string& path)
{
    const std::string command = "ffmpeg -nostdin -v error -y " + args + " '" + path + "'";
    return std::system(command.c_str()) == 0;
}

std::vector<std::string> makeQueueFiles(const std::string& dir)
{
    std::vector<std::string> files;
    // Four kinds in rotation, five files of each. The index keeps the names apart: 6 % 4 is 2,
    // which makes song6.mp3.
    for (int i = 0; i < 20; ++i)
    {
        std::string path;
        std::string args;
        switch (i % 4)
        {
        case 0:
            path = dir + "/movie" + std::to_string(i) + ".mp4";
            args = "-f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine -t 3 -c:v libx264 -preset ultrafast "
                   "-pix_fmt yuv420p -c:a aac";
            break;
        case 1:
            path = dir + "/movie" + std::to_string(i) + ".mkv";
            args = "-f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine -t 3 -c:v libx264 -preset ultrafast "
                   "-pix_fmt yuv420p -c:a ac3";
            break;
        case 2:
            path = dir + "/song" + std::to_string(i) + ".mp3";
            args = "-f lavfi -i sine -t 3 -c:a libmp3lame";
            break;
        default:
            path = dir + "/clip" + std::to_string(i) + ".ts";
            args = "-f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine -t 3 -c:v libx264 -preset ultrafast "
                   "-pix_fmt yuv420p -c:a mp2";
        }
        if (!make(args, path))
            throw std::runtime_error("ffmpeg failed for " + path);
        files.push_back(path);
    }
    return files;
}

// The files are analysed one after another, each with its own analyzer, so the result is the sum
// of the single analyses. One that times out is reported and still adds its 20 s.
double analyserPass(const std::vector<std::string>& files)
{
    const Clock::time_point start = Clock::now();
    for (const std::string& file : files)
    {
        AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(file, false, false, Image::RGBx);
        Foundation::Future<MediaAnalyzer::Result> future = analyzer->analyze(0, MediaAnalyzer::BITRATE_MODE_NONE);
        if (!future.tryWait(20000))
            std::fprintf(stderr, "analysis of %s timed out\n", file.c_str());
    }
    return seconds(Clock::now() - start);
}

// One discoverer serves the whole list. Making and releasing it lies within the measured time, and
// its limit per file is the same 20 s.
double discovererPass(const std::vector<std::string>& files)
{
    const Clock::time_point start = Clock::now();
    GstDiscoverer* discoverer = gst_discoverer_new(20 * GST_SECOND, nullptr);
    for (const std::string& file : files)
    {
        gchar* uri = gst_filename_to_uri(file.c_str(), nullptr);
        // Only the time matters, so the result is released unread, and it may be null.
        GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri, nullptr);
        if (info)
            gst_discoverer_info_unref(info);
        g_free(uri);
    }
    g_object_unref(discoverer);
    return seconds(Clock::now() - start);
}

// Snapshots: wait for each answer.
class Waiter : public VideoSnapshot::Delegate
{
public:
    // An error or the end of the stream answers a request just as a picture does, so neither
    // leaves the caller waiting for the time-out.
    void onVideoSnapshotAvailable(AutoPtr<VideoSnapshot>, const Image&, double, int, int) override { done(); }
    void onVideoSnapshotError(AutoPtr<VideoSnapshot>, const Foundation::String&) override { done(); }
    void onVideoSnapshotEOS(AutoPtr<VideoSnapshot>) override { done(); }

    // Must come before the next request: the flag of the last answer would end the new wait at
    // once, and a reset after the request could wipe out a quick answer.
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        answered = false;
    }

    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The flag is tested before waiting, so an answer that came first is not missed. False
        // means 20 s passed without one.
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return answered; });
    }

private:
    void done()
    {
        std::lock_guard<std::mutex> lock(mutex);
        answered = true;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool answered = false;
};

// The mean time from request to answer, in seconds, over one VideoSnapshot whose creation is not
// measured. The list must not be empty, as its size is the divisor.
double snapshotMean(const std::string& file, const std::vector<double>& times)
{
    // Declared before the snapshot so that it is destroyed after the handle of the object that
    // calls it.
    Waiter waiter;
    AutoPtr<VideoSnapshot> snapshot = VideoSnapshot::create(&waiter, file, false, false, Image::RGBx);
    double total = 0;
    for (double time : times)
    {
        waiter.reset();
        const Clock::time_point start = Clock::now();
        snapshot->getSnapshot(time);
        // A request without an answer is not left out; it counts with the full 20 s.
        waiter.wait();
        total += seconds(Clock::now() - start);
    }
    return total / times.size();
}

// Decoding threads VideoSnapshot gives its decoder.
const int SNAPSHOT_DECODER_THREADS = 2;

struct StockSnapshot
{
    // Every decoder decodebin plugs gets the snapshot's thread count.
    static void onElement(GstBin*, GstBin*, GstElement* element, gpointer)
    {
        // Not every element has this property, and its type differs between decoders. The value
        // goes through variable arguments, so it has to be passed as exactly the type the property
        // declares.
        GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads");
        if (spec && spec->value_type == G_TYPE_INT)
            g_object_set(element, "max-threads", SNAPSHOT_DECODER_THREADS, nullptr);
        else if (spec && spec->value_type == G_TYPE_UINT)
            g_object_set(element, "max-threads", guint(SNAPSHOT_DECODER_THREADS), nullptr);
    }

    // The decoder's pads appear only once the stream is known, so they are linked here and not
    // during set-up. Only the first video pad is linked; others, such as audio, are left alone.
    static void onPad(GstElement*, GstPad* pad, gpointer convert)
    {
        GstPad* sink = gst_element_get_static_pad(GST_ELEMENT(convert), "sink");
        // A new pad may have no caps set yet; the query then tells what it can carry. Both calls
        // return a reference that is released below.
        GstCaps* caps = gst_pad_get_current_caps(pad);
        if (!caps)
            caps = gst_pad_query_caps(pad, nullptr);
        const bool video = caps && g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/");
        if (caps)
            gst_caps_unref(caps);
        if (video && !gst_pad_is_linked(sink))
            gst_pad_link(pad, sink);
        gst_object_unref(sink);
    }
};

// Keeps one pipeline paused and seeks it for each time. Every flushing seek makes the sink preroll
// a new picture, and that picture is the snapshot.
double stockMean(const std::string& file, const std::vector<double>& times)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    GstElement* decode = gst_element_factory_make("decodebin", nullptr);
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(source, "location", file.c_str(), nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    // The same pixel format that the VideoSnapshot side asks for, so that both sides are measured
    // with the same output.
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=RGBx");
    gst_app_sink_set_caps(GST_APP_SINK(sink), caps);
    gst_caps_unref(caps);
    // The bin takes over the new elements, so releasing the pipeline at the end releases them too.
    gst_bin_add_many(GST_BIN(pipeline), source, decode, convert, sink, nullptr);
    gst_element_link(source, decode);
    gst_element_link(convert, sink);
    // Both handlers must be connected before the change to PAUSED, during which the decoders and
    // pads are created. The decoders sit inside decodebin, so only the deep signal reports them to
    // the pipeline.
    g_signal_connect(decode, "pad-added", G_CALLBACK(&StockSnapshot::onPad), convert);
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(&StockSnapshot::onElement), nullptr);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    // Waits for the first preroll, which keeps start-up out of the measured times.
    gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
    double total = 0;
    for (double time : times)
    {
        const Clock::time_point start = Clock::now();
        // The flush drops the previous picture, so the pull below waits for the new one. The seek
        // goes to a key frame and not to the exact time.
        gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                                gint64(time * GST_SECOND));
        GstSample* sample = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), 20 * GST_SECOND);
        total += seconds(Clock::now() - start);
        if (sample)
            gst_sample_unref(sample);
    }
    // An element has to be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return total / times.size();
}

} // namespace

int main(int argc, char** argv)
{
    gst_init(&argc, &argv);
    PelloroBench::startEngine();
    const PelloroBench::MainLoopThread loop;

    // Lives outside the try block, so the folder and its files are removed after a failure as
    // well.
    Poco::TemporaryFile dir;
    dir.createDirectories();
    try
    {
        const std::vector<std::string> files = makeQueueFiles(dir.path());
        analyserPass(files); // warm the registry and the page cache for both
        const double ours = analyserPass(files);
        const double stock = discovererPass(files);
        std::printf("play-queue pass of %zu files: MediaAnalyzer %.3f s, GstDiscoverer %.3f s, ratio %.2f (goal <= 1.0)\n",
                    files.size(), ours, stock, ours / stock);

        const std::string movie = dir.path() + "/movie1080.mp4";
        // With a group of 50 pictures at 25 per second, key frames are at most 2 s apart.
        if (!make("-f lavfi -i testsrc2=size=1920x1080:rate=25 -t 30 -c:v libx264 -preset ultrafast -g 50 "
                  "-pix_fmt yuv420p",
                  movie))
            throw std::runtime_error("ffmpeg failed for the 1080p file");
        // The fixed seed gives the same 50 times on each run of a build, so runs can be compared.
        // Stopping at 29 s stays a second clear of the end of the 30 s file.
        std::mt19937 random(17);
        std::uniform_real_distribution<double> pick(0.0, 29.0);
        std::vector<double> times;
        for (int i = 0; i < 50; ++i)
            times.push_back(pick(random));
        // Both sides get the same file and the same times in the same order, so their ratio does
        // not depend on which times were drawn.
        const double snapshot = snapshotMean(movie, times);
        const double decodebin = stockMean(movie, times);
        std::printf("50 snapshots of 1080p H.264: VideoSnapshot %.1f ms, decodebin %.1f ms, ratio %.2f (goal <= 1.2)\n",
                    snapshot * 1000, decodebin * 1000, snapshot / decodebin);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 0;
}
