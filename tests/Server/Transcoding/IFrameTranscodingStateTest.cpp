/*
 * Checks how key frames, delivered by a streaming thread, answer requests for numbered segments
 * that may have been made long before. The first half drives the queue directly: readers take a
 * segment that may still be waiting, a writer adds key frames under the shared mutex, and a
 * recording delegate shows which seeks the queue asked for. The second half puts the whole state
 * over a fake transcoder, where key frames arrive with a time in seconds and have to be turned
 * into segment numbers. Each case builds a harness of its own, which shuts its queue or state down
 * when it ends.
 */
#include "Server/Transcoding/IFrameTranscodingState.h"
#include "Server/Transcoding/SegmentQueue.h"
#include "Server/Transcoding/TranscodingErrorBus.h"

#include "fakes/FakeTranscoder.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <Poco/ScopedLock.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Foundation::Vector;
using namespace Vantrell::Halvern::Transcoding;
using PelloroTest::eventually;
using PelloroTest::FakeData;
using PelloroTest::FakeTranscoder;
using PelloroTest::LogCapture;
using PelloroTest::WorkerThread;

namespace {

// A snapshot of a segment. In the expectations below, result 0 is a segment still waiting for
// data, 1 a complete one and 2 a cancelled one.
struct Read
{
    int result;
    std::string bytes;
};

// Does not wait for data: the cases read waiting segments on the very thread that adds the key
// frame afterwards, so a blocking read would hang them. It reads from offset 0 each time, so the
// same segment can be read repeatedly.
Read read(AutoPtr<Segment> segment)
{
    Segment::GetDataResult result = Segment::MoreDataToCome;
    const Vantrell::Foundation::Buffer bytes = segment->getDataFromOffset(0, result, 0);
    return Read{int(result), std::string(bytes.data().begin(), bytes.data().end())};
}

Vector<unsigned char> bytesOf(const std::string& text)
{
    Vector<unsigned char> bytes;
    bytes->assign(text.begin(), text.end());
    return bytes;
}

// Stands in for the pipeline and only takes notes. No seek really happens, so a case has to add
// the key frames that a seek would have produced.
class RecordingQueueDelegate : public SegmentQueueDelegate
{
public:
    void seekToSegment(int index) override { seeks.push_back(index); }
    void disableOutputUntilSeekIsComplete() override { ++disables; }
    Vantrell::Halvern::Logging::Tag getLoggingTag() const override { return Vantrell::Halvern::Logging::Tag("live", 4); }

    std::vector<int> seeks; // guarded by the queue's mutex
    int disables = 0;
};

// A queue of window 40 with the lock a pipeline would share with it.
class QueueHarness
{
public:
    QueueHarness() : queue(delegate, mutex, "iframe-mx0-pl0", 40) {}

    ~QueueHarness()
    {
        // The mutex is held for the shutdown, as for the other pipeline-side calls. Cases that
        // have already shut the queue down get here too, so a second shutDown() must do no harm.
        Poco::ScopedLock<TranscodingMutex> lock(mutex);
        queue.shutDown();
    }

    // As a streaming thread: with the pipeline's lock held.
    void add(int index, const std::string& keyFrame)
    {
        // This call can block: a key frame too far beyond the range is held back until the range
        // moves or the queue shuts down. A case that expects this has to call it from another
        // thread.
        Poco::ScopedLock<TranscodingMutex> lock(mutex);
        queue.addSegmentData(index, bytesOf(keyFrame));
    }

    void eos()
    {
        Poco::ScopedLock<TranscodingMutex> lock(mutex);
        queue.eos();
    }

    // Both ends are read under one lock, so that a slide on another thread can't mix an old start
    // with a new end. After a shutdown the pair is (-1, -1).
    std::pair<int, int> range()
    {
        Poco::ScopedLock<TranscodingMutex> lock(mutex);
        return {queue.rangeStart(), queue.rangeEnd()};
    }

