// The vtdec_* and vtenc_h264 elements on streams ffmpeg made: what they register as, which caps
// they accept, how far they look ahead, what they do with MPEG-2 sequence headers, interlacing,
// seeks, and the size, timing and key frames of what the encoder writes.
#define GST_USE_UNSTABLE_API
#include "Server/Transcoding/Plugins/OSX/PlatformCodecPlugin.h"
#include "Server/Transcoding/Plugins/OSX/ReorderingVideoDecoder.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"

#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gst/codecparsers/gsth264parser.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <glob.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using PelloroTest::mediaFixture;

namespace {

// Runs GStreamer elements on streams ffmpeg made and on raw frames built in memory, then checks
// the caps, times, flags and bytes that come out. Encoded fixtures pass through a demuxer and
// parser into Parsed, whose caps and buffers are then queried against an element or pushed through
// a one-element harness; drain gathers the result into an Output. The encoder tests build their
// own frames and harness. Elements can be looked up by name only once registration has run, so
// tests register first, directly or through their fixture class, and the once_flag keeps that to
// one call per process.
void registerPlatformCodecs()
{
    PelloroTest::ensureGstInit();
    static std::once_flag once;
    std::call_once(once, [] { osx_plugins_register(); });
}

// A render node only hints that hardware coding may work. Tests therefore use the answer to skip
// or drop a check, and do not demand that hardware is present when a node exists.
bool haveRenderNode()
{
    glob_t found;
    // glob returns non-zero when nothing matches, so the count is read only after a successful
    // search, and before globfree releases the result.
    const bool any = glob("/dev/dri/renderD*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    globfree(&found);
    return any;
}

// What a parser made of a file: its caps and every buffer, in order.
struct Parsed
{
    GstCaps* caps = nullptr;
    // Holds one reference per buffer, released by the destructor.
    std::vector<GstBuffer*> buffers;

    Parsed() = default;
    // Copying is forbidden because two objects holding the same pointers would each drop the same
    // references.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    ~Parsed()
    {
        if (caps)
            gst_caps_unref(caps);
        for (GstBuffer* buffer : buffers)
            gst_buffer_unref(buffer);
    }
};

// "filesrc ! <chain> ! appsink name=out", or null (a test failure says why).
GstElement* launch(const std::string& file, const std::string& chain)
{
    GError* error = nullptr;
    // sync=false makes the sink hand out samples as soon as they arrive instead of waiting for
    // their clock time. The name "out" is what pullAll looks the sink up by.
    const std::string description = "filesrc location=\"" + file + "\" ! " + chain + " ! appsink name=out sync=false";
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline)
        ADD_FAILURE() << description << ": " << (error ? error->message : "no pipeline");
    // Works whether or not an error was set. gst_parse_launch can also return a usable pipeline
    // together with a recoverable error, which is dropped here.
    g_clear_error(&error);
    return pipeline;
}

// Plays the pipeline and hands every sample its sink takes to `take`, then stops it.
void pullAll(GstElement* pipeline, const std::function<void(GstSample*)>& take)
{
    // The lookup returns a new reference, which is given back below. This function also takes over
    // the caller's reference to the pipeline, so the pipeline must not be used after the call.
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // A null sample means end of stream or 20 seconds without one, so a stalled pipeline ends the
    // loop instead of hanging the test. The two cases look the same here; callers notice a stall
    // only by what is missing.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND))
    {
        // The sample is released right after this call, so a callback has to take its own
        // reference to whatever it wants to keep.
        take(sample);
        gst_sample_unref(sample);
    }
    // The pipeline has to be brought down to NULL before its last reference goes, because
    // GStreamer elements must not be disposed of while still running.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// Runs "filesrc ! <chain> ! appsink" to its end.
std::unique_ptr<Parsed> parse(const std::string& file, const std::string& chain)
{
    auto parsed = std::make_unique<Parsed>();
    GstElement* pipeline = launch(file, chain);
    if (!pipeline)
        return parsed;
    pullAll(pipeline, [&](GstSample* sample) {
        // Only the caps of the first sample are kept; a later change of caps within the stream is
        // not recorded.
        if (!parsed->caps)
            parsed->caps = gst_caps_ref(gst_sample_get_caps(sample));
        parsed->buffers.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
    });
    // This does not stop the caller: after a failure the object still comes back with null caps,
    // which is why tests assert on the caps before they use them.
    EXPECT_NE(parsed->caps, nullptr) << chain;
    return parsed;
}

// What an element put out for a stream pushed through a harness.
struct Output
{
    std::vector<GstBuffer*> buffers;
    // Stays empty when the element never settled on output caps.
    std::string caps;

    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output()
    {
        for (GstBuffer* buffer : buffers)
            gst_buffer_unref(buffer);
    }
};

// Takes what is already queued and does not wait, so the end of stream has to be pushed first or
// delayed frames would be missed. It must also run before the harness is torn down, since it reads
// the caps from the harness's own sink pad. The buffers pulled now belong to the Output.
std::unique_ptr<Output> drain(GstHarness* harness)
{
    auto output = std::make_unique<Output>();
    while (GstBuffer* buffer = gst_harness_try_pull(harness))
        output->buffers.push_back(buffer);
    GstCaps* caps = gst_pad_get_current_caps(harness->sinkpad);
    if (caps)
    {
        gchar* text = gst_caps_to_string(caps);
        output->caps = text;
        g_free(text);
        gst_caps_unref(caps);
    }
    return output;
}

// The harness takes ownership of the caps and buffers it is given, so each is passed with an extra
// reference and the caller's stream can be run again through another element.
std::unique_ptr<Output> runThrough(const char* element, GstCaps* caps, const std::vector<GstBuffer*>& buffers)
{
    GstHarness* harness = gst_harness_new(element);
    gst_harness_set_src_caps(harness, gst_caps_ref(caps));
    for (GstBuffer* buffer : buffers)
        gst_harness_push(harness, gst_buffer_ref(buffer));
    // The end of stream makes the element release frames it was holding back for reordering;
    // without it the last pictures would be missing from the output.
    gst_harness_push_event(harness, gst_event_new_eos());
    std::unique_ptr<Output> output = drain(harness);
    gst_harness_teardown(harness);
    return output;
}

// Asks the sink pad whether it would take these caps, without pushing any data. The caller keeps
// its reference to the caps.
bool acceptsCaps(GstElement* element, GstCaps* caps)
{
    GstPad* sink = gst_element_get_static_pad(element, "sink");
    const bool accepted = gst_pad_query_accept_caps(sink, caps);
    gst_object_unref(sink);
    return accepted;
}

class PlatformDecoders : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerPlatformCodecs(); }
};

