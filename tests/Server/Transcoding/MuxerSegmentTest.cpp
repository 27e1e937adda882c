// The muxer stage base: stand-in elements, throughput figures, multiqueue lanes and their
// watch, live delivery to the delegate, and the per-sample rules of the transport-stream,
// packed-audio and Matroska stages.
#include "MuxerTestSupport.h"
#include "Server/Transcoding/AudioMuxerSegment.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/ElementStandIns.h"
#include "Server/Transcoding/MatroskaMuxerSegment.h"
#include "Server/Transcoding/RegularTranscodingState.h"
#include "Server/Transcoding/TranscodeStatistics.h"
#include "Server/Transcoding/TsMuxerSegment.h"
#include "fakes/FakeTranscoder.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

using namespace Vantrell::Halvern::Transcoding;
using namespace MuxerTest;
using Vantrell::Foundation::Vector;
using Vantrell::Foundation::WeakPtr;

namespace {

const GstClockTime SECOND = GST_SECOND;

class MuxerFixture : public PipelineFixture
{
protected:
    RecordingDelegate* makeDelegate(double segmentDuration)
    {
        delegate = new RecordingDelegate(segmentDuration);
        return delegate;
    }

    GstBin* bin() { return GST_BIN(pipeline); }

    // The first element of the pipeline made by that factory.
    GstElement* byFactory(const char* factory)
    {
        GstElement* found = nullptr;
        GstIterator* it = gst_bin_iterate_recurse(bin());
        GValue item = G_VALUE_INIT;
        while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK)
        {
            GstElement* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* f = gst_element_get_factory(element);
            if (f && std::strcmp(GST_OBJECT_NAME(f), factory) == 0)
                found = element;
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
        return found;
    }
};

// A live stage whose muxer is a funnel into a fakesink: it never ends a stream by itself, so
// every eos the delegate sees comes from the lane watch.
class LaneMuxer : public LiveMuxerSegment
{
public:
    LaneMuxer(GstBin* parent, const AutoPtr<LiveTopology::LiveMuxer>& muxer, const WeakPtr<Transcoder::Delegate>& target,
              const TranscodingMutex& mutex)
        : LiveMuxerSegment(parent, muxer, target, mutex, 0)
    {
        // A funnel takes any number of inputs with any caps, so the lanes can be tested without a
        // real muxer's demands on the data.
        funnel = createElement("funnel");
        addElement(funnel);
        GstElement* sink = createElement("fakesink");
        // Without async the pipeline reaches PLAYING even though some tests never send a buffer.
        g_object_set(sink, "async", FALSE, nullptr);
        addElement(sink);
        linkElements(funnel, sink, true);
    }

    // Each call makes a new funnel input; the caps make no difference here.
    GstPad* requestMuxerSinkPad(GstCaps*) override { return gst_element_request_pad_simple(funnel, "sink_%u"); }
    // Ends in a fake sink: no samples come.
    void handleSample(GstSample*) override {}

    // Counts before the base class passes the end on, so a test woken by the delegate's eos
    // already reads the new value.
    void eosBeforeAnyData() override
    {
        ++watchedEos;
        LiveMuxerSegment::eosBeforeAnyData();
    }

    // A copy taken under the lock, since the streaming threads change the lanes; with no lanes yet
    // it is a default state.
    MuxerSegment::PadState firstLane()
    {
        Poco::Mutex::ScopedLock lock(padStateMutex);
        return padStates.empty() ? PadState() : padStates->front();
    }

    using MuxerSegment::multiQueue;
    using MuxerSegment::padStateMutex;
    using MuxerSegment::padStates;
    GstElement* funnel = nullptr;
    std::atomic<int> watchedEos{0};
};

// Counts only messages that match the whole text, in the muxer's log channel alone.
int countText(const PelloroTest::LogCapture& log, const std::string& text)
{
    std::vector<std::string> texts = log.texts("transcoding.muxer");
    return int(std::count(texts.begin(), texts.end(), text));
}

} // namespace

// --- Stand-ins

namespace {
GstElement* makeIdentity()
{
    return gst_element_factory_make("identity", nullptr);
}
} // namespace

TEST_F(MuxerFixture, MissingOwnElementIsMadeFromItsStandInWithOneWarning)
{
    PelloroTest::LogCapture log;
    ElementStandIns::add("pelloro-absent-element", &makeIdentity);
    AutoPtr<LaneMuxer> segment(new LaneMuxer(bin(), makeLive(LiveTopology::Regular, 5, 10, "ts", 1).muxer,
                                             WeakPtr<Transcoder::Delegate>(), mutex));
    // Made twice on purpose: both calls must deliver an element, but only one warning may be
    // logged.
    GstElement* first = segment->createElement("pelloro-absent-element");
    GstElement* second = segment->createElement("pelloro-absent-element");
    ASSERT_TRUE(first && second);
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(first)), "identity");
    std::vector<std::string> texts = log.texts("transcoding.segment");
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "Element 'pelloro-absent-element' is not available; using 'identity' in its place."),
              1);

    // Properties the stand-in lacks are skipped; those it has are set.
    EXPECT_FALSE(ElementStandIns::setBooleanIfPresent(first, "force-duration", true));
    EXPECT_TRUE(ElementStandIns::setBooleanIfPresent(first, "silent", false));
    // Starts as TRUE, so the FALSE checked below can only have come from the element.
    gboolean silent = TRUE;
    g_object_get(first, "silent", &silent, nullptr);
    EXPECT_FALSE(silent);
    // New elements carry a floating reference. Taking it over and dropping it frees them, as they
    // were never added to a bin.
    gst_object_unref(gst_object_ref_sink(first));
    gst_object_unref(gst_object_ref_sink(second));

    // An element without a row is still reported missing.
    EXPECT_EQ(segment->createElement("pelloro-element-without-row"), nullptr);
    // Own elements that exist are the real ones.
    GstElement* muxer = segment->createElement("mpegtsmux2");
    ASSERT_TRUE(muxer);
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(muxer)), "mpegtsmux2");
    gst_object_unref(gst_object_ref_sink(muxer));
}

