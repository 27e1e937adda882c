// The coreaudiodec_* elements: their names and ranks, the decoder configuration they hand the
// converter, the formats they open, and what they make of files ffmpeg wrote, judged by ffprobe.
#include "Server/Transcoding/Plugins/OSX/ComponentManager.h"
#include "Server/Transcoding/Plugins/OSX/CoreAudioDecoder.h"
#include "Server/Transcoding/Plugins/OSX/PlatformCodecPlugin.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"
#include "support/AudioTones.h"
#include "support/MediaProbe.h"
#include "support/RequireTools.h"

#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

using PelloroTest::mediaFixture;

namespace {

#define FOURCC(a, b, c, d) PLATFORM_FOURCC(a, b, c, d)

// Safe to call from several tests in one process: GStreamer is initialised first, and the once
// flag keeps the plugin from being registered again.
void registerPlatformCodecs()
{
    PelloroTest::ensureGstInit();
    static std::once_flag once;
    std::call_once(once, [] { osx_plugins_register(); });
}

// Writes two lowercase digits per byte, high half first, so 0x1f becomes "1f" and a mismatch can
// be read byte by byte.
std::string hex(const guint8* data, gsize size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (gsize i = 0; i < size; ++i)
    {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// The buffer holds its own copy of the bytes, and the caller owns the one reference.
GstBuffer* bufferOf(const std::vector<guint8>& bytes)
{
    return gst_buffer_new_memdup(bytes.data(), bytes.size());
}

// --- Registration

TEST(CoreAudioDecoderNames, FollowTheComponentCodes)
{
    PelloroTest::ensureGstInit();
    struct Case
    {
        guint32 subtype;
        guint32 manufacturer;
        const char* name;
        guint rank;
        const char* caps; // nullptr: the codec table knows no caps (not registered)
    };
    // Spaces, dots and zero bytes in a code become "_", while "_" also separates the parts: "aac "
    // and "lavc" give "aac__lavc", and 'ms ' with a zero byte gives "ms___Peri". The manufacturer
    // matters beyond the name: 'CAC3' ranks 66 with AC-3 caps under 'Peri', but 64 with E-AC-3
    // caps under 'lavc'.
    const Case cases[] = {
        {FOURCC('a', 'a', 'c', ' '), FOURCC('l', 'a', 'v', 'c'), "coreaudiodec_aac__lavc", 64, "audio/mpeg"},
        {FOURCC('.', 'm', 'p', '3'), FOURCC('l', 'a', 'v', 'c'), "coreaudiodec__mp3_lavc", 64, "audio/mpeg"},
        {FOURCC('m', 's', ' ', 0), FOURCC('P', 'e', 'r', 'i'), "coreaudiodec_ms___Peri", 65, nullptr},
        {FOURCC('C', 'A', 'C', '3'), FOURCC('P', 'e', 'r', 'i'), "coreaudiodec_CAC3_Peri", 66, "audio/x-ac3"},
        {FOURCC('C', 'A', 'C', '3'), FOURCC('l', 'a', 'v', 'c'), "coreaudiodec_CAC3_lavc", 64, "audio/x-eac3"},
        {FOURCC('z', 'z', 'z', 'z'), FOURCC('l', 'a', 'v', 'c'), "coreaudiodec_zzzz_lavc", 64, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        gchar* name = osx_decoders_element_name(c.subtype, c.manufacturer);
        EXPECT_STREQ(name, c.name);
        g_free(name);
        EXPECT_EQ(osx_decoders_element_rank(c.subtype, c.manufacturer), c.rank);
        GstCaps* caps = osx_decoders_component_caps(c.subtype, c.manufacturer);
        if (!c.caps)
        {
            // Without caps there is no structure to inspect, so the case ends here.
            EXPECT_EQ(caps, nullptr);
            continue;
        }
        ASSERT_NE(caps, nullptr);
        // Compares the media type of the first structure alone; its fields are not checked here.
        EXPECT_STREQ(gst_structure_get_name(gst_caps_get_structure(caps, 0)), c.caps);
        gst_caps_unref(caps);
    }
}

TEST(CoreAudioDecoderRegistration, OneElementPerLibavDecoderUnderPluginosx)
{
    registerPlatformCodecs();
    const char* names[] = {"coreaudiodec__mp3_lavc", "coreaudiodec__mp2_lavc", "coreaudiodec_alac_lavc",
                           "coreaudiodec_aac__lavc", "coreaudiodec_WMA1_lavc", "coreaudiodec_WMA2_lavc",
                           "coreaudiodec_WMA3_lavc", "coreaudiodec_AC-3_lavc", "coreaudiodec_CAC3_lavc",
                           "coreaudiodec_DTS__lavc", "coreaudiodec_QDM2_lavc", "coreaudiodec_agsm_lavc",
                           "coreaudiodec_samr_lavc", "coreaudiodec_ulaw_lavc", "coreaudiodec_alaw_lavc"};
    // Only the type is set. The zero subtype and manufacturer don't narrow the search, so the
    // count covers all audio decoders.
    const ComponentDescription decoders = {COMPONENT_TYPE_AUDIO_DECODER, 0, 0, 0, 0};
    // An exact count: adding or losing a decoder fails here even if every name in the list is
    // still found.
    EXPECT_EQ(component_manager_count(&decoders), glong(G_N_ELEMENTS(names))) << "Debian's libavcodec has them all";
    for (const char* name : names)
    {
        SCOPED_TRACE(name);
        // The find returns a reference that has to be given back, hence the unref at the end of
        // each round.
        GstElementFactory* factory = gst_element_factory_find(name);
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), 64u);
        EXPECT_STREQ(gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(factory)), "pluginosx");
        EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS), "Codec/Decoder/Audio");
        gst_object_unref(factory);
    }
    GstElementFactory* repeat = gst_element_factory_find("coreaudiodec_mp4a_lavc");
    EXPECT_EQ(repeat, nullptr) << "\"mp4a\" is a repeat of \"aac \"";
    if (repeat)
        gst_object_unref(repeat);
}

