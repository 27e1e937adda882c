// The renderer base's pairing of video frames and subtitles, through GstHarness on a test-only
// subclass that records what the base hands it: frames never wait on an unlinked subtitle pad,
// future subtitles stay held, a frame waits for a GAP, EOS or flush, overlapping subtitles all
// reach one frame, "enabled" and non-TIME segments.
#include "Server/Transcoding/Plugins/Subtitles/BaseSubRenderer.h"
#include "support/GstLogCapture.h"
#include "support/GstTest.h"
#include "support/Wait.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the base called, in order: "sub <S0 ms>-<S1 ms>" and "video <V0 ms>".
struct Calls
{
    std::mutex mutex; // guards list
    std::vector<std::string> list;

    // Subtitle buffers can arrive on a thread other than the one pushing video, as in the overlap
    // test, so the append is locked.
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(call);
    }

    // Swapping empties the list under the lock, so each call returns just what was recorded since
    // the one before. SetUp uses this to throw away what an earlier test left behind.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> result;
        result.swap(list);
        return result;
    }
};

// The recording callbacks are plain functions without user data, so they share one process-wide
// object. It outlives every test, which is why each test starts by emptying it.
Calls& calls()
{
    static Calls instance;
    return instance;
}

// Integer division cuts off anything below a millisecond; 1500 * GST_MSECOND becomes "1500".
std::string ms(GstClockTime time)
{
    return std::to_string(time / GST_MSECOND);
}

// The buffer goes back to the base as it came. The logged start is running time, not PTS: the
// segment test pushes a frame at 11 s into a segment starting at 10 s and expects "video 1000".
GstBuffer* recordVideo(BaseSubRenderer*, GstBuffer* buffer, GstClockTime start, GstClockTime)
{
    calls().add("video " + ms(start));
    return buffer;
}

void recordSubtitle(BaseSubRenderer*, GstBuffer*, GstClockTime start, GstClockTime stop)
{
    calls().add("sub " + ms(start) + "-" + ms(stop));
}

GstStaticPadTemplate videoTemplate =
    GST_STATIC_PAD_TEMPLATE("video_sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
GstStaticPadTemplate srcTemplate =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
GstStaticPadTemplate subtitleTemplate =
    GST_STATIC_PAD_TEMPLATE("subtitle_sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("application/x-ass"));

// GLib runs this once, when the class is first created, so the templates and the two callbacks
// hold for every instance made by the tests.
void recorderClassInit(gpointer klass, gpointer)
{
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &videoTemplate);
    gst_element_class_add_static_pad_template(element, &srcTemplate);
    gst_element_class_add_static_pad_template(element, &subtitleTemplate);
    gst_element_class_set_static_metadata(element, "recording renderer", "Overlay", "test subclass", "tests");
    BaseSubRendererClass* base = BASE_SUB_RENDERER_CLASS(klass);
    base->process_video_buffer = recordVideo;
    base->process_subtitle_buffer = recordSubtitle;
}

// A type name can be registered only once per process, so the result is kept in a static. The
// subclass adds no fields, and therefore takes its class and instance sizes from the base by
// query.
GType recorderType()
{
    static GType type = 0;
    if (!type)
    {
        GTypeQuery query;
        g_type_query(BASE_TYPE_SUB_RENDERER, &query);
        GTypeInfo info = {};
        info.class_size = guint16(query.class_size);
        info.class_init = recorderClassInit;
        info.instance_size = guint16(query.instance_size);
        type = g_type_register_static(BASE_TYPE_SUB_RENDERER, "PelloroTestRecordingRenderer", &info, GTypeFlags(0));
    }
    return type;
}

// The recording callbacks look at times and never at the bytes, so the contents only need to
// exist. The caller owns the result until it hands it to gst_harness_push, which takes it over.
GstBuffer* timed(GstClockTime start, GstClockTime duration)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
    gst_buffer_memset(buffer, 0, 0x20, 16);
    GST_BUFFER_PTS(buffer) = start;
    GST_BUFFER_DURATION(buffer) = duration;
    return buffer;
}

