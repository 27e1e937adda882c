// The VLC decoders and encoders over Debian's VLC 3.0, judged by ffprobe and the stock
// decoders: frame and sample counts, luma, channel positions, AC-3 and AAC output.
#include "Server/Transcoding/Plugins/VLC/VLCComponents.h"
#include "support/AudioTones.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/MediaProbe.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

using PelloroTest::shellQuote;

namespace {

// Every test that creates a VLC element calls this first. GStreamer must be initialised before a
// plugin can register elements, and the once flag keeps registration to a single run however many
// tests share the process.
void registerVlcComponents()
{
    PelloroTest::ensureGstInit();
    static std::once_flag once;
    std::call_once(once, [] { ASSERT_TRUE(vlc_components_register()); });
}

// What runToSink hands back to a test. It owns a caps reference, so copying is disabled: two
// copies would release the same reference twice.
struct Output
{
    // Set only by an end-of-stream message from the whole pipeline; an error or the time limit
    // leaves it false.
    bool ended = false;
    std::vector<guint8> bytes;
    // Caps of the first sample that carried any, held by a reference of our own. Stays null when
    // no sample arrived, so tests assert on it before reading the format.
    GstCaps* caps = nullptr;

    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output()
    {
        if (caps)
            gst_caps_unref(caps);
    }
};

// Runs a pipeline ending in "appsink name=out" to its end and collects what reached the sink.
void runToSink(const std::string& description, Output& output)
{
    // gst_parse_launch can return a partial pipeline and still set an error, so both results are
    // checked. A misspelt or missing element shows up here with the description.
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << (error ? error->message : "") << "\n" << description;
    ASSERT_EQ(error, nullptr) << error->message << "\n" << description;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    ASSERT_NE(sink, nullptr);
    // Without this the sink would hold buffers back to the clock and a two-second clip would take
    // two seconds.
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Monotonic time counts in microseconds, so this allows 60 seconds. A pipeline that stalls
    // then fails the test instead of hanging the run.
    const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    // Until the whole pipeline has ended: a muxer beside the sink may still be writing.
    while (g_get_monotonic_time() < deadline)
    {
        // The 20 ms wait also paces the loop. The bus is looked at only when no sample came, so
        // waiting data is taken before the end message.
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_MSECOND);
        if (sample)
        {
            GstMapInfo map;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            if (gst_buffer_map(buffer, &map, GST_MAP_READ))
            {
                // Buffers are joined in arrival order, so the tests see one continuous stream and
                // buffer boundaries are lost.
                output.bytes.insert(output.bytes.end(), map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
            }
            if (!output.caps && gst_sample_get_caps(sample))
                output.caps = gst_caps_ref(gst_sample_get_caps(sample));
            gst_sample_unref(sample);
            continue;
        }
        // This pop does not block, and it discards messages of other types that lie ahead of an
        // error or end of stream.
        GstMessage* message = gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        if (!message)
            continue;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS)
        {
            output.ended = true;
        }
        else
        {
            GError* failure = nullptr;
            // The parsed error is a copy that belongs to us, hence the free below. No debug text
            // is asked for.
            gst_message_parse_error(message, &failure, nullptr);
            ADD_FAILURE() << failure->message << "\n" << description;
            g_error_free(failure);
        }
        gst_message_unref(message);
        break;
    }
    // Also reached after an error or the time limit, so a run that was cut short cannot pass on
    // partial data.
    EXPECT_TRUE(output.ended) << description;
    gst_object_unref(bus);
    gst_object_unref(sink);
    // GStreamer wants an element in the NULL state before its last reference goes. The bus and the
    // sink were returned with references of their own, which are dropped separately.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// A path inside a pipeline description.
std::string gstQuote(const std::string& path)
{
    // The quotes keep a path with spaces in one piece for GStreamer's parser; shellQuote serves
    // the shell commands instead. The path itself must not contain a double quote.
    return "\"" + path + "\"";
}

// Runs ffmpeg without a terminal. With -y it overwrites an existing file, which matters where a
// loop reuses one path, and 2>&1 brings its error text into the failure message.
void ffmpeg(const std::string& arguments)
{
    const PelloroTest::CommandResult result =
        PelloroTest::runCommand("ffmpeg -nostdin -v error -y " + arguments + " 2>&1");
    ASSERT_EQ(result.exitCode, 0) << arguments << "\n" << result.output;
}

// ffmpeg's input of one second of six tones, one per channel of layout in ffmpeg's order.
std::string toneSource(const double (&tones)[6], const std::string& layout)
{
    // One expression per channel, joined by "|": 300 and 500 become
    // 0.5*sin(300*2*PI*t)|0.5*sin(500*2*PI*t). Tones are cut to whole hertz. The returned string
    // ends in a space so that callers can append the encoder arguments directly.
    std::string expressions;
    for (double tone : tones)
        expressions += (expressions.empty() ? "" : "|") + std::string("0.5*sin(") + std::to_string(int(tone)) +
                       "*2*PI*t)";
    return "-f lavfi -i " + shellQuote("aevalsrc=" + expressions + ":c=" + layout + ":s=48000:d=1") + " ";
}

// Adds up the numbers ffprobe prints, such as one nb_samples value per frame. No output gives 0.
double probeTotal(const std::string& args)
{
    double total = 0;
    for (double value : PelloroTest::numbers(PelloroTest::ffprobe(args)))
        total += value;
    return total;
}

std::vector<float> floats(const std::vector<guint8>& bytes)
{
    // Whole samples only: 10 bytes give 2 floats and the last 2 bytes are dropped. Copying avoids
    // reading floats through a byte pointer; the bytes must already be in the host's order.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

} // namespace

namespace {

// One row of a decoding table: the file to make, how ffmpeg makes it, and the element that must
// decode it.
struct DecodeCase
{
    // The extension matters, as ffmpeg picks the container from it.
    const char* file;
    const char* encode; // ffmpeg's arguments after the input
    const char* element;
    int missing;        // samples the element leaves out by design
    // Samples per channel the result may differ by, either way; 0 demands an exact count. Video
    // rows are compared exactly and use neither this nor the field above.
    int tolerance;
};

// Decodes each file made by ffmpeg through the element; the frame or sample count is ffprobe's.
void decodeWithFfprobesCounts(const std::vector<DecodeCase>& cases, bool video)
{
    registerVlcComponents();
    PelloroTest::TempDir dir;
    // The sources are short but give known amounts: two seconds of a 440 Hz tone, and 0.6 s at 25
    // frames a second, which is 15 pictures.
    const char* tone = "-f lavfi -i sine=f=440:d=2 ";
    const char* picture = "-f lavfi -i testsrc=d=0.6:s=160x120:r=25 ";
    for (const DecodeCase& c : cases)
    {
        SCOPED_TRACE(c.element);
        const std::string path = dir.file(c.file);
        ffmpeg(std::string(video ? picture : tone) + c.encode + " " + shellQuote(path));
        // parsebin demuxes and parses but does not decode, so the named element does all the
        // decoding.
        const std::string decode = "filesrc location=" + gstQuote(path) + " ! parsebin ! " + c.element;
        Output output;
        if (video)
        {
            runToSink(decode + " ! videoconvert ! video/x-raw,format=GRAY8 ! appsink name=out", output);
            // The transport stream's program lists the stream again: the first count is the stream's.
            const std::vector<double> counts = PelloroTest::numbers(PelloroTest::ffprobe(
                "-select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                shellQuote(path)));
            ASSERT_FALSE(counts.empty());
            // GRAY8 takes one byte per pixel, and a width of 160 needs no row padding. So 15
            // pictures give 288000 bytes, and 288000 / 19200 is 15 again.
            EXPECT_EQ(output.bytes.size() / (160 * 120), size_t(counts[0]));
        }
        else
        {
            runToSink(decode + " ! audioconvert ! audio/x-raw,format=F32LE ! appsink name=out", output);
            ASSERT_NE(output.caps, nullptr);
            GstAudioInfo info;
            ASSERT_TRUE(gst_audio_info_from_caps(&info, output.caps));
            const double samples =
                probeTotal("-select_streams a:0 -show_entries frame=nb_samples -of csv=p=0 " + shellQuote(path));
            // Bytes per frame cover one sample of every channel: for stereo F32LE that is 8, so
            // 8192 bytes count as 1024 samples. This matches ffprobe's nb_samples, which also
            // counts per channel.
            const double decoded = double(output.bytes.size()) / GST_AUDIO_INFO_BPF(&info);
            EXPECT_NEAR(decoded, samples - c.missing, c.tolerance);
        }
    }
}

} // namespace

// Each row goes through its own element. A decoder that keeps samples back at the end of the
// stream fails on the count, since a tolerance of 0 allows no loss beyond the stated one.
TEST(VlcCodecs, AudioFilesDecodeWithFfprobesSampleCounts)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    decodeWithFfprobesCounts(
        {
            // VLC gives AAC out from the first frame on; two frames are skipped as from Apple's decoder.
            {"aac.m4a", "-ac 2 -c:a aac", "vlcaudiodecoder_aac", 2048, 0},
            {"tone.mp3", "-c:a libmp3lame", "vlcaudiodecoder_mp3_mp2", 0, 0},
            // Through the "ffmpeg" retry: VLC's S/PDIF module only passes AC-3 through.
            {"six.ac3", "-ac 6 -c:a ac3", "vlcaudiodecoder_ac3", 0, 0},
            // GStreamer's Ogg demuxer ends the stream a sample late, with the stock decoder too.
            {"tone.ogg", "-c:a libvorbis", "vlcaudiodecoder_vorbis", 0, 1},
            // FFmpeg's WMA decoder holds frames back until the drain at the end.
            {"tone.wma", "-c:a wmav2", "vlcaudiodecoder_wma2", 0, 0},
        },
        false);
}

// The MPEG-4 row asks for B-frames, which a decoder must reorder. It holds pictures back to do so,
// and the count is right only if they come out at the end.
TEST(VlcCodecs, VideoFilesDecodeWithFfprobesFrameCounts)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    decodeWithFfprobesCounts(
        {
            {"mpeg2.ts", "-c:v mpeg2video", "vlcvideodecoder_mpeg1_mpeg2", 0, 0},
            {"mpeg4.avi", "-c:v mpeg4 -bf 2", "vlcvideodecoder_mpeg4_divx4_divx5", 0, 0},
            {"wmv2.wmv", "-c:v wmv2", "vlcvideodecoder_wmv2", 0, 0},
            {"flv1.flv", "-c:v flv1", "vlcvideodecoder_flv1", 0, 0},
            {"theora.ogv", "-c:v libtheora", "vlcvideodecoder_theora", 0, 0},
        },
        true);
}

// Decodes the same file with the VLC element and with GStreamer's libav element, then compares the
// brightness plane byte by byte. The count tests above would not notice wrong or misordered
// pictures.
TEST(VlcCodecs, MpegLumaEqualsTheStockDecoders)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    registerVlcComponents();
    PelloroTest::TempDir dir;
    // Each pair holds ffmpeg's arguments, then the VLC element and the stock element separated by
    // one space. The container is named with -f because the path "video" has no extension to
    // choose it by.
    const std::pair<std::string, std::string> cases[] = {
        {"-c:v mpeg2video -f mpegts", "vlcvideodecoder_mpeg1_mpeg2 avdec_mpeg2video"},
        {"-c:v mpeg4 -bf 2 -f avi", "vlcvideodecoder_mpeg4_divx4_divx5 avdec_mpeg4"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.second);
        const std::string path = dir.file("video");
        ffmpeg("-f lavfi -i testsrc=d=0.6:s=176x144:r=25 " + c.first + " " + shellQuote(path));
        std::vector<guint8> luma[2];
        const std::string ours = c.second.substr(0, c.second.find(' '));
        const std::string stock = c.second.substr(c.second.find(' ') + 1);
        int i = 0;
        // The order fixes the indices: luma[0] is the VLC element's output, luma[1] the stock
        // decoder's.
        for (const std::string& element : {ours, stock})
        {
            Output output;
            runToSink("filesrc location=" + gstQuote(path) + " ! parsebin ! " + element +
                          " ! videoconvert ! video/x-raw,format=GRAY8 ! appsink name=out",
                      output);
            luma[i++] = output.bytes;
        }
        // 0.6 s at 25 frames a second is 15 pictures, 380160 bytes in all. Without this check two
        // empty outputs would count as equal.
        EXPECT_EQ(luma[0].size(), size_t(15 * 176 * 144));
        EXPECT_TRUE(luma[0] == luma[1]) << "luma differs from " << stock;
    }
}