// --- The decoder configuration

struct CookieCase
{
    const char* what;
    guint32 format;
    std::string caps;
    std::vector<guint8> source; // "codec_data", or "quicktime_esds" when esds
    bool esds;
    std::string cookie; // hex; empty: no cookie
};

TEST(CoreAudioDecoderCookie, FollowsTheFormat)
{
    PelloroTest::ensureGstInit();
    const std::vector<guint8> asc = {0x12, 0x10};
    const std::vector<guint8> alac = {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB};
    // Byte i holds 0x40 + i, so the expected cookie shows which source offsets were copied: 0x45
    // to 0x51 are bytes 5 to 17. Byte 17 is the last one needed, which is why anything under 18
    // bytes gives no cookie.
    std::vector<guint8> amr(18);
    for (size_t i = 0; i < amr.size(); ++i)
        amr[i] = guint8(0x40 + i);
    // Atom sizes are big-endian and include their own eight-byte header, while the WAVEFORMATEX
    // fields are little-endian. For WMA2 the second atom is 8 + 18 + 2 extra bytes = 28 (0x1c),
    // and 128001 bits per second become 128001 / 8 = 16000 bytes (0x3e80). For AAC, the two bytes
    // of codec data make the inner length 13 + 5 + 2 = 20 (0x14) and the outer one 3 + 25 + 6 = 34
    // (0x22); the 0x80 bytes pad each length to four bytes.
    const CookieCase cases[] = {
        {"WMA2: frma atom, WAVEFORMATEX, extra bytes", FOURCC('W', 'M', 'A', '2'),
         "audio/x-wma,channels=2,rate=44100,bitrate=128001,block_align=743,depth=16", {0xCA, 0xFE}, false,
         "0000000c" "66726d61" "574d4132" "0000001c" "574d4132"
         "6101" "0200" "44ac0000" "803e0000" "e702" "1000" "0200" "cafe"},
        {"WMA1 tag, missing fields are 0", FOURCC('W', 'M', 'A', '1'), "audio/x-wma", {0xAB}, false,
         "0000000c" "66726d61" "574d4131" "0000001b" "574d4131" "6001" "0000" "00000000" "00000000" "0000" "0000"
         "0100" "ab"},
        {"AAC: ES descriptor with four-byte lengths", FOURCC('a', 'a', 'c', ' '), "audio/mpeg", asc, false,
         "03808080" "22" "0000" "00"
         "04808080" "14" "40" "15" "001800" "0001f400" "0001f400"
         "05808080" "02" "1210"
         "06808080" "01" "02"},
        {"AAC with quicktime_esds: that buffer as it is", FOURCC('a', 'a', 'c', ' '), "audio/mpeg", {1, 2, 3}, true,
         "010203"},
        {"ALAC: first word reversed, tail atom", FOURCC('a', 'l', 'a', 'c'), "audio/x-alac", alac, false,
         "0000000c" "66726d61" "616c6163" "04030201" "aabb" "00000008" "00000000"},
        {"ALAC under four bytes: none", FOURCC('a', 'l', 'a', 'c'), "audio/x-alac", {1, 2, 3}, false, ""},
        {"AMR: frma, enda, the damr fields", FOURCC('s', 'a', 'm', 'r'), "audio/AMR", amr, false,
         "0000000c" "66726d61" "73616d72" "0000000a" "656e6461" "0000" "00000012" "73" "45464748494a4b4c4d4e4f5051"
         "00000008" "00000000"},
        {"AMR under 18 bytes: none", FOURCC('s', 'a', 'm', 'r'), "audio/AMR", {1, 2, 3}, false, ""},
        {"other formats: the codec data", FOURCC('.', 'm', 'p', '3'), "audio/mpeg", {9, 8}, false, "0908"},
        {"no codec data: none", FOURCC('.', 'm', 'p', '3'), "audio/mpeg", {}, false, ""},
    };
    for (const CookieCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        GstCaps* caps = gst_caps_from_string(c.caps.c_str());
        ASSERT_NE(caps, nullptr);
        GstStructure* structure = gst_caps_get_structure(caps, 0);
        // An empty source leaves the field out of the caps altogether, which is how the "no codec
        // data" case is made.
        if (!c.source.empty())
        {
            GstBuffer* buffer = bufferOf(c.source);
            gst_structure_set(structure, c.esds ? "quicktime_esds" : "codec_data", GST_TYPE_BUFFER, buffer, nullptr);
            // The structure holds its own reference after the set, so the local one is dropped.
            // The structure itself belongs to the caps and goes with them.
            gst_buffer_unref(buffer);
        }
        gsize size = 0;
        guint8* cookie = osx_decoders_make_magic_cookie(&size, c.format, structure);
        // A NULL cookie is compared as an empty string, and size is read only when there is a
        // cookie.
        EXPECT_EQ(cookie ? hex(cookie, size) : std::string(), c.cookie);
        g_free(cookie);
        gst_caps_unref(caps);
    }
}

