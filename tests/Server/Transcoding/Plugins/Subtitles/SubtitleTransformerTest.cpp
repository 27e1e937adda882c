// subtitletransformer: the output each kind of peer gets (pass-through, ASS with its header,
// plain text, WebVTT), clipping, GAPs for cues without text, a new choice after a reconfigure
// event, and refused bitmap and WebVTT input.
#include "Server/Subtitles/ASSExporter.h"
#include "Server/Subtitles/ASSStyle.h"
#include "Server/Subtitles/AttributedTextBuffer.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleTransformer.h"
#include "support/GstLogCapture.h"
#include "support/GstTest.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Vantrell::Halvern::Subtitles;

namespace {

// Drives one subtitletransformer element through a GstHarness, with the test acting as both the
// upstream source and the downstream peer. start() fixes the peer's caps and sends the opening
// events; the tests then push buffers built by cue() or attributed() and read the results back
// with pullText(), outputCaps() and gaps(). Buffers and events wait in separate harness queues,
// and reading either one consumes it, so an order of checks matters only within a queue. The
// fixture holds a single harness, which start() replaces whenever it is called again.
const GstClockTime S = GST_SECOND;

std::string bytes(GstBuffer* buffer)
{
    // The string is built from the mapped size, not up to the first NUL, so a trailing NUL in the
    // output takes part in the comparisons. The caller keeps its reference to the buffer.
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    std::string data(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    return data;
}

GstBuffer* cue(const std::string& data, GstClockTime pts, GstClockTime duration)
{
    // Only data.size() bytes are allocated, so no terminator is added: a test that wants one
    // passes withNul(). An empty string gives a buffer of zero bytes, which serves as a cue
    // without text. The caller owns the buffer until gst_harness_push takes it.
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, data.size(), nullptr);
    gst_buffer_fill(buffer, 0, data.data(), data.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = duration;
    return buffer;
}

GstBuffer* attributed(const std::vector<std::pair<TextAttributes, std::string>>& runs, GstClockTime pts,
                      GstClockTime duration)
{
    AttributedText text;
    for (const auto& run : runs)
        text.append(run.first, run.second);
    // The runs are serialised into one buffer in the order given, and the times are set afterwards
    // because they belong to the buffer, not to the text.
    GstBuffer* buffer = attributedTextToBuffer(text);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = duration;
    return buffer;
}

TextAttributes bold()
{
    TextAttributes attributes;
    // The number itself shows up in ASS output as {\b700}, while WebVTT gets a plain <b> tag.
    attributes.setFontWeight(700);
    return attributes;
}

class SubtitleTransformerTest : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        PelloroTest::ensureGstInit();
        ASSERT_TRUE(subtitle_transformer_register());
    }

    // A transformer between input caps and a peer that takes only peerCaps.
    void start(const char* inputCaps, const char* peerCaps, GstClockTime segmentStart = 0)
    {
        // A table test calls start() once per case; the old harness goes first, so no queued
        // buffer, sent caps or cue counter carries over to the next case.
        if (h)
            gst_harness_teardown(h);
        h = gst_harness_new("subtitletransformer");
        // The peer's caps are set before the input caps go in, so the element already meets the
        // restricted peer when it looks for an output form.
        gst_harness_set_sink_caps_str(h, peerCaps);
        // GStreamer expects stream-start, then caps, then segment, all before the first buffer.
        gst_harness_push_event(h, gst_event_new_stream_start("subtitles"));
        GstCaps* caps = gst_caps_from_string(inputCaps);
        gst_harness_push_event(h, gst_event_new_caps(caps));
        // The caps event holds its own reference, so the local one is dropped here.
        gst_caps_unref(caps);
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        // Start and time are set alike, so stream time equals the buffer timestamps. With a
        // segmentStart of 5 s, a buffer lying wholly before 5 s is outside the segment.
        segment.start = segmentStart;
        segment.time = segmentStart;
        gst_harness_push_event(h, gst_event_new_segment(&segment));
    }

    void TearDown() override
    {
        if (h)
            gst_harness_teardown(h);
        h = nullptr;
    }

