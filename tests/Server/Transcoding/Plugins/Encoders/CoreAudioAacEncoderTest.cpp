// caaac: what it recommends for a bit rate, and the AAC it writes as ffprobe and ffmpeg read it,
// channel by channel.
#include "Server/Transcoding/Plugins/Encoders/CoreAudioAacEncoder.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/AudioTones.h"
#include "support/Launcher.h"
#include "support/MediaProbe.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

using PelloroTest::ffprobe;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

// GStreamer is initialised before the element is registered, since a registration needs a running
// library. The once_flag lets each test that builds caaac in this process call this freely; only
// the first call registers.
void registerEncoder()
{
    PelloroTest::ensureGstInit();
    static std::once_flag once;
    std::call_once(once, [] { gst_ca_aac_encoder_register(); });
}

// The first line ffprobe gives for one entry of the first audio stream.
std::string probe(const std::string& file, const std::string& entry)
{
    // nw=1 and nk=1 strip the section wrapper and the key, so the text is the bare value, such as
    // "aac". Without a newline, find gives npos and the whole text is returned, so empty output
    // stays an empty string.
    const std::string text = ffprobe("-select_streams a:0 -show_entries stream=" + entry +
                                     " -of default=nw=1:nk=1 " + shellQuote(file));
    return text.substr(0, text.find('\n'));
}

TEST(CoreAudioAacEncoder, RecommendedSampleRateFollowsTheBitrate)
{
    registerEncoder();
    // The rates sit on both sides of each step: 11999 still gives 24000 and 12000 gives 32000,
    // 17999 and 18000 part 32000 from 44100, and from 112000 on the property reads -1.
    const struct
    {
        int bitrate;
        int rate;
    } cases[] = {{8000, 24000}, {11999, 24000}, {12000, 32000}, {16000, 32000}, {17999, 32000},
                 {18000, 44100}, {64000, 44100}, {111999, 44100}, {112000, -1}, {128000, -1}};
    GstElement* encoder = gst_element_factory_make("caaac", nullptr);
    ASSERT_NE(encoder, nullptr);
    // The factory hands back a floating reference. Sinking it makes the test the owner, so the
    // unref at the end frees the element.
    gst_object_ref_sink(encoder);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bitrate);
        g_object_set(encoder, "bitrate", c.bitrate, nullptr);
        // Zero is not an expected value for either property, so one that is left unwritten fails
        // the checks.
        int rate = 0, channels = 0;
        g_object_get(encoder, "recommended-samplerate", &rate, "recommended-channels", &channels, nullptr);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(channels, -1);
    }
    gst_object_unref(encoder);
}

TEST(CoreAudioAacEncoder, StereoAt128kIsAacLcThatFfmpegDecodesSilently)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    PelloroTest::TempDir dir;
    const std::string out = dir.file("stereo.mp4");
    // At audiotestsrc's default of 1024 samples a buffer, 400 buffers are about 8.5 seconds, long
    // enough for the average bit rate below to settle within 15 percent, that is 108800 to 147200.
    const PelloroTest::CommandResult run = PelloroTest::runLauncher(
        "audiotestsrc num-buffers=400 ! audio/x-raw,format=F32LE,rate=48000,channels=2 ! caaac bitrate=128000 ! "
        "aacparse ! mp4mux ! filesink location=" + shellQuote(out));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(probe(out, "codec_name"), "aac");
    EXPECT_EQ(probe(out, "profile"), "LC");
    EXPECT_EQ(probe(out, "sample_rate"), "48000");
    EXPECT_EQ(probe(out, "channels"), "2");
    EXPECT_NEAR(std::atof(probe(out, "bit_rate").c_str()), 128000, 128000 * 0.15);
    // The null muxer makes ffmpeg decode the whole file and write nothing. With only errors logged
    // and stderr joined to the output, an empty output means that no decoding error was reported.
    const PelloroTest::CommandResult decoded = runCommand("ffmpeg -v error -i " + shellQuote(out) + " -f null - 2>&1");
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.output, "");
}

// --- Channels

struct ChannelCase
{
    // Also becomes the suffix of the test's name, so it must be unique among the cases and hold
    // only letters, digits and underscores.
    const char* name;
    guint64 mask; // GStreamer's positions, in its order
    // For each input channel the ffmpeg channel names that may hold its tone.
    std::vector<std::vector<std::string>> names;
};

// googletest finds this through the argument's namespace and shows the case's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const ChannelCase& c, std::ostream* out)
{
    *out << c.name;
}