// One frame at the 25/1 of the caps set in SetUp: 1 s / 25 = 40 ms. The test of a missing duration
// relies on the two agreeing.
const GstClockTime FRAME = 40 * GST_MSECOND;

class BaseSubRendererTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PelloroTest::ensureGstInit();
        calls().take();
        // A new element has a floating reference. Sinking it gives the fixture a reference of its
        // own, which keeps the element alive while harnesses come and go and is dropped last in
        // TearDown.
        element = GST_ELEMENT(gst_object_ref_sink(g_object_new(recorderType(), nullptr)));
        video = gst_harness_new_with_element(element, "video_sink", "src");
        gst_harness_set_src_caps_str(video, "video/x-raw,format=I420,width=64,height=48,framerate=25/1");
    }

    // Kept out of SetUp so that a test can leave the subtitle pad unlinked. This second harness
    // wraps the same element and only feeds it; output is read through the video harness.
    void linkSubtitles()
    {
        subtitles = gst_harness_new_with_element(element, "subtitle_sink", nullptr);
        gst_harness_set_src_caps_str(subtitles, "application/x-ass");
    }

    // The pointers are not cleared here. SetUp overwrites element and video but not subtitles, so
    // a test that runs this by hand must null subtitles itself, or a harness already freed could
    // be torn down again.
    void TearDown() override
    {
        if (subtitles)
            gst_harness_teardown(subtitles);
        gst_harness_teardown(video);
        gst_object_unref(element);
    }

    BaseSubRenderer* renderer() { return BASE_SUB_RENDERER(element); }

    // The streaming threads change this field, so it is read under the element's object lock.
    bool holdsSubtitle()
    {
        GST_OBJECT_LOCK(element);
        const bool held = renderer()->subtitle_pending != nullptr;
        GST_OBJECT_UNLOCK(element);
        return held;
    }

    GstElement* element = nullptr;
    GstHarness* video = nullptr;
    GstHarness* subtitles = nullptr;
};

} // namespace

TEST_F(BaseSubRendererTest, AnUnlinkedSubtitlePadNeverHoldsVideoBack)
{
    // The pushes run on the test's own thread: if the base waited for subtitles here, the test
    // would hang instead of failing an expectation.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(gst_harness_push(video, timed(i * FRAME, FRAME)), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_buffers_received(video), 3u);
    EXPECT_EQ(calls().take(), (std::vector<std::string>{"video 0", "video 40", "video 80"}));
}

TEST_F(BaseSubRendererTest, AFutureSubtitleStaysHeldWhileEarlierFramesPass)
{
    linkSubtitles();
    ASSERT_EQ(gst_harness_push(subtitles, timed(10 * GST_SECOND, 2 * GST_SECOND)), GST_FLOW_OK);
    // This frame ends at 5.04 s, long before the subtitle starts at 10 s. The held subtitle
    // already proves that nothing is due earlier, so the frame passes without waiting.
    EXPECT_EQ(gst_harness_push(video, timed(5 * GST_SECOND, FRAME)), GST_FLOW_OK);
    EXPECT_TRUE(holdsSubtitle());
    // drawn on the first frame it overlaps, then the later frames are covered by its end
    EXPECT_EQ(gst_harness_push(video, timed(10 * GST_SECOND, FRAME)), GST_FLOW_OK);
    EXPECT_FALSE(holdsSubtitle());
    // No further subtitle was pushed and none is held, yet the frame at 11 s to 11.04 s does not
    // wait, because the last subtitle reaches to 12 s.
    EXPECT_EQ(gst_harness_push(video, timed(11 * GST_SECOND, FRAME)), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_buffers_received(video), 3u);
    EXPECT_EQ(calls().take(), (std::vector<std::string>{"video 5000", "sub 10000-12000", "video 10000", "video 11000"}));
}

