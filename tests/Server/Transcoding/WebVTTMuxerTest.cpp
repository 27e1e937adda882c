// The WebVTT stages: numbered segments cut from cues, gaps and the main stream's progress, the
// exact text of each segment, their order under concurrent callers, and the continuous text
// of the progressive stage. ffprobe reads what they write.
#include "MuxerTestSupport.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/SimpleWebVTTMuxerSegment.h"
#include "Server/Transcoding/WebVTTMuxerSegment.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/TempDir.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

using namespace Vantrell::Halvern::Transcoding;
using namespace MuxerTest;
using Vantrell::Foundation::Vector;
using Vantrell::Foundation::WeakPtr;

namespace {

// Stream times handed to the stages are in nanoseconds, built from these two, while make() takes
// its two durations in plain seconds.
const GstClockTime SECOND = GST_SECOND;
const GstClockTime MS = GST_MSECOND;
// What a numbered segment starts with. It ends in a blank line, so the text of a segment without
// cues equals HEADER itself. The progressive stage writes a plain "WEBVTT" line instead.
const std::string HEADER = "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:324000000\n\n";

// Republishes members of the base class so that the tests can read its state and drive it without
// a pipeline: cue() adds text, while advance(), mainStreamAt() and endOfStream() move time on and
// so cause the cuts.
class OpenWebVTT : public WebVTTMuxerSegment
{
public:
    using WebVTTMuxerSegment::collect;
    using WebVTTMuxerSegment::currentSegment;
    using WebVTTMuxerSegment::entries;
    using WebVTTMuxerSegment::lastTime;
    using WebVTTMuxerSegment::WebVTTMuxerSegment;

    // A cue from start to end (nanoseconds), as the subtitle branch hands it on.
    void cue(GstClockTime start, GstClockTime end, const std::string& text)
    {
        Entry entry;
        entry.start = start;
        // GstClockTime is unsigned, so end must not lie before start: the difference would wrap to
        // a huge duration.
        entry.duration = end - start;
        // The part of the text before the first newline becomes the settings on the timing line,
        // so a cue without settings has to begin with a newline.
        entry.text = text;
        collect(entry, start);
    }

    void advance(GstClockTime t)
    {
        // updateTime() is entered with the transcoding mutex held, which matters once cues and
        // time come from different threads.
        Poco::ScopedLock<TranscodingMutex> lock(transcodingMutex);
        updateTime(t);
    }

    void mainStreamAt(GstClockTime p)
    {
        Poco::ScopedLock<TranscodingMutex> lock(transcodingMutex);
        // Reports the main stream's position, not the subtitles' own. The segmenter derives its
        // time from it, staying behind until the end of the subtitles and running ahead
        // afterwards.
        onPipelineDidAdvance(p);
    }

    void endOfStream()
    {
        eos(nullptr);
    }
};

class WebVTTFixture : public PipelineFixture
{
protected:
    void dropStages() override { segment = nullptr; }

    // Builds a one-branch topology, a delegate and the segmenter. A duration of 0 stands for an
    // unknown one, which leaves no last segment. A second call in the same test overwrites the
    // delegate pointer, so the old segment and delegate have to be let go first.
    OpenWebVTT& make(double duration, GstClockTime initialSeek = 0, double segmentDuration = 5)
    {
        live = makeLive(LiveTopology::Regular, segmentDuration, duration, "vtt", 1);
        // The segment gets this object through a WeakPtr, so the fixture's own reference is what
        // keeps the recorded results readable.
        delegate = new RecordingDelegate(segmentDuration);
        segment = new OpenWebVTT(GST_BIN(pipeline), live.muxer, WeakPtr<Transcoder::Delegate>(delegate), mutex,
                                 initialSeek);
        return *segment;
    }

