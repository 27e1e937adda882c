// The small branch segments: which elements each chain holds, in which order and with which
// properties, for the media types and options that change them.
#include "Server/Subtitles/ASSStyle.h"
#include "Server/Transcoding/AudioSegment.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/PipelineSegments.h"
#include "Server/Transcoding/VideoIFrameProfile.h"
#include "Server/Transcoding/VideoOrientation.h"
#include "Server/Transcoding/VideoSegment.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Vantrell::Halvern::Transcoding;
using Vantrell::Foundation::AutoPtr;

namespace {

// Builds a segment on a bare source pad that plays the decoder's output, then looks at the
// elements the segment put into the pipeline. The tests call withCaps before they construct the
// segment, take the elements from chain() and compare names and properties. No data flows: the
// pipeline is never set to playing here. Tests with a table of cases call TearDown and SetUp
// themselves, so that each case starts with a fresh pipeline and pad.
class BranchSegments : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        PelloroTest::ensureGstInit();
        // The chains are made of the program's own elements as well as stock ones, so their
        // factories have to exist before the first segment is built.
        Bootstrap::registerComponents();
    }

    void SetUp() override
    {
        pipeline = gst_pipeline_new(nullptr);
        source = gst_pad_new("decoded", GST_PAD_SRC);
        // A new pad has a floating reference. Sinking it makes the fixture the owner, and the
        // unref in TearDown matches it.
        gst_object_ref_sink(source);
        // The pad belongs to no element that would activate it. An inactive pad refuses events,
        // and withCaps would leave no caps behind.
        gst_pad_set_active(source, TRUE);
    }

    void TearDown() override
    {
        // The segment goes first, while the pad and the pipeline it was built on still exist. The
        // pipeline is taken to NULL before its last reference is dropped, as GStreamer demands of
        // elements.
        segment = nullptr;
        gst_pad_set_active(source, FALSE);
        gst_object_unref(source);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }

    // Gives the source pad current caps.
    void withCaps(const char* caps)
    {
        // Stream-start has to precede caps. Both are sticky events: they stay on the pad although
        // nothing is linked yet, and whoever asks for the pad's current caps finds them. Pushing
        // takes over the event, but the caps inside it have a reference of their own, so the
        // parsed ones are released here.
        gst_pad_push_event(source, gst_event_new_stream_start("s"));
        GstCaps* parsed = gst_caps_from_string(caps);
        gst_pad_push_event(source, gst_event_new_caps(parsed));
        gst_caps_unref(parsed);
    }

    // A branch on a stream of a live topology with that segment duration.
    AutoPtr<Topology::Branch> liveBranch(double segmentDuration)
    {
        // The member keeps the topology alive after the return. A further call replaces it, so a
        // test works with the topology of its latest call.
        topology = new LiveTopology(LiveTopology::Regular, segmentDuration, 60, "");
        AutoPtr<Topology::Stream> stream(new Topology::VideoStream("video_0"));
        topology->addStream(stream);
        AutoPtr<Topology::Branch> branch(new Topology::Branch());
        stream->addBranch(branch);
        return branch;
    }

    // Factory names from the source pad down the chain to the segment's srcPad.
    std::vector<GstElement*> chain()
    {
        // Goes from a pad to its peer, from there to the element and on to that element's "src"
        // pad, until it meets the segment's srcPad or a pad without a peer. The list is empty when
        // srcPad is the source pad itself. The references taken on the way are dropped again: the
        // returned pointers are borrowed from the pipeline and end with TearDown.
        std::vector<GstElement*> elements;
        GstPad* pad = GST_PAD(gst_object_ref(source));
        while (pad && pad != segment->srcPad)
        {
            GstPad* peer = gst_pad_get_peer(pad);
            gst_object_unref(pad);
            pad = nullptr;
            if (!peer)
                break;
            GstElement* element = gst_pad_get_parent_element(peer);
            gst_object_unref(peer);
            elements.push_back(element);
            pad = gst_element_get_static_pad(element, "src");
            gst_object_unref(element);
        }
        if (pad)
            gst_object_unref(pad);
        return elements;
    }

    static std::string names(const std::vector<GstElement*>& elements)
    {
        // Factory names are used because instance names carry a running number that depends on
        // what was created before.
        std::string text;
        for (GstElement* element : elements)
            text += std::string(text.empty() ? "" : " ") + GST_OBJECT_NAME(gst_element_get_factory(element));
        return text;
    }

    GstElement* pipeline = nullptr;
    GstPad* source = nullptr;
    AutoPtr<LiveTopology> topology;
    AutoPtr<Topology> offlineTopology;
    AutoPtr<BranchPipelineSegment> segment;
};

bool boolOf(GstElement* element, const char* property)
{
    // g_object_get writes a gboolean, which has the size of an int; a C++ bool would be too small
    // to receive it.
    gboolean value = FALSE;
    g_object_get(element, property, &value, nullptr);
    return value;
}

std::string capsOf(GstElement* filter)
{
    // g_object_get hands out a reference of its own, and gst_caps_to_string a new string. Both are
    // released once the text is copied.
    GstCaps* caps = nullptr;
    g_object_get(filter, "caps", &caps, nullptr);
    gchar* text = gst_caps_to_string(caps);
    std::string result = text;
    g_free(text);
    gst_caps_unref(caps);
    return result;
}

} // namespace

