// Speed of the platform audio codecs against their stock counterparts on ten minutes of 48 kHz
// stereo: AAC decoding through coreaudiodec_aac__lavc and avdec_aac, and encoding at 128 kbit/s
// through caaac and avenc_aac. The AAC stream is made with ffmpeg and parsed once into memory; the
// PCM is one second of tones handed over again and again. Each round runs ours, then the stock
// element; the goal is 0.8 of the stock throughput for each.
#include "Server/Transcoding/Plugins/Encoders/CoreAudioAacEncoder.h"
#include "Server/Transcoding/Plugins/OSX/PlatformCodecPlugin.h"
#include "bench/support/ParsedStream.h"

#include <gst/audio/audio.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// An odd count gives median a true middle value.
const int ROUNDS = 3;
const int RATE = 48000;
const int SECONDS = 600;
// Samples per channel in one buffer, which is also the length of an AAC-LC frame. That is why run
// can stamp PCM buffers and AAC frames with the same formula.
const int FRAME = 1024;

// Pulls and drops what came out; returns how many buffers.
size_t drain(GstHarness* h)
{
    size_t count = 0;
    // The pull does not wait; it returns null as soon as the harness has no output queued.
    while (GstBuffer* out = gst_harness_try_pull(h))
    {
        ++count;
        gst_buffer_unref(out);
    }
    return count;
}

// Seconds to push `pushes` buffers from the pool through `element` (an encoder gets `bitrate`);
// `outputs` counts the buffers that came out.
double run(const char* element, int bitrate, GstCaps* caps, const std::vector<GstBuffer*>& pool, size_t pushes,
           size_t& outputs)
{
    // A new harness for each run, so that no codec state carries over between rounds. Creating it
    // is not timed.
    GstHarness* h = gst_harness_new(element);
    if (bitrate > 0)
        g_object_set(h->element, "bitrate", bitrate, nullptr);
    // The harness takes over the reference it is given, so the caller keeps its own for the next
    // run.
    gst_harness_set_src_caps(h, gst_caps_ref(caps));
    outputs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < pushes; ++i)
    {
        // The copy has its own timestamps while normally sharing the sample memory. Without it,
        // stamping would alter the pool, whose PCM buffers come round many times in a run.
        GstBuffer* buffer = gst_buffer_copy(pool[i % pool.size()]);
        // Computed from the index rather than by adding durations, so rounding does not build up:
        // buffer 1 starts at 21,333,333 ns and buffer 3 at exactly 64,000,000 ns.
        GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(i, GST_SECOND * FRAME, RATE);
        GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND * FRAME, RATE);
        gst_harness_push(h, buffer);
        outputs += drain(h);
    }
    // End of stream makes the codec hand out what it still holds back. That work belongs to the
    // run, so it is drained and counted before the clock is read.
    gst_harness_push_event(h, gst_event_new_eos());
    outputs += drain(h);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gst_harness_teardown(h);
    return seconds;
}

// One second of two tones in interleaved 1024-sample buffers.
std::vector<GstBuffer*> tones()
{
    std::vector<GstBuffer*> pool;
    // Whole buffers only: 48000 / 1024 is 46.875, so the pool holds 46 buffers, or 47,104 samples
    // per channel, slightly less than a second.
    for (int first = 0; first + FRAME <= RATE; first += FRAME)
    {
        std::vector<float> samples(size_t(FRAME * 2));
        for (int i = 0; i < FRAME; ++i)
            for (int c = 0; c < 2; ++c)
            {
                // 440 Hz on the left and 660 Hz on the right. Using first + i keeps the phase
                // continuous from one buffer to the next within the pool.
                const float value = float(0.4 * std::sin(2 * M_PI * (440.0 + 220.0 * c) * (first + i) / RATE));
                samples[size_t(i * 2 + c)] = value;
            }
        // The data is copied because samples is gone after each pass of the loop.
        pool.push_back(gst_buffer_new_memdup(samples.data(), samples.size() * sizeof(float)));
    }
    return pool;
}

struct Pair
{
    const char* what;
    const char* ours;
    const char* stock;
};

