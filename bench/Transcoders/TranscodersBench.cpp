// The live transcoder against the tools a user would pick for the same work on the same file,
// with a delegate that drops the output:
//  - transcoding: 1080p25 H.264 + AC-3 5.1 to 720p H.264 ("variable-720p") + AAC stereo in a
//    transport stream, against the stock GStreamer pipeline with the same x264enc properties
//    (throughput goal at least 0.85x) and against ffmpeg with the same x264 options (processor
//    time goal at most 1.0x, peak resident memory of the process and its encoder at most 1.3x);
//  - remuxing: the same streams passed through into a transport stream, against the stock
//    GStreamer pipeline (goal at least 0.8x) and against `ffmpeg -c copy -f mpegts`.
// Our side runs as a process of its own, so its processor time and memory (with the encoder
// process's) compare with ffmpeg's. Times are from the start of the output to its end: for ours
// from setPosition(0) to the end of stream, for ffmpeg its own -benchmark "rtime". After one
// unmeasured warm-up of the in-process stock pipelines, the runs alternate, ours first; the
// medians count.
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
#include "bench/support/Processes.h"
#include "tests/support/LiveProfiles.h"

#include <Poco/Exception.h>

#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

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
const int REMUX_RUNS = 7; // a remux takes well under a second: more runs steady the median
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

// The x264 options of newX264Settings, as ffmpeg's libx264 takes them.
std::vector<std::string> ffmpegX264Options()
{
    GstCaps* caps = gst_caps_from_string(DECODED_CAPS);
    VideoSettings settings(caps, PelloroTest::transcodedVideo(VIDEO_QUALITY), true, false, false, TranscodingQuirks());
    gst_caps_unref(caps);
    GstStructure* s = settings.newX264Settings();
    auto number = [s](const char* name) {
        const GValue* value = gst_structure_get_value(s, name);
        if (!value)
            return -1;
        return G_VALUE_HOLDS_UINT(value) ? int(g_value_get_uint(value)) : g_value_get_int(value);
    };
    auto flag = [s](const char* name) {
        gboolean value = FALSE;
        gst_structure_get_boolean(s, name, &value);
        return value ? "1" : "0";
    };
    static const char* const PRESETS[] = {"", "ultrafast", "superfast", "veryfast", "faster", "fast", "medium",
                                          "slow", "slower", "veryslow", "placebo"};
    const int preset = number("speed-preset");
    // x264enc's "qual" pass is a constant rate factor capped by its bitrate, with a buffer of
    // vbv-buf-capacity milliseconds (600 unless set).
    const int bitrate = number("bitrate");
    const int capacity = gst_structure_has_field(s, "vbv-buf-capacity") ? number("vbv-buf-capacity") : 600;
    std::string params = "keyint=" + std::to_string(number("key-int-max")) + ":ref=" + std::to_string(number("ref")) +
                         ":bframes=" + std::to_string(number("bframes")) +
                         ":rc-lookahead=" + std::to_string(number("rc-lookahead")) + ":cabac=" + flag("cabac") +
                         ":trellis=" + flag("trellis") + ":crf=" + std::to_string(number("quantizer")) +
                         ":vbv-maxrate=" + std::to_string(bitrate) +
                         ":vbv-bufsize=" + std::to_string(bitrate * capacity / 1000);
    const gchar* extra = gst_structure_get_string(s, "option-string");
    if (extra && *extra)
        params += std::string(":") + extra;
    std::vector<std::string> options = {"-c:v", "libx264", "-threads", std::to_string(number("threads")), "-preset",
                                        preset > 0 && preset <= 10 ? PRESETS[preset] : "medium", "-x264-params",
                                        params};
    gst_structure_free(s);
    return options;
}

std::vector<std::string> ffmpegTranscode(const std::string& path)
{
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-benchmark", "-y", "-i", path, "-map",
                                     "0:v:0", "-map", "0:a:0", "-vf", "scale=1280:720"};
    const std::vector<std::string> x264 = ffmpegX264Options();
    argv.insert(argv.end(), x264.begin(), x264.end());
    argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "128k", "-ac", "2", "-ar", "48000", "-f", "mpegts", "/dev/null"});
    return argv;
}