TEST_F(BranchSegments, PassthroughChainsFollowMediaTypeAndOptions)
{
    struct Case
    {
        // "make" gets the fixture and the parsed caps, since only some of the segments take caps.
        // "check" may be null when the order of the elements is all there is to see.
        const char* what;
        const char* caps;
        std::function<BranchPipelineSegment*(BranchSegments&, GstCaps*)> make;
        const char* chain;
        std::function<void(const std::vector<GstElement*>&)> check;
    };
    TranscodingOptions plain;
    TranscodingOptions aspect;
    aspect.pixelAspectRatio.numerator = 4;
    aspect.pixelAspectRatio.denominator = 3;
    TranscodingOptions delayed;
    // Nanoseconds: a delay of 2 s.
    delayed.subtitleDelay = 2000000000;
    const Case cases[] = {
        {"live video, regular", "video/x-h264",
         [&](BranchSegments& t, GstCaps*) {
             return new VideoPassthroughLiveSegment(GST_BIN(t.pipeline), t.source, t.liveBranch(5), plain);
         },
         "bufferskip h264postprocessor",
         [](const std::vector<GstElement*>& e) {
             // Without a forced ratio the first element is told to repair the aspect ratio, and
             // the postprocessor is not forced.
             EXPECT_TRUE(boolOf(e[0], "fix-pixel-aspect-ratio"));
             EXPECT_FALSE(boolOf(e[1], "force"));
         }},
        {"live video, progressive, forced aspect", "video/x-h264",
         [&](BranchSegments& t, GstCaps*) {
             // Two things differ from the case before: the segment duration is 0 instead of 5, and
             // a ratio of 4/3 is given. The expected properties belong to both together.
             return new VideoPassthroughLiveSegment(GST_BIN(t.pipeline), t.source, t.liveBranch(0), aspect);
         },
         "bufferskip h264postprocessor",
         [](const std::vector<GstElement*>& e) {
             gint n = 0, d = 0;
             // A fraction consists of two integers, so it is fetched through a GValue prepared
             // with the fraction type and unset afterwards.
             GValue value = G_VALUE_INIT;
             g_value_init(&value, GST_TYPE_FRACTION);
             g_object_get_property(G_OBJECT(e[0]), "pixel-aspect-ratio-override", &value);
             n = gst_value_get_fraction_numerator(&value);
             d = gst_value_get_fraction_denominator(&value);
             g_value_unset(&value);
             EXPECT_EQ(n, 4);
             EXPECT_EQ(d, 3);
             EXPECT_FALSE(boolOf(e[0], "fix-pixel-aspect-ratio"));
             EXPECT_TRUE(boolOf(e[1], "force"));
         }},
        {"offline H.264", "video/x-h264",
         [&](BranchSegments& t, GstCaps* c) {
             // The offline cases also hang on a branch of a live topology: here the segment's
             // class and the caps decide on the chain.
             return new VideoPassthroughOfflineSegment(GST_BIN(t.pipeline), t.source, c, t.liveBranch(5), plain);
         },
         "bufferskip h264postprocessor", nullptr},
        {"offline MPEG-4", "video/mpeg,mpegversion=4",
         [&](BranchSegments& t, GstCaps* c) {
             return new VideoPassthroughOfflineSegment(GST_BIN(t.pipeline), t.source, c, t.liveBranch(5), plain);
         },
         "bufferskip mpeg4postprocessor", nullptr},
        {"live MP3", "audio/mpeg,mpegversion=1",
         [&](BranchSegments& t, GstCaps* c) {
             // MP3 needs no further element in a live stream, but its bufferskip has to clip. The
             // AC-3 case expects the same single element.
             return new AudioPassthroughLiveSegment(GST_BIN(t.pipeline), t.source, c, t.liveBranch(5));
         },
         "bufferskip", [](const std::vector<GstElement*>& e) { EXPECT_TRUE(boolOf(e[0], "clip")); }},
        {"live AC-3", "audio/x-ac3",
         [&](BranchSegments& t, GstCaps* c) {
             return new AudioPassthroughLiveSegment(GST_BIN(t.pipeline), t.source, c, t.liveBranch(5));
         },
         "bufferskip", nullptr},
        {"live AAC", "audio/mpeg,mpegversion=4",
         [&](BranchSegments& t, GstCaps* c) {
             return new AudioPassthroughLiveSegment(GST_BIN(t.pipeline), t.source, c, t.liveBranch(5));
         },
         "bufferskip aactransform buffermerge",
         [](const std::vector<GstElement*>& e) {
             // AAC is the only live audio case with two more elements behind bufferskip;
             // buffermerge is expected with an amount of 1.
             gint amount = 0;
             g_object_get(e[2], "amount", &amount, nullptr);
             EXPECT_EQ(amount, 1);
         }},
        {"offline MP3", "audio/mpeg,mpegversion=1",
         [&](BranchSegments& t, GstCaps* c) {
             return new AudioPassthroughOfflineSegment(GST_BIN(t.pipeline), t.source, c, t.liveBranch(5));
         },
         "", nullptr},
        {"offline AAC", "audio/mpeg,mpegversion=2",
         [&](BranchSegments& t, GstCaps* c) {
             // In GStreamer's caps both mpegversion 2 and 4 mean AAC, while 1 covers MP3. So this
             // input has to get the transform that the live case gets for version 4.
             return new AudioPassthroughOfflineSegment(GST_BIN(t.pipeline), t.source, c, t.liveBranch(5));
         },
         "aactransform", nullptr},
        {"subtitles without delay", "text/x-raw",
         [&](BranchSegments& t, GstCaps*) {
             return new SubtitlePassthroughSegment(GST_BIN(t.pipeline), t.source, t.liveBranch(5), plain);
         },
         "subtitletransformer", nullptr},
        {"subtitles with delay", "text/x-raw",
         [&](BranchSegments& t, GstCaps*) {
             return new SubtitlePassthroughSegment(GST_BIN(t.pipeline), t.source, t.liveBranch(5), delayed);
         },
         "bufferskip subtitletransformer",
         [](const std::vector<GstElement*>& e) {
             // The variable has to be 64 bits wide like the property, because g_object_get writes
             // the full width through the pointer.
             gint64 delay = 0;
             g_object_get(e[0], "delay", &delay, nullptr);
             EXPECT_EQ(delay, 2000000000);
         }},
        {"I-frame passthrough", "video/x-h264",
         [&](BranchSegments& t, GstCaps*) {
             return new VideoIFramePassthroughSegment(GST_BIN(t.pipeline), t.source, t.liveBranch(3), plain);
         },
         "bufferskip h264postprocessor",
         [](const std::vector<GstElement*>& e) { EXPECT_TRUE(boolOf(e[1], "no-queue")); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The test framework has already called SetUp once. Tearing down first keeps the calls in
        // pairs, and the framework's own TearDown ends the last case.
        TearDown();
        SetUp();
        withCaps(c.caps);
        GstCaps* caps = gst_caps_from_string(c.caps);
        segment = c.make(*this, caps);
        gst_caps_unref(caps);
        std::vector<GstElement*> elements = chain();
        EXPECT_EQ(names(elements), c.chain);
        if (elements.empty())
        {
            EXPECT_EQ(segment->srcPad, source) << "nothing appended: the source pad is the output";
        }
        // The checks address elements by position, which makes sense only if the chain is the
        // expected one. On a mismatch they are skipped and the next case still runs.
        if (c.check && names(elements) == c.chain)
            c.check(elements);
    }
}

TEST_F(BranchSegments, IFrameChainsKeepOneKeyFramePerSegmentAndShrinkLargePictures)
{
    struct Case
    {
        double segmentDuration;
        int width, height;
        const char* rate;
        const char* scale; // null: no scaler
    };
    // The rate is one picture per segment: 2 s give 1/2, 3 s give 1/3. The sizes are divided by
    // whole numbers, which keeps the shape: 1000x720 and 1280x720 by 2, 1920x1080 by 5. A 720x576
    // picture keeps its size, and the chain then has no scaler.
    const Case cases[] = {
        {2.0, 720, 576, "video/x-raw, framerate=(fraction)1/2", nullptr},
        {2.0, 1000, 720, "video/x-raw, framerate=(fraction)1/2", "video/x-raw, width=(int)500, height=(int)360"},
        {3.0, 1920, 1080, "video/x-raw, framerate=(fraction)1/3", "video/x-raw, width=(int)384, height=(int)216"},
        {3.0, 1280, 720, "video/x-raw, framerate=(fraction)1/3", "video/x-raw, width=(int)640, height=(int)360"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        TearDown();
        SetUp();
        withCaps(("video/x-raw,format=I420,width=" + std::to_string(c.width) + ",height=" + std::to_string(c.height))
                     .c_str());
        segment = new VideoIFrameSegment(GST_BIN(pipeline), source, liveBranch(c.segmentDuration), TranscodingOptions());
        std::vector<GstElement*> e = chain();
        // A chain with scaler has two elements more, videoscale and the capsfilter behind it. That
        // filter is e[6], an index that is valid only in the longer form.
        const std::string expected = c.scale ? "bufferskip videorate capsfilter yv12converter videoconvert videoscale "
                                               "capsfilter strevane"
                                             : "bufferskip videorate capsfilter yv12converter videoconvert strevane";
        ASSERT_EQ(names(e), expected);
        // With drop-only set, videorate leaves pictures out but does not repeat one to fill a gap.
        EXPECT_TRUE(boolOf(e[1], "drop-only"));
        EXPECT_EQ(capsOf(e[2]), c.rate);
        if (c.scale)
        {
            EXPECT_EQ(capsOf(e[6]), c.scale);
        }
        // The property returns a copy, freed below. Comparing it as text covers names, types,
        // values and the order of the fields, so a setting that is added or moved needs a change
        // here too.
        GstStructure* settings = nullptr;
        g_object_get(e.back(), "settings", &settings, nullptr);
        ASSERT_TRUE(settings);
        gchar* text = gst_structure_to_string(settings);
        EXPECT_STREQ(text, "settings, threads=(uint)4, speed-preset=(uint)3, key-int-max=(uint)1, subme=(uint)2, "
                           "cabac=(boolean)false, pass=(uint)4, quantizer=(uint)15;");
        g_free(text);
        gst_structure_free(settings);
    }

    // Without a live topology neither live-only chain is built.
    AutoPtr<Topology::Branch> loose(new Topology::Branch());
    // The constructor itself has to throw. Should it not, the AutoPtr releases the new segment,
    // and the check fails without leaving an object behind.
    EXPECT_THROW(AutoPtr<BranchPipelineSegment>(
                     new VideoIFrameSegment(GST_BIN(pipeline), source, loose, TranscodingOptions())),
                 Poco::NullPointerException);
    EXPECT_THROW(AutoPtr<BranchPipelineSegment>(
                     new VideoPassthroughLiveSegment(GST_BIN(pipeline), source, loose, TranscodingOptions())),
                 Poco::NullPointerException);
}

TEST_F(BranchSegments, SubtitleRenderingPicksTheRendererByMediaType)
{
    struct Case
    {
        const char* caps;
        const char* renderer;
        const char* videoPad;
        const char* subtitlePad;
        bool bitmap;
    };
    // Text goes to assrenderer and both bitmap formats to dvdspu. The two renderers name their
    // inputs differently, which is why the pad names stand in the table.
    const Case cases[] = {
        {"text/x-raw,format=utf8", "assrenderer", "video_sink", "subtitle_sink", false},
        {"subpicture/x-pgs", "dvdspu", "video", "subpicture", true},
        {"subpicture/x-dvd", "dvdspu", "video", "subpicture", true},
    };
    TranscodingOptions options;
    // Scale, delay and colour are set to recognisable values, so that each can be found again in
    // the element it is handed to.
    options.subtitleScale = 1.5f;
    options.subtitleDelay = -500000000;
    options.subtitleColor = "#FF8000";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.caps);
        TearDown();
        SetUp();
        withCaps(c.caps);
        // Kept under its own type for the renderer, transformer and inputElement members; the
        // fixture's pointer knows only the base class. The local one is gone before the next
        // TearDown.
        AutoPtr<SubtitleRenderSegment> render(new SubtitleRenderSegment(GST_BIN(pipeline), source, liveBranch(5), options));
        segment = render;
        // The output pad is still the source pad, so chain() would find nothing here. The elements
        // are reached through the members instead.
        EXPECT_EQ(render->srcPad, source);
        EXPECT_EQ(render->bitmapSubtitles, c.bitmap);
        ASSERT_TRUE(render->renderer && render->transformer && render->inputElement);
        EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(render->renderer)), c.renderer);
        gint64 delay = 0;
        g_object_get(render->inputElement, "delay", &delay, nullptr);
        // A negative delay, half a second earlier, has to arrive unchanged, sign included.
        EXPECT_EQ(delay, -500000000);
        gpointer style = nullptr;
        g_object_get(render->transformer, "ass-style", &style, nullptr);
        ASSERT_TRUE(style);
        // The hexadecimal pairs FF, 80 and 00 are 255, 128 and 0. The style is a plain pointer
        // into the element and is not released here.
        EXPECT_EQ(static_cast<Vantrell::Halvern::Subtitles::ASSStyle*>(style)->primaryColour,
                  Vantrell::Halvern::Subtitles::Color(255, 128, 0));
        // Only the text renderer is asked for its scale; for bitmaps the given 1.5 is not checked.
        if (!c.bitmap)
        {
            gfloat scale = 0;
            g_object_get(render->renderer, "scale-adjustment", &scale, nullptr);
            EXPECT_FLOAT_EQ(scale, 1.5f);
        }
        // source → bufferskip → subtitletransformer → renderer's subtitle input
        GstPad* videoSink = render->getVideoSink();
        ASSERT_TRUE(videoSink);
        EXPECT_STREQ(GST_PAD_NAME(videoSink), c.videoPad);
        // The video input exists but stays open. It is VideoSegment::linkSubtitleSegment that puts
        // the renderer into a picture chain later.
        EXPECT_FALSE(gst_pad_is_linked(videoSink));
        gst_object_unref(videoSink);
        GstPad* subtitleSink = gst_element_get_static_pad(render->renderer, c.subtitlePad);
        // The links are followed backwards from the renderer: its subtitle input has to be fed by
        // the transformer, and the first element's input by the source pad.
        GstPad* fed = gst_pad_get_peer(subtitleSink);
        ASSERT_TRUE(fed);
        GstElement* feeder = gst_pad_get_parent_element(fed);
        EXPECT_EQ(feeder, render->transformer);
        gst_object_unref(feeder);
        gst_object_unref(fed);
        gst_object_unref(subtitleSink);
        GstPad* inputSink = gst_element_get_static_pad(render->inputElement, "sink");
        GstPad* peer = gst_pad_get_peer(inputSink);
        EXPECT_EQ(peer, source);
        if (peer)
            gst_object_unref(peer);

        // A new subtitle pad after a seek is connected to the same input.
        render->disconnect();
        // The sink pad is held across the disconnect, so both checks look at the same pad, not at
        // one of a rebuilt input.
        EXPECT_FALSE(gst_pad_is_linked(inputSink));
        render->connect(source);
        EXPECT_TRUE(gst_pad_is_linked(inputSink));
        gst_object_unref(inputSink);
    }
}