// --- Statistics

TEST(TranscodeStatistics, FiguresFollowMediaTimeBytesAndWallClock)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<GstClockTime, Poco::UInt64>> updates; // timestamp, bytes (at wall 0)
        Poco::Timestamp::TimeVal askedAt;                            // µs after the first update
        double bitrate;
        double rate;
    };
    // Bit rates are in units of 1024 bits: 1048576 bytes over 8 s are 131072 bytes a second, which
    // gives 1024. The rate is media time over wall time: 8 s in 4 s make 2.0. A single sample
    // spans no media time, so both figures stay 0.
    const Case cases[] = {
        {"nothing counted", {}, 5000000, 0, 0},
        {"one sample", {{0, 1000}}, 5000000, 0, 0},
        {"1 MiB over 8 s of media", {{0, 0}, {8 * SECOND, 1048576}}, 4000000, 1024, 2.0},
        {"10 s of media in 5 s", {{0, 100}, {10 * SECOND, 100}}, 5000000, 200.0 / 10 / 1024 * 8, 2.0},
    };
    for (const Case& c : cases)
    {
        TranscodeStatistics statistics;
        const Poco::Timestamp::TimeVal start = 1000000000;
        // All updates share one wall-clock time, so the transcoding rate depends only on the
        // moment it is asked for.
        for (const auto& update : c.updates)
            statistics.update(update.first, update.second, start);
        EXPECT_DOUBLE_EQ(statistics.getAverageBitrateTotal(), c.bitrate) << c.what;
        EXPECT_DOUBLE_EQ(statistics.getTranscodingRate(start + c.askedAt), c.rate) << c.what;
    }

    // A delivery held for 200 ms keeps the figures accurate, 201 ms does not; reset restores.
    TranscodeStatistics statistics;
    // Times are in microseconds, so this pause lasts exactly 200 ms, the longest that still counts
    // as accurate.
    statistics.beginPause(1000000);
    statistics.endPause(1200000);
    EXPECT_TRUE(statistics.accurate);
    statistics.beginPause(2000000);
    statistics.endPause(2201000);
    EXPECT_FALSE(statistics.accurate);
    statistics.beginPause(3000000);
    statistics.endPause(3000001);
    EXPECT_FALSE(statistics.accurate) << "only reset sets it back";
    statistics.reset();
    EXPECT_TRUE(statistics.accurate);
}

TEST(TranscodeStatistics, LinesComeEverySecondThenEveryFiveThenEveryTenWhenThrottled)
{
    TranscodeStatistics statistics;
    const Poco::Timestamp::TimeVal t0 = 1000000000;
    // The caller keeps the time and number of the last line; statisticsLine() reads and advances
    // both, and the number decides how long the next wait is.
    Poco::Timestamp::TimeVal last = t0;
    Poco::Int32 count = 0;
    EXPECT_EQ(statistics.statisticsLine(last, count, t0 + 2000000), "") << "no bit rate yet";
    statistics.update(0, 1000, t0);
    statistics.update(2 * SECOND, 1000, t0);
    // The wait has to be exceeded: exactly one second gives nothing, one microsecond more gives
    // the line.
    EXPECT_EQ(statistics.statisticsLine(last, count, t0 + 1000000), "") << "not more than 1 s";
    // Two seconds of media in 1.000001 s are 199.9998 %, and 2000 bytes over 2 s are about 7.8
    // kbps; both are cut down to whole numbers, not rounded.
    EXPECT_EQ(statistics.statisticsLine(last, count, t0 + 1000001),
              "Transcoding Rate: 199% realtime, Average Bitrate: 7kbps (accurate)");
    Poco::Timestamp::TimeVal now = t0 + 1000001;
    // Five more lines at intervals just over a second, which with the first makes six.
    for (int i = 1; i < 6; ++i)
    {
        now += 1000001;
        EXPECT_NE(statistics.statisticsLine(last, count, now), "") << "line " << i + 1;
    }
    EXPECT_EQ(count, 6);
    EXPECT_EQ(statistics.statisticsLine(last, count, now + 5000000), "") << "the seventh waits over 5 s";
    EXPECT_NE(statistics.statisticsLine(last, count, now + 5000001), "");
    now += 5000001;
    // A pause of 200.001 ms is just too long for accurate figures, which marks the next line as
    // throttled and stretches the wait to more than 10 s.
    statistics.beginPause(now);
    statistics.endPause(now + 200001);
    EXPECT_EQ(statistics.statisticsLine(last, count, now + 10000000), "");
    std::string line = statistics.statisticsLine(last, count, now + 10000001).str();
    EXPECT_NE(line.find("(not accurate - transcoding throttled)"), std::string::npos) << line;
}