    // The caps the transformer sent, as text ("" for none).
    std::string outputCaps()
    {
        // This returns a new reference, or null as long as no caps event has reached the peer's
        // pad.
        GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
        if (!caps)
            return "";
        gchar* text = gst_caps_to_string(caps);
        std::string result = text;
        g_free(text);
        gst_caps_unref(caps);
        return result;
    }

    // The next output buffer's bytes and times.
    std::string pullText(GstClockTime* pts = nullptr, GstClockTime* duration = nullptr)
    {
        GstBuffer* buffer = gst_harness_try_pull(h);
        if (!buffer)
            return "<none>";
        if (pts)
            *pts = GST_BUFFER_PTS(buffer);
        if (duration)
            *duration = GST_BUFFER_DURATION(buffer);
        std::string text = bytes(buffer);
        gst_buffer_unref(buffer);
        return text;
    }

    // The GAP events that reached the peer, as "start+duration" in ms.
    std::vector<std::string> gaps()
    {
        std::vector<std::string> found;
        // The loop empties the whole event queue and frees the other kinds too, so a second call
        // finds only events that arrived in between. A GAP at 2 s lasting 1.5 s reads as
        // "2000+1500".
        while (GstEvent* event = gst_harness_try_pull_event(h))
        {
            if (GST_EVENT_TYPE(event) == GST_EVENT_GAP)
            {
                GstClockTime start = 0, duration = 0;
                gst_event_parse_gap(event, &start, &duration);
                found.push_back(std::to_string(start / GST_MSECOND) + "+" + std::to_string(duration / GST_MSECOND));
            }
            gst_event_unref(event);
        }
        return found;
    }

    GstHarness* h = nullptr;
};

std::string withNul(const std::string& text)
{
    // The NUL is made by count because appending the literal "\0" would add nothing: it reads as
    // an empty C string.
    return text + std::string(1, '\0');
}

} // namespace

TEST_F(SubtitleTransformerTest, EachPeerGetsTheFormItTakesAsTabled)
{
    struct Case
    {
        const char* peer;
        std::string caps;
        std::string first;
        std::string second;
    };
    // An exporter with default settings gives the header expected from an element whose ass-style
    // was never set.
    const std::string header = ASSExporter().getPrefix().str();
    // The same two cues take three forms. ASS numbers them 0 and 1 in the first field and writes a
    // line break as \N; plain text drops the bold; WebVTT begins with a newline and puts &lrm; at
    // the start of each line and after a tag. An empty caps entry marks ASS, whose caps carry a
    // whole header and are checked separately.
    const Case cases[] = {
        {"application/x-ass", "", withNul("0,,Default,,0000,0000,0000,,{\\b700}Hello{\\b0} world"),
         withNul("1,,Default,,0000,0000,0000,,two\\Nlines")},
        {"text/x-raw,format=(string)utf8", "text/x-raw, format=(string)utf8", withNul("Hello world"),
         withNul("two\nlines")},
        {"text/x-web-vtt", "text/x-web-vtt", withNul("\n<b>&lrm;Hello</b>&lrm; world"),
         withNul("\n&lrm;two\n&lrm;lines")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.peer);
        start("application/x-attributed-text", c.peer);
        GstBuffer* first = attributed({{bold(), "Hello"}, {TextAttributes(), " world"}}, S, S);
        EXPECT_EQ(gst_harness_push(h, first), GST_FLOW_OK);
        // The second cue starts at 3 s, one second after the first has ended, so the two do not
        // overlap.
        EXPECT_EQ(gst_harness_push(h, attributed({{TextAttributes(), "two\nlines"}}, 3 * S, S)), GST_FLOW_OK);
        GstClockTime pts = 0, duration = 0;
        EXPECT_EQ(pullText(&pts, &duration), c.first);
        EXPECT_EQ(pts, S);
        EXPECT_EQ(duration, S);
        EXPECT_EQ(pullText(), c.second);
        if (!c.caps.empty())
        {
            EXPECT_EQ(outputCaps(), c.caps);
            continue;
        }
        // ASS: the header with its NUL rides in the caps.
        GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
        ASSERT_TRUE(caps);
        const GstStructure* structure = gst_caps_get_structure(caps, 0);
        EXPECT_STREQ(gst_structure_get_name(structure), "application/x-ass");
        const GValue* codecData = gst_structure_get_value(structure, "codec_data");
        ASSERT_TRUE(codecData && GST_VALUE_HOLDS_BUFFER(codecData));
        EXPECT_EQ(bytes(gst_value_get_buffer(codecData)), withNul(header));
        // codecData points into these caps, so the reference is dropped only after the header has
        // been compared.
        gst_caps_unref(caps);
    }
}