class PlatformEncoder : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerPlatformCodecs(); }

    // Flat grey I420 frames at 30 fps from `first`, their brightness changing a little.
    static std::vector<GstBuffer*> greyFrames(int width, int height, int count, GstClockTime first = 0)
    {
        // The size GStreamer computes includes row padding, which matters for the odd widths used
        // below: a 721 pixel wide I420 picture has luma rows of 724 bytes.
        GstVideoInfo info;
        gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, guint(width), guint(height));
        std::vector<GstBuffer*> frames;
        for (int i = 0; i < count; ++i)
        {
            GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
            // One value fills all the planes. It runs from 60 to 67 and starts over at frame 8.
            gst_buffer_memset(buffer, 0, guint8(60 + (i % 8)), GST_VIDEO_INFO_SIZE(&info));
            // Each time is scaled from the frame index rather than summed from durations, so
            // rounding does not pile up: frame 30 lands on exactly one second, while thirty
            // durations of 33333333 ns would give 999999990.
            GST_BUFFER_PTS(buffer) = first + gst_util_uint64_scale(guint64(i), GST_SECOND, 30);
            GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, 30);
            frames.push_back(buffer);
        }
        return frames;
    }

    // The caller owns the result; the tests hand it straight to the harness, which takes it over.
    // The frame rate has to agree with the 30 fps spacing of greyFrames.
    static GstCaps* rawCaps(int width, int height)
    {
        return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width,
                                   "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    }
};

// Drops the caller's references only; the harness received its own. Clearing the vector keeps
// released pointers from being used again.
void unrefAll(std::vector<GstBuffer*>& buffers)
{
    for (GstBuffer* buffer : buffers)
        gst_buffer_unref(buffer);
    buffers.clear();
}

// The picture size the first SPS of an avcC states, cropping applied.
std::pair<int, int> spsSize(GstBuffer* avcc)
{
    GstMapInfo map;
    if (!gst_buffer_map(avcc, &map, GST_MAP_READ))
        return {0, 0};
    // Stays at 0x0 if the data is too short or the SPS does not parse, so a comparison with a real
    // size fails instead of passing by accident.
    std::pair<int, int> size{0, 0};
    if (map.size > 8)
    {
        // In an avcC record the first SPS has its big-endian length in bytes 6 and 7 and its data
        // from byte 8. The check for more than 8 bytes guarantees that the NAL header read below
        // exists.
        const gsize length = (gsize(map.data[6]) << 8) | map.data[7];
        GstH264NalUnit nalu = {};
        nalu.data = map.data + 8;
        // The stated length is cut to what the buffer holds. With 40 bytes in the buffer, a length
        // of 25 is used as it is, while a length of 100 becomes 32.
        nalu.size = guint(MIN(length, map.size - 8));
        // An avcC has no start codes to scan for, so the NAL unit is described by hand. One header
        // byte tells the parser where the SPS payload begins, and the type is the low five bits of
        // that byte.
        nalu.header_bytes = 1;
        nalu.type = map.data[8] & 0x1F;
        nalu.valid = TRUE;
        GstH264SPS sps;
        if (gst_h264_parse_sps(&nalu, &sps) == GST_H264_PARSER_OK)
        {
            // H.264 codes whole 16-pixel macroblocks, so a 640x360 picture is stored as 640x368
            // with eight rows cropped away. Without the crop rectangle the height would come out
            // as 368.
            size = sps.frame_cropping_flag ? std::make_pair(sps.crop_rect_width, sps.crop_rect_height)
                                           : std::make_pair(sps.width, sps.height);
            gst_h264_sps_clear(&sps);
        }
    }
    gst_buffer_unmap(avcc, &map);
    return size;
}

} // namespace

