// Decoding speed of the VLC decoders against their stock counterparts, in one run: ten minutes of
// 48 kHz stereo AAC through vlcaudiodecoder_aac and avdec_aac, and 250 frames of 1080p MPEG-2
// through vlcvideodecoder_mpeg1_mpeg2 and avdec_mpeg2video. Each stream is made with ffmpeg and
// parsed once into memory; each round decodes all of it with ours, then the stock element, and
// throws the output away. The medians of the rounds count; the goal is 0.8 of the stock
// throughput for audio and 0.7 for video (ours goes through VLC's module and copies each picture).
// Video also prints how many cores each side kept busy; "audio" or "video" as argument runs one half.
#include "Server/Transcoding/Plugins/VLC/VLCComponents.h"
#include "bench/support/ParsedStream.h"
#include "bench/support/Processes.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

const int AUDIO_ROUNDS = 3;
const int VIDEO_ROUNDS = 5;
const int AUDIO_SECONDS = 600;
const int VIDEO_FRAMES = 250;

// What one decoding pass gave out.
struct Output
{
    size_t buffers = 0;
    GstClockTime duration = 0;
    double cores = 0; // process CPU time over wall time while decoding
};

// User plus system seconds of this process so far, all threads.
double cpuSeconds()
{
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return PelloroBench::cpuSeconds(usage);
}

void drain(GstHarness* h, Output& output)
{
    while (GstBuffer* out = gst_harness_try_pull(h))
    {
        ++output.buffers;
        if (GST_BUFFER_DURATION_IS_VALID(out))
            output.duration += GST_BUFFER_DURATION(out);
        gst_buffer_unref(out);
    }
}

// Seconds to decode every unit of `s` with `element`.
double decode(const PelloroBench::ParsedStream& s, const char* element, Output& output)
{
    GstHarness* h = gst_harness_new(element);
    gst_harness_set_src_caps(h, gst_caps_ref(s.caps));
    output = Output();
    const double cpuStart = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (GstBuffer* unit : s.units)
    {
        gst_harness_push(h, gst_buffer_ref(unit));
        drain(h, output);
    }
    gst_harness_push_event(h, gst_event_new_eos());
    drain(h, output);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    output.cores = (cpuSeconds() - cpuStart) / seconds;
    gst_harness_teardown(h);
    return seconds;
}

bool ffmpeg(const std::string& arguments, const std::string& path)
{
    const std::string command = "ffmpeg -nostdin -loglevel error -y " + arguments + " \"" + path + "\"";
    return std::system(command.c_str()) == 0;
}

std::string missingElement(const char* ours, const char* stock)
{
    for (const char* name : {ours, stock})
        if (GstElementFactory* factory = gst_element_factory_find(name))
            gst_object_unref(factory);
        else
            return std::string("no element ") + name;
    return "";
}

// Ten minutes of AAC: the median throughput of each decoder in times real time.
void benchAudio(const std::string& dir, PelloroBench::Table& table)
{
    const char* what = "AAC decoding, vlcaudiodecoder_aac vs avdec_aac";
    const char* ours = "vlcaudiodecoder_aac";
    const char* stock = "avdec_aac";
    const std::string missing = missingElement(ours, stock);
    if (!missing.empty())
        return table.failed(what, missing);
    const std::string path = dir + "/audio.m4a";
    PelloroBench::ParsedStream s;
    const bool made = ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=" +
                                 std::to_string(AUDIO_SECONDS) + " -ac 2 -c:a aac -b:a 128k",
                             path) &&
                      PelloroBench::parseStream(path, "qtdemux ! aacparse", s);
    std::remove(path.c_str());
    if (!made)
        return table.failed(what, "no AAC input (ffmpeg or parsing failed)");

    // Ours skips the encoder's two priming frames; anything much shorter is a failure.
    const GstClockTime enough = GstClockTime(AUDIO_SECONDS - 1) * GST_SECOND;
    std::vector<double> oursSpeed, stockSpeed;
    for (int round = 0; round < AUDIO_ROUNDS; ++round)
    {
        Output oursOut, stockOut;
        const double oursTime = decode(s, ours, oursOut);
        const double stockTime = decode(s, stock, stockOut);
        if (oursOut.duration < enough || stockOut.duration < enough)
            return table.failed(what, "decoded " + std::to_string(oursOut.duration / GST_MSECOND) + " ms ours, " +
                                          std::to_string(stockOut.duration / GST_MSECOND) + " ms stock of " +
                                          std::to_string(AUDIO_SECONDS) + " s");
        oursSpeed.push_back(AUDIO_SECONDS / oursTime);
        stockSpeed.push_back(AUDIO_SECONDS / stockTime);
    }
    std::printf("%d minutes of 48 kHz stereo AAC at 128 kbit/s, %zu frames, %d rounds\n", AUDIO_SECONDS / 60,
                s.units.size(), AUDIO_ROUNDS);
    table.row(what, PelloroBench::median(oursSpeed), PelloroBench::median(stockSpeed), "x real time", ">= 0.8");
}