// Gives each channel its own tone, so a swapped channel shows as a wrong frequency. For each
// output channel the path is position in the caps, ffmpeg's name for it, index of that name in the
// file's layout, and the tone sent there.
TEST(VlcCodecs, SixToneAc3LeavesInGStreamerOrder)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    registerVlcComponents();
    PelloroTest::TempDir dir;
    const std::string path = dir.file("tones.ac3");
    // ffmpeg's 5.1(side) order FL FR FC LFE SL SR; a low tone for the LFE, which AC-3 low-passes.
    const double tones[] = {300, 500, 700, 60, 1100, 1300};
    ffmpeg(toneSource(tones, "5.1(side)") + "-c:a ac3 -b:a 448k " + shellQuote(path));
    // ffprobe prints the bare layout and a newline, which is cut off before the names are looked
    // up.
    const std::string layout = PelloroTest::runCommand(
        "ffprobe -v error -show_entries stream=channel_layout -of csv=p=0 " + shellQuote(path)).output;
    const std::vector<std::string> names = PelloroTest::ffmpegChannelNames(layout.substr(0, layout.find('\n')));
    ASSERT_EQ(names.size(), 6u) << layout;

    Output output;
    // No audioconvert here: the sample format and channel order have to be the decoder's own,
    // since a converter could rearrange them.
    runToSink("filesrc location=" + gstQuote(path) + " ! ac3parse ! vlcaudiodecoder_ac3 ! appsink name=out",
              output);
    ASSERT_NE(output.caps, nullptr);
    GstAudioInfo info;
    ASSERT_TRUE(gst_audio_info_from_caps(&info, output.caps));
    // floats() reinterprets the bytes as 32-bit floats, so the format must be settled before the
    // tones are measured.
    ASSERT_EQ(GST_AUDIO_INFO_FORMAT(&info), GST_AUDIO_FORMAT_F32LE);
    ASSERT_EQ(GST_AUDIO_INFO_CHANNELS(&info), 6);
    const std::vector<double> found = PelloroTest::toneFrequencies(floats(output.bytes), 6, 48000);
    // Both the side and the rear pair are listed, so either labelling gets a name. A position
    // outside the table leaves the name empty, and the search below then fails the test.
    const std::pair<GstAudioChannelPosition, const char*> naming[] = {
        {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, "FL"}, {GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT, "FR"},
        {GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, "FC"}, {GST_AUDIO_CHANNEL_POSITION_LFE1, "LFE"},
        {GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT, "SL"}, {GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT, "SR"},
        {GST_AUDIO_CHANNEL_POSITION_REAR_LEFT, "BL"}, {GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT, "BR"},
    };
    for (int channel = 0; channel < 6; ++channel)
    {
        std::string name;
        for (const auto& n : naming)
            if (n.first == GST_AUDIO_INFO_POSITION(&info, channel))
                name = n.second;
        size_t where = 0;
        // Ends at names.size() when the name is absent, which the assertion catches before tones
        // is indexed. An LFE channel, for example, finds index 3 and so 60 Hz.
        while (where < names.size() && names[where] != name)
            ++where;
        ASSERT_LT(where, names.size()) << "channel " << channel << " is " << name;
        // Five per cent keeps neighbouring tones apart: 1100 Hz allows up to 1155 and 1300 Hz
        // starts at 1235.
        EXPECT_NEAR(found[channel], tones[where], tones[where] * 0.05) << name;
    }
}