// --- Registration

TEST(PlatformCodecRegistration, TenDecodersAndOneSoftwareEncoderUnderOnePlugin)
{
    registerPlatformCodecs();
    struct Case
    {
        const char* name;
        guint rank;
        const char* caps;
    };
    // Ranks decide automatic selection, so the "_hw" decoder at 65 is tried ahead of its sibling
    // at 64, and the encoder at 0 has to be asked for by name. The caps are those of the sink
    // template for a decoder and of the source template for the encoder.
    const Case cases[] = {
        {"vtdec_h264_avc", 64, "video/x-h264,stream-format=avc,parsed=true,alignment=au"},
        {"vtdec_h264_avc_hw", 65, "video/x-h264,stream-format=avc,parsed=true,alignment=au"},
        {"vtdec_h263", 64, "video/x-h263"},
        {"vtdec_mpeg1", 64, "video/mpeg,mpegversion=1,systemstream=false,parsed=true"},
        {"vtdec_mpeg2", 64, "video/mpeg,mpegversion=2,systemstream=false,parsed=true"},
        {"vtdec_mpeg4", 64, "video/mpeg,mpegversion=4,systemstream=false,parsed=true"},
        {"vtdec_divx4", 64, "video/x-divx,divxversion=4"},
        {"vtdec_divx5", 64, "video/x-divx,divxversion=5"},
        {"vtdec_aic", 64, "video/x-prores"},
        {"vtdec_aic2", 64, "video/x-apple-intermediate-codec"},
        {"vtenc_h264", 0, "video/x-h264,stream-format=avc,alignment=au"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        GstElementFactory* factory = gst_element_factory_find(c.name);
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), c.rank);
        EXPECT_STREQ(gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(factory)), "pluginosx");
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        const bool encoder = std::string(c.name).rfind("vtenc", 0) == 0;
        EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS),
                     encoder ? "Encoder" : "Codec/Decoder/Video");
        GstElement* element = gst_element_factory_create(factory, nullptr);
        ASSERT_NE(element, nullptr);
        EXPECT_STREQ(G_OBJECT_TYPE_NAME(element), c.name);
        GstPad* pad = gst_element_get_static_pad(element, encoder ? "src" : "sink");
        GstCaps* templ = gst_pad_get_pad_template_caps(pad);
        GstCaps* expected = gst_caps_from_string(c.caps);
        // Equality is stricter than compatibility: an additional field or structure in the
        // template fails here even if the same streams would still link.
        EXPECT_TRUE(gst_caps_is_equal(templ, expected));
        gst_caps_unref(expected);
        gst_caps_unref(templ);
        gst_object_unref(pad);
        gst_object_unref(element);
        gst_object_unref(factory);
    }

    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "pluginosx");
    ASSERT_NE(plugin, nullptr);
    // These texts are compared character by character, spelling included, so changing one in the
    // plugin means changing it here too.
    EXPECT_STREQ(gst_plugin_get_description(plugin), "OS X System Decoders and Ecoders");
    EXPECT_STREQ(gst_plugin_get_license(plugin), "Proprietary");
    EXPECT_STREQ(gst_plugin_get_source(plugin), "Vantrell");
    EXPECT_STREQ(gst_plugin_get_package(plugin), "Morvale");
    gst_object_unref(plugin);

    // With a render node present the hardware encoder may or may not be registered, so nothing is
    // checked in that case.
    if (!haveRenderNode())
    {
        GstElementFactory* hardware = gst_element_factory_find("vtenc_h264_hw");
        EXPECT_EQ(hardware, nullptr) << "no hardware encoder here";
        if (hardware)
            gst_object_unref(hardware);
    }
}