TEST_F(SubtitleTransformerTest, InputThePeerTakesPassesUnchangedButClipped)
{
    start("application/x-attributed-text", "application/x-attributed-text", 5 * S);
    GstBuffer* straddling = attributed({{TextAttributes(), "late"}}, 4 * S, 2 * S);
    // The bytes are copied before the push, which gives the buffer away.
    const std::string original = bytes(straddling);
    // This cue spans 3 s to 4 s and ends before the segment starts at 5 s. The push still
    // succeeds, but the first buffer pulled below is already the later cue.
    EXPECT_EQ(gst_harness_push(h, attributed({{TextAttributes(), "early"}}, 3 * S, S)), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_push(h, straddling), GST_FLOW_OK);
    EXPECT_EQ(outputCaps(), "application/x-attributed-text");
    GstClockTime pts = 0, duration = 0;
    EXPECT_EQ(pullText(&pts, &duration), original);
    // The cue ran from 4 s to 6 s. Clipping moves its start to 5 s and leaves 1 s of duration,
    // while the bytes stay the same.
    EXPECT_EQ(pts, 5 * S);
    EXPECT_EQ(duration, S);
    EXPECT_EQ(pullText(), "<none>");
}

TEST_F(SubtitleTransformerTest, TextInputsAreReadByTheirCaps)
{
    struct Case
    {
        const char* input;
        std::string data;
        std::string webvtt; // "" for a GAP
    };
    // The same characters mean different things under different caps: <b> is literal in utf8 and
    // gets escaped, whereas <i> in pango-markup is a tag. Text after a NUL is ignored. In the ASS
    // and SSA lines the eight fields before the text leave no trace in the output. A tag still
    // open at the end of a cue is not closed in the WebVTT.
    const Case cases[] = {
        {"text/x-raw,format=(string)utf8", "a <b>b</b>", "\n&lrm;a &lt;b&gt;b&lt;/b&gt;"},
        {"text/x-raw,format=(string)pango-markup", "a <i>b</i>", "\n&lrm;a <i>&lrm;b"},
        {"text/x-raw,format=(string)pango-markup", withNul("<u>x</u>") + "ignored", "\n<u>&lrm;x"},
        {"application/x-ass", "5,0,Default,,0,0,0,,{\\i1}it{\\i0}", "\n<i>&lrm;it"},
        {"application/x-ssa", "5,0,Default,,0,0,0,,a\\Nb", "\n&lrm;a\n&lrm;b"},
        // A drawing has no text: a GAP of the cue's span instead.
        {"application/x-ass", "5,0,Default,,0,0,0,,{\\p1}m 0 0 l 10 10{\\p0}", ""},
        {"text/x-raw,format=(string)pango-markup", "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.input) + " " + c.data);
        start(c.input, "text/x-web-vtt");
        // The push must succeed for cues without text as well: having nothing to show is not an
        // error.
        EXPECT_EQ(gst_harness_push(h, cue(c.data, 2 * S, 1500 * GST_MSECOND)), GST_FLOW_OK);
        if (c.webvtt.empty())
        {
            EXPECT_EQ(pullText(), "<none>");
            EXPECT_EQ(gaps(), std::vector<std::string>{"2000+1500"});
        }
        else
            EXPECT_EQ(pullText(), withNul(c.webvtt));
    }
}

TEST_F(SubtitleTransformerTest, GapsPassAfterTheCapsAndSegment)
{
    start("application/x-attributed-text", "text/x-web-vtt", 0);
    // No buffer comes first, so the output caps must already be out when the GAP passes.
    EXPECT_TRUE(gst_harness_push_event(h, gst_event_new_gap(S, S)));
    std::vector<std::string> kinds;
    while (GstEvent* event = gst_harness_try_pull_event(h))
    {
        kinds.push_back(GST_EVENT_TYPE_NAME(event));
        gst_event_unref(event);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"stream-start", "caps", "segment", "gap"}));
    EXPECT_EQ(outputCaps(), "text/x-web-vtt");
}

