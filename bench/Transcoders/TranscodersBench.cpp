// The live transcoder against stock GStreamer pipelines doing the same work on the same file, in
// one run, with a delegate that drops the output:
//  - transcoding: 1080p25 H.264 + AC-3 5.1 to 720p H.264 ("variable-720p") + AAC stereo in a
//    transport stream; goal at least 0.85x the stock throughput;
//  - remuxing: the same streams passed through into a transport stream; goal at least 0.8x.
// Throughput is media seconds per wall-clock second from the start to the end of the output. After
// one unmeasured warm-up of each, the runs alternate, ours first; the best of each counts.
#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/AudioPassthroughProfile.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/GstLiveTranscoder.h"
#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "Server/Transcoding/VideoSettings.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"
#include "bench/support/Engine.h"
#include "bench/support/EngineFolder.h"
#include "tests/support/LiveProfiles.h"

#include <Poco/Exception.h>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

using namespace Vantrell;
using namespace Vantrell::Halvern;
using namespace Vantrell::Halvern::Transcoding;
using Foundation::AutoPtr;
using Foundation::Set;
using Foundation::String;
using PelloroTest::ac3Passthrough;
using PelloroTest::videoPassthrough;
using Clock = std::chrono::steady_clock;

namespace {

const double TRANSCODE_SECONDS = 10; // media length of the transcoding file
const double REMUX_SECONDS = 120;    // media length of the remuxing file
const int TRANSCODE_RUNS = 3;
const int REMUX_RUNS = 9; // a remux takes well under a second: more runs steady the best
const int VIDEO_QUALITY = -6; // the 720p profile at a quality level rather than a bitrate
const char* const DECODED_CAPS = "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1,"
                                 "pixel-aspect-ratio=1/1,interlace-mode=progressive";

// The remuxing file is encoded faster (and larger): only its bytes matter there.
std::string makeFile(const std::string& folder, const std::string& name, double seconds, const char* preset)
{
    const std::string path = folder + "/" + name;
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t " + std::to_string(seconds) +
        " -c:v libx264 -preset " + preset + " -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -c:a ac3 -ac 6 " + path;
    if (std::system(command.c_str()) != 0)
    {
        std::fprintf(stderr, "ffmpeg failed: %s\n", command.c_str());
        std::exit(1);
    }
    return path;
}

// Drops everything; notes the end of stream and any error.
class NullDelegate : public Transcoder::Delegate
{
public:
    void newData(const Set<String>&, const Data&) override { ++pieces; }
    void eos(const Set<String>&) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        ended = true;
        changed.notify_all();
    }
    void error(const String& text) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        failure = text.str();
        ended = true;
        changed.notify_all();
    }
    void receivedSample(const Set<String>&, Poco::UInt64 streamTime) override
    {
        if (streamTime != GST_CLOCK_TIME_NONE && streamTime > furthest)
            furthest = streamTime;
    }

    bool wait(int seconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return ended; });
    }

    std::atomic<long> pieces{0};
    std::atomic<Poco::UInt64> furthest{0}; // stream time of the latest sample out
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::string failure;
};

// One transport-stream muxer with one video and one audio branch, read by one playlist.
AutoPtr<LiveTopology> tsTopology(const AutoPtr<Profile>& video, const AutoPtr<Profile>& audio, double duration)
{
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::Regular, 5.0, duration, String()));
    AutoPtr<Topology::Stream> videoStream(new Topology::VideoStream("video_0"));
    AutoPtr<Topology::Stream> audioStream(new Topology::AudioStream("audio_0"));
    topology->addStream(videoStream);
    topology->addStream(audioStream);
    AutoPtr<LiveTopology::LiveMuxer> muxer(new LiveTopology::LiveMuxer("ts"));
    AutoPtr<Topology::Branch> videoBranch(new Topology::Branch(video));
    AutoPtr<Topology::Branch> audioBranch(new Topology::Branch(audio));
    videoStream->addBranch(videoBranch);
    audioStream->addBranch(audioBranch);
    muxer->branches->push_back(videoBranch);
    muxer->branches->push_back(audioBranch);
    topology->addMuxer(muxer);
    muxer->addPlaylist(AutoPtr<LiveTopology::Playlist>(new LiveTopology::MainPlaylist()));
    return topology;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from setPosition(0) to the delegate's end of stream; negative on failure.
double runOurs(const std::string& path, const AutoPtr<LiveTopology>& topology, double media)
{
    AutoPtr<NullDelegate> delegate(new NullDelegate());
    AutoPtr<GstLiveTranscoder> transcoder(
        new GstLiveTranscoder(Logging::Tag(), "bench", topology, path, TranscodingOptions()));
    transcoder->setDelegate(Foundation::WeakPtr<Transcoder::Delegate>(static_cast<Transcoder::Delegate*>(delegate.get())));
    std::atomic<bool> gone{false};
    transcoder->deleteEvent().registerCallback(
        Foundation::Callback<void, Foundation::TypeList<void*, Foundation::NullType>>([&gone](void*) { gone = true; }));

    const Clock::time_point start = Clock::now();
    transcoder->setPosition(0);
    const bool ended = delegate->wait(600);
    const double seconds = secondsSince(start);
    transcoder = nullptr;
    // The next run starts once this pipeline is gone.
    for (int i = 0; i < 1000 && !gone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended || !delegate->failure.empty())
    {
        std::fprintf(stderr, "our run failed: %s\n", ended ? delegate->failure.c_str() : "timed out");
        return -1;
    }
    // An early end (a branch that never started) must not pass for speed.
    if (delegate->pieces == 0 || double(delegate->furthest) < 0.95 * media * 1e9)
    {
        std::fprintf(stderr, "our run ended at %.2f s of %.2f s\n", double(delegate->furthest) / 1e9, media);
        return -1;
    }
    return seconds;
}