TEST(CoreAudioDecoderChannels, PlatformOrderByCountAndFormat)
{
    using P = GstAudioChannelPosition;
    const P FL = GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT, FR = GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT,
            FC = GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER, LFE = GST_AUDIO_CHANNEL_POSITION_LFE1,
            RL = GST_AUDIO_CHANNEL_POSITION_REAR_LEFT, RR = GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT;
    struct Case
    {
        guint32 format;
        std::vector<P> positions;
    };
    const guint32 aac = FOURCC('a', 'a', 'c', ' '), cac3 = FOURCC('C', 'A', 'C', '3'),
                  msAc3 = FOURCC('m', 's', ' ', 0);
    // The order depends on the format as well as the count. Six channels of 'aac ' or 'AC-3' start
    // with the centre and end with LFE; for 'ms ' the left and right pair comes first and LFE is
    // fourth. Three channels show the same split between 'aac ' and 'CAC3'.
    const Case cases[] = {
        {aac, {GST_AUDIO_CHANNEL_POSITION_MONO}},
        {aac, {FL, FR}},
        {aac, {FC, FL, FR}},
        {aac, {FC, FL, FR, RL}},
        {aac, {FC, FL, FR, RL, RR}},
        {aac, {FC, FL, FR, RL, RR, LFE}},
        {cac3, {FL, FR, FC}},
        {cac3, {FL, FR, FC, RL}},
        {msAc3, {FL, FR, FC, RL, RR}},
        {msAc3, {FL, FR, FC, LFE, RL, RR}},
        {FOURCC('A', 'C', '-', '3'), {FC, FL, FR, RL, RR, LFE}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.positions.size()) + " channels of " + std::to_string(c.format));
        // Filled with INVALID beforehand, so a slot the function leaves unwritten fails the
        // comparison.
        std::vector<P> positions(c.positions.size(), GST_AUDIO_CHANNEL_POSITION_INVALID);
        osx_decoders_set_channel_positions(positions.data(), gint(positions.size()), c.format);
        EXPECT_EQ(positions, c.positions);
    }
}