TEST(PlatformCodecRegistration, EncoderPropertiesKeepTheirNamesAndDefaults)
{
    registerPlatformCodecs();
    GstElement* encoder = gst_element_factory_make("vtenc_h264", nullptr);
    ASSERT_NE(encoder, nullptr);
    // Each variable starts with a value different from the one expected, so a property that
    // g_object_get fails to write cannot pass unnoticed.
    gint bitrate = -1, keyIntMax = -1, keyIntMaxDuration = -1;
    gboolean reordering = FALSE, cabac = FALSE, realTime = FALSE, fugly = TRUE;
    g_object_get(encoder, "bitrate", &bitrate, "frame-reording", &reordering, "key-int-max", &keyIntMax,
                 "key-int-max-duration", &keyIntMaxDuration, "cabac", &cabac, "real-time", &realTime,
                 "fugly-workaround", &fugly, nullptr);
    EXPECT_EQ(bitrate, 0);
    EXPECT_TRUE(reordering);
    EXPECT_EQ(keyIntMax, 120);
    EXPECT_EQ(keyIntMaxDuration, 0);
    EXPECT_TRUE(cabac);
    EXPECT_TRUE(realTime);
    EXPECT_FALSE(fugly);
    // The spec belongs to the object's class, so it is not released here, and it is read before
    // the encoder is given up.
    GParamSpecInt* spec =
        G_PARAM_SPEC_INT(g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "bitrate"));
    EXPECT_EQ(spec->maximum, 61440);
    gst_object_unref(encoder);
}

// --- Decoders

TEST_F(PlatformDecoders, HardwareOnlyH264DecoderRefusesWhereTheOtherFallsBack)
{
    if (haveRenderNode())
        GTEST_SKIP() << "a render node may decode H.264 in hardware";
    const std::string file = mediaFixture("vt-h264-high.mp4", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 "
                                                              "-c:v libx264 -profile:v high -pix_fmt yuv420p");
    std::unique_ptr<Parsed> stream = parse(file, "qtdemux ! h264parse");
    ASSERT_NE(stream->caps, nullptr);
    for (const char* name : {"vtdec_h264_avc_hw", "vtdec_h264_avc"})
    {
        GstElement* element = gst_element_factory_make(name, nullptr);
        // Both elements are asked about the same caps, so a difference in the answers comes from
        // the element. Only the plain decoder is expected to say yes.
        EXPECT_EQ(acceptsCaps(element, stream->caps), std::string(name) == "vtdec_h264_avc") << name;
        gst_object_unref(element);
    }
}

TEST_F(PlatformDecoders, AcceptsH264UpToHighProfile)
{
    struct Case
    {
        const char* fixture;
        const char* args;
        bool accepted;
    };
    // No frame is pushed in this test, so the caps from h264parse are all the decoder has to judge
    // by. The last case is a 10-bit stream and has to be turned down.
    const Case cases[] = {
        {"vt-h264-high.mp4", "-c:v libx264 -profile:v high -pix_fmt yuv420p", true},
        {"vt-h264-main.mp4", "-c:v libx264 -profile:v main -pix_fmt yuv420p", true},
        {"vt-h264-high10.mp4", "-c:v libx264 -profile:v high10 -pix_fmt yuv420p10le", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fixture);
        const std::string file =
            mediaFixture(c.fixture, std::string("-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 ") + c.args);
        std::unique_ptr<Parsed> stream = parse(file, "qtdemux ! h264parse");
        ASSERT_NE(stream->caps, nullptr);
        GstElement* element = gst_element_factory_make("vtdec_h264_avc", nullptr);
        EXPECT_EQ(acceptsCaps(element, stream->caps), c.accepted);
        gst_object_unref(element);
    }
}

TEST_F(PlatformDecoders, LookAheadFollowsTheStreamsReorderingDepth)
{
    struct Case
    {
        const char* element;
        const char* fixture;
        const char* args;
        const char* chain;
        int queueSize;
    };
    // The depth is not a function of B-frames alone: the MPEG-1 and MPEG-2 fixtures both use "-bf
    // 2" yet expect 1 and 4. For H.264, ref=4 and bframes=0 are set explicitly so that the
    // expected 5 does not hang on encoder defaults.
    const Case cases[] = {
        {"vtdec_h264_avc", "vt-h264-refs4.mp4", "-c:v libx264 -x264-params ref=4:bframes=0 -pix_fmt yuv420p",
         "qtdemux ! h264parse", 5},
        {"vtdec_mpeg2", "vt-mpeg2.ts", "-c:v mpeg2video -bf 2", "tsdemux ! mpegvideoparse", 4},
        {"vtdec_mpeg1", "vt-mpeg1.mpg", "-c:v mpeg1video -bf 2", "mpegpsdemux ! mpegvideoparse", 1},
        {"vtdec_mpeg4", "vt-mpeg4.mp4", "-c:v mpeg4 -bf 2", "qtdemux ! mpeg4videoparse", 10},
        {"vtdec_h263", "vt-h263.3gp", "-c:v h263 -s 352x288", "qtdemux ! h263parse", 10},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.element);
        const std::string file =
            mediaFixture(c.fixture, std::string("-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 ") + c.args);
        std::unique_ptr<Parsed> stream = parse(file, c.chain);
        ASSERT_NE(stream->caps, nullptr);
        GstElement* element = gst_element_factory_make(c.element, nullptr);
        EXPECT_TRUE(acceptsCaps(element, stream->caps));
        // Read straight after the caps query and with no buffer pushed, so the element must have
        // set its look-ahead while answering that query.
        EXPECT_EQ(REORDERING_VIDEO_DECODER(element)->queue_size, c.queueSize);
        gst_object_unref(element);
    }
}