// --- Audio transcoding


namespace {

std::string describe(GstElement* element)
{
    // Gives the factory name, for a capsfilter also its caps and for a volume its factor with two
    // decimals. A whole chain can then be compared as a list of strings, and rounding in the
    // factor does no harm: 3.1623 reads "volume(3.16)".
    std::string text = GST_OBJECT_NAME(gst_element_get_factory(element));
    if (text == "capsfilter")
        text += "(" + capsOf(element) + ")";
    else if (text == "volume")
    {
        double volume = 0;
        g_object_get(element, "volume", &volume, nullptr);
        char buffer[32];
        snprintf(buffer, sizeof buffer, "(%.2f)", volume);
        text += buffer;
    }
    return text;
}

} // namespace

TEST_F(BranchSegments, AudioChainsFollowProfileInputAndOptions)
{
    struct Case
    {
        const char* what;
        const char* profile;
        const char* input;
        bool live;
        std::int64_t delay;
        double gain;
        // Only what follows the common front part, which the test puts together itself from the
        // delay.
        std::vector<std::string> chain;
    };
    const std::string head = "bufferskip audiotimestampcorrector audiorate bufferskip";
    // Bits 0 and 1 of the mask are front left and front right, the stereo pair. The six-channel
    // inputs have the lowest six bits set (0x3f).
    const std::string mask = ", channel-mask=(bitmask)0x0000000000000003";
    // Folding six channels into two brings a volume of 3.16 even with a gain of 0, while six
    // channels that stay six get no volume element. A gain of 0.2 is expected as a factor of 2.00.
    // The label "44.1 kHz stereo" names the output: an input of 32000 Hz becomes 44100, one of
    // 24000 or 48000 becomes 48000. AC-3 has neither resampler nor AAC elements.
    const Case cases[] = {
        {"5.1 to 256 kbit/s AAC, live", "256", "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=6,channel-mask=(bitmask)0x3f", true, 0, 0,
         {"audioconvert", "capsfilter(audio/x-raw, format=(string)F32LE, channels=(int)2" + mask + ")", "volume(3.16)",
          "audioresample", "capsfilter(audio/x-raw, rate=(int)48000)", "caaac", "aacparse", "aactransform"}},
        {"six channels to 384 kbit/s keep their count", "384",
         "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=6,channel-mask=(bitmask)0x3f", true, 0, 0,
         {"audioconvert", "capsfilter(audio/x-raw, format=(string)F32LE)", "audioresample",
          "capsfilter(audio/x-raw, rate=(int)48000)", "caaac", "aacparse", "aactransform"}},
        {"mono at 24 kHz, offline, delayed, boosted", "128",
         "audio/x-raw,format=S16LE,layout=interleaved,rate=24000,channels=1", false, 300000000, 0.2,
         {"audioconvert", "capsfilter(audio/x-raw, format=(string)F32LE, channels=(int)1)", "volume(2.00)",
          "audioresample", "capsfilter(audio/x-raw, rate=(int)48000)", "caaac", "aacparse", "aactransform"}},
        {"44.1 kHz stereo", "128", "audio/x-raw,format=S16LE,layout=interleaved,rate=32000,channels=2", true, 0, 0,
         {"audioconvert", "capsfilter(audio/x-raw, format=(string)F32LE, channels=(int)2" + mask + ")",
          "audioresample", "capsfilter(audio/x-raw, rate=(int)44100)", "caaac", "aacparse", "aactransform"}},
        {"AC-3", "ac-3", "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=6,channel-mask=(bitmask)0x3f", true, 0, 0,
         {"audioconvert", "vlcaudioencoder_ac3"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        withCaps(c.input);
        AutoPtr<Topology::Branch> branch;
        if (c.live)
        {
            branch = liveBranch(5);
        }
        else
        {
            // The offline case uses a plain Topology instead of a live one. The member takes it
            // over, because the local pointer ends with this block and the branch is still needed
            // afterwards.
            AutoPtr<Topology> offline(new Topology());
            AutoPtr<Topology::Stream> stream(new Topology::AudioStream("audio_0"));
            offline->addStream(stream);
            branch = new Topology::Branch();
            stream->addBranch(branch);
            offlineTopology = offline;
        }
        // The profile has to be on the branch before the segment is built, since the chain is put
        // together in the constructor.
        branch->profile = AudioTranscodingProfile::forName(c.profile);
        TranscodingOptions options;
        options.audioDelay = c.delay;
        options.audioGain = c.gain;
        segment = new AudioSegment(GST_BIN(pipeline), source, branch, options);
        std::vector<GstElement*> e = chain();
        std::vector<std::string> described;
        for (GstElement* element : e)
            described.push_back(describe(element));
        // A delay inserts a second bufferskip right after the first; the timestamp corrector,
        // audiorate and another bufferskip follow, then the elements of the case.
        std::vector<std::string> expected;
        expected.push_back("bufferskip");
        if (c.delay)
            expected.push_back("bufferskip");
        expected.insert(expected.end(), {"audiotimestampcorrector", "audiorate", "bufferskip"});
        expected.insert(expected.end(), c.chain.begin(), c.chain.end());
        EXPECT_EQ(described, expected);
        if (described != expected)
            continue;
        // The last bufferskip of the front part: elements 0 to 3 without a delay, one place
        // further with it.
        const size_t third = c.delay ? 4 : 3;
        EXPECT_TRUE(boolOf(e[0], "keep-original-segment"));
        EXPECT_EQ(boolOf(e[0], "reset-segment-stop"), !c.live);
        guint64 duration = 0;
        gint64 delay = 0;
        g_object_get(e[third], "duration", &duration, "delay", &delay, nullptr);
        // Live, the element gets a duration of 50 ms and no delay. Offline it is the other way
        // round: no duration, but a delay of about 20.8 ms and monotone timestamps.
        EXPECT_EQ(duration, c.live ? 50000000u : GST_CLOCK_TIME_NONE);
        EXPECT_EQ(delay, c.live ? 0 : 20833333);
        EXPECT_EQ(boolOf(e[third], "force-monotone-timestamps"), !c.live);
        if (c.delay)
        {
            g_object_get(e[1], "delay", &delay, nullptr);
            // The requested delay sits in the inserted element, so e[1] is read only when there is
            // one.
            EXPECT_EQ(delay, c.delay);
        }
        gint64 bitrate = 0;
        const bool ac3 = std::string(c.profile) == "ac-3";
        // The AAC encoder is third from the end, in front of aacparse and aactransform; the AC-3
        // encoder is the last element. The profile name gives the AAC rate in thousands, "256" for
        // 256000, while AC-3 is expected at 640000.
        g_object_get(ac3 ? e.back() : e[e.size() - 3], "bitrate", &bitrate, nullptr);
        EXPECT_EQ(bitrate, ac3 ? 640000 : std::atoi(c.profile) * 1000);
    }
}

// --- Video transcoding

namespace {

AutoPtr<VideoTranscodingProfile> videoProfile(int nominalBitrate)
{
    // Takes the "2000" profile as a base, without a stream, and replaces only the target bitrate,
    // the one value the cases vary.
    AutoPtr<VideoTranscodingProfile> profile = VideoTranscodingProfile::forNameAndStream("2000", nullptr);
    profile->targetBitrate = nominalBitrate;
    return profile;
}

} // namespace

TEST_F(BranchSegments, VideoChainsFollowRateInterlacingAndSize)
{
    struct Case
    {
        const char* what;
        const char* input;
        int nominal;
        int deinterlaceMode;
        const char* chain;
    };
    // The deinterlacing mode goes to the options and the nominal value to the profile. Without a
    // frame rate there is neither deinterlace nor videorate, although mode 2 is asked for.
    const Case cases[] = {
        {"no frame rate: no deinterlacing, aligned first buffer", "video/x-raw,format=I420,width=640,height=480", -6, 2,
         "bufferskip yv12converter videoconvert bufferskip strevane"},
        {"mode 2 at 1080p", "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1", -7, 2,
         "bufferskip yv12converter videoconvert deinterlace capsfilter videorate bufferskip strevane"},
        {"mode 1 at 576p", "video/x-raw,format=I420,width=720,height=576,framerate=25/1", -6, 1,
         "bufferskip yv12converter videoconvert deinterlace capsfilter videorate bufferskip strevane"},
        {"inverse telecine", "video/x-raw,format=I420,width=720,height=480,framerate=30000/1001", -6, 3,
         "bufferskip yv12converter videoconvert ivtc videorate bufferskip strevane"},
        {"100 kbit/s: rate and size forced", "video/x-raw,format=I420,width=640,height=480,framerate=25/1", 100000, 0,
         "bufferskip yv12converter videoconvert videorate capsfilter videoscale capsfilter strevane"},
        {"mixed interlacing", "video/x-raw,format=I420,width=640,height=480,framerate=25/1,interlace-mode=mixed", -6, 0,
         "bufferskip yv12converter videoconvert videorate bufferskip bufferskip strevane"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        withCaps(c.input);
        AutoPtr<Topology::Branch> branch = liveBranch(5);
        branch->profile = videoProfile(c.nominal);
        TranscodingOptions options;
        options.deinterlaceMode = c.deinterlaceMode;
        AutoPtr<VideoSegment> video(new VideoSegment(GST_BIN(pipeline), source, branch, options, TranscodingQuirks()));
        segment = video;
        std::vector<GstElement*> e = chain();
        EXPECT_EQ(names(e), c.chain);
        // Mismatched chains are reported above and then skipped, since everything below addresses
        // elements by index.
        if (names(e) != c.chain)
            continue;
        GstStructure* settings = nullptr;
        g_object_get(e.back(), "settings", &settings, nullptr);
        ASSERT_TRUE(settings);
        EXPECT_STREQ(gst_structure_get_name(settings), "settings");
        gst_structure_free(settings);
        // The label of the case selects the checks below. Renaming a case in the table without
        // changing the comparison here would silently switch its checks off.
        const std::string what = c.what;
        if (what == "no frame rate: no deinterlacing, aligned first buffer")
        {
            EXPECT_TRUE(boolOf(e[3], "align-first-buffer"));
        }
        // True for labels that begin with "mode ", the two cases with the deinterlace element.
        if (what.rfind("mode ", 0) == 0)
        {
            GstElement* d = e[3];
            // The enumeration's type belongs to the deinterlace plug-in and has no name here. It
            // is taken from the property's own description, and the value is then compared by its
            // nick, not by a number.
            GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(d), "method");
            GValue raw = G_VALUE_INIT;
            g_value_init(&raw, G_PARAM_SPEC_VALUE_TYPE(spec));
            g_object_get_property(G_OBJECT(d), "method", &raw);
            GEnumValue* chosen = g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(G_VALUE_TYPE(&raw))), g_value_get_enum(&raw));
            // The nick is copied before the value is unset. An unknown value becomes an empty
            // string and fails the comparison instead of crashing.
            gchar* method = g_strdup(chosen ? chosen->value_nick : "");
            g_value_unset(&raw);
            EXPECT_STREQ(method, "linear");
            g_free(method);
            gint fields = 0, mode = 0, tff = 0;
            g_object_get(d, "fields", &fields, "mode", &mode, "tff", &tff, nullptr);
            // A new element shows the defaults of the installed GStreamer, so the expectation does
            // not depend on numbers written down here. Sinking the floating reference and dropping
            // it frees the element again.
            GstElement* fresh = gst_element_factory_make("deinterlace", nullptr);
            gint defaultFields = 0, defaultMode = 0;
            g_object_get(fresh, "fields", &defaultFields, "mode", &defaultMode, nullptr);
            gst_object_unref(gst_object_ref_sink(fresh));
            if (c.deinterlaceMode == 2)
            {
                // 1920x1080 is 2073600 pixels, and mode 2 sets all three values. The 720x576 case
                // has 414720 pixels and has to keep the element's own defaults for fields and
                // mode.
                EXPECT_EQ(fields, 1);
                EXPECT_EQ(mode, 1);
                EXPECT_EQ(tff, 1);
            }
            else
            {
                EXPECT_EQ(fields, defaultFields) << "414720 pixels is not above the limit";
                EXPECT_EQ(mode, defaultMode);
            }
            EXPECT_EQ(capsOf(e[4]), "video/x-raw, format=(string){ YUY2, YV12, I420 }");
        }
        if (what == "100 kbit/s: rate and size forced")
        {
            // At 100000 both rate and size shrink by the same factor of 0.6: 25 becomes 15
            // pictures a second, 640x480 becomes 384x288, which keeps the shape without borders.
            EXPECT_EQ(capsOf(e[4]), "video/x-raw, framerate=(fraction)15/1");
            EXPECT_EQ(capsOf(e[6]), "video/x-raw, width=(int)384, height=(int)288");
            EXPECT_EQ(video->scaler, e[5]);
            EXPECT_FALSE(boolOf(e[5], "add-borders"));
        }
        if (what == "mixed interlacing")
        {
            // Two bufferskips in a row have different tasks: e[4] filters duplicate pictures, and
            // e[5] overrides the frame rate with a numerator of 0, which in GStreamer's caps means
            // a variable rate.
            EXPECT_TRUE(boolOf(e[4], "filter-duplicate-frames"));
            EXPECT_EQ(video->encoderEntry, e[5]) << "the fix-up leads the encoder stage";
            GValue value = G_VALUE_INIT;
            g_value_init(&value, GST_TYPE_FRACTION);
            g_object_get_property(G_OBJECT(e[5]), "framerate-override", &value);
            EXPECT_EQ(gst_value_get_fraction_numerator(&value), 0);
            g_value_unset(&value);
        }
        else
        {
            // With no fix-up in front of it, the encoder itself is the place where a subtitle
            // renderer would be put in.
            EXPECT_EQ(video->encoderEntry, e.back());
        }
    }
}

