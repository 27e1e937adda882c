// subtitlesource: pacing of cues and GAP events against the video, clipping to the video's
// segment, frame-numbered data, seeks and the end of stream. The video side is driven by a
// GstHarness; the subtitle side by a recording pad that keeps events and cues in one order.
#include "Server/Subtitles/AttributedTextBuffer.h"
#include "Server/Subtitles/SubtitleData.h"
#include "Server/Subtitles/SubtitleParsers.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleSource.h"
#include "support/GstLogCapture.h"
#include "support/GstTest.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Halvern::Subtitles::SubtitleData;

namespace {

const GstClockTime MS = GST_MSECOND;
const GstClockTime S = GST_SECOND;

// One item seen on "subtitle_src".
struct Item
{
    std::string kind; // "caps", "segment", "gap", "cue", "eos", "flush-start", "flush-stop", "stream-start"
    // Stays invalid for items that carry no time, and describe() then leaves it out. A segment
    // sets only the start.
    GstClockTime start = GST_CLOCK_TIME_NONE;
    GstClockTime duration = GST_CLOCK_TIME_NONE;
    std::string detail; // caps text, cue text
};

// Gives the compact form the tests compare: a GAP at 12 s lasting half a second reads "gap
// 12000+500", and an item without times is just its kind. Parts of a millisecond are cut off.
std::string describe(const Item& item)
{
    std::string text = item.kind;
    if (GST_CLOCK_TIME_IS_VALID(item.start))
        text += " " + std::to_string(item.start / MS);
    if (GST_CLOCK_TIME_IS_VALID(item.duration))
        text += "+" + std::to_string(item.duration / MS);
    return text;
}

// A sink pad linked to "subtitle_src" that records what arrives, in order.
class Recorder
{
public:
    // The pad's private pointer leads the static callbacks back to this object, and the pad is
    // active before it is linked, since an inactive pad refuses data. The element's pad is looked
    // up with a reference of its own, which is dropped once linked.
    explicit Recorder(GstElement* source)
    {
        _pad = gst_pad_new("recorder", GST_PAD_SINK);
        gst_object_ref_sink(_pad);
        gst_pad_set_element_private(_pad, this);
        gst_pad_set_chain_function(_pad, &Recorder::chain);
        gst_pad_set_event_function(_pad, &Recorder::event);
        gst_pad_set_active(_pad, TRUE);
        GstPad* src = gst_element_get_static_pad(source, "subtitle_src");
        gst_pad_link(src, _pad);
        gst_object_unref(src);
    }

    // Deactivating first makes the pad refuse further data, so no callback starts on a recorder
    // that is going away.
    ~Recorder()
    {
        gst_pad_set_active(_pad, FALSE);
        gst_object_unref(_pad);
    }

    // Called with every item as it arrives, on the task's thread.
    std::function<void(const Item&)> onItem;

    // Returns false on timeout. The condition runs with _mutex held and gets the list passed in;
    // it must not call items(), clear() or waitFor() itself, because the mutex is not recursive.
    bool waitFor(const std::function<bool(const std::vector<Item>&)>& condition, int seconds = 20)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return condition(_items); });
    }

    // A copy, so a test can walk through it while the source's task goes on adding items.
    std::vector<Item> items()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _items;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _items.clear();
    }