// --- Lanes

TEST_F(MuxerFixture, OneBranchGoesStraightIntoTheMuxerWithoutAWatch)
{
    LiveSetup live = makeLive(LiveTopology::Regular, 5, 10, "ts", 1);
    RecordingDelegate* target = makeDelegate(5);
    AutoPtr<LaneMuxer> segment(new LaneMuxer(bin(), live.muxer, WeakPtr<Transcoder::Delegate>(target), mutex));
    // Lanes keep several branches in step, so a single branch gets no multiqueue.
    EXPECT_EQ(segment->multiQueue, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    TestPad source;
    GstCaps* caps = gst_caps_from_string("video/x-h264");
    segment->connect(source.pad(), caps);
    gst_caps_unref(caps);
    // The pad linked directly to the source must belong to the funnel; a queue in between would
    // show up here as the owner. Both getters return references that have to be given back.
    GstPad* peer = gst_pad_get_peer(source.pad());
    ASSERT_TRUE(peer);
    GstElement* owner = gst_pad_get_parent_element(peer);
    EXPECT_EQ(owner, segment->funnel);
    gst_object_unref(owner);
    gst_object_unref(peer);
    source.start("video/x-h264");
    source.eos();
    // The end went through the funnel like any other event; with no lane there is nothing to watch
    // it.
    EXPECT_EQ(segment->watchedEos, 0);
    EXPECT_TRUE(segment->padStates.empty());
}

TEST_F(MuxerFixture, EndOfStreamBeforeEveryLaneHasCapsReachesTheDelegateOnce)
{
    LiveSetup live = makeLive(LiveTopology::Regular, 5, 10, "ts", 2);
    RecordingDelegate* target = makeDelegate(5);
    AutoPtr<LaneMuxer> segment(new LaneMuxer(bin(), live.muxer, WeakPtr<Transcoder::Delegate>(target), mutex));
    ASSERT_TRUE(segment->multiQueue);
    // The multiqueue's limits per lane: ten buffers or ten seconds.
    guint buffers = 0;
    guint64 time = 0;
    g_object_get(segment->multiQueue, "max-size-buffers", &buffers, "max-size-time", &time, nullptr);
    EXPECT_EQ(buffers, 10u);
    EXPECT_EQ(time, 10 * SECOND);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    PelloroTest::LogCapture log;
    TestPad first("first");
    GstCaps* caps = gst_caps_from_string("video/x-h264");
    segment->connect(first.pad(), caps);
    first.start("video/x-h264");
    first.timeSegment();
    // The only connected lane ends after caps and segment but without a buffer, while the second
    // branch never arrives. The muxer would wait for that branch, so the watch has to report the
    // end itself.
    first.eos();
    ASSERT_TRUE(target->waitForEos("mx0-pl0"));
    EXPECT_EQ(segment->watchedEos, 1);
    EXPECT_EQ(countText(log, "Muxer - Unblocking"), 0) << "the second branch never connected";
    gst_caps_unref(caps);
    std::lock_guard<std::mutex> guard(target->mutex);
    // The size is checked first, because looking up a name with [] would add an entry.
    EXPECT_EQ(target->eosCount.size(), 1u);
    EXPECT_EQ(target->eosCount["mx0-pl0"], 1);
}

TEST_F(MuxerFixture, LanesAreReleasedOnceBothHavePassedCapsAndLaterEndsAreTheMuxers)
{
    LiveSetup live = makeLive(LiveTopology::Regular, 5, 10, "ts", 2);
    RecordingDelegate* target = makeDelegate(5);
    AutoPtr<LaneMuxer> segment(new LaneMuxer(bin(), live.muxer, WeakPtr<Transcoder::Delegate>(target), mutex));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    PelloroTest::LogCapture log;
    GstCaps* caps = gst_caps_from_string("audio/mpeg");
    TestPad first("first");
    TestPad second("second");
    segment->connect(first.pad(), caps);
    first.start("audio/mpeg");
    first.timeSegment();
    // Caps on the first lane alone release nothing.
    for (int i = 0; i < 400 && !segment->firstLane().ready; ++i)
        g_usleep(5000);
    // Ready, yet its probe is still in place: a lane that has its caps goes on waiting for the
    // other.
    EXPECT_EQ(segment->firstLane().ready, 1);
    EXPECT_NE(segment->firstLane().probeId, 0u);
    EXPECT_EQ(countText(log, "Muxer - Unblocking"), 0);

    segment->connect(second.pad(), caps);
    second.start("audio/mpeg");
    second.timeSegment();
    for (int i = 0; i < 400 && countText(log, "Muxer - Unblocking") == 0; ++i)
        g_usleep(5000);
    EXPECT_EQ(countText(log, "Muxer - Unblocking"), 1);
    {
        Poco::Mutex::ScopedLock lock(segment->padStateMutex);
        // A probe id of 0 means that the lane is no longer blocked.
        for (const MuxerSegment::PadState& state : segment->padStates)
            EXPECT_EQ(state.probeId, 0u);
    }

    first.eos();
    second.eos();
    // Both ends travel to the muxer; none is taken for an end before data.
    GstPad* funnelSource = gst_element_get_static_pad(segment->funnel, "src");
    // A funnel passes the end of stream on only when all its inputs have ended, so the flag on its
    // output proves that both ends got through.
    for (int i = 0; i < 400 && !GST_PAD_IS_EOS(funnelSource); ++i)
        g_usleep(5000);
    EXPECT_TRUE(GST_PAD_IS_EOS(funnelSource));
    gst_object_unref(funnelSource);
    EXPECT_EQ(segment->watchedEos, 0);
    EXPECT_EQ(countText(log, "Muxer - Unblocking"), 1);
    gst_caps_unref(caps);
}

// --- Live delivery

namespace {
// Opens up members of the transport-stream stage and inherits its constructors, so that tests can
// feed samples in by hand.
class OpenTs : public TsMuxerSegment
{
public:
    using TsMuxerSegment::handleSample;
    using TsMuxerSegment::lastOutputTimestamp;
    using TsMuxerSegment::muxerElement;
    using TsMuxerSegment::statistics;
    using TsMuxerSegment::TsMuxerSegment;
};
} // namespace

TEST_F(MuxerFixture, SampleTimesReachTheDelegateOnlyFromTimeSegments)
{
    LiveSetup live = makeLive(LiveTopology::Regular, 5, 10, "ts", 1);
    RecordingDelegate* target = makeDelegate(5);
    AutoPtr<OpenTs> segment(new OpenTs(bin(), live.muxer, WeakPtr<Transcoder::Delegate>(target), mutex, 0));

    GstSegment bytes;
    // Times can't be worked out in a byte segment, so this sample, although stamped with 1 s, must
    // leave no entry.
    gst_segment_init(&bytes, GST_FORMAT_BYTES);
    GstSample* inBytes = makeSample(SECOND, GST_CLOCK_TIME_NONE, bytes);
    segment->receivedSample(inBytes);
    gst_sample_unref(inBytes);

    GstSegment time;
    gst_segment_init(&time, GST_FORMAT_TIME);
    // Both the start and the stream time are 20 s, so a stamp of 23 s maps to a stream time of 23
    // s.
    time.start = 20 * SECOND;
    time.time = 20 * SECOND;
    GstSample* dtsOnly = makeSample(GST_CLOCK_TIME_NONE, 23 * SECOND, time);
    {
        LiveMuxerSegment::SampleData data(dtsOnly);
        EXPECT_EQ(data.timestamp(), 23 * SECOND) << "the decode time stands in";
        EXPECT_EQ(data.segmentIndex(), -1);
        Vector<unsigned char> copy(data.segmentData(true));
        EXPECT_EQ(std::string(copy.begin(), copy.end()), "x");
    }
    segment->receivedSample(dtsOnly);
    // 1 s lies before the segment's start at 20 s and so has no stream time; nothing is reported
    // for it.
    GstSample* beforeStart = makeSample(SECOND, GST_CLOCK_TIME_NONE, time);
    segment->receivedSample(beforeStart);
    gst_sample_unref(beforeStart);

    std::lock_guard<std::mutex> guard(target->mutex);
    EXPECT_EQ(target->sampleTimes, (std::vector<Poco::UInt64>{23 * SECOND}));
    EXPECT_EQ(target->sampleNames, (std::vector<std::string>{"mx0-pl0"}));
    // The delegate's callbacks may take this mutex on this very thread, so it has to be free while
    // the stage is called. It is locked again below because the guard will unlock it at the end.
    target->mutex.unlock();

    // A cleared delegate hears nothing more.
    segment->delegate = WeakPtr<Transcoder::Delegate>();
    // The same sample was reported before, so its absence now comes from the cleared delegate
    // alone.
    segment->receivedSample(dtsOnly);
    segment->sendEos();
    target->mutex.lock();
    EXPECT_EQ(target->sampleTimes.size(), 1u);
    EXPECT_TRUE(target->eosCount.empty());
    gst_sample_unref(dtsOnly);
}

TEST_F(MuxerFixture, TransportStreamTablesFollowTheTopology)
{
    struct Case
    {
        LiveTopology::Type type;
        double segmentDuration;
        guint interval;
    };
    // The intervals count ticks of the 90 kHz clock: 90000 is one second and 9000 a tenth. Regular
    // and I-frame topologies both appear with 3 s segments, which shows that the I-frame type by
    // itself brings the interval down to 1.
    const Case cases[] = {{LiveTopology::Regular, 5, 90000}, {LiveTopology::Regular, 6, 90000},
                          {LiveTopology::Regular, 3, 9000}, {LiveTopology::IFrame, 3, 1}};
    for (const Case& c : cases)
    {
        LiveSetup live = makeLive(c.type, c.segmentDuration, 30, "ts", 1);
        AutoPtr<OpenTs> segment(new OpenTs(bin(), live.muxer, WeakPtr<Transcoder::Delegate>(), mutex, 0));
        ASSERT_TRUE(segment->muxerElement);
        guint pat = 0;
        guint pmt = 0;
        g_object_get(segment->muxerElement, "pat-interval", &pat, "pmt-interval", &pmt, nullptr);
        EXPECT_EQ(pat, c.interval) << c.segmentDuration;
        EXPECT_EQ(pmt, c.interval) << c.segmentDuration;
        EXPECT_EQ(segment->iFrameMuxer(), c.type == LiveTopology::IFrame);
        GstPad* pad = segment->requestMuxerSinkPad(nullptr);
        ASSERT_TRUE(pad);
        EXPECT_EQ(std::string(GST_PAD_NAME(pad)).rfind("sink_", 0), 0u);
        // A request pad must be released to its element as well as unreferenced; the first call
        // alone would leave the reference open.
        gst_element_release_request_pad(segment->muxerElement, pad);
        gst_object_unref(pad);
    }
}

// The branches of a pipeline come ready in any order, and every seek rebuilds the pipeline: the
// PIDs must stay those of the branches' places in the muxer, or a client reading on from an
// earlier segment feeds one stream's data to the other's decoder.
TEST_F(MuxerFixture, TransportStreamPidsFollowTheBranchesWhateverTheirOrderOfArrival)
{
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
    AutoPtr<Topology::Stream> audio(new Topology::AudioStream("audio_0"));
    // Made without branches, so that the loop below can add them tied to their streams: video in
    // the first place, audio in the second.
    LiveSetup live = makeLive(LiveTopology::Regular, 5, 30, "ts", 0);
    for (AutoPtr<Topology::Stream> stream : {video, audio})
    {
        AutoPtr<Topology::Branch> branch(new Topology::Branch());
        stream->addBranch(branch);
        live.muxer->branches->push_back(branch);
    }
    GstCaps* h264 = gst_caps_from_string("video/x-h264,stream-format=avc,alignment=au");
    GstCaps* aac = gst_caps_from_string("audio/mpeg,mpegversion=4,stream-format=raw");
    struct Case
    {
        const char* order;
        std::vector<GstCaps*> arrivals;
        std::vector<std::string> names;
    };
    // A third stream has no branch of its own left and gets the next free PID.
    const Case cases[] = {{"video first", {h264, aac, h264}, {"sink_65", "sink_66", "sink_67"}},
                          {"audio first", {aac, h264, aac}, {"sink_66", "sink_65", "sink_67"}}};
    for (const Case& c : cases)
    {
        // A new stage for each order, as after a seek, on the same unchanged topology.
        AutoPtr<OpenTs> segment(new OpenTs(bin(), live.muxer, WeakPtr<Transcoder::Delegate>(), mutex, 0));
        std::vector<GstPad*> pads;
        for (GstCaps* caps : c.arrivals)
        {
            GstPad* pad = segment->requestMuxerSinkPad(caps);
            ASSERT_TRUE(pad) << c.order;
            pads.push_back(pad);
        }
        for (size_t i = 0; i < pads.size(); ++i)
            EXPECT_EQ(std::string(GST_PAD_NAME(pads[i])), c.names[i]) << c.order << ", pad " << i;
        for (GstPad* pad : pads)
        {
            gst_element_release_request_pad(segment->muxerElement, pad);
            gst_object_unref(pad);
        }
    }
    gst_caps_unref(h264);
    gst_caps_unref(aac);
}

TEST_F(MuxerFixture, DecodeTimesGoingBackIsWarnedAndStillDelivered)
{
    LiveSetup live = makeLive(LiveTopology::Regular, 5, 10, "ts", 1);
    RecordingDelegate* target = makeDelegate(5);
    AutoPtr<OpenTs> segment(new OpenTs(bin(), live.muxer, WeakPtr<Transcoder::Delegate>(target), mutex, 0));
    PelloroTest::LogCapture log;
    GstSegment time;
    gst_segment_init(&time, GST_FORMAT_TIME);
    // The third decode time falls back from 3 s to 2 s, the one step that may warn. Presentation
    // times lie 100 ms later.
    for (GstClockTime dts : {1 * SECOND, 3 * SECOND, 2 * SECOND})
    {
        GstSample* sample = makeSample(dts + 100 * GST_MSECOND, dts, time, "ts");
        segment->handleSample(sample);
        gst_sample_unref(sample);
    }
    // A presentation time alone never warns, and is what is counted.
    GstSample* ptsOnly = makeSample(SECOND / 2, GST_CLOCK_TIME_NONE, time, "ts");
    segment->handleSample(ptsOnly);
    gst_sample_unref(ptsOnly);

    std::vector<std::string> warnings;
    // The channel carries other messages too, so only warnings are collected.
    for (const PelloroTest::CapturedMessage& m : log.messages("transcoding.tsmuxer"))
        if (m.message.priority() == Vantrell::Halvern::Logging::Message::PRIORITY_WARNING)
            warnings.push_back(m.message.text().str());
    EXPECT_EQ(warnings, (std::vector<std::string>{"Received non-monotonous DTS (previous: 0:00:03.000000000, "
                                                  "current: 0:00:02.000000000"}));
    // The last sample's presentation time, although it is lower than those before.
    EXPECT_EQ(segment->lastOutputTimestamp, SECOND / 2);
    // Four samples of two bytes each, the one that went back in time included.
    EXPECT_EQ(segment->statistics.totalBytes, 8u);
    EXPECT_EQ(segment->statistics.lastTimestamp, SECOND / 2);
    std::lock_guard<std::mutex> guard(target->mutex);
    // All four times lie within the first 5 s, so their bytes land in segment 0.
    EXPECT_EQ(target->segments["mx0-pl0"][0].bytes.size(), 8u) << "every sample is delivered";
}

// A seek and a streaming thread held for room, as a live session meets them: the streaming
// thread pushes through the transport-stream muxer and its application sink into the state and
// waits there for a reader to make room, holding the muxer's and the sink's stream locks; the
// request that moves the pipeline flushes it from its own thread, and the flush waits for those
// locks. Here the request's seek comes right after the pipeline, still running, filled the
// window anew from a new muxer, as a seek still finishing does: the flush has to let the
// streaming thread go, and the request has to end.
TEST_F(MuxerFixture, SeekFlushLetsTheStreamingThreadHeldInTheStateGo)
{
    // 3000 s in segments of 5 s make 600, the upper bound of the push loop below.
    LiveSetup live = makeLive(LiveTopology::Regular, 5, 3000, "ts", 1);
    AutoPtr<PelloroTest::FakeTranscoder> transcoder(new PelloroTest::FakeTranscoder);
    AutoPtr<RegularTranscodingState> state(
        new RegularTranscodingState(Vantrell::Halvern::Logging::Tag("live", 1), transcoder, live.topology, 15, 5));
    // The state itself is the stage's delegate and the two share the transcoder's mutex, as the
    // deadlock under test needs the real locks between them.
    AutoPtr<OpenTs> segment(new OpenTs(bin(), live.muxer, WeakPtr<Transcoder::Delegate>(state.get()),
                                       transcoder->mutex(), 0));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    PelloroTest::LogCapture log;
    // Messages are the only sign of a held thread, so they are counted by their exact text across
    // all channels.
    const auto count = [&log](const std::string& text) {
        const std::vector<std::string> texts = log.texts();
        return std::count(texts.begin(), texts.end(), text);
    };
    const std::string heldText = "Have too many segments buffered for playlist mx0-pl0 (20), waiting";
    TestPad source("branch");
    const char* const caps = "audio/mpeg,mpegversion=1,parsed=true";
    GstCaps* parsed = gst_caps_from_string(caps);
    segment->connect(source.pad(), parsed);
    gst_caps_unref(parsed);
    state->getSegment("mx0-pl0", 0, "UA", false);

    // From segment 20 on: the window fills with 20 to 39, and 40 is held. Past 40 the thread
    // goes on only once the gate opens.
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool open = false;
    std::atomic<int> pushed{0};
    std::atomic<bool> flushed{false};
    PelloroTest::WorkerThread streaming([&] {
        source.start(caps);
        source.timeSegment();
        // Each buffer starts half a second into its own segment, so index 20 is stamped 100.5 s.
        for (int index = 20; index < 600; ++index)
        {
            if (index == 41)
            {
                // Waits with a condition, so a gate opened before the thread gets here is not
                // missed. The ten-second limit keeps the thread from hanging when the test goes
                // wrong.
                std::unique_lock<std::mutex> lock(gateMutex);
                gateOpened.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
            }
            // Once flushed, a decoder would start anew with a segment; this thread ends.
            if (flushed || source.buffer(index * 5 * SECOND + SECOND / 2, SECOND, std::string(400, char(index))) !=
                               GST_FLOW_OK)
                break;
            // Reached only after the push has returned, so a buffer whose push is still held isn't
            // counted yet.
            ++pushed;
        }
    });
    // One message means that the window is full and the streaming thread waits inside the state.
    const bool firstHeld = PelloroTest::waitUntil([&] { return count(heldText) == 1; }, 10000);
    EXPECT_TRUE(firstHeld);

    // The seek back to 5 takes the window out and lets the held thread on. Once the seek has
    // set the state up for 5, the thread (as a new muxer of a seek still finishing would) fills
    // the window anew from 41 and is held again; then the seek flushes as the decoder's does,
    // from the request's thread.
    std::atomic<bool> heldAgain{false};
    // Runs on the request's thread, in the middle of the seek. It opens the gate, waits until the
    // streaming thread is held for the second time, and only then flushes.
    transcoder->onPosition = [&](double) {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            open = true;
            gateOpened.notify_all();
        }
        heldAgain = PelloroTest::waitUntil([&] { return count(heldText) == 2; }, 10000);
        // Set before the flush starts, so that the streaming thread, once let go, sees it and
        // stops.
        flushed = true;
        // The flush start makes waiting elements give up; the flush stop then needs the stream
        // locks the held thread owns. If that thread weren't let go in between, this call would
        // block.
        gst_pad_push_event(source.pad(), gst_event_new_flush_start());
        gst_pad_push_event(source.pad(), gst_event_new_flush_stop(TRUE));
    };
    // On a thread of its own, so a deadlock appears as a time-out below and doesn't hang the whole
    // test run.
    PelloroTest::WorkerThread request([&] { state->getSegment("mx0-pl0", 5, "UA", false); });
    // If the first hold never came about there is no point in waiting the twenty seconds.
    const bool ended = firstHeld && request.waitDone(std::chrono::milliseconds(20000));
    EXPECT_TRUE(heldAgain);
    EXPECT_TRUE(ended) << "the seek's flush waits for the held streaming thread";
    // Lets a held streaming thread go, so that the threads end whatever happened.
    state->shutDown();
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
        gateOpened.notify_all();
    }
    // Both threads use locals of this test by reference, so they have to be done before it
    // returns.
    ASSERT_TRUE(request.waitDone());
    ASSERT_TRUE(streaming.waitDone());
    // Segments 20 to 40 are 21 buffers, and filling a window of twenty again from 41 brings the
    // total to about 41, so forty shows that both fills took place.
    EXPECT_GE(pushed.load(), 40);
    // Exactly one: the segment the thread was holding when the flush came is dropped, and none
    // after it.
    EXPECT_EQ(1, count("Have too many segments buffered for playlist mx0-pl0 (20) while its muxer flushes; Discarding"));
    // Stops the pipeline while the stage and the state it delivers to are still there.
    gst_element_set_state(pipeline, GST_STATE_NULL);
}