// Sorts its own copy, so the caller's order stays. The list must not be empty; {0.9, 1.2, 1.0}
// gives 1.0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    gst_init(nullptr, nullptr);
    // Both registrations must come before the first run, which looks its element up by name.
    gst_ca_aac_encoder_register();
    osx_plugins_register();

    char dir[] = "/tmp/pelloro-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string path = std::string(dir) + "/input.mp4";
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=48000:"
                             "duration=" + std::to_string(SECONDS) + " -ac 2 -c:a aac -b:a 128k \"" + path + "\"";
    if (std::system(make.c_str()) != 0)
    {
        std::fprintf(stderr, "ffmpeg could not make the input\n");
        return 1;
    }
    PelloroBench::ParsedStream aac;
    PelloroBench::parseStream(path, "qtdemux ! aacparse", aac);
    std::remove(path.c_str());
    rmdir(dir);
    if (aac.units.empty())
    {
        std::fprintf(stderr, "no AAC frames\n");
        return 1;
    }

    std::vector<GstBuffer*> pcm = tones();
    // Must describe exactly what tones writes: interleaved 32-bit floats in two channels at RATE.
    GstCaps* pcmCaps = gst_caps_from_string(
        "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2,channel-mask=(bitmask)0x3");
    // 600 * 48000 / 1024 = 28,125 pushes, so the pool is gone through about 611 times.
    const size_t pcmPushes = size_t(SECONDS) * RATE / FRAME;

    std::vector<double> decodeRatios, encodeRatios;
    // Index 0 is ours and index 1 is stock. The starting value is far above any real run, so the
    // first round replaces it.
    double decodeBest[2] = {1e9, 1e9}, encodeBest[2] = {1e9, 1e9};
    for (int round = 0; round < ROUNDS; ++round)
    {
        size_t ours = 0, stock = 0;
        const double oursDecode = run("coreaudiodec_aac__lavc", 0, aac.caps, aac.units, aac.units.size(), ours);
        const double stockDecode = run("avdec_aac", 0, aac.caps, aac.units, aac.units.size(), stock);
        // An element that puts out nothing could look very fast, so an empty result ends the
        // benchmark. The two counts need not match each other or the number of frames.
        if (ours == 0 || stock == 0)
        {
            std::fprintf(stderr, "nothing decoded: %zu ours, %zu stock\n", ours, stock);
            return 1;
        }
        // run sets its output count to zero first, so the decoders' counters can be used again.
        const double oursEncode = run("caaac", 128000, pcmCaps, pcm, pcmPushes, ours);
        const double stockEncode = run("avenc_aac", 128000, pcmCaps, pcm, pcmPushes, stock);
        if (ours == 0 || stock == 0)
        {
            std::fprintf(stderr, "nothing encoded: %zu ours, %zu stock\n", ours, stock);
            return 1;
        }
        // Both sides do the same work, so stock time over our time is the throughput ratio: 4.0 s
        // against 5.0 s gives 0.8, just at the goal.
        decodeRatios.push_back(stockDecode / oursDecode);
        encodeRatios.push_back(stockEncode / oursEncode);
        decodeBest[0] = std::min(decodeBest[0], oursDecode);
        decodeBest[1] = std::min(decodeBest[1], stockDecode);
        encodeBest[0] = std::min(encodeBest[0], oursEncode);
        encodeBest[1] = std::min(encodeBest[1], stockEncode);
    }
    std::printf("%d minutes of 48 kHz stereo AAC, %zu frames\n", SECONDS / 60, aac.units.size());
    // Seconds of audio per second of work: 600 s handled in 1.5 s is 400x.
    std::printf("coreaudiodec_aac__lavc: %7.1fx real time (best round)\n", SECONDS / decodeBest[0]);
    std::printf("avdec_aac:              %7.1fx real time (best round)\n", SECONDS / decodeBest[1]);
    std::printf("caaac at 128 kbit/s:    %7.1fx real time (best round)\n", SECONDS / encodeBest[0]);
    std::printf("avenc_aac at 128 kbit/s:%7.1fx real time (best round)\n", SECONDS / encodeBest[1]);
    // The median of the ratios within each round, so it can differ from the quotient of the
    // best-round speeds above.
    std::printf("decoding throughput ratio (ours / stock), median of %d rounds: %.2fx (goal >= 0.8x)\n", ROUNDS,
                median(decodeRatios));
    std::printf("encoding throughput ratio (ours / stock), median of %d rounds: %.2fx (goal >= 0.8x)\n", ROUNDS,
                median(encodeRatios));

    for (GstBuffer* buffer : pcm)
        gst_buffer_unref(buffer);
    gst_caps_unref(pcmCaps);
    return 0;
}