    // The segments cut so far: index → text.
    std::map<int, std::string> cut()
    {
        // Segments may be delivered on a streaming thread, so the records are copied under the
        // delegate's mutex.
        std::lock_guard<std::mutex> guard(delegate->mutex);
        std::map<int, std::string> texts;
        for (const auto& s : delegate->segments["mx0-pl0"])
            texts[s.first] = std::string(s.second.bytes.begin(), s.second.bytes.end());
        return texts;
    }

    // The indexes in the order they arrived. The map from cut() is sorted and holds an index once,
    // so a repeated or swapped segment would show up here but not there.
    std::vector<int> order()
    {
        std::lock_guard<std::mutex> guard(delegate->mutex);
        return delegate->ownIndexes["mx0-pl0"];
    }

    LiveSetup live;
    AutoPtr<OpenWebVTT> segment;
};

} // namespace

TEST_F(WebVTTFixture, WorkedExampleIsWrittenByteForByte)
{
    OpenWebVTT& vtt = make(60);
    // The cues overlap from 2 s to 3 s, so the text is split wherever one starts or ends: 1-2 s
    // Hello, 2-3 s both, 3-4 s World. In the shared block the later cue stands on top.
    vtt.cue(1 * SECOND, 3 * SECOND, "\nHello");
    vtt.cue(2 * SECOND, 4 * SECOND, "\nWorld");
    // Both cues lie inside segment 0, which ends at 5 s. It is cut when time reaches that end, not
    // when cues arrive.
    EXPECT_TRUE(cut().empty());
    vtt.advance(5 * SECOND);
    EXPECT_EQ(cut()[0], HEADER + "00:01.000 --> 00:02.000 \nHello\n\n"
                                 "00:02.000 --> 00:03.000 \nWorld\nHello\n\n"
                                 "00:03.000 --> 00:04.000 \nWorld\n\n");
    EXPECT_TRUE(vtt.entries.empty()) << "neither cue reaches 5 s";
    EXPECT_EQ(order(), std::vector<int>{0});
}