// --- set_format

struct FormatCase
{
    const char* what;
    const char* element;
    std::string caps;
    std::vector<guint8> codecData;
    // This rate and the channel count below are the expected output, which may differ from the
    // input values written in caps.
    int rate;
    int channels;
};

TEST(CoreAudioDecoderFormat, OutputRateAndChannelsFollowCapsAndCodecData)
{
    registerPlatformCodecs();
    const char* aac = "coreaudiodec_aac__lavc";
    const std::string aacCaps = "audio/mpeg,mpegversion=4,stream-format=raw,framed=true";
    // The channel configuration is the four bits 0x78 of the second codec data byte. 0xB0 gives
    // 0x30 >> 3 = 6, which overrides the caps; 0x80 gives 0 and 0xB8 gives 7, and both leave the
    // caps' count alone. A single byte doesn't reach those bits. The rate doubles for the four-
    // and five-byte data at 24000 Hz or below, so 22050 becomes 44100, while five bytes at 44100
    // Hz change nothing.
    const FormatCase cases[] = {
        {"5-byte codec data at 22050 Hz: HE-AAC at twice the rate", aac, aacCaps + ",rate=22050,channels=2",
         {0x13, 0x90, 0x56, 0xE5, 0x88}, 44100, 2},
        {"4-byte codec data at 24000 Hz: the same", aac, aacCaps + ",rate=24000,channels=2",
         {0x13, 0x10, 0x56, 0xE5}, 48000, 2},
        {"2-byte codec data at 22050 Hz stays", aac, aacCaps + ",rate=22050,channels=2", {0x13, 0x90}, 22050, 2},
        {"5-byte codec data above 24000 Hz stays", aac, aacCaps + ",rate=44100,channels=2",
         {0x12, 0x10, 0x56, 0xE5, 0x00}, 44100, 2},
        {"a 6-channel configuration overrides 2", aac, aacCaps + ",rate=48000,channels=2", {0x11, 0xB0}, 48000, 6},
        {"configuration 0 keeps the caps' count", aac, aacCaps + ",rate=48000,channels=2", {0x11, 0x80}, 48000, 2},
        {"configuration 7 keeps the caps' count", aac, aacCaps + ",rate=48000,channels=2", {0x11, 0xB8}, 48000, 2},
        {"one byte of codec data keeps the caps' count", aac, aacCaps + ",rate=48000,channels=1", {0x11}, 48000, 1},
        {"AMR opens at 8000 Hz", "coreaudiodec_samr_lavc", "audio/AMR,rate=16000,channels=1", {}, 8000, 1},
        {"ALAC codec data under 4 bytes opens without cookie", "coreaudiodec_alac_lavc",
         "audio/x-alac,rate=44100,channels=2", {1, 2, 3}, 44100, 2},
    };
    for (const FormatCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        GstHarness* harness = gst_harness_new(c.element);
        GstCaps* caps = gst_caps_from_string(c.caps.c_str());
        // codec_data has to be in the caps before they are set on the harness, because the decoder
        // is configured from them at that moment.
        if (!c.codecData.empty())
        {
            GstBuffer* buffer = bufferOf(c.codecData);
            gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, buffer, nullptr);
            gst_buffer_unref(buffer);
        }
        // The harness takes over the caps, so they are not unreffed here.
        gst_harness_set_src_caps(harness, caps);
        // No buffer is pushed in this test, so negotiation is asked for directly; it puts the
        // output caps on the harness's sink pad, where they are read next.
        ASSERT_TRUE(gst_audio_decoder_negotiate(GST_AUDIO_DECODER(harness->element)));
        GstCaps* out = gst_pad_get_current_caps(harness->sinkpad);
        ASSERT_NE(out, nullptr);
        GstAudioInfo info;
        ASSERT_TRUE(gst_audio_info_from_caps(&info, out));
        // The sample format is the same for each case, whatever the input codec; rate and channels
        // are what vary.
        EXPECT_EQ(GST_AUDIO_INFO_FORMAT(&info), GST_AUDIO_FORMAT_F32LE);
        EXPECT_EQ(GST_AUDIO_INFO_RATE(&info), c.rate);
        EXPECT_EQ(GST_AUDIO_INFO_CHANNELS(&info), c.channels);
        gst_caps_unref(out);
        gst_harness_teardown(harness);
    }
}