private:
    // The callback runs before the item is stored and outside the lock. So once a waiting test
    // sees an item, its check has already been made, and the callback may take a lock of its own
    // without a deadlock against _mutex.
    void add(const Item& item)
    {
        if (onItem)
            onItem(item);
        std::lock_guard<std::mutex> lock(_mutex);
        _items.push_back(item);
        _changed.notify_all();
    }

    // The chain function owns the buffer, so times and text are copied out before it is released.
    // The answer is always OK, so the recorder never makes the source stop.
    static GstFlowReturn chain(GstPad* pad, GstObject*, GstBuffer* buffer)
    {
        Item item;
        item.kind = "cue";
        item.start = GST_BUFFER_PTS(buffer);
        item.duration = GST_BUFFER_DURATION(buffer);
        item.detail = Vantrell::Halvern::Subtitles::attributedTextFromBuffer(buffer).text().str();
        gst_buffer_unref(buffer);
        static_cast<Recorder*>(gst_pad_get_element_private(pad))->add(item);
        return GST_FLOW_OK;
    }

    // Parsed caps and segments belong to the event, so what is needed from them is copied before
    // the event is released at the end. Kinds without a case of their own keep GStreamer's name,
    // so an unexpected event shows up in a compared sequence.
    static gboolean event(GstPad* pad, GstObject*, GstEvent* event)
    {
        Item item;
        switch (GST_EVENT_TYPE(event))
        {
        case GST_EVENT_CAPS:
        {
            GstCaps* caps = nullptr;
            gst_event_parse_caps(event, &caps);
            gchar* text = gst_caps_to_string(caps);
            item.kind = "caps";
            item.detail = text;
            g_free(text);
            break;
        }
        case GST_EVENT_SEGMENT:
        {
            const GstSegment* segment = nullptr;
            gst_event_parse_segment(event, &segment);
            item.kind = "segment";
            item.start = segment->start;
            break;
        }
        case GST_EVENT_GAP:
            item.kind = "gap";
            gst_event_parse_gap(event, &item.start, &item.duration);
            break;
        case GST_EVENT_EOS:
            item.kind = "eos";
            break;
        case GST_EVENT_FLUSH_START:
            item.kind = "flush-start";
            break;
        case GST_EVENT_FLUSH_STOP:
            item.kind = "flush-stop";
            break;
        case GST_EVENT_STREAM_START:
            item.kind = "stream-start";
            break;
        default:
            item.kind = GST_EVENT_TYPE_NAME(event);
            break;
        }
        gst_event_unref(event);
        static_cast<Recorder*>(gst_pad_get_element_private(pad))->add(item);
        return TRUE;
    }

    GstPad* _pad;
    std::mutex _mutex; // guards _items
    std::condition_variable _changed;
    std::vector<Item> _items;
};

// Without a start, an item of that kind at any time matches.
bool has(const std::vector<Item>& items, const std::string& kind, GstClockTime start = GST_CLOCK_TIME_NONE)
{
    for (const Item& item : items)
        if (item.kind == kind && (!GST_CLOCK_TIME_IS_VALID(start) || item.start == start))
            return true;
    return false;
}

// Attributed-text cues in nanoseconds, or in frames.
AutoPtr<SubtitleData> track(const std::vector<std::pair<GstClockTime, GstClockTime>>& cues,
                            SubtitleData::TimestampUnit unit = SubtitleData::Nanoseconds)
{
    AutoPtr<SubtitleData> data(new SubtitleData("application/x-attributed-text", nullptr, unit));
    int n = 0;
    for (const auto& cue : cues)
    {
        Vantrell::Halvern::Subtitles::AttributedText text;
        // The number counts every entry, including those without a time, so the text tells which
        // entry of the list a recorded cue came from.
        text.append(Vantrell::Halvern::Subtitles::TextAttributes(), "cue " + std::to_string(++n));
        GstBuffer* buffer = Vantrell::Halvern::Subtitles::attributedTextToBuffer(text);
        // With the Frames unit these two fields hold frame numbers, not nanoseconds, until the
        // source converts them.
        GST_BUFFER_PTS(buffer) = cue.first;
        GST_BUFFER_DURATION(buffer) = cue.second;
        data->cues()->push_back(buffer);
    }
    return data;
}