namespace {

// A fraction property as "n/d".
std::string fractionOf(GstElement* element, const char* property)
{
    // The value has to be initialised with the fraction type before the property is read, and
    // unset after its two numbers are copied.
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GST_TYPE_FRACTION);
    g_object_get_property(G_OBJECT(element), property, &value);
    const std::string text = std::to_string(gst_value_get_fraction_numerator(&value)) + "/" +
                             std::to_string(gst_value_get_fraction_denominator(&value));
    g_value_unset(&value);
    return text;
}

} // namespace

// Pictures stored turned are turned upright before the scaler, which gets the upright size; a
// forced pixel aspect ratio describes the upright picture, so in front of a quarter turn its
// terms trade places. A quarter turn keeps the colorimetry of the stored size (854 x 480 is
// standard definition; 480 x 854 would be read as high). Upright pictures get no "videoflip".
TEST_F(BranchSegments, TurnedVideoIsTurnedBeforeScaling)
{
    struct Case
    {
        const char* what;
        const char* input;
        VideoOrientation orientation;
        bool keyFrames;
        const char* chain;
        GstVideoOrientationMethod method;
        const char* kept; // the caps behind "videoflip", if any
        const char* scale;
        const char* forcedRatio;
    };
    // Sizes as stored, before turning. One is standard and one high definition, so that the kept
    // colorimetry comes out differently: bt601 for 854x480, bt709 for 1280x720.
    const char* const hd = "video/x-raw,format=I420,width=1280,height=720,framerate=25/1";
    const char* const sd = "video/x-raw,format=I420,width=854,height=480,framerate=25/1";
    // Turned by a quarter, 1280x720 is 720x1280. At a height of 720 that would be 405 wide, and
    // the even 406 is expected; the key-frame chain halves it to 360x640. The forced 4/3 becomes
    // 3/4 for quarter and three-quarter turns and stays as it is for half a turn. A mirrored
    // three-quarter turn is one flip along the diagonal from upper left to lower right, so a
    // single videoflip is enough.
    const Case cases[] = {
        {"a quarter turn of 480p within the 720p bound", sd, VideoOrientation(90, false), false,
         "bufferskip yv12converter videoconvert videorate bufferskip videoflip capsfilter videoscale capsfilter "
         "strevane",
         GST_VIDEO_ORIENTATION_90R, "video/x-raw, colorimetry=(string)bt601",
         "video/x-raw, width=(int)406, height=(int)720", "3/4"},
        {"mirrored three quarters of 720p", hd, VideoOrientation(270, true), false,
         "bufferskip yv12converter videoconvert videorate bufferskip videoflip capsfilter videoscale capsfilter "
         "strevane",
         GST_VIDEO_ORIENTATION_UL_LR, "video/x-raw, colorimetry=(string)bt709",
         "video/x-raw, width=(int)406, height=(int)720", "3/4"},
        {"half a turn keeps the size", hd, VideoOrientation(180, false), false,
         "bufferskip yv12converter videoconvert videorate bufferskip videoflip strevane", GST_VIDEO_ORIENTATION_180,
         nullptr, nullptr, "4/3"},
        {"upright", hd, VideoOrientation(), false,
         "bufferskip yv12converter videoconvert videorate bufferskip strevane", GST_VIDEO_ORIENTATION_IDENTITY, nullptr,
         nullptr, "4/3"},
        {"key frames of a quarter turn", hd, VideoOrientation(270, false), true,
         "bufferskip videorate capsfilter yv12converter videoconvert videoflip capsfilter videoscale capsfilter strevane",
         GST_VIDEO_ORIENTATION_90L, "video/x-raw, colorimetry=(string)bt709",
         "video/x-raw, width=(int)360, height=(int)640", "3/4"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        withCaps(c.input);
        TranscodingOptions options;
        options.pixelAspectRatio.numerator = 4;
        options.pixelAspectRatio.denominator = 3;
        AutoPtr<Topology::Branch> branch = liveBranch(3);
        // The orientation reaches the segment in two ways: key-frame profiles have a member for
        // it, the others are derived from a media stream description that carries it.
        if (c.keyFrames)
        {
            AutoPtr<VideoIFrameProfile> profile(new VideoIFrameProfile());
            profile->orientation = c.orientation;
            branch->profile = profile;
            segment = new VideoIFrameSegment(GST_BIN(pipeline), source, branch, options);
        }
        else
        {
            Vantrell::Halvern::Model::MediaInfo::Stream::Ptr stream(new Vantrell::Halvern::Model::MediaInfo::Stream(
                Vantrell::Halvern::Model::MediaInfo::Stream::Video, "video_0"));
            // The stored size is read from the caps of the case, so the stream description and the
            // pad cannot disagree. It has to be in the description, together with the orientation,
            // before the profile is derived from it.
            GstCaps* input = gst_caps_from_string(c.input);
            gint width = 0, height = 0;
            gst_structure_get(gst_caps_get_structure(input, 0), "width", G_TYPE_INT, &width, "height", G_TYPE_INT,
                              &height, nullptr);
            gst_caps_unref(input);
            stream->setProperty("Width", width);
            stream->setProperty("Height", height);
            c.orientation.storeIn(*stream);
            branch->profile = VideoTranscodingProfile::forNameAndStream("variable-720p", stream);
            segment = new VideoSegment(GST_BIN(pipeline), source, branch, options, TranscodingQuirks());
        }
        const std::vector<GstElement*> e = chain();
        ASSERT_EQ(names(e), c.chain);
        // In all five chains the first element is the bufferskip that takes the forced ratio,
        // ahead of videoflip. That is why the ratio has to be given for the picture as stored.
        EXPECT_EQ(fractionOf(e[0], "pixel-aspect-ratio-override"), c.forcedRatio);
        // videoflip and videoscale stand at different places in the chains, so they are looked up
        // by name. The capsfilter that belongs to each comes directly after it, which the asserted
        // chain guarantees.
        for (size_t i = 0; i < e.size(); ++i)
        {
            const std::string factory = GST_OBJECT_NAME(gst_element_get_factory(e[i]));
            if (factory == "videoflip")
            {
                gint method = -1;
                g_object_get(e[i], "video-direction", &method, nullptr);
                EXPECT_EQ(method, c.method);
                if (c.kept)
                {
                    EXPECT_EQ(capsOf(e[i + 1]), c.kept);
                }
            }
            if (factory == "videoscale")
            {
                EXPECT_EQ(capsOf(e[i + 1]), c.scale);
            }
        }
        GstBus* bus = gst_element_get_bus(pipeline);
        // Asks without waiting: an error posted while the chain was built is already on the bus,
        // and a null answer means there was none.
        GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        EXPECT_EQ(error, nullptr);
        if (error)
            gst_message_unref(error);
        gst_object_unref(bus);
    }
}

TEST_F(BranchSegments, SubtitleRenderersAreSplicedInFrontOfTheEncoderOrTheScaler)
{
    for (bool bitmap : {false, true})
    {
        SCOPED_TRACE(bitmap ? "bitmap" : "text");
        TearDown();
        SetUp();
        // Mixed interlacing puts a fix-up in front of the encoder, and the low bitrate below adds
        // a scaler. Only with both are scaler and encoderEntry two different places, so that a
        // splice at the wrong one is noticed.
        withCaps("video/x-raw,format=I420,width=640,height=480,framerate=25/1,interlace-mode=mixed");
        AutoPtr<Topology::Branch> branch = liveBranch(5);
        branch->profile = videoProfile(100000); // scales to 384 × 288
        AutoPtr<VideoSegment> video(
            new VideoSegment(GST_BIN(pipeline), source, branch, TranscodingOptions(), TranscodingQuirks()));
        segment = video;

        // A second pad without an element, handled like the fixture's: own the reference, activate
        // it, then stream-start before caps. The render segment chooses its renderer by these
        // caps.
        GstPad* subtitlePad = gst_pad_new("subtitles", GST_PAD_SRC);
        gst_object_ref_sink(subtitlePad);
        gst_pad_set_active(subtitlePad, TRUE);
        gst_pad_push_event(subtitlePad, gst_event_new_stream_start("t"));
        GstCaps* caps = gst_caps_from_string(bitmap ? "subpicture/x-pgs" : "text/x-raw,format=utf8");
        gst_pad_push_event(subtitlePad, gst_event_new_caps(caps));
        gst_caps_unref(caps);
        AutoPtr<SubtitleRenderSegment> render(
            new SubtitleRenderSegment(GST_BIN(pipeline), subtitlePad, liveBranch(5), TranscodingOptions()));

        // Linked twice on purpose: the second call has to find the renderer in place and change
        // nothing, which the bus check further down confirms.
        video->linkSubtitleSegment(render);
        video->linkSubtitleSegment(render);
        // Bitmaps go in ahead of the scaler, so they are drawn on the picture in its original size
        // and shrink with it. Text goes in behind the scaler and is drawn at the final 384x288.
        GstElement* target = bitmap ? video->scaler : video->encoderEntry;
        GstPad* targetSink = gst_element_get_static_pad(target, "sink");
        // The element feeding the target has to be the renderer. Together with the linked video
        // input checked below, this shows that the renderer sits in the picture path.
        GstPad* feeder = gst_pad_get_peer(targetSink);
        ASSERT_TRUE(feeder);
        GstElement* owner = gst_pad_get_parent_element(feeder);
        EXPECT_EQ(owner, render->renderer);
        gst_object_unref(owner);
        gst_object_unref(feeder);
        gst_object_unref(targetSink);
        GstPad* videoSink = render->getVideoSink();
        EXPECT_TRUE(gst_pad_is_linked(videoSink));
        gst_object_unref(videoSink);

        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        EXPECT_EQ(error, nullptr) << "the second splice links nothing again";
        if (error)
            gst_message_unref(error);
        gst_object_unref(bus);

        // The render segment is released before the pad it was built on is switched off and freed.
        render = nullptr;
        gst_pad_set_active(subtitlePad, FALSE);
        gst_object_unref(subtitlePad);
    }
}

// --- Real encoding

namespace {

// Runs a file through decodebin and one segment into an output file. The caller fills topology,
// branch and "make"; run() builds the pipeline, and padAdded calls "make" once decodebin offers a
// pad. The object is the callback's data, so it must not move or end while run() is working.
struct DecodedRun
{
    GstElement* pipeline = nullptr;
    AutoPtr<Topology> topology;
    AutoPtr<Topology::Branch> branch;
    AutoPtr<BranchPipelineSegment> segment;
    GstElement* sink = nullptr;
    std::function<BranchPipelineSegment*(GstBin*, GstPad*)> make;

    static void padAdded(GstElement*, GstPad* pad, gpointer self)
    {
        DecodedRun* run = static_cast<DecodedRun*>(self);
        // Only the first pad gets a segment; later ones are left unlinked.
        if (run->segment)
            return;
        run->segment = run->make(GST_BIN(run->pipeline), pad);
        // Closes the gap that run() left open: the segment's output goes to the capsfilter, which
        // is already linked to the file.
        GstPad* sinkPad = gst_element_get_static_pad(run->sink, "sink");
        gst_pad_link(run->segment->srcPad, sinkPad);
        gst_object_unref(sinkPad);
    }

    // Decodes the file through the segment into the output file; false on error or time-out.
    bool run(const std::string& input, const std::string& output)
    {
        pipeline = gst_pipeline_new(nullptr);
        GstElement* source = gst_element_factory_make("filesrc", nullptr);
        g_object_set(source, "location", input.c_str(), nullptr);
        GstElement* decode = gst_element_factory_make("decodebin", nullptr);
        // Downstream asks for ADTS, as the muxers do.
        sink = gst_element_factory_make("capsfilter", nullptr);
        GstCaps* adts = gst_caps_from_string("audio/mpeg,stream-format=adts");
        g_object_set(sink, "caps", adts, nullptr);
        gst_caps_unref(adts);
        GstElement* file = gst_element_factory_make("filesink", nullptr);
        g_object_set(file, "location", output.c_str(), nullptr);
        // The bin takes over the new elements, so only the pipeline is released at the end.
        // decodebin has no output pad yet, which is why there is no link from it to the
        // capsfilter.
        gst_bin_add_many(GST_BIN(pipeline), source, decode, sink, file, nullptr);
        gst_element_link(source, decode);
        gst_element_link(sink, file);
        g_signal_connect(decode, "pad-added", G_CALLBACK(&DecodedRun::padAdded), this);
        const bool ok = PelloroTest::playToEnd(pipeline, 60);
        // The segment is released before the pipeline whose elements it refers to, on success as
        // well as on failure.
        segment = nullptr;
        gst_object_unref(pipeline);
        return ok;
    }
};

} // namespace

TEST(AudioSegmentEncoding, SurroundAc3BecomesStereoAacAtFortyEightKilohertz)
{
    PelloroTest::ensureGstInit();
    Bootstrap::registerComponents();
    // The pan filter copies the single sine channel into all six, so no channel of the input is
    // silent.
    const std::string input = PelloroTest::mediaFixture(
        "branch-51-1s.ac3", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -af "
                         "\"pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0\" -c:a ac3 -b:a 384k");
    PelloroTest::TempDir folder;
    struct Case
    {
        const char* profile;
        // ffprobe prints the fields in its own order, rate before channels, whatever order the
        // command names them in.
        const char* expected; // codec, rate, channels
    };
    // The same six-channel source for both profiles: 256 folds it to two channels, 384 keeps all
    // six.
    const Case cases[] = {{"256", "aac,48000,2"}, {"384", "aac,48000,6"}};
    for (const Case& c : cases)
    {
        // A fresh object for each profile, since padAdded builds nothing once a segment is set.
        DecodedRun run;
        run.topology = new LiveTopology(LiveTopology::Regular, 5, 2, "");
        AutoPtr<Topology::Stream> stream(new Topology::AudioStream("audio_0"));
        run.topology->addStream(stream);
        run.branch = new Topology::Branch(AutoPtr<Profile>(AudioTranscodingProfile::forName(c.profile)));
        stream->addBranch(run.branch);
        // The lambda refers to the object it is stored in. That works because "run" outlives the
        // call that uses it.
        run.make = [&](GstBin* bin, GstPad* pad) {
            return new AudioSegment(bin, pad, run.branch, TranscodingOptions());
        };
        const std::string output = folder.file(std::string(c.profile) + ".aac");
        ASSERT_TRUE(run.run(input, output)) << c.profile;
        std::string probed = PelloroTest::runCommand("ffprobe -v error -show_entries stream=codec_name,channels,sample_rate "
                                                     "-of csv=p=0 " + PelloroTest::shellQuote(output))
                                 .output;
        EXPECT_EQ(probed, std::string(c.expected) + "\n") << c.profile;
        // Decodes the whole file and throws the result away. Only errors are printed, and stderr
        // is joined to stdout, so empty output means that ffmpeg had nothing to complain about.
        EXPECT_EQ(PelloroTest::runCommand("ffmpeg -nostdin -v error -i " + PelloroTest::shellQuote(output) +
                                          " -f null - 2>&1")
                      .output,
                  "")
            << c.profile;
    }
}

// --- Live passthrough

namespace {

// A Matroska file demuxed; the stream whose caps name starts with `kind` goes through the
// segment `make` builds into `tail` (a description ending in a filesink; paths in double
// quotes), the others into fakesinks.
bool passThrough(const std::string& input, const std::string& kind, const std::string& tail,
                 const std::function<BranchPipelineSegment*(GstBin*, GstPad*, GstCaps*)>& make)
{
    GError* error = nullptr;
    // Only the demuxer and the tail exist at the start. The tail has to hold an element named
    // "entry", to which the callback links the segment's output.
    GstElement* pipeline = gst_parse_launch(("filesrc location=\"" + input + "\"" +
                                             " ! matroskademux name=demux " + tail)
                                                .c_str(),
                                            &error);
    if (!pipeline)
    {
        ADD_FAILURE() << (error ? error->message : "no pipeline");
        if (error)
            g_error_free(error);
        return false;
    }
    // What the callback needs, passed as one pointer. It lives on this function's stack, which is
    // enough because the pipeline is played and released before the return.
    struct Context
    {
        GstElement* pipeline;
        std::string kind;
        std::function<BranchPipelineSegment*(GstBin*, GstPad*, GstCaps*)> make;
        AutoPtr<BranchPipelineSegment> segment;
    } context{pipeline, kind, make, AutoPtr<BranchPipelineSegment>()};
    GstElement* demux = gst_bin_get_by_name(GST_BIN(pipeline), "demux");
    g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                         Context* c = static_cast<Context*>(data);
                         GstCaps* caps = gst_pad_get_current_caps(pad);
                         const std::string name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
                         GstElement* next = nullptr;
                         // Caps names look like "video/x-h264", so "video" matches as a prefix.
                         // Only the first matching stream goes through the segment; a second one
                         // would end in a fakesink like the rest.
                         if (name.rfind(c->kind, 0) == 0 && !c->segment)
                         {
                             GstElement* parser = gst_element_factory_make(c->kind == "video" ? "h264parse" : "aacparse", nullptr);
                             gst_bin_add(GST_BIN(c->pipeline), parser);
                             // The pipeline is already starting when pads appear. A new element is
                             // still in the NULL state and would refuse data until it follows its
                             // parent.
                             gst_element_sync_state_with_parent(parser);
                             GstPad* parserSink = gst_element_get_static_pad(parser, "sink");
                             gst_pad_link(pad, parserSink);
                             gst_object_unref(parserSink);
                             GstPad* parserSource = gst_element_get_static_pad(parser, "src");
                             // The segment is attached to the parser's output, but the caps it
                             // receives are those of the demuxer's pad.
                             c->segment = c->make(GST_BIN(c->pipeline), parserSource, caps);
                             gst_object_unref(parserSource);
                             GstElement* entry = gst_bin_get_by_name(GST_BIN(c->pipeline), "entry");
                             // A capsfilter has a fixed "sink" pad. mpegtsmux offers inputs on
                             // request only, so the lookup gives null, and one is requested
                             // instead.
                             GstPad* entrySink = gst_element_get_static_pad(entry, "sink");
                             if (!entrySink) // a muxer
                                 entrySink = gst_element_request_pad_simple(entry, "sink_%d");
                             gst_pad_link(c->segment->srcPad, entrySink);
                             gst_object_unref(entrySink);
                             gst_object_unref(entry);
                         }
                         else
                         {
                             next = gst_element_factory_make("fakesink", nullptr);
                             // A sink that joins late would otherwise make the pipeline's state
                             // change wait for its first buffer.
                             g_object_set(next, "async", FALSE, nullptr);
                             gst_bin_add(GST_BIN(c->pipeline), next);
                             gst_element_sync_state_with_parent(next);
                             GstPad* sink = gst_element_get_static_pad(next, "sink");
                             gst_pad_link(pad, sink);
                             gst_object_unref(sink);
                         }
                         gst_caps_unref(caps);
                     }),
                     &context);
    gst_object_unref(demux);
    const bool ok = PelloroTest::playToEnd(pipeline, 20);
    // The segment has to go while the pipeline is still there; the context itself would keep it
    // until the end of the function.
    context.segment = nullptr;
    gst_object_unref(pipeline);
    return ok;
}

} // namespace