// Seconds from PLAYING to the end of stream of a launch description; negative on failure.
double runStock(const std::string& description, const std::function<void(GstElement*)>& prepare = {})
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline || error)
    {
        std::fprintf(stderr, "stock pipeline: %s\n", error ? error->message : "not built");
        if (error)
            g_error_free(error);
        return -1;
    }
    if (prepare)
        prepare(pipeline);
    const Clock::time_point start = Clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message =
        gst_bus_timed_pop_filtered(bus, 600 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double seconds = secondsSince(start);
    const bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (!ok)
        std::fprintf(stderr, "stock run failed or timed out\n");
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok ? seconds : -1;
}

std::string quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

// The same encoder properties the video segment gives its software encoder.
void applyEncoderSettings(GstElement* pipeline)
{
    GstCaps* caps = gst_caps_from_string(DECODED_CAPS);
    VideoSettings settings(caps, PelloroTest::transcodedVideo(VIDEO_QUALITY), true, false, false, TranscodingQuirks());
    gst_caps_unref(caps);
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), "encoder");
    GstStructure* properties = settings.newX264Settings();
    GstUtils::applyStructure(properties, GST_OBJECT(encoder));
    gst_structure_free(properties);
    gst_object_unref(encoder);
}

std::string stockTranscode(const std::string& path)
{
    return "filesrc location=" + quoted(path) +
           " ! decodebin name=d "
           "d. ! videoconvert ! videorate ! videoscale add-borders=false ! video/x-raw,width=1280,height=720 ! "
           "x264enc name=encoder ! h264parse ! mpegtsmux name=m ! fakesink sync=false "
           "d. ! audioconvert ! audioresample ! audio/x-raw,channels=2,rate=48000 ! avenc_aac bitrate=128000 ! "
           "aacparse ! m.";
}

std::string stockRemux(const std::string& path)
{
    return "filesrc location=" + quoted(path) +
           " ! matroskademux name=d "
           "d.video_0 ! queue ! h264parse ! mpegtsmux name=m ! fakesink sync=false "
           "d.audio_0 ! queue ! ac3parse ! m.";
}

struct Result
{
    double ours = -1;
    double stock = -1;
};

void keepBest(double& best, double seconds)
{
    if (seconds > 0 && (best < 0 || seconds < best))
        best = seconds;
}

void report(const char* name, const Result& result, double media, double goal)
{
    if (result.ours <= 0 || result.stock <= 0)
    {
        std::printf("%s: a run failed\n", name);
        return;
    }
    std::printf("%s:\n  ours:  %.2f s (%.2fx real time)\n  stock: %.2f s (%.2fx real time)\n"
                "  ratio: %.2fx (goal >= %.2f)\n",
                name, result.ours, media / result.ours, result.stock, media / result.stock,
                result.stock / result.ours, goal);
}

} // namespace

int main(int argc, char** argv)
{
    const PelloroBench::EngineFolder folder("transcoders-bench", PELLORO_RESOURCES_DIR);
    if (!folder.ok())
        return 1;
    gst_init(&argc, &argv);
    PelloroBench::startEngine();
    const PelloroBench::MainLoopThread loop;

    const std::string transcodeFile = makeFile(folder.path(), "transcode.mkv", TRANSCODE_SECONDS, "veryfast");
    const std::string remuxFile = makeFile(folder.path(), "remux.mkv", REMUX_SECONDS, "ultrafast");

    // First-use costs (plugin loading, the encoder process) are paid here.
    runOurs(transcodeFile, tsTopology(AutoPtr<Profile>(PelloroTest::transcodedVideo(VIDEO_QUALITY)),
                                      AutoPtr<Profile>(AudioTranscodingProfile::forName("128")), TRANSCODE_SECONDS),
            TRANSCODE_SECONDS);
    runStock(stockTranscode(transcodeFile), &applyEncoderSettings);
    runOurs(remuxFile, tsTopology(videoPassthrough(), ac3Passthrough(), REMUX_SECONDS), REMUX_SECONDS);
    runStock(stockRemux(remuxFile));

    Result transcode;
    for (int i = 0; i < TRANSCODE_RUNS; ++i)
    {
        keepBest(transcode.ours,
                 runOurs(transcodeFile, tsTopology(AutoPtr<Profile>(PelloroTest::transcodedVideo(VIDEO_QUALITY)),
                                                   AutoPtr<Profile>(AudioTranscodingProfile::forName("128")),
                                                   TRANSCODE_SECONDS),
                         TRANSCODE_SECONDS));
        keepBest(transcode.stock, runStock(stockTranscode(transcodeFile), &applyEncoderSettings));
    }
    Result remux;
    for (int i = 0; i < REMUX_RUNS; ++i)
    {
        keepBest(remux.ours,
                 runOurs(remuxFile, tsTopology(videoPassthrough(), ac3Passthrough(), REMUX_SECONDS), REMUX_SECONDS));
        keepBest(remux.stock, runStock(stockRemux(remuxFile)));
    }
    report("live transcoding (1080p H.264 + AC-3 -> 720p H.264 + AAC, TS)", transcode, TRANSCODE_SECONDS, 0.85);
    report("passthrough remux (H.264 + AC-3, TS)", remux, REMUX_SECONDS, 0.8);

    return 0;
}