// --- Packed audio

TEST(AudioMuxerTag, TimestampTagHasTheStandardSeventyFourBytes)
{
    struct Case
    {
        GstClockTime time;
        unsigned char stamp[8];
    };
    // The stamp is an eight-byte big-endian count of 90 kHz ticks on top of one hour; 0x134FD900
    // is 324000000.
    const Case cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00, 0x13, 0x4F, 0xD9, 0x00}},
        // 324000000 + 10 × 90000 = 324900000
        {10 * SECOND, {0x00, 0x00, 0x00, 0x00, 0x13, 0x5D, 0x94, 0xA0}},
        // fractions of a tick are dropped: 1 ns → 0 ticks
        {1, {0x00, 0x00, 0x00, 0x00, 0x13, 0x4F, 0xD9, 0x00}},
    };
    const std::string owner = "com.apple.streaming.transportStreamTimestamp";
    for (const Case& c : cases)
    {
        Vector<unsigned char> tag = AudioMuxerSegment::timestampTag(c.time);
        ASSERT_EQ(tag.size(), 74u);
        // The sizes nest: 0x35 is 53, the 44 characters of owner, their closing zero and the 8
        // bytes of stamp. 0x40 is 64: the 10-byte frame header, those 53 and one byte of padding.
        std::vector<unsigned char> expected = {'I', 'D', '3', 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,
                                               'P', 'R', 'I', 'V', 0x00, 0x00, 0x00, 0x35, 0x00, 0x00};
        expected.insert(expected.end(), owner.begin(), owner.end());
        // Ends the owner text; the stamp follows directly.
        expected.push_back(0x00);
        expected.insert(expected.end(), c.stamp, c.stamp + 8);
        // The padding byte, counted in the tag's size but not in the frame's.
        expected.push_back(0x00);
        EXPECT_EQ(*tag, expected) << c.time;
    }
}