class SubtitleSourceTest : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        PelloroTest::ensureGstInit();
        ASSERT_TRUE(subtitle_source_register());
    }

    // The data and the recorder come before the first event: the recorder then sees stream-start
    // and caps too, and frame numbers can be converted when the video caps arrive. No segment is
    // sent, so each test picks its own starting point.
    void start(const AutoPtr<SubtitleData>& data, const char* videoCaps = "video/x-raw,format=I420,width=64,"
                                                                          "height=48,framerate=25/1")
    {
        element = gst_element_factory_make("subtitlesource", nullptr);
        ASSERT_TRUE(element);
        if (data)
            g_object_set(element, "subtitle", data.get(), nullptr);
        recorder.reset(new Recorder(element));
        video = gst_harness_new_with_element(element, "video_sink", "video_src");
        gst_harness_play(video);
        gst_harness_push_event(video, gst_event_new_stream_start("video"));
        GstCaps* caps = gst_caps_from_string(videoCaps);
        gst_harness_push_event(video, gst_event_new_caps(caps));
        gst_caps_unref(caps);
    }

    // Setting start and time alike makes stream time equal the PTS, while running time counts from
    // 0 at the given position.
    void segment(GstClockTime time)
    {
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        segment.start = time;
        segment.time = time;
        gst_harness_push_event(video, gst_event_new_segment(&segment));
    }

    // The buffer has no payload; its PTS is what moves the limit for subtitles forward.
    void videoAt(GstClockTime pts)
    {
        GstBuffer* buffer = gst_buffer_new();
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DURATION(buffer) = 40 * MS;
        EXPECT_EQ(gst_harness_push(video, buffer), GST_FLOW_OK);
    }

    // The order downstream of a flushing seek: the flush stops what is under way, its end resets
    // running time, and the new segment gives the position to go on from.
    void seek(GstClockTime time)
    {
        gst_harness_push_event(video, gst_event_new_flush_start());
        gst_harness_push_event(video, gst_event_new_flush_stop(TRUE));
        segment(time);
    }

    void TearDown() override
    {
        if (video)
            gst_harness_teardown(video);
        recorder.reset();
        if (element)
            gst_object_unref(element);
    }

    GstElement* element = nullptr;
    GstHarness* video = nullptr;
    std::unique_ptr<Recorder> recorder;
};

// The items from the first segment on, as text.
std::vector<std::string> sequence(const std::vector<Item>& items, size_t limit)
{
    std::vector<std::string> out;
    bool started = false;
    for (const Item& item : items)
    {
        started = started || item.kind == "segment";
        if (started && out.size() < limit)
            out.push_back(describe(item));
    }
    return out;
}

} // namespace