// --- Files ffmpeg wrote

// Every sample "filesrc ! <chain> ! appsink" puts out: interleaved F32LE, with its format.
struct Decoded
{
    // Overwritten with each pulled sample, so after decoding it describes the last one.
    GstAudioInfo info;
    std::vector<float> samples;
    // Counts samples per channel: 2048 floats in stereo are 1024 frames. With nothing decoded the
    // channel count is still 0, and the check avoids dividing by it.
    size_t frames() const { return info.channels ? samples.size() / size_t(info.channels) : 0; }
};

// Runs the file through the chain to its end and appends all output to out. Returns true only if
// the end of the stream was reached and no error was on the bus; other outcomes also record a test
// failure, so callers just need to stop.
bool decode(const std::string& file, const std::string& chain, Decoded& out)
{
    gst_audio_info_init(&out.info);
    GError* error = nullptr;
    // The location is quoted so that a path with spaces stays one value in the launch syntax.
    // sync=false lets the sink hand out samples as soon as they are decoded instead of at playback
    // speed.
    const std::string description =
        "filesrc location=\"" + file + "\" ! " + chain + " ! appsink name=out sync=false";
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline)
    {
        ADD_FAILURE() << description << ": " << (error ? error->message : "no pipeline");
        g_clear_error(&error);
        return false;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // A null sample ends the loop in two cases: the stream has ended or failed, or 20 seconds
    // passed without output. The timeout keeps a stalled pipeline from hanging the test, and the
    // end-of-stream check below tells the cases apart.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND))
    {
        gst_audio_info_from_caps(&out.info, gst_sample_get_caps(sample));
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const size_t size = gst_buffer_get_size(buffer);
        const size_t before = out.samples.size();
        // Grows the vector by this buffer's floats and copies to the old end, so 8192 bytes add
        // 2048 floats. data() is taken after the resize, which may move the storage.
        out.samples.resize(before + size / sizeof(float));
        gst_buffer_extract(buffer, 0, out.samples.data() + before, size);
        // The caps and the buffer are borrowed from the sample, so it is released only after both
        // have been used.
        gst_sample_unref(sample);
    }
    // Asked while the pipeline is still running, because an appsink that has been stopped also
    // reports end of stream.
    const bool ended = gst_app_sink_is_eos(GST_APP_SINK(sink));
    // Taken off the bus before the state goes to NULL, since a pipeline flushes its bus on the way
    // there and the error text would be lost.
    GstMessage* failure = gst_bus_pop_filtered(GST_ELEMENT_BUS(pipeline), GST_MESSAGE_ERROR);
    if (failure)
    {
        gst_message_parse_error(failure, &error, nullptr);
        ADD_FAILURE() << description << ": " << error->message;
        g_clear_error(&error);
        gst_message_unref(failure);
    }
    // Elements must be in the NULL state before their last reference goes. The sink reference from
    // the lookup by name is separate from the pipeline's own and is dropped as well.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    EXPECT_TRUE(ended) << description;
    return ended && !failure;
}

// One encoded file and the elements that lead it into a decoder. ffmpegArgs makes the file, and
// chain goes between filesrc and appsink in decode().
struct FileCase
{
    const char* name;
    const char* file;
    const char* ffmpegArgs;
    const char* chain;
    int frame; // samples per frame of the format
};

// GoogleTest finds this overload through the type's namespace and prints the name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* out)
{
    *out << c.name;
}

class CoreAudioDecoderFiles : public ::testing::TestWithParam<FileCase>
{
};