TEST(LivePassthrough, AvcVideoDecodesFromTheStockMuxerAndAacLeavesAsAdts)
{
    PelloroTest::ensureGstInit();
    Bootstrap::registerComponents();
    // The sound is encoded into a file of its own and then copied into the Matroska file, so the
    // second step does not encode it again.
    const std::string audio = PelloroTest::mediaFixture(
        "branch-a2.aac", "-f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 2 -c:a aac -b:a 64k");
    const std::string input = PelloroTest::mediaFixture(
        "branch-av2.mkv", "-f lavfi -i testsrc=size=160x120:rate=25 -i " + PelloroTest::shellQuote(audio) +
                              " -t 2 -map 0:v -map 1:a -c:v libx264 -g 25 -pix_fmt yuv420p -c:a copy");
    // Both runs below share this topology and its single branch, the audio run included.
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::Regular, 5, 2, ""));
    AutoPtr<Topology::Stream> stream(new Topology::VideoStream("video_0"));
    topology->addStream(stream);
    AutoPtr<Topology::Branch> branch(new Topology::Branch());
    stream->addBranch(branch);
    PelloroTest::TempDir folder;

    const std::string ts = folder.file("v.ts");
    ASSERT_TRUE(passThrough(input, "video", "mpegtsmux name=entry ! filesink location=\"" + ts + "\"",
                            [&](GstBin* bin, GstPad* pad, GstCaps*) {
                                return new VideoPassthroughLiveSegment(bin, pad, branch, TranscodingOptions());
                            }));
    EXPECT_EQ(PelloroTest::runCommand("ffmpeg -nostdin -v error -i " + PelloroTest::shellQuote(ts) + " -f null - 2>&1")
                  .output,
              "");
    // ffprobe can list a transport stream's content once under its program and once by itself.
    // Dropping empty lines and sorting without repeats leaves one line per codec, so a second
    // codec would still show.
    EXPECT_EQ(PelloroTest::runCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                      PelloroTest::shellQuote(ts) + " | grep . | sort -u")
                  .output,
              "h264\n");

    const std::string aac = folder.file("a.aac");
    ASSERT_TRUE(passThrough(input, "audio",
                            "capsfilter name=entry caps=audio/mpeg,stream-format=adts ! filesink location=\"" + aac +
                                "\"",
                            [&](GstBin* bin, GstPad* pad, GstCaps* caps) {
                                return new AudioPassthroughLiveSegment(bin, pad, caps, branch);
                            }));
    // od prints a space and two digits per byte, so two bytes fill six characters. FF and the
    // upper half of F1 are the twelve set bits every ADTS frame starts with, and the 1 at the end
    // says that there is no checksum.
    const std::string bytes = PelloroTest::runCommand("head -c 2 " + PelloroTest::shellQuote(aac) + " | od -An -tx1").output;
    EXPECT_EQ(bytes.substr(0, 6), " ff f1") << "the ADTS sync word";
    EXPECT_EQ(PelloroTest::runCommand("ffmpeg -nostdin -v error -i " + PelloroTest::shellQuote(aac) + " -f null - 2>&1")
                  .output,
              "");
}