TEST_F(SubtitleSourceTest, CuesAndGapsFollowTheSegmentAsTabled)
{
    struct Case
    {
        const char* name;
        GstClockTime segmentTime;
        std::vector<std::string> expected;
    };
    std::vector<std::string> fromZero = {"segment 0"};
    // Twenty GAP events of half a second, from 0 to 9.5 s, fill the time before the first cue at
    // 10 s.
    for (int t = 0; t < 10000; t += 500)
        fromZero.push_back("gap " + std::to_string(t) + "+500");
    // After the cue ends at 12 s the gaps go on in half seconds, but the one at 13 s lasts only
    // 200 ms, because the next cue starts at 13.2 s. Gaps start again from that cue's end at 14.2
    // s.
    for (const char* s : {"cue 10000+2000", "gap 12000+500", "gap 12500+500", "gap 13000+200", "cue 13200+1000",
                          "gap 14200+500"})
        fromZero.push_back(s);
    const Case cases[] = {
        {"from the start", 0, fromZero},
        // The first cue straddles the segment's time: it starts there, shortened.
        {"straddling", 10500 * MS, {"segment 10500", "cue 10500+1500", "gap 12000+500", "gap 12500+500",
                                    "gap 13000+200", "cue 13200+1000", "gap 14200+500"}},
        // The first cue ends before it: never sent.
        {"after the first cue", 12500 * MS, {"segment 12500", "gap 12500+500", "gap 13000+200", "cue 13200+1000",
                                             "gap 14200+500", "gap 14700+500"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        // Cleared because TearDown leaves them dangling: if start() stopped early, the next
        // TearDown would release the old harness again.
        element = nullptr;
        video = nullptr;
        // The cue without a time is passed over.
        start(track({{10 * S, 2 * S}, {GST_CLOCK_TIME_NONE, S}, {13200 * MS, S}}));
        segment(c.segmentTime);
        // A video 60 s further on puts the 5 s limit beyond everything listed, so the order is
        // tested without any pacing.
        videoAt(c.segmentTime + 60 * S);
        // sequence() never returns more than its limit, so this waits until exactly the expected
        // number of items is there.
        ASSERT_TRUE(recorder->waitFor([&](const std::vector<Item>& items) {
            return sequence(items, c.expected.size()).size() >= c.expected.size();
        }));
        EXPECT_EQ(sequence(recorder->items(), c.expected.size()), c.expected);
        const std::vector<Item> items = recorder->items();
        ASSERT_GE(items.size(), 2u);
        EXPECT_EQ(items[0].kind, "stream-start");
        EXPECT_EQ(items[1].kind, "caps");
        EXPECT_EQ(items[1].detail, "application/x-attributed-text");
    }
}

TEST_F(SubtitleSourceTest, ACueWithoutATimeIsSkippedWithAWarning)
{
    PelloroTest::GstLogCapture log("subtitlesource", GST_LEVEL_WARNING);
    // The second cue lacks a start and the third a duration; either is enough to be skipped. The
    // fourth must still arrive, which shows that the task goes on past them.
    start(track({{S, S}, {GST_CLOCK_TIME_NONE, S}, {3 * S, GST_CLOCK_TIME_NONE}, {4 * S, S}}));
    segment(0);
    videoAt(30 * S);
    ASSERT_TRUE(recorder->waitFor([](const std::vector<Item>& items) { return has(items, "cue", 4 * S); }));
    std::vector<std::string> cues;
    for (const Item& item : recorder->items())
        if (item.kind == "cue")
            cues.push_back(item.detail + " at " + std::to_string(item.start / MS));
    EXPECT_EQ(cues, (std::vector<std::string>{"cue 1 at 1000", "cue 4 at 4000"}));
    int warnings = 0;
    for (const std::string& line : log.lines())
        warnings += line == "Subtitle buffer has invalid PTS or duration, skipping." ? 1 : 0;
    // A minimum and not an exact count: two cues are bad, and the test leaves open whether one is
    // reported more than once.
    EXPECT_GE(warnings, 2);
}

TEST_F(SubtitleSourceTest, HeldVideoHoldsTheSubtitlesFiveSecondsAhead)
{
    std::mutex mutex;
    GstClockTime allowed = 0; // the video's running time plus 5 s, raised before each buffer
    std::vector<std::string> violations;
    start(track({{2 * S, S}, {9 * S, S}}));
    // Set before the first segment, since the task reads it without a lock once items flow. The
    // check is strict, so an item exactly at the limit is fine.
    recorder->onItem = [&](const Item& item) {
        std::lock_guard<std::mutex> lock(mutex);
        if ((item.kind == "gap" || item.kind == "cue") && item.start > allowed)
            violations.push_back(describe(item));
    };
    // The segment starts the task with the video at 0: up to 5 s may go before any buffer.
    {
        std::lock_guard<std::mutex> lock(mutex);
        allowed = 5 * S;
    }
    segment(0);
    videoAt(0);
    // Equal is not too far: the item at 5 s still goes, then the task waits.
    ASSERT_TRUE(recorder->waitFor([](const std::vector<Item>& items) { return has(items, "gap", 5 * S); }));
    // Each step has an item exactly at the new limit: 1 s releases the gap at 6 s, 4 s the cue at
    // 9 s, and 5 s the gap at 10 s, where that cue ends.
    for (GstClockTime video_pts : {1 * S, 4 * S, 5 * S})
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Raised before the push, because the task may send newly allowed items before the
            // push returns.
            allowed = video_pts + 5 * S;
        }
        videoAt(video_pts);
        ASSERT_TRUE(recorder->waitFor([&](const std::vector<Item>& items) {
            for (const Item& item : items)
                if (item.start == video_pts + 5 * S)
                    return true;
            return false;
        })) << "released up to " << video_pts + 5 * S;
    }
    // The task may still be delivering, so the list is read under the lock its callback uses.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(violations.empty()) << violations.front();
    EXPECT_TRUE(has(recorder->items(), "cue", 9 * S));
}