std::vector<std::string> ffmpegRemux(const std::string& path)
{
    return {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-benchmark", "-y", "-i", path, "-map", "0:v:0", "-map", "0:a:0",
            "-c", "copy", "-f", "mpegts", "/dev/null"};
}

// One side's figures over the runs.
struct Figures
{
    std::vector<double> seconds, cpu, peakMiB;
};

// ffmpeg's own "rtime" (the transcoding loop, without its start-up) from its -benchmark line.
void addFfmpeg(Figures& figures, const PelloroBench::Usage& usage)
{
    if (!usage.ok)
        return;
    const size_t at = usage.output.rfind("rtime=");
    if (at == std::string::npos)
        return;
    figures.seconds.push_back(std::atof(usage.output.c_str() + at + 6));
    figures.cpu.push_back(usage.cpu);
    figures.peakMiB.push_back(usage.peakKiB / 1024.0);
}

// Our child prints the run's seconds, its own processor seconds and peak KiB, then those of the
// encoder processes it started. Its own are its RUSAGE_SELF: the figures wait4 gives the parent
// would count again an encoder the child reaped before it ended.
void addOurs(Figures& figures, const PelloroBench::Usage& usage)
{
    double seconds = -1, cpu = 0, kiB = 0, encoderCpu = 0, encoderKiB = 0;
    if (!usage.ok ||
        std::sscanf(usage.output.c_str(), "%lf %lf %lf %lf %lf", &seconds, &cpu, &kiB, &encoderCpu, &encoderKiB) != 5 ||
        seconds <= 0)
        return;
    figures.seconds.push_back(seconds);
    figures.cpu.push_back(cpu + encoderCpu);
    figures.peakMiB.push_back((kiB + encoderKiB) / 1024.0);
    std::fprintf(stderr, "ours: %.2f s, process %.2f s CPU %.0f MiB, encoder %.2f s CPU %.0f MiB\n", seconds, cpu,
                 kiB / 1024, encoderCpu, encoderKiB / 1024);
}

// Processor seconds and peak KiB of the children still running (the encoder) and of those reaped.
std::pair<double, long> childrenUsage()
{
    double cpu = 0;
    long peak = 0;
    struct rusage reaped = {};
    if (::getrusage(RUSAGE_CHILDREN, &reaped) == 0)
    {
        cpu += PelloroBench::cpuSeconds(reaped);
        peak += reaped.ru_maxrss;
    }
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    for (struct dirent* entry; proc && (entry = ::readdir(proc));)
    {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 2));
        // Fields from the third on: state, parent, ..., user time (14th), system time (15th).
        std::string field, parent;
        unsigned long long user = 0, system = 0;
        fields >> field >> parent;
        if (parent != self)
            continue;
        for (int i = 5; i < 14; ++i)
            fields >> field;
        fields >> user >> system;
        cpu += double(user + system) / double(::sysconf(_SC_CLK_TCK));
        std::ifstream status("/proc/" + pid + "/status");
        while (std::getline(status, line))
            if (line.compare(0, 6, "VmHWM:") == 0)
                peak += std::atol(line.c_str() + 6);
    }
    if (proc)
        ::closedir(proc);
    return {cpu, peak};
}