TEST_F(PlatformDecoders, Mpeg2FramesGetTheSequenceHeaderAndTheHeaderAloneIsDropped)
{
    const std::string file = mediaFixture("vt-mpeg2.ts", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 "
                                                         "-c:v mpeg2video -bf 2");
    std::unique_ptr<Parsed> stream = parse(file, "tsdemux ! mpegvideoparse");
    ASSERT_NE(stream->caps, nullptr);
    // The header is borrowed from the caps and stays valid as long as the stream holds them, so it
    // is not released here.
    GstBuffer* header = gst_value_get_buffer(gst_structure_get_value(gst_caps_get_structure(stream->caps, 0), "codec_data"));
    ASSERT_NE(header, nullptr);
    const gsize headerSize = gst_buffer_get_size(header);

    // Every frame without the sequence header in front, and the header alone first.
    std::vector<GstBuffer*> stripped{gst_buffer_copy(header)};
    // The copy has its own metadata, so setting a time on it leaves the buffer inside the caps
    // alone.
    GST_BUFFER_PTS(stripped[0]) = 0;
    for (GstBuffer* frame : stream->buffers)
    {
        GstMapInfo map;
        gst_buffer_map(header, &map, GST_MAP_READ);
        // The comparison also reports a difference when the frame is shorter than the header, so
        // such a frame is copied whole rather than cut.
        const bool withHeader = gst_buffer_memcmp(frame, 0, map.data, map.size) == 0;
        gst_buffer_unmap(header, &map);
        GstBuffer* copy = withHeader ? gst_buffer_copy_region(frame, GST_BUFFER_COPY_ALL, headerSize, gsize(-1))
                                     : gst_buffer_copy(frame);
        // A region from an offset leaves the times behind.
        GST_BUFFER_PTS(copy) = GST_BUFFER_PTS(frame);
        GST_BUFFER_DTS(copy) = GST_BUFFER_DTS(frame);
        GST_BUFFER_DURATION(copy) = GST_BUFFER_DURATION(frame);
        stripped.push_back(copy);
    }
    // The untouched stream is the reference. For N frames the stripped list has N + 1 buffers, and
    // N pictures have to come out of both runs, so the lone header must not yield a picture of its
    // own.
    std::unique_ptr<Output> plain = runThrough("vtdec_mpeg2", stream->caps, stream->buffers);
    std::unique_ptr<Output> restored = runThrough("vtdec_mpeg2", stream->caps, stripped);
    unrefAll(stripped);
    EXPECT_EQ(plain->buffers.size(), stream->buffers.size());
    ASSERT_EQ(restored->buffers.size(), plain->buffers.size());
    for (size_t i = 0; i < plain->buffers.size(); ++i)
    {
        EXPECT_EQ(GST_BUFFER_PTS(restored->buffers[i]), GST_BUFFER_PTS(plain->buffers[i])) << i;
        GstMapInfo map;
        gst_buffer_map(plain->buffers[i], &map, GST_MAP_READ);
        // Bytes are compared as well as times, because a decoder that lost the header could still
        // deliver the right number of pictures with wrong content.
        EXPECT_EQ(gst_buffer_memcmp(restored->buffers[i], 0, map.data, map.size), 0) << "picture " << i;
        gst_buffer_unmap(plain->buffers[i], &map);
    }
}