// Checks the stream's header values first, then sends six tones through the encoder and lets
// ffmpeg decode them, so that the channel order is judged without VLC's decoder.
TEST(VlcCodecs, Ac3EncoderWritesSixChannelsAtItsBitrate)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    registerVlcComponents();
    PelloroTest::TempDir dir;
    const std::string path = dir.file("out.ac3");
    Output ignored;
    // The tee writes the file for ffprobe while the other branch feeds the sink runToSink needs.
    // Each branch has a queue, because without separate threads one sink's wait for its first
    // buffer can block the other. Mask 0x3f sets the six lowest position bits, front left to rear
    // right.
    runToSink("audiotestsrc num-buffers=200 ! audio/x-raw,format=F32LE,rate=48000,channels=6,"
              "channel-mask=(bitmask)0x3f ! vlcaudioencoder_ac3 bitrate=384000 ! ac3parse ! tee name=t "
              "t. ! queue ! filesink location=" + gstQuote(path) + " t. ! queue ! appsink name=out",
              ignored);
    const std::string stream = PelloroTest::ffprobe(
        "-show_entries stream=codec_name,channels,sample_rate,bit_rate -of default=nw=1 " + shellQuote(path));
    EXPECT_NE(stream.find("codec_name=ac3"), std::string::npos) << stream;
    EXPECT_NE(stream.find("channels=6"), std::string::npos) << stream;
    EXPECT_NE(stream.find("sample_rate=48000"), std::string::npos) << stream;
    EXPECT_NE(stream.find("bit_rate=384000"), std::string::npos) << stream;

    // Six tones in GStreamer's 5.1 order (FL FR FC LFE RL RR) land on the channels ffmpeg names.
    const std::string tones = dir.file("tones.wav");
    // Runs parallel to the sent names below: entry 3, 60 Hz, belongs to LFE.
    const double frequencies[] = {300, 500, 700, 60, 1100, 1300};
    ffmpeg(toneSource(frequencies, "5.1") + shellQuote(tones));
    const std::string encoded = dir.file("tones.ac3");
    Output again;
    runToSink("filesrc location=" + gstQuote(tones) + " ! wavparse ! audioconvert ! audio/x-raw,format=F32LE,"
              "channels=6,channel-mask=(bitmask)0x3f ! vlcaudioencoder_ac3 bitrate=448000 ! ac3parse ! tee name=t "
              "t. ! queue ! filesink location=" + gstQuote(encoded) + " t. ! queue ! appsink name=out",
              again);
    const std::string layout = PelloroTest::runCommand(
        "ffprobe -v error -show_entries stream=channel_layout -of csv=p=0 " + shellQuote(encoded)).output;
    const std::vector<std::string> names = PelloroTest::ffmpegChannelNames(layout.substr(0, layout.find('\n')));
    ASSERT_EQ(names.size(), 6u) << layout;
    const std::string raw = dir.file("tones.f32");
    // Raw interleaved floats in ffmpeg's channel order, so the names read from the encoded file's
    // layout index the channels directly.
    ffmpeg("-i " + shellQuote(encoded) + " -f f32le -acodec pcm_f32le " + shellQuote(raw));
    std::ifstream file(raw, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<guint8> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::vector<double> found = PelloroTest::toneFrequencies(floats(bytes), 6, 48000);
    const char* const sent[] = {"FL", "FR", "FC", "LFE", "BL", "BR"};
    for (int i = 0; i < 6; ++i)
    {
        // With a layout of "5.1(side)" the sent BL is looked up as SL, and BR as SR; the other
        // names stay as they are.
        std::string name = sent[i];
        // A rear pair and a side pair are the same speakers to an AC-3 5.1 stream.
        if (layout.find("side") != std::string::npos && name[0] == 'B')
            name[0] = 'S';
        size_t where = 0;
        while (where < names.size() && names[where] != name)
            ++where;
        ASSERT_LT(where, names.size()) << name;
        // Two orders meet here: found follows ffmpeg's layout and is indexed by where, frequencies
        // follows the order sent and is indexed by i.
        EXPECT_NEAR(found[where], frequencies[i], frequencies[i] * 0.05) << name;
    }
}