TEST_F(MuxerFixture, PackedAudioPutsTheTagBeforeTheFirstBytesOfASegmentOnly)
{
    GstSegment time;
    gst_segment_init(&time, GST_FORMAT_TIME);
    // Stamped with 10 s, which has to appear in the tag compared below.
    GstSample* sample = makeSample(10 * SECOND, GST_CLOCK_TIME_NONE, time, "adts");
    AudioMuxerSegment::AudioData data(sample);
    Vector<unsigned char> first(data.segmentData(true));
    Vector<unsigned char> later(data.segmentData(false));
    // 74 bytes of tag and the four bytes of payload.
    ASSERT_EQ(first.size(), 78u);
    EXPECT_EQ(std::string(first->begin() + 74, first->end()), "adts");
    Vector<unsigned char> tag = AudioMuxerSegment::timestampTag(10 * SECOND);
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), first.begin()));
    EXPECT_EQ(std::string(later.begin(), later.end()), "adts");
    gst_sample_unref(sample);

    // Branches enter at the caps filter for "aac", at the sink otherwise.
    for (const char* extension : {"aac", "ac3", "mp3"})
    {
        LiveSetup live = makeLive(LiveTopology::Regular, 5, 10, extension, 1);
        AutoPtr<AudioMuxerSegment> segment(
            new AudioMuxerSegment(bin(), live.muxer, WeakPtr<Transcoder::Delegate>(), mutex, 0));
        GstPad* pad = segment->requestMuxerSinkPad(nullptr);
        ASSERT_TRUE(pad);
        // The element owning the pad tells where the branch enters.
        GstElement* owner = gst_pad_get_parent_element(pad);
        EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(owner)),
                     std::string(extension) == "aac" ? "capsfilter" : "appsink")
            << extension;
        gst_object_unref(owner);
        gst_object_unref(pad);
    }

    // Zero and two stand on either side of the single branch the stage accepts; it refuses both
    // from the constructor.
    for (int branches : {0, 2})
    {
        LiveSetup live = makeLive(LiveTopology::Regular, 5, 10, "aac", branches);
        try
        {
            AutoPtr<AudioMuxerSegment> segment(
                new AudioMuxerSegment(bin(), live.muxer, WeakPtr<Transcoder::Delegate>(), mutex, 0));
            // Reached only if the constructor did not throw.
            ADD_FAILURE() << branches << " branches accepted";
        }
        catch (const Poco::IllegalStateException& e)
        {
            EXPECT_EQ(e.message(), "Audio Muxer can only be applied to one branch!");
        }
    }
}