TEST_F(PlatformDecoders, InterlacedPicturesCarryTheFieldOrderFfprobeReads)
{
    struct Case
    {
        const char* element;
        const char* fixture;
        const char* args;
        const char* chain;
    };
    const Case cases[] = {
        {"vtdec_h264_avc", "vt-h264-interlaced.mp4", "-c:v libx264 -flags +ildct+ilme -pix_fmt yuv420p",
         "qtdemux ! h264parse"},
        {"vtdec_mpeg2", "vt-mpeg2-tff.ts", "-c:v mpeg2video -flags +ildct+ilme -top 1", "tsdemux ! mpegvideoparse"},
        {"vtdec_mpeg2", "vt-mpeg2-bff.ts", "-c:v mpeg2video -flags +ildct+ilme -top 0", "tsdemux ! mpegvideoparse"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fixture);
        const std::string file =
            mediaFixture(c.fixture, std::string("-f lavfi -i testsrc2=size=320x240:rate=25 -t 1 ") + c.args);
        // The expected field order is read from ffprobe rather than written into the table, since
        // the H.264 case does not ask for one. It prints a value per frame, and the first
        // character stands for the whole clip.
        const std::string order = PelloroTest::runCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                                          "frame=top_field_first -of csv=p=0 " +
                                                          PelloroTest::shellQuote(file))
                                      .output;
        ASSERT_FALSE(order.empty());
        const bool topFieldFirst = order[0] == '1';
        std::unique_ptr<Parsed> stream = parse(file, c.chain);
        ASSERT_NE(stream->caps, nullptr);
        std::unique_ptr<Output> output = runThrough(c.element, stream->caps, stream->buffers);
        ASSERT_EQ(output->buffers.size(), stream->buffers.size());
        // In mixed mode the caps do not say which pictures are interlaced, so each buffer has to
        // carry that in its own flags, checked below.
        EXPECT_NE(output->caps.find("interlace-mode=(string)mixed"), std::string::npos) << output->caps;
        for (GstBuffer* picture : output->buffers)
        {
            EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(picture, GST_VIDEO_BUFFER_FLAG_INTERLACED));
            EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(picture, GST_VIDEO_BUFFER_FLAG_TFF), topFieldFirst);
        }
    }
}

// The presentation times a decoder puts out after a flushing key-unit seek to one second.
std::vector<GstClockTime> timesAfterSeek(const std::string& file, const std::string& decoder)
{
    std::vector<GstClockTime> times;
    GstElement* pipeline = launch(file, "qtdemux ! h264parse ! " + decoder);
    if (!pipeline)
        return times;
    // The seek is sent only once the pipeline has prerolled, when the demuxer has read the file's
    // index and can act on it. The flush then discards the frame that was prerolled from the start
    // of the file.
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    EXPECT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    EXPECT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                        GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), GST_SECOND));
    pullAll(pipeline, [&](GstSample* sample) { times.push_back(GST_BUFFER_PTS(gst_sample_get_buffer(sample))); });
    return times;
}

TEST_F(PlatformDecoders, ASeekDecodesOnLikeLibavInOrder)
{
    const std::string file = mediaFixture("vt-h264-seek.mp4", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 "
                                                              "-c:v libx264 -bf 3 -g 25 -pix_fmt yuv420p");
    const std::vector<GstClockTime> ours = timesAfterSeek(file, "vtdec_h264_avc");
    // Guards the comparison at the end, where two empty lists would count as equal.
    ASSERT_FALSE(ours.empty());
    EXPECT_GE(ours.front(), GST_SECOND) << "nothing from before the seek";
    EXPECT_TRUE(std::is_sorted(ours.begin(), ours.end()));
    // avdec_h264 serves as the reference, and the lists must match exactly, so a picture dropped
    // or repeated after the seek shows up even if the order is right.
    EXPECT_EQ(ours, timesAfterSeek(file, "avdec_h264"));
}

// --- Encoder

TEST_F(PlatformEncoder, EncodesAtTheSizeItsRulesGive)
{
    struct Case
    {
        int width, height, encodedWidth, encodedHeight;
    };
    // Odd sides go up to the next even number, so 721 becomes 722 and 511x301 becomes 512x302. Two
    // sizes, 600x338 and 512x288, are instead enlarged to 640x360, and 640x480 stays as it is.
    const Case cases[] = {{600, 338, 640, 360}, {721, 480, 722, 480}, {1280, 719, 1280, 720}, {512, 288, 640, 360},
                          {639, 480, 640, 480}, {511, 301, 512, 302}, {640, 480, 640, 480}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        GstHarness* harness = gst_harness_new("vtenc_h264");
        gst_harness_set_src_caps(harness, rawCaps(c.width, c.height));
        std::vector<GstBuffer*> frames = greyFrames(c.width, c.height, 3);
        for (GstBuffer* frame : frames)
            gst_harness_push(harness, gst_buffer_ref(frame));
        unrefAll(frames);
        gst_harness_push_event(harness, gst_event_new_eos());
        std::unique_ptr<Output> output = drain(harness);
        EXPECT_EQ(output->buffers.size(), 3u);

        GstCaps* caps = gst_pad_get_current_caps(harness->sinkpad);
        ASSERT_NE(caps, nullptr);
        const GstStructure* structure = gst_caps_get_structure(caps, 0);
        int width = 0, height = 0;
        gst_structure_get_int(structure, "width", &width);
        gst_structure_get_int(structure, "height", &height);
        // The size is checked twice, in the caps and in the SPS, because the caps could announce
        // one size while the stream codes another.
        EXPECT_EQ(std::make_pair(width, height), std::make_pair(c.encodedWidth, c.encodedHeight));
        GstBuffer* avcc = gst_value_get_buffer(gst_structure_get_value(structure, "codec_data"));
        ASSERT_NE(avcc, nullptr);
        EXPECT_EQ(spsSize(avcc), std::make_pair(c.encodedWidth, c.encodedHeight)) << "the stream itself";
        gst_caps_unref(caps);
        gst_harness_teardown(harness);
    }
}