// Compares the codec data the encoder puts in its caps with the extradata ffprobe finds in the
// finished MP4. A mismatch would mean that the caps and the file describe the stream differently.
TEST(VlcCodecs, AacEncoderCodecDataIsWhatFfprobeReads)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    registerVlcComponents();
    PelloroTest::TempDir dir;
    const std::string path = dir.file("out.m4a");
    Output output;
    // The tee sits before aacparse, so the sink sees the caps as they leave the encoder, while the
    // file branch goes on through the parser and the muxer.
    runToSink("audiotestsrc num-buffers=100 ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! "
              "vlcaudioencoder_mp4 bitrate=128000 ! tee name=t t. ! queue ! aacparse ! mp4mux ! filesink location=" +
                  gstQuote(path) + " t. ! queue ! appsink name=out",
              output);
    ASSERT_NE(output.caps, nullptr);
    const GValue* value = gst_structure_get_value(gst_caps_get_structure(output.caps, 0), "codec_data");
    ASSERT_NE(value, nullptr);
    GstMapInfo map;
    // Borrowed from the caps, so it is not unreferenced; it stays valid while output holds them.
    GstBuffer* codecData = gst_value_get_buffer(value);
    ASSERT_TRUE(gst_buffer_map(codecData, &map, GST_MAP_READ));
    std::string hex;
    for (gsize i = 0; i < map.size; ++i)
    {
        char digits[3];
        // Two digits per byte with a leading zero, as in ffprobe's dump: 5 becomes "05".
        snprintf(digits, sizeof digits, "%02x", map.data[i]);
        hex += digits;
    }
    gst_buffer_unmap(codecData, &map);
    // ffprobe's hex dump: "00000000: 1210 56e5 00  ..V.."
    const std::string dump = PelloroTest::ffprobe("-show_data -show_entries stream=extradata " + shellQuote(path));
    std::string probed;
    const std::string::size_type start = dump.find("00000000: ");
    ASSERT_NE(start, std::string::npos) << dump;
    // Skips the 10 characters of the offset and reads at most the 40 of the first row, which hold
    // 16 bytes. The dump above gives "121056e500". The double space ends the hex columns; going on
    // would take letters from the text column as digits.
    for (std::string::size_type i = start + 10; i < dump.size() && i < start + 10 + 40; ++i)
    {
        if (dump[i] == ' ' && dump[i + 1] == ' ')
            break;
        if (g_ascii_isxdigit(dump[i]))
            probed += dump[i];
    }
    EXPECT_EQ(hex, probed);
    // Two empty strings would also be equal, so the codec data must hold something.
    EXPECT_FALSE(hex.empty());
}