TEST_F(WebVTTFixture, SegmenterEdgeCases)
{
    // One run on a fresh segmenter: the steps to take, then the indexes cut, in order, and the
    // texts to compare.
    struct Case
    {
        const char* what;
        double duration;
        GstClockTime initialSeek;
        std::function<void(OpenWebVTT&)> steps;
        std::vector<int> cutOrder;
        std::map<int, std::string> texts; // segments whose whole text is checked
        std::vector<std::pair<int, std::string>> contains;
        // The segment that would be cut next, so it is one past the last index cut.
        Poco::Int32 currentSegment;
    };
    // Work starts one segment before the one that holds the seek time, but not below 0. With 5 s
    // segments, 12 s lies in segment 2, so the start is 1; 4.999 s lies in segment 0, so it stays
    // 0.
    const Case cases[] = {
        {"initial seek 0", 60, 0, [](OpenWebVTT&) {}, {}, {}, {}, 0},
        {"initial seek 12 s", 60, 12 * SECOND, [](OpenWebVTT&) {}, {}, {}, {}, 1},
        {"initial seek 4.999 s", 60, 4999 * MS, [](OpenWebVTT&) {}, {}, {}, {}, 0},
        {"4.9 s cuts nothing", 60, 0, [](OpenWebVTT& v) { v.advance(4900 * MS); }, {}, {}, {}, 0},
        {"5.0 s cuts segment 0 only", 60, 0, [](OpenWebVTT& v) { v.advance(4900 * MS); v.advance(5 * SECOND); },
         {0}, {{0, HEADER}}, {}, 1},
        {"5 s to 17 s cuts 1 and 2 in one call", 60, 0,
         [](OpenWebVTT& v) {
             // The first call cuts segment 0. At 17 s segments 1 (to 10 s) and 2 (to 15 s) are
             // complete, while segment 3 runs to 20 s and stays open.
             v.advance(5 * SECOND);
             v.advance(17 * SECOND);
         },
         {0, 1, 2}, {}, {}, 3},
        {"times going back cut nothing", 60, 0,
         [](OpenWebVTT& v) {
             // 7 s cuts segment 0 and makes 1 current; going back to 3 s neither cuts again nor
             // moves the index back.
             v.advance(7 * SECOND);
             v.advance(3 * SECOND);
         },
         {0}, {}, {}, 1},
        {"a 4-7 s cue is carried into the next segment", 60, 0,
         [](OpenWebVTT& v) {
             // The cue crosses the boundary at 5 s. Both segments repeat it with its full times,
             // not clipped to the part that falls inside them.
             v.cue(4 * SECOND, 7 * SECOND, "\nSpan");
             v.advance(10 * SECOND);
         },
         {0, 1},
         {{0, HEADER + "00:04.000 --> 00:07.000 \nSpan\n\n"}, {1, HEADER + "00:04.000 --> 00:07.000 \nSpan\n\n"}},
         {}, 2},
        {"two settings lines stack in one block", 60, 0,
         [](OpenWebVTT& v) {
             // The cues share their times but differ in settings, which belong to a timing line.
             // Each therefore keeps its own line, the later cue first, and one blank line closes
             // the block.
             v.cue(1 * SECOND, 2 * SECOND, "align:start\nLeft");
             v.cue(1 * SECOND, 2 * SECOND, "align:end\nRight");
             v.advance(5 * SECOND);
         },
         {0}, {{0, HEADER + "00:01.000 --> 00:02.000 align:end\nRight\n00:01.000 --> 00:02.000 align:start\nLeft\n\n"}},
         {}, 1},
        {"empty segments, the last one too, get only the header", 12, 0,
         [](OpenWebVTT& v) { v.advance(15 * SECOND); }, {0, 1, 2}, {{1, HEADER}, {2, HEADER}}, {}, 3},
        {"a cue that ends where a segment begins is not written again in it", 60, 0,
         [](OpenWebVTT& v) {
             // A cue's end is exclusive: at 5 s this one is over, so segment 1, which begins
             // there, holds just the cue that starts at 5 s.
             v.cue(3 * SECOND, 5 * SECOND, "\nEnds at five");
             v.advance(5 * SECOND);
             v.cue(5 * SECOND, 6 * SECOND, "\nStarts at five");
             v.advance(10 * SECOND);
         },
         {0, 1},
         {{0, HEADER + "00:03.000 --> 00:05.000 \nEnds at five\n\n"},
          {1, HEADER + "00:05.000 --> 00:06.000 \nStarts at five\n\n"}},
         {}, 2},
        {"nothing is cut past the last segment", 12, 0, [](OpenWebVTT& v) { v.advance(40 * SECOND); }, {0, 1, 2},
         {}, {}, 3},
        {"end of stream with the duration known flushes to the last segment", 12, 0,
         [](OpenWebVTT& v) {
             // No time was advanced before the end, so the flush alone cuts the segments. It stops
             // at 2, the last segment of a 12 s stream cut every 5 s.
             v.duration = 12 * SECOND;
             v.cue(1 * SECOND, 2 * SECOND, "\nA");
             v.endOfStream();
         },
         {0, 1, 2}, {}, {}, 3},
        {"end of stream without duration flushes ten seconds past the current segment", 0, 0,
         [](OpenWebVTT& v) {
             // 6 s cuts segment 0 and leaves 1 current, which ends at 10 s. Ten seconds more make
             // 20 s, so 1, 2 and 3 are cut and 4 is next.
             v.advance(6 * SECOND);
             v.endOfStream();
         },
         {0, 1, 2, 3}, {}, {}, 4},
        {"a cue without newline is never written", 60, 0,
         [](OpenWebVTT& v) {
             // Without a newline nothing separates settings from text. The cue's words are left
             // out, but its block still adds one newline after the header.
             v.cue(1 * SECOND, 2 * SECOND, "no newline");
             v.advance(5 * SECOND);
         },
         {0}, {{0, HEADER + "\n"}}, {}, 1},
        {"a late cue is written with its own times in the next segment", 60, 0,
         [](OpenWebVTT& v) {
             // Segment 0 is already cut when the cue arrives. The cue goes into segment 1 and
             // keeps 3-4 s, although that segment covers 5-10 s.
             v.advance(5 * SECOND);
             v.cue(3 * SECOND, 4 * SECOND, "\nLate");
             v.advance(10 * SECOND);
         },
         {0, 1}, {{0, HEADER}, {1, HEADER + "00:03.000 --> 00:04.000 \nLate\n\n"}}, {}, 2},
        {"a cue out of all proportion is timed by the segment it is shown in", 60, 0,
         [](OpenWebVTT& v) {
             // The cue lasts 199 s. Segment 0 gets an empty block for it, and segment 1 shows it
             // with the segment's own bounds, 5-10 s, in place of 1-200 s.
             v.cue(1 * SECOND, 200 * SECOND, "\nLong");
             v.advance(10 * SECOND);
         },
         {0, 1}, {{0, HEADER + "\n"}, {1, HEADER + "00:05.000 --> 00:10.000 \nLong\n\n"}}, {}, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // From the second case on, the objects of the previous one are still there. The segment
        // goes before the delegate it reports to, and both go before make() overwrites the
        // pointers.
        if (segment)
        {
            segment = nullptr;
            delegate->release();
            delegate = nullptr;
        }
        OpenWebVTT& vtt = make(c.duration, c.initialSeek);
        c.steps(vtt);
        EXPECT_EQ(order(), c.cutOrder);
        // Indexing this copy with a segment that was not cut gives an empty string, so the
        // comparison fails with a readable message.
        std::map<int, std::string> texts = cut();
        for (const auto& expected : c.texts)
            EXPECT_EQ(texts[expected.first], expected.second) << "segment " << expected.first;
        EXPECT_EQ(vtt.currentSegment, c.currentSegment);
    }
}

TEST_F(WebVTTFixture, SegmentsTrailTheMainStreamAndRunAheadAfterTheirEnd)
{
    OpenWebVTT& vtt = make(0);
    vtt.mainStreamAt(12 * SECOND);
    EXPECT_EQ(vtt.lastTime, GST_CLOCK_TIME_NONE) << "nothing before the first cue, gap or end";
    // Starts the subtitles' own time. From here on the main stream's position counts.
    vtt.advance(1 * SECOND);
    vtt.mainStreamAt(4 * SECOND);
    EXPECT_EQ(vtt.lastTime, 4 * SECOND);
    // 12 s less one segment duration of 5 s gives 7 s, enough to cut segment 0 but not 1. The
    // delay leaves cues time to arrive before their segment is closed.
    vtt.mainStreamAt(12 * SECOND);
    EXPECT_EQ(vtt.lastTime, 7 * SECOND);
    EXPECT_EQ(order(), std::vector<int>{0});
    vtt.endOfStream(); // no duration: 10 s past segment 1's end
    EXPECT_EQ(vtt.lastTime, 20 * SECOND);
    // After the end no cue can come any more, so time runs 10 s ahead of the main stream: 21 s
    // gives 31 s, which completes segments 4 (to 25 s) and 5 (to 30 s).
    vtt.mainStreamAt(21 * SECOND);
    EXPECT_EQ(vtt.lastTime, 31 * SECOND);
    EXPECT_EQ(order(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(WebVTTTime, TimestampsHaveHoursOnlyWhenNeeded)
{
    // Minutes and seconds have two digits, and hours appear from 3600 s on, growing past two
    // digits when needed. Parts of a millisecond are cut off, not rounded: 999999 ns gives 0.
    const std::pair<GstClockTime, const char*> cases[] = {
        {0, "00:00.000"},
        {83500 * MS, "01:23.500"},
        {3600 * SECOND, "01:00:00.000"},
        {3723004 * MS, "01:02:03.004"},
        {100 * 3600 * SECOND, "100:00:00.000"},
        {999999, "00:00.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WebVTTMuxerSegment::renderTime(c.first), c.second) << c.first;
}

TEST_F(WebVTTFixture, ConstructionNeedsOneBranchAndASeekTime)
{
    // Both stages write a single text stream, so no branch and two branches are refused alike,
    // with the same message.
    for (int branches : {0, 2})
    {
        LiveSetup wrong = makeLive(LiveTopology::Regular, 5, 60, "vtt", branches);
        for (bool simple : {false, true})
        {
            try
            {
                AutoPtr<LiveMuxerSegment> s;
                if (simple)
                    s = new SimpleWebVTTMuxerSegment(GST_BIN(pipeline), wrong.muxer, WeakPtr<Transcoder::Delegate>(),
                                                     mutex, 0, TranscodingQuirks());
                else
                    s = new WebVTTMuxerSegment(GST_BIN(pipeline), wrong.muxer, WeakPtr<Transcoder::Delegate>(), mutex,
                                               0);
                // Reached when the constructor did not throw. The failure is recorded without
                // leaving the test, so the remaining combinations still run.
                ADD_FAILURE() << branches << " branches accepted";
            }
            catch (const Poco::IllegalStateException& e)
            {
                EXPECT_EQ(e.message(), "WebVTT Muxer can only be applied to one branch!");
            }
        }
    }
    // With the right number of branches, the invalid seek time is what is left to cause the
    // exception.
    LiveSetup one = makeLive(LiveTopology::Regular, 5, 60, "vtt", 1);
    EXPECT_THROW(AutoPtr<WebVTTMuxerSegment>(new WebVTTMuxerSegment(
                     GST_BIN(pipeline), one.muxer, WeakPtr<Transcoder::Delegate>(), mutex, GST_CLOCK_TIME_NONE)),
                 Poco::IllegalStateException);
}

TEST_F(WebVTTFixture, CuesGapsAndEndThroughThePipelineGiveSegmentsFfprobeReads)
{
    // The seek to 12 s makes segment 1 the first one, as in the edge cases above. The topology's
    // duration is 0, so it sets no last segment.
    OpenWebVTT& vtt = make(0, 12 * SECOND);
    // Sets the duration that the end of stream counts from: 22 s and 10 s more make 32 s, which
    // completes segment 5 (to 30 s) but not 6.
    vtt.duration = 22 * SECOND;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    TestPad source;
    GstCaps* caps = gst_caps_from_string("text/x-web-vtt");
    vtt.connect(source.pad(), caps);
    // gst_caps_from_string() returned a reference that belongs to the test, so it is given back
    // here.
    gst_caps_unref(caps);
    source.start("text/x-web-vtt");
    // After a seek to 12 s: buffers in running time from 0 map to stream time from 12 s.
    source.timeSegment(12 * SECOND, 12 * SECOND);
    // The explicit length of 25 keeps the NUL and what follows it in the string; a plain literal
    // would stop at the NUL. Segment 2 below shows that the cue's text ends there.
    EXPECT_EQ(source.buffer(13 * SECOND, 2 * SECOND, std::string("\nFirst <i>cue</i>\0garbage", 25)), GST_FLOW_OK);
    source.gap(15 * SECOND, 6 * SECOND); // to 21 s: cuts 1, 2 and 3
    EXPECT_EQ(order(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(source.buffer(22 * SECOND, 3 * SECOND, "\nSecond\nline"), GST_FLOW_OK);
    source.gap(4 * SECOND, SECOND); // before the segment's start: ignored
    source.eos();
    // Polls for at most about 2 s for the segments flushed at the end of stream. The comparison
    // after the loop decides the result, so running out of time shows up as a missing index.
    for (int i = 0; i < 400 && order().size() < 5; ++i)
        g_usleep(5000);
    EXPECT_EQ(order(), (std::vector<int>{1, 2, 3, 4, 5})) << "to 22 s + 10 s";
    std::map<int, std::string> texts = cut();
    EXPECT_EQ(texts[2], HEADER + "00:13.000 --> 00:15.000 \nFirst <i>cue</i>\n\n");
    EXPECT_EQ(texts[4], HEADER + "00:22.000 --> 00:25.000 \nSecond\nline\n\n");
    {
        std::lock_guard<std::mutex> guard(delegate->mutex);
        // Just the two buffers are reported as samples, with their stream times; the gaps move
        // time on but carry no sample.
        EXPECT_EQ(delegate->sampleTimes, (std::vector<Poco::UInt64>{13 * SECOND, 22 * SECOND}));
        EXPECT_TRUE(delegate->eosCount.empty()) << "the segmenter ends its segments itself";
    }

    PelloroTest::TempDir folder;
    // Every segment has to be readable alone, so each is probed as a file of its own. Standard
    // error is merged into the output, so a warning also breaks the comparison.
    for (const auto& text : texts)
    {
        const std::string path = folder.file("s" + std::to_string(text.first) + ".vtt");
        std::ofstream(path, std::ios::binary) << text.second;
        PelloroTest::CommandResult read = PelloroTest::runCommand(
            "ffprobe -v error -show_entries format=format_name -of csv=p=0 " + PelloroTest::shellQuote(path) + " 2>&1");
        EXPECT_EQ(read.exitCode, 0) << text.first;
        EXPECT_EQ(read.output, "webvtt\n") << text.first;
    }
    // A single output line means a single packet: the line break inside the second cue's text did
    // not split it.
    PelloroTest::CommandResult cues = PelloroTest::runCommand(
        "ffprobe -v error -show_entries packet=pts_time -of csv=p=0 " + PelloroTest::shellQuote(folder.file("s4.vtt")));
    EXPECT_EQ(cues.output, "22.000000\n");
}

// Keeps two threads' stream times within a distance of each other. A real pipeline never lets
// its subtitle branch fall ten segments behind the main stream, and a cue that late is rightly
// dropped; test threads left alone may drift that far on a busy machine.
class Pace
{
public:
    explicit Pace(GstClockTime distance)
        : _distance(distance)
    {
    }

    // Thread `which` (0 or 1) is about to hand on time t: waits until the other one is within
    // the distance behind, or done.
    void reach(int which, GstClockTime t)
    {
        // With a distance of 9 s, a thread at 9.05 s waits until the other has announced at least
        // 0.05 s. The two can't block each other as long as their steps are smaller than the
        // distance, because the one behind may go on.
        std::unique_lock<std::mutex> lock(_mutex);
        const bool caughtUp = _moved.wait_for(lock, std::chrono::seconds(60), [&] {
            return _done[1 - which] || t <= _at[1 - which] + _distance;
        });
        // A timeout is recorded as a failure and the thread goes on, so the test can still join
        // both threads.
        EXPECT_TRUE(caughtUp) << "thread " << 1 - which << " stopped at " << _at[1 - which];
        // Announced before the caller hands the time on, so the other thread may run ahead by one
        // unfinished step.
        _at[which] = t;
        _moved.notify_all();
    }

    void finish(int which)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A finished thread announces no more times. Without this flag a partner too far ahead
        // would wait out the full minute.
        _done[which] = true;
        _moved.notify_all();
    }

private:
    const GstClockTime _distance;
    std::mutex _mutex; // guards the two arrays
    std::condition_variable _moved;
    GstClockTime _at[2] = {0, 0};
    bool _done[2] = {false, false};
};

TEST_F(WebVTTFixture, CueAndAdvanceThreadsGetEveryIndexOnceInOrderAndNoCueLost)
{
    // One-second segments give many cuts for the two threads to race over, and the unknown
    // duration sets no last segment.
    OpenWebVTT& vtt = make(0, 0, 1);
    const int cues = 400;
    // One segment less than the ten at which a cue may be dropped as too late.
    Pace pace(9 * SECOND);
    std::thread cueThread([&] {
        for (int i = 0; i < cues; ++i)
        {
            pace.reach(0, GstClockTime(i) * 50 * MS);
            // Cues start 50 ms apart and last 40 ms, so they don't overlap and none crosses a full
            // second. The "#" closes the number, so that cue 1 is not found inside cue 10.
            vtt.cue(GstClockTime(i) * 50 * MS, GstClockTime(i) * 50 * MS + 40 * MS, "\ncue" + std::to_string(i) + "#");
        }
        pace.finish(0);
    });
    std::thread advanceThread([&] {
        for (int i = 0; i < cues; ++i)
        {
            // Steps of 60 ms against 50 ms let the main stream pull ahead of the cues, up to the
            // distance that Pace allows.
            pace.reach(1, GstClockTime(i) * 60 * MS);
            vtt.mainStreamAt(GstClockTime(i) * 60 * MS);
        }
        pace.finish(1);
    });
    cueThread.join();
    advanceThread.join();
    // 24 s and 2 s more lie well past the last cue, which ends at 19.99 s, so the segments holding
    // the final cues are cut too.
    vtt.advance(GstClockTime(cues) * 60 * MS + 2 * SECOND);

    std::vector<int> seen = order();
    ASSERT_FALSE(seen.empty());
    // Comparing arrival number with index catches a repeated, a missing and a swapped segment at
    // once.
    for (size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], int(i)) << "each index once, in order";
    // A cue that came late may stand in a later segment than its time suggests, so the search runs
    // over the joined text.
    std::string all;
    for (const auto& text : cut())
        all += text.second;
    for (int i = 0; i < cues; ++i)
        EXPECT_NE(all.find("\ncue" + std::to_string(i) + "#\n"), std::string::npos) << "cue " << i;
}

TEST_F(WebVTTFixture, ProgressiveTextFollowsStreamOrRunningTime)
{
    for (bool useStreamTime : {true, false})
    {
        SCOPED_TRACE(useStreamTime);
        // The progressive stage writes one continuous text, recorded as segment 0.
        LiveSetup simple = makeLive(LiveTopology::Simple, 0, 60, "vtt", 1);
        RecordingDelegate* target = new RecordingDelegate(0);
        TranscodingQuirks quirks;
        quirks.useStreamTime = useStreamTime;
        AutoPtr<SimpleWebVTTMuxerSegment> s(new SimpleWebVTTMuxerSegment(
            GST_BIN(pipeline), simple.muxer, WeakPtr<Transcoder::Delegate>(target), mutex, 0, quirks));
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        TestPad source;
        GstCaps* caps = gst_caps_from_string("text/x-web-vtt");
        s->connect(source.pad(), caps);
        gst_caps_unref(caps);
        source.start("text/x-web-vtt");
        // Position 20 s is running time 0. The cue at 21 s is therefore written as 21 s in stream
        // time and as 1 s in running time.
        source.timeSegment(20 * SECOND, 20 * SECOND); // started at 20 s
        source.buffer(21 * SECOND, 2 * SECOND, "\nHello");
        source.buffer(24 * SECOND, SECOND, "\nAgain");
        source.eos();
        // The text is complete once the delegate has been told of the end. An assertion stops the
        // test here, before it compares half a text.
        ASSERT_TRUE(target->waitForEos("mx0-pl0", 1, 10));
        {
            std::lock_guard<std::mutex> guard(target->mutex);
            const auto& bytes = target->segments["mx0-pl0"][0].bytes;
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
                      useStreamTime ? "WEBVTT\n\n00:21.000 --> 00:23.000 \nHello\n\n00:24.000 --> 00:25.000 \nAgain\n\n"
                                    : "WEBVTT\n\n00:01.000 --> 00:03.000 \nHello\n\n00:04.000 --> 00:05.000 \nAgain\n\n");
        }
        // The pipeline is stopped before its stage is dropped, and the stage goes before its
        // delegate. The same pipeline serves the next round.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        s = nullptr;
        target->release();
    }

    Vector<unsigned char> bytes;
    bytes->assign({'a', 'b'});
    SimpleWebVTTMuxerSegment::SubtitleData data(bytes);
    // The first call takes the bytes out of the object, so a second caller gets an empty vector.
    Vector<unsigned char> first(data.segmentData(true));
    Vector<unsigned char> second(data.segmentData(true));
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second.size(), 0u) << "handed over once";
}

// Beside a video passed through with long picture groups, the subtitle segments begin and end
// where the video's do, at its key frames (0, 10 and 17 s here), not on the 5-s grid: each
// carries the cues of its own time, also after the pipeline was placed in the middle.
TEST_F(WebVTTFixture, SegmentsOfAVideoCutAtKeyFramesFollowItsBoundaries)
{
    // Does the work of make(), but places the key frames in the topology before the segmenter is
    // built on it. The boundaries give segments 0-10 s, 10-17 s and 17-25 s.
    const auto open = [this](GstClockTime initialSeek) -> OpenWebVTT& {
        live = makeLive(LiveTopology::Regular, 5, 25, "vtt", 1);
        live.topology->cutAtKeyFrames({0, 10000000000, 17000000000}, 0);
        // The segment of a first opening holds its delegate only weakly.
        if (delegate)
            delegate->release();
        delegate = new RecordingDelegate(5);
        segment = new OpenWebVTT(GST_BIN(pipeline), live.muxer, WeakPtr<Transcoder::Delegate>(delegate), mutex,
                                 initialSeek);
        return *segment;
    };
    OpenWebVTT& vtt = open(0);
    vtt.cue(2 * SECOND, 4 * SECOND, "\nfirst");
    vtt.cue(9500 * MS, 11 * SECOND, "\nacross");
    // Past 5 s, where the even grid would have cut, and just short of the key frame at 10 s.
    vtt.advance(9900 * MS);
    EXPECT_TRUE(cut().empty());
    vtt.advance(10 * SECOND);
    EXPECT_EQ(order(), std::vector<int>{0});
    // Crosses the boundary at 17 s, but must still appear in segment 1, where it starts.
    vtt.cue(16 * SECOND, 18 * SECOND, "\nlast");
    vtt.advance(16900 * MS);
    EXPECT_EQ(order(), std::vector<int>{0});
    vtt.advance(17 * SECOND);
    EXPECT_EQ(order(), (std::vector<int>{0, 1}));
    std::map<int, std::string> texts = cut();
    EXPECT_NE(std::string::npos, texts[0].find("first"));
    EXPECT_NE(std::string::npos, texts[0].find("00:09.500 --> 00:11.000 \nacross"));
    // This cue ended at 4 s, long before segment 1 begins; "across" runs to 11 s and so belongs to
    // both segments.
    EXPECT_EQ(std::string::npos, texts[1].find("first"));
    EXPECT_NE(std::string::npos, texts[1].find("across"));
    EXPECT_NE(std::string::npos, texts[1].find("last"));

    // Placed at 12 s, the pipeline's first subtitle segment is 1, which ends at 17 s.
    OpenWebVTT& placed = open(12 * SECOND);
    // 12 s lies in segment 1 (10-17 s), and the start is again one segment earlier, now counted
    // along the key frames.
    EXPECT_EQ(0, placed.currentSegment);
    placed.cue(16 * SECOND, 18 * SECOND, "\nlast");
    // 15 s is past the end of segment 0 at 10 s but not that of segment 1, although 15 s is a
    // point on the 5 s grid.
    placed.advance(15 * SECOND);
    EXPECT_EQ(order(), std::vector<int>{0});
    placed.advance(17 * SECOND);
    EXPECT_EQ(order(), (std::vector<int>{0, 1}));
    EXPECT_NE(std::string::npos, cut()[1].find("00:16.000 --> 00:18.000 \nlast"));
}