TEST_F(PlatformEncoder, DecodeTimesRiseAndNeverFollowPresentationTimes)
{
    for (gboolean reordering : {gboolean(TRUE), gboolean(FALSE)})
    {
        SCOPED_TRACE(reordering ? "B-frames" : "no B-frames");
        GstHarness* harness = gst_harness_new("vtenc_h264");
        g_object_set(harness->element, "frame-reording", reordering, nullptr);
        gst_harness_set_src_caps(harness, rawCaps(320, 240));
        std::vector<GstBuffer*> frames = greyFrames(320, 240, 40);
        for (GstBuffer* frame : frames)
            gst_harness_push(harness, gst_buffer_ref(frame));
        unrefAll(frames);
        gst_harness_push_event(harness, gst_event_new_eos());
        std::unique_ptr<Output> output = drain(harness);
        gst_harness_teardown(harness);

        ASSERT_EQ(output->buffers.size(), 40u);
        std::vector<GstClockTime> presentation;
        bool reordered = false;
        for (size_t i = 0; i < output->buffers.size(); ++i)
        {
            GstBuffer* buffer = output->buffers[i];
            ASSERT_TRUE(GST_BUFFER_PTS_IS_VALID(buffer));
            ASSERT_TRUE(GST_BUFFER_DTS_IS_VALID(buffer));
            EXPECT_LE(GST_BUFFER_DTS(buffer), GST_BUFFER_PTS(buffer)) << i;
            if (i > 0)
            {
                // Decode times must rise strictly, so two equal ones fail as well.
                EXPECT_GT(GST_BUFFER_DTS(buffer), GST_BUFFER_DTS(output->buffers[i - 1])) << i;
                // A presentation time lower than the one before it shows that frames left in
                // decode order: times of 0, 3, 1 set the flag at the third. The flag must be set
                // with reordering on and stay clear with it off.
                reordered |= GST_BUFFER_PTS(buffer) < GST_BUFFER_PTS(output->buffers[i - 1]);
            }
            presentation.push_back(GST_BUFFER_PTS(buffer));
        }
        EXPECT_EQ(reordered, bool(reordering));
        // The base class moves every time by the same amount to keep early decode times above zero.
        std::sort(presentation.begin(), presentation.end());
        // After sorting, frame i has to sit exactly i/30 s after the first, 33333333 ns for frame
        // 1, which catches lost, doubled or rounded times whatever the common shift is.
        for (size_t i = 0; i < presentation.size(); ++i)
            EXPECT_EQ(presentation[i] - presentation[0], gst_util_uint64_scale(i, GST_SECOND, 30))
                << "every input time comes back";
        EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(output->buffers[0], GST_BUFFER_FLAG_DELTA_UNIT));
    }
}