// Encodes one second of a tone per channel (300 Hz, 500 Hz, ... 200 Hz apart; 60 Hz for LFE) in
// GStreamer's order for `mask` into an MP4 file.
bool encodeTones(const std::string& file, int channels, guint64 mask, std::vector<double>& tones)
{
    // Room for six positions, so callers must not ask for more channels than that.
    GstAudioChannelPosition positions[6];
    gst_audio_channel_positions_from_mask(channels, mask, positions);
    tones.clear();
    // The step follows the channel's index, LFE included: mask 0x3F gives 300, 500, 700, 60, 1100
    // and 1300 Hz, and 900 is skipped.
    for (int c = 0; c < channels; ++c)
        tones.push_back(positions[c] == GST_AUDIO_CHANNEL_POSITION_LFE1 ? 60.0 : 300.0 + 200.0 * c);

    const int rate = 48000;
    // Interleaved: frame i starts at i * channels. Six channels make 288000 floats for the one
    // second.
    std::vector<float> samples(size_t(rate * channels));
    for (int i = 0; i < rate; ++i)
        for (int c = 0; c < channels; ++c)
            samples[size_t(i * channels + c)] = float(0.5 * std::sin(2 * M_PI * tones[size_t(c)] * i / rate));

    GError* error = nullptr;
    const std::string description = "appsrc name=in format=time ! caaac bitrate=384000 ! aacparse ! mp4mux ! "
                                    "filesink location=\"" + file + "\"";
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline)
    {
        ADD_FAILURE() << description << ": " << (error ? error->message : "no pipeline");
        g_clear_error(&error);
        return false;
    }
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    // Raw audio with more than two channels needs a channel-mask in its caps; it ties each
    // interleaved slot to a speaker.
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING,
                                        "interleaved", "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT, channels,
                                        "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
    g_object_set(source, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstBuffer* buffer = gst_buffer_new_memdup(samples.data(), samples.size() * sizeof(float));
    GST_BUFFER_PTS(buffer) = 0;
    GST_BUFFER_DURATION(buffer) = GST_SECOND;
    // The push takes over the buffer, so there is no unref here. Buffer and end of stream are both
    // queued before the pipeline plays; the end of stream is what lets mp4mux finish the file.
    gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
    gst_app_src_end_of_stream(GST_APP_SRC(source));
    gst_object_unref(source);
    const bool ended = PelloroTest::playToEnd(pipeline, 60);
    gst_object_unref(pipeline);
    return ended;
}

class CoreAudioAacEncoderChannels : public ::testing::TestWithParam<ChannelCase>
{
};

TEST_P(CoreAudioAacEncoderChannels, TonesComeBackOnTheChannelsFfmpegNames)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    registerEncoder();
    const ChannelCase& c = GetParam();
    // The name list doubles as the channel count, so a case needs as many entries as its mask has
    // bits set.
    const int channels = int(c.names.size());
    PelloroTest::TempDir dir;
    const std::string file = dir.file("tones.mp4");
    std::vector<double> tones;
    ASSERT_TRUE(encodeTones(file, channels, c.mask, tones));

    // The layout's names give the order of the channels in ffmpeg's decoded output, which may
    // differ from the order they were fed in. The count is checked first because the names are
    // indexed by channel below.
    const std::vector<std::string> names = PelloroTest::ffmpegChannelNames(probe(file, "channel_layout"));
    ASSERT_EQ(int(names.size()), channels) << "ffprobe's layout: " << probe(file, "channel_layout");
    const std::string raw = dir.file("tones.f32");
    ASSERT_EQ(runCommand("ffmpeg -v error -i " + shellQuote(file) + " -f f32le " + shellQuote(raw)).exitCode, 0);
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy(bytes.begin(), bytes.begin() + std::ptrdiff_t(samples.size() * sizeof(float)),
              reinterpret_cast<char*>(samples.data()));
    // Indexed by output channel, while `tones` is indexed by input channel; the loop below joins
    // the two through the channel names.
    const std::vector<double> found = PelloroTest::toneFrequencies(samples, channels, 48000);

    for (int input = 0; input < channels; ++input)
    {
        SCOPED_TRACE("input channel " + std::to_string(input));
        // Stays -1 when the layout has none of the accepted names, and the assertion then stops
        // the test before it is used as an index.
        int at = -1;
        for (int channel = 0; channel < channels; ++channel)
            for (const std::string& name : c.names[size_t(input)])
                if (at < 0 && names[size_t(channel)] == name)
                    at = channel;
        ASSERT_GE(at, 0);
        // Five percent is 65 Hz at the highest tone, 1300 Hz, and 3 Hz for the LFE, far below the
        // 200 Hz step, so a neighbouring channel's tone cannot pass.
        EXPECT_NEAR(found[size_t(at)], tones[size_t(input)], tones[size_t(input)] * 0.05) << names[size_t(at)];
    }
}

// 0x3F sets bits 0 to 5. 0xC07 sets bits 0 to 2 and the side pair at 10 and 11, leaving out LFE.
// Surround channels accept back or side names, as ffmpeg has 5.1 layouts with either pair.
const ChannelCase CHANNEL_CASES[] = {
    {"FivePointOneInGStreamerOrder", 0x3F, {{"FL"}, {"FR"}, {"FC"}, {"LFE"}, {"BL", "SL"}, {"BR", "SR"}}},
    {"FiveWithSidePair", 0xC07, {{"FL"}, {"FR"}, {"FC"}, {"SL", "BL"}, {"SR", "BR"}}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, CoreAudioAacEncoderChannels, ::testing::ValuesIn(CHANNEL_CASES),
                         [](const ::testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

} // namespace
