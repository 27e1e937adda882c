// Decoding speed of vtdec_h264_avc against stock avdec_h264 on 1080p H.264 High with B-frames.
// The stream is made with ffmpeg and parsed once into memory; each round decodes all of it with
// one element, then the other, and throws the pictures away. Ours also converts every picture to
// UYVY, so the goal is 0.7 of the stock throughput.
#include "Server/Transcoding/Plugins/OSX/PlatformCodecPlugin.h"
#include "bench/support/ParsedStream.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const int ROUNDS = 5;

// Seconds to decode every unit with `element`; `pictures` counts what came out.
double decode(const PelloroBench::ParsedStream& s, const char* element, size_t& pictures)
{
    GstHarness* h = gst_harness_new(element);
    gst_harness_set_src_caps(h, gst_caps_ref(s.caps));
    pictures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (GstBuffer* unit : s.units)
    {
        gst_harness_push(h, gst_buffer_ref(unit));
        while (GstBuffer* out = gst_harness_try_pull(h))
        {
            ++pictures;
            gst_buffer_unref(out);
        }
    }
    gst_harness_push_event(h, gst_event_new_eos());
    while (GstBuffer* out = gst_harness_try_pull(h))
    {
        ++pictures;
        gst_buffer_unref(out);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gst_harness_teardown(h);
    return seconds;
}

} // namespace

int main()
{
    gst_init(nullptr, nullptr);
    osx_plugins_register();

    char dir[] = "/tmp/pelloro-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    const std::string path = std::string(dir) + "/input.mp4";
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 "
                             "-c:v libx264 -preset veryfast -profile:v high -bf 3 -b:v 8M -g 50 -pix_fmt yuv420p \"" +
                             path + "\"";
    if (std::system(make.c_str()) != 0)
    {
        std::fprintf(stderr, "ffmpeg could not make the input\n");
        return 1;
    }
    PelloroBench::ParsedStream s;
    PelloroBench::parseStream(path, "qtdemux ! h264parse", s);
    std::remove(path.c_str());
    rmdir(dir);
    if (s.units.empty())
    {
        std::fprintf(stderr, "no access units\n");
        return 1;
    }

    std::vector<double> ratios;
    double oursBest = 1e9, stockBest = 1e9;
    for (int round = 0; round < ROUNDS; ++round)
    {
        size_t oursPictures = 0, stockPictures = 0;
        const double ours = decode(s, "vtdec_h264_avc", oursPictures);
        const double stock = decode(s, "avdec_h264", stockPictures);
        if (oursPictures != s.units.size() || stockPictures != s.units.size())
        {
            std::fprintf(stderr, "pictures: %zu ours, %zu stock, %zu units\n", oursPictures, stockPictures,
                         s.units.size());
            return 1;
        }
        ratios.push_back(stock / ours);
        oursBest = std::min(oursBest, ours);
        stockBest = std::min(stockBest, stock);
    }
    std::sort(ratios.begin(), ratios.end());
    const double frames = double(s.units.size());
    std::printf("1080p H.264 High, %zu frames\n", s.units.size());
    std::printf("vtdec_h264_avc: %7.1f frames/s (best round)\n", frames / oursBest);
    std::printf("avdec_h264:     %7.1f frames/s (best round)\n", frames / stockBest);
    std::printf("throughput ratio (ours / stock), median of %d rounds: %.2fx (goal >= 0.7x)\n", ROUNDS,
                ratios[ratios.size() / 2]);

    return 0;
}