TEST_F(BaseSubRendererTest, AFrameWaitsUntilTheSubtitleStreamCoversIt)
{
    struct Case
    {
        const char* what;
        // Null stands for the flush case, which acts on the video pad and not on the subtitle
        // harness.
        std::function<void(GstHarness*)> release;
        GstFlowReturn result;
        unsigned received;
    };
    const Case cases[] = {
        {"GAP", [](GstHarness* h) { gst_harness_push_event(h, gst_event_new_gap(0, GST_SECOND)); }, GST_FLOW_OK, 1},
        {"EOS", [](GstHarness* h) { gst_harness_push_event(h, gst_event_new_eos()); }, GST_FLOW_OK, 1},
        {"subtitle buffer", [](GstHarness* h) { gst_harness_push(h, timed(0, GST_SECOND)); }, GST_FLOW_OK, 1},
        {"flush on the video pad", nullptr, GST_FLOW_FLUSHING, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case needs an element that has seen no subtitles. The first round discards the one
        // gtest's own SetUp made.
        TearDown();
        subtitles = nullptr;
        SetUp();
        linkSubtitles();
        // The capture must exist before the push starts, or the message that shows the frame
        // waiting could be missed.
        PelloroTest::GstLogCapture log("basesubrenderer", GST_LEVEL_LOG);
        GstFlowReturn result = GST_FLOW_ERROR;
        // The push blocks until the case releases it, so it needs its own thread. Its result may
        // be read only after join(), which orders the write before the read.
        std::thread pusher([&] { result = gst_harness_push(video, timed(0, FRAME)); });
        const bool waiting = PelloroTest::waitUntil([&] {
            const auto lines = log.lines();
            return std::find(lines.begin(), lines.end(), "Waiting for subtitle buffer") != lines.end();
        });
        // EXPECT and not ASSERT: returning here would destroy a std::thread that is still
        // joinable, which terminates the program.
        EXPECT_TRUE(waiting);
        EXPECT_EQ(gst_harness_buffers_received(video), 0u);
        // The flush goes straight to the element's video pad, the peer of the harness's source
        // pad. The blocked push then returns FLUSHING and its frame is never delivered.
        if (c.release)
            c.release(subtitles);
        else
            gst_pad_send_event(GST_PAD_PEER(video->srcpad), gst_event_new_flush_start());
        pusher.join();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(gst_harness_buffers_received(video), c.received);
    }
}

TEST_F(BaseSubRendererTest, OverlappingSubtitlesAreBothDrawnOnOneFrame)
{
    linkSubtitles();
    ASSERT_EQ(gst_harness_push(subtitles, timed(0, 2 * GST_SECOND)), GST_FLOW_OK);
    // the second waits for the holding place on its own thread
    std::thread second([&] { gst_harness_push(subtitles, timed(1 * GST_SECOND, 2 * GST_SECOND)); });
    // The frame may go only once the second push is blocked behind the first subtitle; otherwise
    // the result would depend on which thread runs first.
    ASSERT_TRUE(PelloroTest::waitUntil([&] {
        GST_OBJECT_LOCK(element);
        const bool waiting = renderer()->subtitle_waiting;
        GST_OBJECT_UNLOCK(element);
        return waiting;
    }));
    // The frame covers 1.5 s to 1.54 s, inside both 0-2 s and 1-3 s. Taking the first subtitle
    // frees the holding place, the second moves in, and both are recorded before the frame.
    EXPECT_EQ(gst_harness_push(video, timed(1500 * GST_MSECOND, FRAME)), GST_FLOW_OK);
    second.join();
    EXPECT_EQ(calls().take(), (std::vector<std::string>{"sub 0-2000", "sub 1000-3000", "video 1500"}));
}

TEST_F(BaseSubRendererTest, DisabledRenderingPassesVideoUnchanged)
{
    linkSubtitles();
    g_object_set(element, "enabled", FALSE, nullptr);
    ASSERT_EQ(gst_harness_push(subtitles, timed(0, 2 * GST_SECOND)), GST_FLOW_OK);
    GstBuffer* in = timed(GST_SECOND, FRAME);
    // The push takes over one reference. The extra one keeps the buffer alive, so comparing
    // pointers afterwards cannot match a new buffer at a reused address.
    gst_buffer_ref(in);
    EXPECT_EQ(gst_harness_push(video, in), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(video);
    EXPECT_EQ(out, in);
    gst_buffer_unref(out);
    gst_buffer_unref(in);
    // The subtitle overlaps the frame at 1 s, yet it stays held and neither callback runs while
    // rendering is off.
    EXPECT_TRUE(holdsSubtitle());
    EXPECT_TRUE(calls().take().empty());
}

TEST_F(BaseSubRendererTest, SegmentsOutsideTimeAreRefusedOnSubtitlesAndIgnoredOnVideo)
{
    linkSubtitles();
    GstSegment bytes;
    gst_segment_init(&bytes, GST_FORMAT_BYTES);
    // Sending directly to the element's pad makes the return value the element's own answer.
    EXPECT_FALSE(gst_pad_send_event(GST_PAD_PEER(subtitles->srcpad), gst_event_new_segment(&bytes)));

    // the video segment starts at 10 s: frames keep that running time after a BYTES segment
    GstSegment time;
    gst_segment_init(&time, GST_FORMAT_TIME);
    time.start = 10 * GST_SECOND;
    time.time = 10 * GST_SECOND;
    ASSERT_TRUE(gst_harness_push_event(video, gst_event_new_segment(&time)));
    // Empties the harness's event queue, so that the next event pulled is the BYTES segment pushed
    // below.
    while (GstEvent* event = gst_harness_try_pull_event(video))
        gst_event_unref(event);
    EXPECT_TRUE(gst_harness_push_event(video, gst_event_new_segment(&bytes)));
    GstEvent* forwarded = gst_harness_try_pull_event(video);
    ASSERT_TRUE(forwarded);
    ASSERT_EQ(GST_EVENT_TYPE(forwarded), GST_EVENT_SEGMENT);
    const GstSegment* seen = nullptr;
    // The parsed segment belongs to the event, so its format is checked before the event is
    // released.
    gst_event_parse_segment(forwarded, &seen);
    EXPECT_EQ(seen->format, GST_FORMAT_BYTES);
    gst_event_unref(forwarded);

    // Ends the subtitle stream, or the frame below would wait for it. Its running time is 11 s -
    // 10 s = 1 s, hence "video 1000"; had the BYTES segment replaced the TIME one, that would not
    // hold.
    gst_harness_push_event(subtitles, gst_event_new_eos());
    EXPECT_EQ(gst_harness_push(video, timed(11 * GST_SECOND, FRAME)), GST_FLOW_OK);
    EXPECT_EQ(calls().take(), (std::vector<std::string>{"video 1000"}));
}

TEST_F(BaseSubRendererTest, BuffersWithoutTimesAreDropped)
{
    linkSubtitles();
    GstBuffer* noPts = timed(0, FRAME);
    GST_BUFFER_PTS(noPts) = GST_CLOCK_TIME_NONE;
    // A dropped buffer still returns OK, so upstream keeps running. No subtitle has arrived yet,
    // which shows that the drop comes before any waiting.
    EXPECT_EQ(gst_harness_push(video, noPts), GST_FLOW_OK);
    GstBuffer* noDuration = timed(0, 0);
    GST_BUFFER_DURATION(noDuration) = GST_CLOCK_TIME_NONE;
    EXPECT_EQ(gst_harness_push(subtitles, noDuration), GST_FLOW_OK);
    EXPECT_FALSE(holdsSubtitle());
    // a frame without duration takes one frame at the caps' 25/1
    gst_harness_push_event(subtitles, gst_event_new_gap(0, GST_SECOND));
    GstBuffer* frame = timed(0, 0);
    GST_BUFFER_DURATION(frame) = GST_CLOCK_TIME_NONE;
    EXPECT_EQ(gst_harness_push(video, frame), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(video);
    ASSERT_TRUE(out);
    EXPECT_EQ(GST_BUFFER_DURATION(out), FRAME);
    gst_buffer_unref(out);
    gst_harness_push_event(video, gst_event_new_eos());
    // Once EOS has gone through the video pad, a further frame is refused with GST_FLOW_EOS.
    EXPECT_EQ(gst_harness_push(video, timed(FRAME, FRAME)), GST_FLOW_EOS);
}