namespace {

// Notes the running time of a key frame request in the vector passed as user data. Every upstream
// event is then dropped, whether it was a request or not, so nothing goes further into the
// element.
GstPadProbeReturn recordKeyUnitRequest(GstPad*, GstPadProbeInfo* info, gpointer times)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    GstClockTime runningTime = GST_CLOCK_TIME_NONE;
    if (event && gst_video_event_is_force_key_unit(event) &&
        gst_video_event_parse_upstream_force_key_unit(event, &runningTime, nullptr, nullptr))
        static_cast<std::vector<GstClockTime>*>(times)->push_back(runningTime);
    return GST_PAD_PROBE_DROP;
}

} // namespace

// An encoder that shares its topology with a passed-through video is asked for a key frame at
// the first picture of each of that video's segments (7 and 13 s here, then 10-s groups): the
// picture at or just after each boundary, a rounding before it included, and on a grid of the
// segment duration where the topology has none. A flush starts the count again.
TEST(EncoderKeyUnits, AskedAtTheFirstPictureOfEverySegment)
{
    PelloroTest::ensureGstInit();
    struct Case
    {
        const char* what;
        std::vector<double> keyFrames; // empty: the grid
        std::vector<double> pictures;
        std::vector<double> asked;
    };
    // Boundary 13 is met by the picture at 12.999, one millisecond early, while 6.96 and 22.96 are
    // 40 ms early and do not count. Where no picture lies on the boundary the next one is taken:
    // 7.1 for 7. The first picture at 0 is not asked for, and on the grid the one at 7.0 means
    // nothing.
    const Case cases[] = {
        {"key-frame boundaries", {0, 7, 13, 23}, {0, 6.96, 7.0, 7.04, 12.999, 13.04, 22.96, 23.0},
         {7.0, 12.999, 23.0}},
        {"the grid of 5 s", {}, {0, 4.96, 5.0, 7.0, 9.96, 10.0, 10.04}, {5.0, 10.0}},
        {"a picture group without a picture at its start", {0, 7, 13}, {0, 6.9, 7.1, 13.1}, {7.1, 13.1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        AutoPtr<LiveTopology> topology = new LiveTopology(LiveTopology::Regular, 5, 30, "");
        // Adding a half before the cast rounds to the nearest nanosecond; plain truncation could
        // lose one where the product falls just below a whole number.
        std::vector<Poco::Int64> keyFrames;
        for (double seconds : c.keyFrames)
            keyFrames.push_back(Poco::Int64(seconds * 1e9 + 0.5));
        topology->cutAtKeyFrames(keyFrames, 0);

        // An identity plays the encoder: it lets pictures pass, and requests arrive at its source
        // pad as upstream events. It is in no bin, so the test owns the reference.
        GstElement* encoder = gst_element_factory_make("identity", nullptr);
        gst_object_ref_sink(encoder);
        // Set up before the first picture flows, with the boundaries as cut above or the plain
        // grid if the list was empty.
        VideoSegment::forceKeyUnitsAtSegmentStarts(encoder, topology->boundaries(), 0);
        std::vector<GstClockTime> asked;
        GstPad* output = gst_element_get_static_pad(encoder, "src");
        gst_pad_add_probe(output, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, recordKeyUnitRequest, &asked, nullptr);
        GstPad* input = gst_element_get_static_pad(encoder, "sink");
        GstPad* feed = gst_pad_new("feed", GST_PAD_SRC);
        gst_object_ref_sink(feed);
        gst_pad_link(feed, input);
        // The feeding pad is activated by hand, and the state change activates the pads of the
        // identity. Before that either side would refuse what is pushed.
        gst_pad_set_active(feed, TRUE);
        gst_element_set_state(encoder, GST_STATE_PAUSED);
        gst_pad_push_event(feed, gst_event_new_stream_start("pictures"));
        GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420,width=16,height=16,framerate=25/1");
        gst_pad_push_event(feed, gst_event_new_caps(caps));
        gst_caps_unref(caps);
        GstSegment segment;
        // A fresh time segment starts at 0 with rate 1, so running time equals the timestamp, and
        // the expected requests can be written as picture times.
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_pad_push_event(feed, gst_event_new_segment(&segment));
        for (int pass = 0; pass < 2; ++pass)
        {
            if (pass == 1)
            {
                // A flush also throws away the segment event, which therefore has to be sent again
                // before the next picture; stream-start and caps stay. The second pass must yield
                // the same requests as the first, which fails if the count went on.
                asked.clear();
                gst_pad_push_event(feed, gst_event_new_flush_start());
                gst_pad_push_event(feed, gst_event_new_flush_stop(TRUE));
                gst_pad_push_event(feed, gst_event_new_segment(&segment));
            }
            for (double seconds : c.pictures)
            {
                // 16x16 in I420 takes 256 bytes of brightness and 128 of colour.
                GstBuffer* picture = gst_buffer_new_allocate(nullptr, 384, nullptr);
                GST_BUFFER_PTS(picture) = GstClockTime(seconds * GST_SECOND + 0.5);
                // No peer behind the stand-in encoder: the push fails, the probe has run.
                gst_pad_push(feed, picture);
            }
            std::vector<GstClockTime> expected;
            // Rounded exactly like the timestamps above, so the comparison can be exact.
            for (double seconds : c.asked)
                expected.push_back(GstClockTime(seconds * GST_SECOND + 0.5));
            EXPECT_EQ(expected, asked) << "pass " << pass;
        }
        // The element is stopped before the pads around it are released, and it must be in NULL
        // before its last reference goes.
        gst_element_set_state(encoder, GST_STATE_NULL);
        gst_pad_set_active(feed, FALSE);
        gst_object_unref(feed);
        gst_object_unref(input);
        gst_object_unref(output);
        gst_object_unref(encoder);
    }
}