    // The text must equal a whole captured message; a part of one does not match.
    bool logged(const std::string& text) const
    {
        const std::vector<std::string> texts = capture.texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    // The order of these members matters. They are destroyed in reverse, so the queue goes first,
    // while the mutex and the delegate it was given still exist, and the log capture goes last.
    LogCapture capture;
    RecordingQueueDelegate delegate;
    TranscodingMutex mutex;
    SegmentQueue queue;
};

struct Scenario
{
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // Returns void because ASSERT_TRUE needs that; a failed assertion then leaves the rest of the
    // case out.
    std::function<void()> run;
};

// The numbers follow from a window of 40. A first request n puts the range at n - 10 but not below
// 0, so 50 gives 40 to 80. A later request more than 20 above the start moves the start to n - 20,
// unless a lower segment is still waiting.
const Scenario QUEUE_SCENARIOS[] = {
    {"FirstRequestSetsTheRangeAroundItAndSeeksToItsStart",
     [] {
         QueueHarness q;
         AutoPtr<Segment> segment = q.queue.getSegment(50);
         EXPECT_EQ(std::make_pair(40, 80), q.range());
         EXPECT_EQ((std::vector<int>{40}), q.delegate.seeks);
         EXPECT_EQ(1, q.delegate.disables);
         EXPECT_EQ(0, read(segment).result);
     }},
    {"RangeNeverStartsBelowZero",
     [] {
         QueueHarness q;
         q.queue.getSegment(0);
         EXPECT_EQ(std::make_pair(0, 40), q.range());
         EXPECT_EQ((std::vector<int>{0}), q.delegate.seeks);
     }},
    {"RequestsInTheUpperHalfSlideTheRange",
     [] {
         QueueHarness q;
         q.queue.getSegment(50);
         // 60 is exactly 20 above the start and moves nothing; 61 is the first number that does,
         // to 61 - 20 = 41. Sliding asks for no new seek, so the delegate still has one.
         q.queue.getSegment(60);
         EXPECT_EQ(std::make_pair(40, 80), q.range());
         q.queue.getSegment(61);
         EXPECT_EQ(std::make_pair(41, 81), q.range());
         EXPECT_EQ(1u, q.delegate.seeks.size());
     }},
    {"SlideStopsAtTheLowestWaitingSegment",
     [] {
         QueueHarness q;
         q.queue.getSegment(50);
         AutoPtr<Segment> low = q.queue.getSegment(45);
         // 75 alone would move the start to 55, but 45 is still waiting and would fall out of the
         // range, so the start stops there.
         q.queue.getSegment(75);
         EXPECT_EQ(std::make_pair(45, 85), q.range());
     }},
    {"SegmentBetweenKeyFramesGetsTheEarlierOne",
     [] {
         QueueHarness q;
         AutoPtr<Segment> fifty = q.queue.getSegment(50);
         q.add(40, "K40");
         q.add(43, "K43");
         q.add(47, "K47");
         // A request is answered by the last key frame at or before it. That 43 is this frame for
         // 45 is certain only because 47 has already arrived.
         AutoPtr<Segment> segment = q.queue.getSegment(45);
         EXPECT_EQ(1, read(segment).result);
         EXPECT_EQ("K43", read(segment).bytes);
         // Beyond the last key frame it waits for the next one.
         EXPECT_EQ(0, read(fifty).result);
         q.add(52, "K52");
         EXPECT_EQ("K47", read(fifty).bytes);
     }},
    {"SegmentBeforeTheFirstKeyFrameOfTheRangeGetsIt",
     [] {
         QueueHarness q;
         q.queue.getSegment(50);
         q.add(43, "K43");
         // Nothing at or before 41 was delivered, though the range starts at 40. The first key
         // frame after it is used instead, so that the reader isn't left waiting.
         AutoPtr<Segment> early = q.queue.getSegment(41);
         EXPECT_TRUE(q.logged("No segment at the beginning of range."));
         EXPECT_EQ("K43", read(early).bytes);
     }},
    {"AfterEndOfStreamWaitingSegmentsGetTheLastKeyFrame",
     [] {
         QueueHarness q;
         AutoPtr<Segment> fifty = q.queue.getSegment(50);
         q.add(40, "K40");
         q.add(47, "K47");
         q.eos();
         EXPECT_EQ("K47", read(fifty).bytes);
         // With the stream ended no later key frame can come, so 47 also answers requests made
         // after the end, without waiting for a successor.
         EXPECT_EQ("K47", read(q.queue.getSegment(60)).bytes);
     }},
    {"AfterEndOfStreamWithoutKeyFramesWaitingSegmentsAreCancelled",
     [] {
         QueueHarness q;
         AutoPtr<Segment> fifty = q.queue.getSegment(50);
         q.eos();
         EXPECT_TRUE(q.logged("Received EOS but some segments are still waiting for data. Cancelling!"));
         EXPECT_EQ(2, read(fifty).result);
     }},
    {"RequestOutsideTheRangeSeeksOnceNothingInsideWaits",
     [] {
         QueueHarness q;
         AutoPtr<Segment> fifty = q.queue.getSegment(50);
         // 200 lies outside 40 to 80, and moving there at once would abandon the reader of 50. The
         // request is kept aside until 50 has been answered, and only then does the queue seek to
         // 200 - 10 = 190.
         AutoPtr<Segment> far = q.queue.getSegment(200);
         EXPECT_EQ((std::vector<int>{40}), q.delegate.seeks);
         q.add(50, "K50");
         EXPECT_EQ("K50", read(fifty).bytes);
         EXPECT_EQ((std::vector<int>{40, 190}), q.delegate.seeks);
         EXPECT_EQ(std::make_pair(190, 230), q.range());
         EXPECT_EQ(0, read(far).result);
         q.add(190, "K190");
         q.add(203, "K203");
         EXPECT_EQ("K190", read(far).bytes);
     }},
    {"WriterAheadOfTheRangeWaitsUntilItSlides",
     [] {
         QueueHarness q;
         AutoPtr<Segment> fifty = q.queue.getSegment(50);
         q.add(50, "K50");
         // 80, the end of the range, is still accepted without waiting; this call runs on the
         // test's own thread and would hang otherwise.
         q.add(80, "K80");
         WorkerThread streaming([&] { q.add(85, "K85"); });
         ASSERT_TRUE(eventually([&] { return q.logged("Index is out of current bounds. Waiting..."); }));
         EXPECT_FALSE(streaming.done());
         // Moves the start to 75 - 20 = 55 and the end to 95, which makes room for the waiting 85.
         q.queue.getSegment(75);
         EXPECT_EQ(std::make_pair(55, 95), q.range());
         ASSERT_TRUE(streaming.waitDone());
         EXPECT_EQ("K80", read(q.queue.getSegment(83)).bytes);
         EXPECT_EQ("K85", read(q.queue.getSegment(85)).bytes);
     }},
    {"WriterAheadOfTheRangeIsLetGoByTheShutDown",
     [] {
         QueueHarness q;
         q.queue.getSegment(50);
         q.add(50, "K50");
         q.add(80, "K80");
         WorkerThread streaming([&] { q.add(85, "K85"); });
         ASSERT_TRUE(eventually([&] { return q.logged("Index is out of current bounds. Waiting..."); }));
         {
             // The lock can be had here only because the writer gives it up while it waits. If it
             // kept the mutex, neither a slide nor a shutdown could ever reach it.
             Poco::ScopedLock<TranscodingMutex> lock(q.mutex);
             q.queue.shutDown();
         }
         ASSERT_TRUE(streaming.waitDone());
     }},
    {"ShutDownCancelsWhatReadersStillHold",
     [] {
         QueueHarness q;
         AutoPtr<Segment> kept = q.queue.getSegment(50);
         AutoPtr<Segment> dropped = q.queue.getSegment(51);
         AutoPtr<Segment> outside = q.queue.getSegment(300);
         // Lets one segment go before the shutdown, so that the queue has to cope with a waiting
         // segment that no reader holds any more.
         dropped = AutoPtr<Segment>();
         {
             Poco::ScopedLock<TranscodingMutex> lock(q.mutex);
             q.queue.shutDown();
         }
         EXPECT_EQ(2, read(kept).result);
         EXPECT_EQ(2, read(outside).result);
         // A request made after the shutdown is cancelled straight away and doesn't start a new
         // range.
         EXPECT_EQ(2, read(q.queue.getSegment(52)).result);
         EXPECT_EQ(std::make_pair(-1, -1), q.range());
     }},
    {"NumbersNearTheTopOfIntStayInside",
     [] {
         QueueHarness q;
         AutoPtr<Segment> a = q.queue.getSegment(2147483600);
         EXPECT_EQ(std::make_pair(2147483590, 2147483630), q.range());
         EXPECT_EQ((std::vector<int>{2147483590}), q.delegate.seeks);
         // The start would move to 2147483625 - 20 = 2147483605, but a is still waiting at
         // 2147483600 and holds it there. The same holds for c below.
         AutoPtr<Segment> b = q.queue.getSegment(2147483625);
         EXPECT_EQ(std::make_pair(2147483600, 2147483640), q.range());
         AutoPtr<Segment> c = q.queue.getSegment(2147483640);
         EXPECT_EQ(std::make_pair(2147483600, 2147483640), q.range());
         q.add(2147483600, "A");
         // The next key frame after A, which settles b and c: both numbers lie between the two, so
         // both get A.
         q.add(INT_MAX, "Z");
         EXPECT_EQ("A", read(a).bytes);
         EXPECT_EQ("A", read(b).bytes);
         EXPECT_EQ("A", read(c).bytes);
         q.eos();
         // The same stretch of numbers is now answered with Z, no longer with A.
         EXPECT_EQ("Z", read(q.queue.getSegment(2147483639)).bytes);

         QueueHarness top;
         top.queue.getSegment(INT_MAX);
         // INT_MAX - 10 + 40 would overflow an int, so the end stops at INT_MAX and the range is
         // shorter than the window.
         EXPECT_EQ(std::make_pair(INT_MAX - 10, INT_MAX), top.range());
         EXPECT_EQ((std::vector<int>{INT_MAX - 10}), top.delegate.seeks);
     }},
};

class SegmentQueueCases : public testing::TestWithParam<Scenario>
{
};

TEST_P(SegmentQueueCases, BehavesAsTheCaseSays)
{
    GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(Table, SegmentQueueCases, testing::ValuesIn(QUEUE_SCENARIOS),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// --- The state over a fake transcoder ---

const std::string TABLES(IFrameTranscodingState::INIT_SEGMENT_SIZE, 'T');

// Drives the state through its public calls, with segments of 3.0 seconds: a key frame at time t
// belongs to segment t / 3.0, rounded down.
class StateHarness
{
public:
    StateHarness()
        : transcoder(new FakeTranscoder())
        , state(new IFrameTranscodingState(Vantrell::Halvern::Logging::Tag("live", 5), transcoder, 3.0, "iframe-mx0-pl0"))
    {
    }

    // Cancels what is still waiting while the transcoder and the log capture are alive; both are
    // declared before the state and so outlive it.
    ~StateHarness() { state->shutDown(); }

    AutoPtr<Segment> get(int index) { return state->getSegment("iframe-mx0-pl0", index, "AppleCoreMedia/1.0", false); }

    void deliver(double seconds, const std::string& bytes) { transcoder->deliver({"iframe-mx0-pl0"}, FakeData::at(seconds, bytes)); }

    bool logged(const std::string& text) const
    {
        const std::vector<std::string> texts = capture.texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    LogCapture capture;
    AutoPtr<FakeTranscoder> transcoder;
    AutoPtr<IFrameTranscodingState> state;
};

TEST(IFrameTranscodingState, FirstRequestSeeksToTheRangeStartOnTheWorkerPool)
{
    StateHarness h;
    AutoPtr<Segment> segment = h.get(50);
    // The seek runs on a worker thread, so its arrival has to be awaited before anything about it
    // is checked. The range for 50 starts at 40, and 40 * 3.0 s = 120 s.
    ASSERT_TRUE(eventually([&] { return h.transcoder->positions().size() == 1; }));
    EXPECT_EQ((std::vector<double>{120.0}), h.transcoder->positions());
    EXPECT_NE(std::this_thread::get_id(), h.transcoder->positionThreads()[0]);
    const std::vector<std::string> calls = h.transcoder->calls();
    EXPECT_EQ("pause 1000", calls.at(0));
    EXPECT_EQ("disable", calls.at(1));
    EXPECT_EQ(0, h.transcoder->callsUnderLock());

    // 150.5 / 3.0 is a little over 50, so this is segment 50. Its reader gets only what follows
    // the leading tables, here K50.
    h.deliver(150.5, TABLES + "K50");
    EXPECT_EQ((Read{1, "K50"}).bytes, read(segment).bytes);
    EXPECT_EQ(1, read(segment).result);
}

TEST(IFrameTranscodingState, InitialisationSegmentHoldsTheFirstTwoPacketsOfTheFirstKeyFrame)
{
    StateHarness h;
    h.get(0);
    // Tables with nothing after them are refused, and they don't fill the initialisation segment
    // either: it is still waiting below.
    h.deliver(0.5, TABLES);
    EXPECT_TRUE(h.logged("Segment with index 0 too small (376 bytes)"));
    // 999999999 is the number under which the initialisation segment is requested; it takes no
    // part in the range.
    AutoPtr<Segment> init = h.get(999999999);
    EXPECT_EQ(0, read(init).result);
    h.deliver(1.0, TABLES + "K0");
    // Falls into segment 1 (4.0 / 3.0) and starts with other bytes, to show that the
    // initialisation segment keeps those of the first usable key frame.
    h.deliver(4.0, std::string(376, 'U') + "K1");
    EXPECT_EQ(1, read(init).result);
    EXPECT_EQ(TABLES, read(init).bytes);
    EXPECT_EQ("K0", read(h.get(0)).bytes);
    EXPECT_EQ(init.get(), h.get(999999999).get());
}

TEST(IFrameTranscodingState, KeyFramesWithoutTimeAreDropped)
{
    StateHarness h;
    AutoPtr<Segment> segment = h.get(50);
    h.transcoder->deliver({"iframe-mx0-pl0"}, FakeData(TABLES + "K", FakeData::NO_TIME));
    EXPECT_TRUE(h.logged("Data didn't have any timestamp or index; Discarding"));
    EXPECT_EQ(0, read(segment).result);
    // The data was long enough to fill the initialisation segment, but it is dropped before that
    // step as well.
    EXPECT_EQ(0, read(h.get(999999999)).result);
}

TEST(IFrameTranscodingState, ErrorShutsDownSilently)
{
    struct Listener : TranscodingErrorBus::Delegate
    {
        void onTranscodingError(const String&) override { ++heard; }
        int heard = 0;
    } listener;
    // The bus is shared by the whole process while the listener lives on this stack, so it must be
    // taken off again before the test returns.
    TranscodingErrorBus::instance()->addDelegate(&listener);
    StateHarness h;
    AutoPtr<Segment> segment = h.get(50);
    h.transcoder->fail("Internal data stream error.");
    TranscodingErrorBus::instance()->removeDelegate(&listener);
    EXPECT_EQ(0, listener.heard);
    EXPECT_EQ(2, read(segment).result);
    // The failure is final: later requests are cancelled too, although error() and errorMessage()
    // report nothing.
    EXPECT_EQ(2, read(h.get(51)).result);
    EXPECT_FALSE(h.state->error());
    EXPECT_EQ("", h.state->errorMessage().str());
    EXPECT_FALSE(h.state->supportsEncryption());
}

} // namespace