TEST_F(SubtitleSourceTest, VideoEndOfStreamEndsTheGapsWithEos)
{
    start(track({{S, S}}));
    segment(0);
    videoAt(3 * S);
    // The video at 3 s puts the limit at 8 s, and a gap starts exactly there: counting from the
    // cue's end at 2 s, 2 + 12 * 0.5 = 8.
    ASSERT_TRUE(recorder->waitFor([](const std::vector<Item>& items) { return has(items, "gap", 8 * S); }));
    gst_harness_push_event(video, gst_event_new_eos());
    ASSERT_TRUE(recorder->waitFor([](const std::vector<Item>& items) { return has(items, "eos"); }));
    const std::vector<Item> items = recorder->items();
    // EOS comes last, with no gap sent after it.
    EXPECT_EQ(items.back().kind, "eos");
    // Trailing gaps are 0.5 s each, from the end of the last cue, none past 5 s ahead.
    GstClockTime expected = 2 * S;
    for (const Item& item : items)
    {
        // Skips the gaps before the cue; only the row after its end has to be without holes.
        if (item.kind != "gap" || item.start < 2 * S)
            continue;
        EXPECT_EQ(item.start, expected);
        EXPECT_EQ(item.duration, 500 * MS);
        EXPECT_LE(item.start, 8 * S);
        expected += 500 * MS;
    }
}

TEST_F(SubtitleSourceTest, WithoutDataAnEmptyTrackStillFlows)
{
    // With an empty pointer the property is never set. The source must still send caps, a segment
    // and gaps, or downstream would wait for a stream that never starts.
    start(AutoPtr<SubtitleData>());
    segment(0);
    videoAt(0);
    ASSERT_TRUE(recorder->waitFor([](const std::vector<Item>& items) { return has(items, "gap", 5 * S); }));
    gst_harness_push_event(video, gst_event_new_eos());
    ASSERT_TRUE(recorder->waitFor([](const std::vector<Item>& items) { return has(items, "eos"); }));
    const std::vector<Item> items = recorder->items();
    // Index 0 is the stream-start event. Caps must come before the segment even though there is no
    // data to name a format.
    EXPECT_EQ(items[1].kind, "caps");
    EXPECT_EQ(items[1].detail, "application/x-attributed-text");
    EXPECT_EQ(items[2].kind, "segment");
    EXPECT_FALSE(has(items, "cue"));
}

TEST_F(SubtitleSourceTest, FrameNumbersBecomeTimesAtTheVideoFrameRate)
{
    struct Case
    {
        const char* caps;
        GstClockTime pts;
        GstClockTime duration;
        SubtitleData::TimestampUnit unit;
        bool warned;
    };
    // At 25/1 a frame lasts 40 ms, so frame 50 becomes 2 s and 25 frames become 1 s. Without a
    // usable rate, 0/1 or none at all, the numbers stay in frames and a warning is logged.
    const Case cases[] = {
        {"video/x-raw,format=I420,width=64,height=48,framerate=25/1", 2 * S, S, SubtitleData::Nanoseconds, false},
        // 1001/30000 s is 33366666.67 ns: truncated to whole nanoseconds per frame.
        {"video/x-raw,format=I420,width=64,height=48,framerate=30000/1001", 50 * 33366666, 25 * 33366666,
         SubtitleData::Nanoseconds, false},
        {"video/x-raw,format=I420,width=64,height=48,framerate=0/1", 50, 25, SubtitleData::Frames, true},
        {"video/x-raw,format=I420,width=64,height=48", 50, 25, SubtitleData::Frames, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.caps);
        PelloroTest::GstLogCapture log("subtitlesource", GST_LEVEL_WARNING);
        TearDown();
        element = nullptr;
        video = nullptr;
        AutoPtr<SubtitleData> data = track({{50, 25}}, SubtitleData::Frames);
        start(data, c.caps);
        // The source converts the caller's own data in place, and has done so by the time start()
        // returns from pushing the caps; no segment or video buffer is needed.
        EXPECT_EQ(GST_BUFFER_PTS(*data->cues().begin()), c.pts);
        EXPECT_EQ(GST_BUFFER_DURATION(*data->cues().begin()), c.duration);
        EXPECT_EQ(data->timestampUnit(), c.unit);
        bool warned = false;
        for (const std::string& line : log.lines())
            warned = warned || line == "Unknown video framerate, subtitles will not be displayed.";
        EXPECT_EQ(warned, c.warned);
        // Converted once: later caps change nothing.
        GstCaps* again = gst_caps_from_string("video/x-raw,format=I420,width=64,height=48,framerate=50/1");
        gst_harness_push_event(video, gst_event_new_caps(again));
        gst_caps_unref(again);
        // Only converted data is checked again; the cases left in frames have no time to compare.
        if (c.unit == SubtitleData::Nanoseconds)
        {
            EXPECT_EQ(GST_BUFFER_PTS(*data->cues().begin()), c.pts);
        }
    }
}

