// Checking which channel carries which tone: the frequency of each channel of interleaved float
// samples, and ffmpeg's channel names by layout, so that a test can follow a tone from the input
// to the channel ffprobe names. Header-only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace PelloroTest {

// The frequency of each channel's tone in interleaved samples at `rate`, from its crossings of
// +-0.1 after the first tenth of a second: quiet coding noise crosses neither. Tones want an
// amplitude well above 0.1.
inline std::vector<double> toneFrequencies(const std::vector<float>& samples, int channels, int rate)
{
    std::vector<double> tones;
    const size_t frames = channels > 0 ? samples.size() / size_t(channels) : 0;
    const size_t first = size_t(rate / 10);
    for (int c = 0; c < channels; ++c)
    {
        size_t crossings = 0;
        int side = 0;
        for (size_t i = first; i < frames; ++i)
        {
            const float sample = samples[i * size_t(channels) + size_t(c)];
            const int now = sample > 0.1f ? 1 : sample < -0.1f ? -1 : side;
            if (side != 0 && now != side)
                ++crossings;
            side = now;
        }
        tones.push_back(frames > first ? crossings / 2.0 / (double(frames - first) / rate) : 0.0);
    }
    return tones;
}

// ffmpeg's channel names of a five-channel or 5.1 layout as ffprobe names it, in ffmpeg's channel
// order; empty for other layouts.
inline std::vector<std::string> ffmpegChannelNames(const std::string& layout)
{
    if (layout == "5.1")
        return {"FL", "FR", "FC", "LFE", "BL", "BR"};
    if (layout == "5.1(side)")
        return {"FL", "FR", "FC", "LFE", "SL", "SR"};
    if (layout == "5.0")
        return {"FL", "FR", "FC", "BL", "BR"};
    if (layout == "5.0(side)")
        return {"FL", "FR", "FC", "SL", "SR"};
    return {};
}

} // namespace PelloroTest