// Decodes a generated file and compares the result with ffprobe's view of the same file, so the
// expected numbers come from outside the decoder.
TEST_P(CoreAudioDecoderFiles, DecodeAsManySamplesAsFfprobeCountsWithinOneFrame)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    registerPlatformCodecs();
    const FileCase& c = GetParam();
    const std::string file = mediaFixture(c.file, c.ffmpegArgs);
    Decoded decoded;
    ASSERT_TRUE(decode(file, c.chain, decoded));
    // The output options drop section wrappers and keys, leaving bare values. ffprobe prints them
    // in its own field order, here sample rate, channels and duration, and the indexes below
    // depend on that.
    const std::vector<double> probed = PelloroTest::numbers(PelloroTest::ffprobe(
        "-select_streams a:0 -show_entries stream=sample_rate,channels,duration -of default=nw=1:nk=1 " +
        PelloroTest::shellQuote(file)));
    ASSERT_EQ(probed.size(), 3u);
    EXPECT_EQ(GST_AUDIO_INFO_RATE(&decoded.info), int(probed[0]));
    EXPECT_EQ(GST_AUDIO_INFO_CHANNELS(&decoded.info), int(probed[1]));
    // Duration times rate gives the expected frames: 2 seconds at 44100 Hz are 88200. One codec
    // frame of slack, 1024 for AAC, allows for encoder delay and padding at the ends.
    EXPECT_NEAR(double(decoded.frames()), probed[2] * probed[0], c.frame);
}

// Each chain names its decoder outright, so element ranks play no part in the choice. The demuxer
// or parser in front supplies the caps the decoder is configured from. A-law has no codec frames,
// so its tolerance is a single sample.
const FileCase FILE_CASES[] = {
    {"AacLcStereoInMp4", "dec-aac.mp4", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -ac 2 -c:a aac",
     "qtdemux ! aacparse ! coreaudiodec_aac__lavc", 1024},
    {"AlacInM4a", "dec-alac.m4a", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -ac 2 -c:a alac",
     "qtdemux ! coreaudiodec_alac_lavc", 4096},
    {"Ac3FivePointOne", "dec-ac3.ac3", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 6 -c:a ac3",
     "ac3parse ! coreaudiodec_AC-3_lavc", 1536},
    {"Mp3", "dec-mp3.mp3", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -ac 2 -c:a libmp3lame",
     "mpegaudioparse ! coreaudiodec__mp3_lavc", 1152},
    {"Wma2InAsf", "dec-wma.asf", "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -ac 2 -c:a wmav2",
     "asfdemux ! coreaudiodec_WMA2_lavc", 2048},
    {"ALawInWav", "dec-alaw.wav", "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -ac 1 -c:a pcm_alaw",
     "wavparse ! coreaudiodec_alaw_lavc", 1},
};

// The generator makes the case name part of the test name, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Formats, CoreAudioDecoderFiles, ::testing::ValuesIn(FILE_CASES),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// The GStreamer positions that ffmpeg's channel names stand for. AC-3 and AAC do not tell a back
// pair from a side pair: either position holds for a surround channel.
std::vector<GstAudioChannelPosition> positionsFor(const std::string& name)
{
    static const std::map<std::string, std::vector<GstAudioChannelPosition>> table = {
        {"FL", {GST_AUDIO_CHANNEL_POSITION_FRONT_LEFT}},
        {"FR", {GST_AUDIO_CHANNEL_POSITION_FRONT_RIGHT}},
        {"FC", {GST_AUDIO_CHANNEL_POSITION_FRONT_CENTER}},
        {"LFE", {GST_AUDIO_CHANNEL_POSITION_LFE1}},
        {"BL", {GST_AUDIO_CHANNEL_POSITION_REAR_LEFT, GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT}},
        {"BR", {GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT, GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT}},
        {"SL", {GST_AUDIO_CHANNEL_POSITION_SIDE_LEFT, GST_AUDIO_CHANNEL_POSITION_REAR_LEFT}},
        {"SR", {GST_AUDIO_CHANNEL_POSITION_SIDE_RIGHT, GST_AUDIO_CHANNEL_POSITION_REAR_RIGHT}},
    };
    auto found = table.find(name);
    // An unknown name gives an empty list, which matches no channel and so fails the position
    // check in the tone test.
    return found == table.end() ? std::vector<GstAudioChannelPosition>() : found->second;
}