TEST_F(SubtitleSourceTest, ASeekFlushesThenSendsTheCueAtTheNewPosition)
{
    start(track({{5 * S, S}, {19 * S, 3 * S}, {25 * S, S}}));
    segment(0);
    videoAt(0);
    // The cue at 5 s sits exactly at the limit for a video at 0, and what follows it at 6 s is
    // held back. So nothing new is recorded between clear() and the seek.
    ASSERT_TRUE(recorder->waitFor([](const std::vector<Item>& items) { return has(items, "cue", 5 * S); }));
    recorder->clear();
    seek(20 * S);
    videoAt(20 * S);
    ASSERT_TRUE(recorder->waitFor([](const std::vector<Item>& items) { return has(items, "cue", 20 * S); }));
    std::vector<std::string> kinds;
    for (const Item& item : recorder->items())
    {
        kinds.push_back(describe(item));
        // Stops at the first cue, since the number of gaps recorded after it depends on timing.
        if (item.kind == "cue")
            break;
    }
    // The second cue covers 19 s to 22 s, so from 20 s it has 2 s left. The new segment follows
    // the flush directly, without stream-start or caps being sent again.
    EXPECT_EQ(kinds, (std::vector<std::string>{"flush-start", "flush-stop", "segment 20000", "cue 20000+2000"}));
}

TEST_F(SubtitleSourceTest, RandomSeeksNeverStall)
{
    start(track({{2 * S, S}, {30 * S, 2 * S}, {61 * S, S}, {90 * S, 4 * S}}));
    segment(0);
    videoAt(0);
    // A fixed seed gives the same 50 positions in each run, so a stall can be repeated. They reach
    // to 120 s, past the last cue's end at 94 s, so seeks beyond all cues are possible too.
    std::mt19937 random(54);
    std::uniform_int_distribution<int> position(0, 120000);
    for (int i = 0; i < 50; ++i)
    {
        const GstClockTime target = GstClockTime(position(random)) * MS;
        SCOPED_TRACE("seek " + std::to_string(i) + " to " + std::to_string(target / MS) + " ms");
        recorder->clear();
        seek(target);
        // Only odd rounds send a frame. In even rounds the segment alone has to get the task
        // going, and the next seek comes with no video buffer since the last.
        if (i % 2)
            videoAt(target);
        // The watchdog: the segment and a first item after it arrive in bounded time.
        ASSERT_TRUE(recorder->waitFor(
            [&](const std::vector<Item>& items) {
                // Items of the previous round can still arrive after clear(), so nothing counts
                // until the segment with this round's target is seen. The first gap or cue after
                // it decides: if it starts before the target, the condition stays false and the
                // wait times out.
                bool segmentSeen = false;
                for (const Item& item : items)
                {
                    if (item.kind == "segment" && item.start == target)
                        segmentSeen = true;
                    else if (segmentSeen && (item.kind == "gap" || item.kind == "cue"))
                        return item.start >= target;
                }
                return false;
            },
            10))
            << [&] {
                   std::string seen;
                   for (const Item& item : recorder->items())
                       seen += describe(item) + "; ";
                   return seen;
               }();
    }
    // After all the seeks the stream must still be able to end.
    gst_harness_push_event(video, gst_event_new_eos());
    ASSERT_TRUE(recorder->waitFor([](const std::vector<Item>& items) { return has(items, "eos"); }));
}