// Compares the caps as text, so the order of fields and structures counts as well as their values.
// Mono stands apart because it carries no channel mask; stereo and 5.1 name theirs.
TEST(VlcCodecs, EncoderSinkCapsAreVlcsFormatAndLayouts)
{
    registerVlcComponents();
    const std::pair<const char*, const char*> cases[] = {
        {"vlcaudioencoder_mp4", "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, channels=(int)1; "
                                "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, channels=(int)2, "
                                "channel-mask=(bitmask)0x0000000000000003"},
        {"vlcaudioencoder_ac3", "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, channels=(int)6, "
                                "channel-mask=(bitmask)0x000000000000003f"},
    };
    for (const auto& c : cases)
    {
        GstElement* encoder = gst_element_factory_make(c.first, nullptr);
        ASSERT_NE(encoder, nullptr) << c.first;
        // A new element has a floating reference. Sinking it makes the reference ours, to be
        // dropped by the unref at the end of the loop.
        gst_object_ref_sink(encoder);
        GstPad* sink = gst_element_get_static_pad(encoder, "sink");
        // No filter is passed, so the answer is not narrowed by a caller's caps.
        GstCaps* caps = gst_pad_query_caps(sink, nullptr);
        gchar* text = gst_caps_to_string(caps);
        EXPECT_STREQ(text, c.second);
        g_free(text);
        gst_caps_unref(caps);
        gst_object_unref(sink);

        // Read from the class's property description, so the limits and the default are checked
        // without setting a value or opening the encoder.
        GParamSpecInt* bitrate =
            G_PARAM_SPEC_INT(g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "bitrate"));
        ASSERT_NE(bitrate, nullptr);
        EXPECT_EQ(bitrate->minimum, 8000);
        EXPECT_EQ(bitrate->maximum, 1536000);
        EXPECT_EQ(bitrate->default_value, 128000);
        gst_object_unref(encoder);
    }
}

// Asks the sink pad about MP3 caps while the element stands alone, with no pipeline and no data.
TEST(VlcCodecs, DecoderAcceptsTheCapsItCanDecode)
{
    registerVlcComponents();
    GstElement* decoder = gst_element_factory_make("vlcaudiodecoder_mp3_mp2", nullptr);
    ASSERT_NE(decoder, nullptr);
    gst_object_ref_sink(decoder);
    GstPad* sink = gst_element_get_static_pad(decoder, "sink");
    // Fully specified caps, with layer, rate and channel count, like those of a parsed stream.
    GstCaps* mp3 = gst_caps_from_string("audio/mpeg,mpegversion=1,layer=3,rate=44100,channels=2,parsed=true");
    EXPECT_TRUE(gst_pad_query_accept_caps(sink, mp3));
    // Asked again, the probe decoder answers without opening VLC's module anew.
    EXPECT_TRUE(gst_pad_query_accept_caps(sink, mp3));
    gst_caps_unref(mp3);
    gst_object_unref(sink);
    gst_element_set_state(decoder, GST_STATE_NULL);
    gst_object_unref(decoder);
}