struct ToneCase
{
    const char* name;
    const char* file;
    // Goes straight after "-c:a ", so it may carry further encoder options, as the AAC case does
    // with its bit rate.
    const char* codec;
    const char* chain;
};

void PrintTo(const ToneCase& c, std::ostream* out)
{
    *out << c.name;
}

class CoreAudioDecoderTones : public ::testing::TestWithParam<ToneCase>
{
};

// Gives each channel of a 5.1 file its own tone, then checks that the tone comes out on the
// channel whose GStreamer position matches ffprobe's name for it. A swapped pair or a wrong
// position table shows up as a wrong frequency, which a sample count can't reveal.
TEST_P(CoreAudioDecoderTones, SixTonesLandOnThePositionsFfprobeNames)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    registerPlatformCodecs();
    const ToneCase& c = GetParam();
    // In the order of the expressions below, which is front left, front right, centre, LFE and the
    // surround pair. The fourth is 60 Hz because an LFE channel carries only low frequencies.
    const double tones[] = {300, 500, 700, 60, 900, 1100};
    // The "|" signs separate the channel expressions, and the single quotes keep the whole source
    // description together as one argument. It makes one second at 48000 Hz.
    const std::string file = mediaFixture(
        c.file, std::string("-f lavfi -i 'aevalsrc=0.5*sin(2*PI*300*t)|0.5*sin(2*PI*500*t)|0.5*sin(2*PI*700*t)|"
                            "0.5*sin(2*PI*60*t)|0.5*sin(2*PI*900*t)|0.5*sin(2*PI*1100*t):s=48000:d=1:c=5.1' "
                            "-c:a ") + c.codec);
    std::string layout = PelloroTest::ffprobe("-select_streams a:0 -show_entries stream=channel_layout -of csv=p=0 " +
                                              PelloroTest::shellQuote(file));
    // Keeps the first line only. Without a line break find returns npos, and substr then keeps the
    // whole text.
    layout = layout.substr(0, layout.find('\n'));
    const std::vector<std::string> names = PelloroTest::ffmpegChannelNames(layout);
    // Must hold before the loop, which indexes names and tones with the same i.
    ASSERT_EQ(names.size(), 6u) << "ffprobe's layout: " << layout;

    Decoded decoded;
    ASSERT_TRUE(decode(file, c.chain, decoded));
    ASSERT_EQ(GST_AUDIO_INFO_CHANNELS(&decoded.info), 6);
    // One frequency per decoded channel, in the decoder's channel order, which may differ from the
    // order of names. That is why the loop looks up the channel by position first.
    const std::vector<double> found = PelloroTest::toneFrequencies(decoded.samples, 6, GST_AUDIO_INFO_RATE(&decoded.info));
    for (int i = 0; i < 6; ++i)
    {
        SCOPED_TRACE(names[size_t(i)]);
        const std::vector<GstAudioChannelPosition> wanted = positionsFor(names[size_t(i)]);
        // Stays -1 until a channel has one of the accepted positions; the at < 0 test then keeps
        // the first match.
        int at = -1;
        for (int channel = 0; channel < 6; ++channel)
            for (GstAudioChannelPosition position : wanted)
                if (at < 0 && GST_AUDIO_INFO_POSITION(&decoded.info, channel) == position)
                    at = channel;
        ASSERT_GE(at, 0) << "no channel at that position";
        // Five percent tells the tones apart: 900 Hz allows up to 945 and 1100 Hz starts at 1045,
        // so a tone on the wrong channel can't pass.
        EXPECT_NEAR(found[size_t(at)], tones[i], tones[i] * 0.05);
    }
}

// These two formats are the ones for which positionsFor accepts either a back or a side position
// for a surround channel. A case for another codec would need that leniency checked first.
const ToneCase TONE_CASES[] = {
    {"Aac", "tones-aac.mp4", "aac -b:a 384k", "qtdemux ! aacparse ! coreaudiodec_aac__lavc"},
    {"Ac3", "tones-ac3.ac3", "ac3", "ac3parse ! coreaudiodec_AC-3_lavc"},
};

INSTANTIATE_TEST_SUITE_P(FivePointOne, CoreAudioDecoderTones, ::testing::ValuesIn(TONE_CASES),
                         [](const ::testing::TestParamInfo<ToneCase>& info) { return std::string(info.param.name); });

} // namespace