// 1080p MPEG-2: the median throughput of each decoder in frames a second.
void benchVideo(const std::string& dir, PelloroBench::Table& table)
{
    const char* what = "1080p MPEG-2 decoding, vlcvideodecoder_mpeg1_mpeg2 vs avdec_mpeg2video";
    const char* ours = "vlcvideodecoder_mpeg1_mpeg2";
    const char* stock = "avdec_mpeg2video";
    const std::string missing = missingElement(ours, stock);
    if (!missing.empty())
        return table.failed(what, missing);
    const std::string path = dir + "/video.ts";
    PelloroBench::ParsedStream s;
    const bool made = ffmpeg("-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " + std::to_string(VIDEO_FRAMES) +
                                 " -c:v mpeg2video -b:v 15M -maxrate 20M -bufsize 9M -g 12 -bf 2 -pix_fmt yuv420p",
                             path) &&
                      PelloroBench::parseStream(path, "tsdemux ! mpegvideoparse", s);
    std::remove(path.c_str());
    if (!made)
        return table.failed(what, "no MPEG-2 input (ffmpeg or parsing failed)");

    std::vector<double> oursSpeed, stockSpeed, oursCores, stockCores;
    for (int round = 0; round < VIDEO_ROUNDS; ++round)
    {
        Output oursOut, stockOut;
        const double oursTime = decode(s, ours, oursOut);
        const double stockTime = decode(s, stock, stockOut);
        if (oursOut.buffers != s.units.size() || stockOut.buffers != s.units.size())
            return table.failed(what, "pictures: " + std::to_string(oursOut.buffers) + " ours, " +
                                          std::to_string(stockOut.buffers) + " stock of " +
                                          std::to_string(s.units.size()));
        oursSpeed.push_back(double(s.units.size()) / oursTime);
        stockSpeed.push_back(double(s.units.size()) / stockTime);
        oursCores.push_back(oursOut.cores);
        stockCores.push_back(stockOut.cores);
    }
    std::printf("1080p25 MPEG-2 Main, %zu frames, %d rounds\n", s.units.size(), VIDEO_ROUNDS);
    // CPU over wall time: how many cores each side kept busy. The stock decoder's slice threads
    // can use idle cores; VLC's avcodec module decodes MPEG-1/2 on one thread.
    std::printf("cores busy while decoding (median): ours %.2f, stock %.2f\n", PelloroBench::median(oursCores),
                PelloroBench::median(stockCores));
    table.row(what, PelloroBench::median(oursSpeed), PelloroBench::median(stockSpeed), "frames/s", ">= 0.7");
}

} // namespace

int main(int argc, char** argv)
{
    const std::string only = argc > 1 ? argv[1] : "";
    gst_init(nullptr, nullptr);
    PelloroBench::Table table;
    if (!vlc_components_register())
    {
        table.failed("VLC decoders", "the vlccomponents plug-in did not register");
        return table.exitStatus();
    }
    char dir[] = "/tmp/pelloro-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    if (only != "video")
        benchAudio(dir, table);
    if (only != "audio")
        benchVideo(dir, table);
    rmdir(dir);
    return table.exitStatus();
}