// --- Matroska

TEST_F(MuxerFixture, MatroskaPadsFollowTheCapsKind)
{
    LiveSetup live = makeLive(LiveTopology::Simple, 0, 60, "mkv", 1);
    AutoPtr<MatroskaMuxerSegment> segment(new MatroskaMuxerSegment(
        bin(), live.muxer, WeakPtr<Transcoder::Delegate>(), mutex, 0, TranscodingQuirks()));
    struct Case
    {
        const char* caps;
        const char* padPrefix; // null: refused
    };
    // The caps kind alone picks the pad, so plain text and SSA both become subtitles. A still
    // picture fits none of the three kinds.
    const Case cases[] = {
        {"video/x-h264,stream-format=avc,alignment=au", "video_"},
        {"audio/mpeg,mpegversion=4", "audio_"},
        {"text/x-raw,format=utf8", "subtitle_"},
        {"application/x-ssa", "subtitle_"},
        {"image/png", nullptr},
    };
    PelloroTest::LogCapture log;
    for (const Case& c : cases)
    {
        GstCaps* caps = gst_caps_from_string(c.caps);
        GstPad* pad = segment->requestMuxerSinkPad(caps);
        gst_caps_unref(caps);
        // A refusal is a null pad and a log message, not an exception.
        if (!c.padPrefix)
        {
            EXPECT_EQ(pad, nullptr) << c.caps;
            continue;
        }
        ASSERT_TRUE(pad) << c.caps;
        EXPECT_EQ(std::string(GST_PAD_NAME(pad)).rfind(c.padPrefix, 0), 0u) << GST_PAD_NAME(pad);
        gst_object_unref(pad);
    }
    std::vector<std::string> errors = log.texts("transcoding.matroskamuxer");
    // The four accepted kinds must log nothing in this channel, so the refused one is the only
    // entry.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Unsupported Caps: image/png");
}