// Downstream keeps what it was sent until it is flushed: a second video segment without a
// flush before it (a decoder that corrects its segment, as avdec_h264 does after the demuxer's)
// must not send the cues again, or a renderer draws them twice and a WebVTT segment lists them
// twice. After a return to READY, downstream has nothing and gets every cue again.
TEST_F(SubtitleSourceTest, EachCueIsSentOnceUntilDownstreamIsFlushed)
{
    struct Case
    {
        const char* name;
        std::function<void(SubtitleSourceTest&)> between; // after the first cues went out
        std::vector<std::string> cues;                     // every cue sent, in order
    };
    const Case cases[] = {
        {"the same segment again", [](SubtitleSourceTest& t) { t.segment(0); },
         {"cue 1 at 1000", "cue 2 at 5000"}},
        {"a segment from a later time", [](SubtitleSourceTest& t) { t.segment(6 * S); },
         {"cue 1 at 1000", "cue 2 at 5000"}},
        {"back to READY and playing again",
         [](SubtitleSourceTest& t) {
             // Going down to READY resets the pads, so stream-start, caps and segment are pushed
             // anew. The way back up may be answered with something other than SUCCESS, so only
             // FAILURE is ruled out.
             ASSERT_EQ(gst_element_set_state(t.element, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
             ASSERT_NE(gst_element_set_state(t.element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
             gst_harness_push_event(t.video, gst_event_new_stream_start("video"));
             GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420,width=64,height=48,framerate=25/1");
             gst_harness_push_event(t.video, gst_event_new_caps(caps));
             gst_caps_unref(caps);
             t.segment(0);
         },
         {"cue 1 at 1000", "cue 2 at 5000", "cue 1 at 1000", "cue 2 at 5000"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        element = nullptr;
        video = nullptr;
        start(track({{S, 2500 * MS}, {5 * S, 2 * S}}));
        segment(0);
        videoAt(0);
        // Both cues are out before the change: the second starts at 5 s, just at the limit for a
        // video at 0.
        ASSERT_TRUE(recorder->waitFor([](const std::vector<Item>& items) { return has(items, "cue", 5 * S); }));
        c.between(*this);
        videoAt(4 * S);
        ASSERT_TRUE(recorder->waitFor([](const std::vector<Item>& items) { return has(items, "gap", 9 * S); }));
        gst_harness_push_event(video, gst_event_new_eos());
        ASSERT_TRUE(recorder->waitFor([](const std::vector<Item>& items) { return has(items, "eos"); }));

        std::vector<std::string> cues;
        std::string order;
        // Follows the end of the latest item and goes back to 0 when a new stream or the end of a
        // flush makes downstream start over.
        GstClockTime reached = 0; // where downstream's stream stands
        for (const Item& item : recorder->items())
        {
            if (item.kind == "stream-start" || item.kind == "flush-stop")
                reached = 0;
            if (item.kind == "cue")
                cues.push_back(item.detail + " at " + std::to_string(item.start / MS));
            if (item.kind != "cue" && item.kind != "gap")
                continue;
            // Nothing goes back over time downstream already has.
            if (item.start + item.duration <= reached)
                order += describe(item) + " after " + std::to_string(reached / MS) + "; ";
            reached = std::max(reached, item.start + item.duration);
        }
        EXPECT_EQ(cues, c.cues);
        // Compared with an empty text and not a flag, so a failure prints each item that went back
        // and where downstream stood.
        EXPECT_EQ(order, "");
    }
}