TEST_F(PlatformEncoder, DelimiterBeforeEveryKeyFrameOnlyWithTheWorkaround)
{
    for (gboolean workaround : {gboolean(TRUE), gboolean(FALSE)})
    {
        SCOPED_TRACE(workaround ? "workaround" : "plain");
        GstHarness* harness = gst_harness_new("vtenc_h264");
        // At most 10 frames between key frames means 30 frames hold at least three, which is the
        // lower bound checked at the end.
        g_object_set(harness->element, "key-int-max", 10, "fugly-workaround", workaround, nullptr);
        gst_harness_set_src_caps(harness, rawCaps(320, 240));
        // Starting at one second leaves room for a delimiter stamped 10 ms ahead of the first key
        // frame.
        std::vector<GstBuffer*> frames = greyFrames(320, 240, 30, GST_SECOND);
        for (GstBuffer* frame : frames)
            gst_harness_push(harness, gst_buffer_ref(frame));
        unrefAll(frames);
        gst_harness_push_event(harness, gst_event_new_eos());
        std::unique_ptr<Output> output = drain(harness);
        gst_harness_teardown(harness);

        static const guint8 delimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
        int keyFrames = 0, delimiters = 0, pictures = 0;
        for (size_t i = 0; i < output->buffers.size(); ++i)
        {
            GstBuffer* buffer = output->buffers[i];
            // The size is compared too, so a longer buffer that merely begins with these bytes is
            // not taken for a delimiter.
            const bool isDelimiter = gst_buffer_get_size(buffer) == sizeof(delimiter) &&
                                     gst_buffer_memcmp(buffer, 0, delimiter, sizeof(delimiter)) == 0;
            if (isDelimiter)
            {
                ++delimiters;
                // A delimiter may not be the last buffer; this has to stop the test because the
                // next element is read straight away.
                ASSERT_LT(i + 1, output->buffers.size());
                GstBuffer* key = output->buffers[i + 1];
                EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(key, GST_BUFFER_FLAG_DELTA_UNIT)) << "a key frame follows";
                EXPECT_EQ(GST_BUFFER_PTS(buffer) + 10 * GST_MSECOND, GST_BUFFER_PTS(key));
                EXPECT_EQ(GST_BUFFER_DTS(buffer) + 10 * GST_MSECOND, GST_BUFFER_DTS(key));
                // Delimiters are left out of both the picture and the key frame counts, which
                // keeps the expected 30 the same in both modes.
                continue;
            }
            ++pictures;
            if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
                ++keyFrames;
        }
        EXPECT_EQ(pictures, 30);
        EXPECT_GE(keyFrames, 3);
        // Each delimiter was seen to stand directly before a key frame, so equal counts mean that
        // no key frame lacks one.
        EXPECT_EQ(delimiters, workaround ? keyFrames : 0);
    }
}

TEST_F(PlatformEncoder, ARequestedKeyUnitStartsAKeyFrame)
{
    GstHarness* harness = gst_harness_new("vtenc_h264");
    g_object_set(harness->element, "key-int-max", 0, nullptr);
    gst_harness_set_src_caps(harness, rawCaps(320, 240));
    std::vector<GstBuffer*> frames = greyFrames(320, 240, 30);
    for (size_t i = 0; i < frames.size(); ++i)
    {
        // The request goes in ahead of frame 15 and carries that frame's time, so the key frame is
        // due on that very frame.
        if (i == 15)
            gst_harness_push_event(harness, gst_video_event_new_downstream_force_key_unit(
                                                GST_BUFFER_PTS(frames[i]), GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                                                TRUE, 1));
        gst_harness_push(harness, gst_buffer_ref(frames[i]));
    }
    gst_harness_push_event(harness, gst_event_new_eos());
    std::unique_ptr<Output> output = drain(harness);
    gst_harness_teardown(harness);

    // Times as the encoder's output segment has them: moved by the same amount.
    std::vector<GstClockTime> keys;
    for (GstBuffer* buffer : output->buffers)
        if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT))
            keys.push_back(GST_BUFFER_PTS(buffer));
    // One key frame opens the stream and the other is the requested one; a third would mean the
    // encoder had added one on its own.
    ASSERT_EQ(keys.size(), 2u);
    // Frame 15 at 30 fps lies 500 ms after the start. The input frames are kept until here because
    // their times are still needed.
    EXPECT_EQ(keys[1] - keys[0], GST_BUFFER_PTS(frames[15]));
    unrefAll(frames);
}

TEST_F(PlatformEncoder, EncodesAgainAfterEndOfStreamAndAFlush)
{
    GstHarness* harness = gst_harness_new("vtenc_h264");
    gst_harness_set_src_caps(harness, rawCaps(320, 240));
    std::vector<GstBuffer*> frames = greyFrames(320, 240, 10);
    for (GstBuffer* frame : frames)
        gst_harness_push(harness, gst_buffer_ref(frame));
    gst_harness_push_event(harness, gst_event_new_eos());
    EXPECT_EQ(drain(harness)->buffers.size(), 10u);

    // The flush lifts the end-of-stream state from the pads, which would otherwise refuse further
    // buffers. It also discards the segment, so a new one has to be sent before the frames.
    gst_harness_push_event(harness, gst_event_new_flush_start());
    gst_harness_push_event(harness, gst_event_new_flush_stop(TRUE));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(harness, gst_event_new_segment(&segment));
    for (GstBuffer* frame : frames)
        gst_harness_push(harness, gst_buffer_ref(frame));
    unrefAll(frames);
    gst_harness_push_event(harness, gst_event_new_eos());
    std::unique_ptr<Output> again = drain(harness);
    gst_harness_teardown(harness);
    ASSERT_EQ(again->buffers.size(), 10u);
    // The second run has to open with a key frame, since a decoder starting after the flush has no
    // earlier picture to refer to.
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(again->buffers[0], GST_BUFFER_FLAG_DELTA_UNIT));
}