// engineFolder: the bench's, shared by all runs, so that the encoder's registry cache there is
// built once (by an unmeasured run), as the program keeps it between sessions.
int child(const std::string& kind, const std::string& path, const std::string& engineFolder)
{
    PelloroTest::useEngineFolders(PELLORO_RESOURCES_DIR, engineFolder);
    PelloroBench::startEngine();
    const PelloroBench::MainLoopThread loop;
    const double seconds =
        kind == "transcode"
            ? runOurs(path, tsTopology(AutoPtr<Profile>(PelloroTest::transcodedVideo(VIDEO_QUALITY)),
                                       AutoPtr<Profile>(AudioTranscodingProfile::forName("128")), TRANSCODE_SECONDS),
                      TRANSCODE_SECONDS)
            : runOurs(path, tsTopology(videoPassthrough(), ac3Passthrough(), REMUX_SECONDS), REMUX_SECONDS);
    const std::pair<double, long> encoder = childrenUsage();
    struct rusage own = {};
    ::getrusage(RUSAGE_SELF, &own);
    std::printf("%.4f %.3f %ld %.3f %ld\n", seconds, PelloroBench::cpuSeconds(own), own.ru_maxrss, encoder.first,
                encoder.second);
    std::fflush(stdout);
    PelloroBench::stopRunLoop();
    return seconds > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--ours")
    {
        gst_init(&argc, &argv);
        return child(argv[2], argv[3], argv[4]);
    }

    const PelloroBench::EngineFolder folder("transcoders-bench", PELLORO_RESOURCES_DIR);
    if (!folder.ok())
        return 1;
    // A registry cache of the bench's own for all its processes, built here once: our runs find
    // it ready, as the program finds the one it keeps, whatever else on the machine does to the
    // user's.
    ::setenv("GST_REGISTRY", (folder.path() + "/registry.bin").c_str(), 1);
    gst_init(&argc, &argv);
    PelloroBench::startEngine();

    const std::string transcodeFile = makeFile(folder.path(), "transcode.mkv", TRANSCODE_SECONDS, "veryfast");
    const std::string remuxFile = makeFile(folder.path(), "remux.mkv", REMUX_SECONDS, "ultrafast");
    const std::string self = PelloroBench::selfPath();

    // First-use costs are paid here: of the in-process stock pipelines (plugin loading), and
    // the encoder's registry cache of our runs.
    PelloroBench::runProcess({self, "--ours", "transcode", transcodeFile, folder.path()});
    runStock(stockTranscode(transcodeFile), &applyEncoderSettings);
    runStock(stockRemux(remuxFile));

    std::string command;
    for (const std::string& word : ffmpegTranscode(transcodeFile))
        command += " " + word;
    std::fprintf(stderr, "ffmpeg's transcode:%s\n", command.c_str());
    Figures transcode, transcodeGst, transcodeFfmpeg;
    for (int i = 0; i < TRANSCODE_RUNS; ++i)
    {
        addOurs(transcode, PelloroBench::runProcess({self, "--ours", "transcode", transcodeFile, folder.path()}));
        const double stock = runStock(stockTranscode(transcodeFile), &applyEncoderSettings);
        if (stock > 0)
            transcodeGst.seconds.push_back(stock);
        addFfmpeg(transcodeFfmpeg, PelloroBench::runProcess(ffmpegTranscode(transcodeFile), true));
    }
    Figures remux, remuxGst, remuxFfmpeg;
    for (int i = 0; i < REMUX_RUNS; ++i)
    {
        addOurs(remux, PelloroBench::runProcess({self, "--ours", "remux", remuxFile, folder.path()}));
        const double stock = runStock(stockRemux(remuxFile));
        if (stock > 0)
            remuxGst.seconds.push_back(stock);
        addFfmpeg(remuxFfmpeg, PelloroBench::runProcess(ffmpegRemux(remuxFile), true));
    }

    using PelloroBench::median;
    PelloroBench::Table table;
    std::printf("1080p H.264 + AC-3 5.1, medians of alternating runs (ratios ours / peer):\n");
    table.row("transcode to 720p TS: time vs GStreamer", median(transcode.seconds), median(transcodeGst.seconds), "s",
              "<= 1.18 (throughput >= 0.85)");
    table.row("transcode to 720p TS: time vs ffmpeg", median(transcode.seconds), median(transcodeFfmpeg.seconds), "s",
              "-");
    table.row("transcode to 720p TS: CPU vs ffmpeg", median(transcode.cpu), median(transcodeFfmpeg.cpu), "s", "<= 1.0");
    table.row("transcode to 720p TS: peak RSS (with encoder) vs ffmpeg", median(transcode.peakMiB),
              median(transcodeFfmpeg.peakMiB), "MiB", "<= 1.3");
    table.row("remux to TS: time vs GStreamer", median(remux.seconds), median(remuxGst.seconds), "s",
              "<= 1.25 (throughput >= 0.8)");
    table.row("remux to TS: time vs ffmpeg -c copy", median(remux.seconds), median(remuxFfmpeg.seconds), "s", "-");
    table.row("remux to TS: CPU vs ffmpeg -c copy", median(remux.cpu), median(remuxFfmpeg.cpu), "s", "-");
    table.row("remux to TS: peak RSS vs ffmpeg -c copy", median(remux.peakMiB), median(remuxFfmpeg.peakMiB), "MiB", "-");
    return table.exitStatus();
}