TEST_F(SubtitleTransformerTest, AReconfigureEventChoosesTheOutputAgain)
{
    start("application/x-attributed-text", "application/x-ass");
    EXPECT_EQ(gst_harness_push(h, attributed({{TextAttributes(), "one"}}, S, S)), GST_FLOW_OK);
    EXPECT_EQ(pullText(), withNul("0,,Default,,0000,0000,0000,,one"));
    gst_harness_set_sink_caps_str(h, "text/x-raw,format=(string)utf8");
    // The element keeps running and gets no new input caps, so the second choice has to work from
    // those it received at the start.
    EXPECT_TRUE(gst_harness_push_upstream_event(h, gst_event_new_reconfigure()));
    EXPECT_EQ(gst_harness_push(h, attributed({{TextAttributes(), "two"}}, 2 * S, S)), GST_FLOW_OK);
    EXPECT_EQ(pullText(), withNul("two"));
    EXPECT_EQ(outputCaps(), "text/x-raw, format=(string)utf8");
}

TEST_F(SubtitleTransformerTest, TheStylePropertyIsCopied)
{
    start("application/x-attributed-text", "application/x-ass");
    ASSStyle style;
    style.primaryColour = Color(255, 0, 0);
    style.fontName = "Liberation Sans";
    // The style is set after the input caps have gone in, yet the header that the peer ends up
    // with must still carry it.
    g_object_set(h->element, "ass-style", &style, nullptr);
    // Changing the caller's object afterwards must not show in the element, which it would if only
    // the pointer were kept.
    style.fontName = "changed afterwards";
    // Setting null does not clear the style: the earlier copy is read back just below.
    g_object_set(h->element, "ass-style", nullptr, nullptr);
    gpointer own = nullptr;
    g_object_get(h->element, "ass-style", &own, nullptr);
    ASSERT_TRUE(own && own != &style);
    EXPECT_EQ(static_cast<ASSStyle*>(own)->fontName.str(), "Liberation Sans");
    EXPECT_EQ(gst_harness_push(h, attributed({{TextAttributes(), "x"}}, S, S)), GST_FLOW_OK);
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    ASSERT_TRUE(caps);
    const GValue* codecData = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
    ASSERT_TRUE(codecData);
    // ASS writes colours as alpha, blue, green, red, so Color(255, 0, 0) becomes &H000000FF with
    // the red in the last two digits.
    EXPECT_NE(bytes(gst_value_get_buffer(codecData)).find("Style:Default,Liberation Sans,38,&H000000FF,"),
              std::string::npos);
    gst_caps_unref(caps);
}

TEST_F(SubtitleTransformerTest, InputThatCanOnlyPassThroughIsRefusedElsewhere)
{
    const char* inputs[] = {"subpicture/x-pgs", "subpicture/x-dvd", "text/x-web-vtt"};
    for (const char* input : inputs)
    {
        SCOPED_TRACE(input);
        // The capture is in place before start(), so a warning raised by the caps event counts as
        // well as one raised by the buffer.
        PelloroTest::GstLogCapture log("subtitletransformer", GST_LEVEL_WARNING);
        start(input, "application/x-ass");
        EXPECT_EQ(gst_harness_push(h, cue("data", S, S)), GST_FLOW_ERROR);
        EXPECT_EQ(pullText(), "<none>");
        const std::vector<std::string> lines = log.lines();
        ASSERT_FALSE(lines.empty());
        // The first warning has to name the refused input type, so that a log shows which stream
        // failed.
        EXPECT_NE(lines.front().find(input), std::string::npos) << lines.front();
    }
    // A peer that takes the bitmaps gets them unchanged.
    start("subpicture/x-dvd", "subpicture/x-dvd");
    EXPECT_EQ(gst_harness_push(h, cue("spu", S, S)), GST_FLOW_OK);
    // Passed-through data gets no NUL appended, unlike the converted texts above.
    EXPECT_EQ(pullText(), "spu");
}