TEST(MatroskaDuration, DurationGoesIntoTheSegmentInfoWithItsSizeGrown)
{
    // Segment (unknown size), Info of 8-byte size 6 holding TimecodeScale 1000000, Tracks.
    std::vector<unsigned char> header = {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0x15, 0x49, 0xA9, 0x66, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06,
                                         0x2A, 0xD7, 0xB1, 0x83, 0x0F, 0x42, 0x40, 0x16, 0x54, 0xAE, 0x6B};
    Vector<unsigned char> bytes;
    bytes->assign(header.begin(), header.end());
    ASSERT_TRUE(MatroskaMuxerSegment::insertDuration(bytes, 60000.0));
    // The first 24 bytes are the identifier and 8-byte size of Segment, then the same of Info. The
    // new element goes right behind them, before what Info already holds.
    std::vector<unsigned char> expected(header.begin(), header.begin() + 24);
    // The duration element takes 11 bytes: two of identifier, one of size and eight of value.
    // Info's size has to grow by as much or a reader would look for the next element in the wrong
    // place.
    expected[23] = 0x06 + 11;
    // 60000.0 as a big-endian double
    const unsigned char duration[] = {0x44, 0x89, 0x88, 0x40, 0xED, 0x4C, 0x00, 0x00, 0x00, 0x00, 0x00};
    // 60000 units at a time scale of 1000000 ns are 60 s.
    expected.insert(expected.end(), duration, duration + 11);
    expected.insert(expected.end(), header.begin() + 24, header.end());
    EXPECT_EQ(*bytes, expected);

    // The first 12 bytes are the Segment header alone. With no Info to put the duration into, the
    // call reports failure.
    Vector<unsigned char> noInfo;
    noInfo->assign(header.begin(), header.begin() + 12);
    EXPECT_FALSE(MatroskaMuxerSegment::insertDuration(noInfo, 1.0));
}

TEST_F(MuxerFixture, LanesThatCannotBeMadeLeaveTheBranchUnconnectedAndSayWhy)
{
    // Take "multiqueue" out of the registry for this construction only.
    GstRegistry* registry = gst_registry_get();
    // The lookup returns a reference of its own, which keeps the feature alive while the registry
    // doesn't hold it.
    GstPluginFeature* feature = gst_registry_lookup_feature(registry, "multiqueue");
    ASSERT_TRUE(feature);
    gst_registry_remove_feature(registry, feature);
    LiveSetup live = makeLive(LiveTopology::Regular, 5, 10, "ts", 2);
    // Two branches need lanes, so this constructor asks for the multiqueue just removed. It must
    // get through without it and still leave a usable object.
    AutoPtr<LaneMuxer> segment(new LaneMuxer(bin(), live.muxer, WeakPtr<Transcoder::Delegate>(), mutex));
    // Put back at once: the registry belongs to the whole process, and later tests need
    // multiqueue.
    gst_registry_add_feature(registry, feature);
    EXPECT_EQ(segment->multiQueue, nullptr);

    TestPad source("branch");
    GstCaps* caps = gst_caps_from_string("video/x-h264");
    segment->connect(source.pad(), caps);
    gst_caps_unref(caps);
    // Linking the branch past the missing lanes would hide the failure, so it has to stay
    // unlinked.
    EXPECT_FALSE(gst_pad_is_linked(source.pad()));

    std::vector<std::string> posted;
    GstBus* bus = gst_element_get_bus(pipeline);
    // Takes error messages off the bus until none is left, so the comparison below also catches
    // errors that weren't expected.
    while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR))
    {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        EXPECT_EQ(error->domain, g_quark_from_string("Decoder"));
        posted.push_back(error->message);
        g_error_free(error);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    // The first error names the cause and the second what followed from it; the order is part of
    // the check.
    EXPECT_EQ(posted, (std::vector<std::string>{"Couldn't create element 'multiqueue'.",
                                                "Couldn't link element '(null)' with 'multiqueue'."}));
}
