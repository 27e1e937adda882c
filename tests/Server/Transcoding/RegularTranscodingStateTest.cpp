#include "Server/Core/MediaInfo.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/RegularTranscodingState.h"
#include "Server/Transcoding/TranscodingErrorBus.h"
#include "Server/Transcoding/VideoPassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include "fakes/FakeTranscoder.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Buffer;
using Vantrell::Foundation::String;
using namespace Vantrell::Halvern::Transcoding;
using PelloroTest::eventually;
using PelloroTest::FakeData;
using PelloroTest::FakeTranscoder;
using PelloroTest::LogCapture;
using PelloroTest::WorkerThread;

namespace {

typedef FakeTranscoder::Names Names;

const char* const VIDEO = "mx0-pl0";       // passthrough variant
const char* const VIDEO_HQ = "mx1-pl0";    // transcoded variant of the same video
const char* const AUDIO_ALT = "mx2-pl0-alt"; // the audio rendition, in a group
const char* const APPLE = "AppleCoreMedia/1.0.0.20G165 (Apple TV; U; CPU OS 16_6 like Mac OS X; en_us)";

// 300 s in 5-s segments: indices 0 to 59; or, for a source with picture groups that long,
// segments cut at its key frames.
// Shapes: two video variants with an audio rendition of their own; or one video variant
// with an audio-only variant whose muxer also serves the audio rendition (mx1-pl0 and
// mx1-pl1-alt share the audio stream).
AutoPtr<LiveTopology> makeTopology(bool sharedAudio, double pictureGroup = 0)
{
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::Regular, 5.0, 300.0, ""));
    if (pictureGroup > 0)
    {
        std::vector<Poco::Int64> keyFrames;
        for (double time = 0; time < 300; time += pictureGroup)
            keyFrames.push_back(Poco::Int64(time * 1e9));
        topology->cutAtKeyFrames(keyFrames, 0);
    }
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video_0"));
    AutoPtr<Topology::Stream> audio(new Topology::AudioStream("audio_0"));
    topology->addStream(video);
    topology->addStream(audio);
    using Vantrell::Halvern::Model::MediaInfo;
    AutoPtr<MediaInfo::Stream> source(new MediaInfo::Stream(MediaInfo::Stream::Video, "video_0"));
    source->setProperty("Width", Vantrell::Halvern::Model::Value(1280));
    source->setProperty("Height", Vantrell::Halvern::Model::Value(720));
    AutoPtr<Topology::Branch> passthrough(new Topology::Branch(VideoPassthroughProfile::forStream(source)));
    AutoPtr<Topology::Branch> transcoded(
        new Topology::Branch(VideoTranscodingProfile::forNameAndStream("variable-med", source)));
    AutoPtr<Topology::Branch> aac(new Topology::Branch(AudioTranscodingProfile::forName("128")));
    video->addBranch(passthrough);
    audio->addBranch(aac);
    if (sharedAudio)
    {
        topology->generate({passthrough}, {aac}, {aac}, AutoPtr<Topology::Branch>());
    }
    else
    {
        video->addBranch(transcoded);
        topology->generate({passthrough, transcoded}, {}, {aac}, AutoPtr<Topology::Branch>());
    }
    return topology;
}

std::string textOf(const Buffer& buffer)
{
    return std::string(buffer.data().begin(), buffer.data().end());
}

struct Read
{
    int result;
    std::string bytes;
};

Read read(AutoPtr<Segment> segment, int timeout = 0)
{
    Segment::GetDataResult result = Segment::MoreDataToCome;
    const std::string bytes = textOf(segment->getDataFromOffset(0, result, timeout));
    return Read{int(result), bytes};
}

// Hears the error bus from construction until stop().
struct ErrorBusListener : TranscodingErrorBus::Delegate
{
    ErrorBusListener() { TranscodingErrorBus::instance()->addDelegate(this); }
    ~ErrorBusListener() override { stop(); }
    void stop() { TranscodingErrorBus::instance()->removeDelegate(this); }
    void onTranscodingError(const String& text) override { heard.push_back(text.str()); }
    std::vector<std::string> heard;
};

class Harness
{
public:
    explicit Harness(bool sharedAudio = false, double pictureGroup = 0)
        : transcoder(new FakeTranscoder())
        , topology(makeTopology(sharedAudio, pictureGroup))
        , state(new RegularTranscodingState(Vantrell::Halvern::Logging::Tag("live", 7), transcoder, topology, 15, 5))
    {
    }

    ~Harness()
    {
        state->shutDown();
    }

    AutoPtr<Segment> get(const char* playlist, int index, const char* agent = "VLC", bool prepare = false)
    {
        return state->getSegment(playlist, index, agent, prepare);
    }

    // Data for one segment index, timed inside it.
    void deliver(const Names& names, int index, const std::string& bytes)
    {
        transcoder->deliver(names, FakeData::at(index * 5.0 + 0.5, bytes));
    }

    // Fills indices [from, to) of the playlists.
    void fill(const Names& names, int from, int to)
    {
        for (int index = from; index < to; ++index)
            deliver(names, index, "s" + std::to_string(index));
    }

    bool logged(const std::string& text) const
    {
        const std::vector<std::string> texts = capture.texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    int count(const std::string& text) const
    {
        const std::vector<std::string> texts = capture.texts();
        return int(std::count(texts.begin(), texts.end(), text));
    }

    LogCapture capture;
    AutoPtr<FakeTranscoder> transcoder;
    AutoPtr<LiveTopology> topology;
    AutoPtr<RegularTranscodingState> state;
};

// A streaming thread that delivers index 20 of the video after 20 stored segments and is held;
// release frees it.
void heldWriterIsReleasedBy(const std::function<void(Harness&)>& release)
{
    Harness h;
    h.get(VIDEO, 0);
    h.fill({VIDEO}, 0, 20);
    WorkerThread streaming([&] { h.deliver({VIDEO}, 20, "s20"); });
    ASSERT_TRUE(eventually([&] { return h.logged("Have too many segments buffered for playlist mx0-pl0 (20), waiting"); }));
    // Held inside its wait: the pipeline's lock is free again.
    ASSERT_TRUE(h.transcoder->mutex().tryLock(5000));
    h.transcoder->mutex().unlock();
    EXPECT_FALSE(streaming.done());
    release(h);
    ASSERT_TRUE(streaming.waitDone());
    EXPECT_TRUE(h.logged("Playlist mx0-pl0 resuming"));
    EXPECT_EQ(0, h.transcoder->callsUnderLock());
}

struct Scenario
{
    const char* name;
    std::function<void()> run;
};

const Scenario SCENARIOS[] = {
    {"FirstVariantRequestSeeksToItsTime",
     [] {
         Harness h;
         AutoPtr<Segment> segment = h.get(VIDEO, 7);
         EXPECT_EQ((std::vector<std::string>{"disable", "position 35.000000"}), h.transcoder->calls());
         EXPECT_EQ(0, h.transcoder->callsUnderLock());
         EXPECT_EQ(7, h.state->startSegmentIndex());
         EXPECT_EQ(7, segment->index);
         EXPECT_EQ(0, read(segment).result);
         EXPECT_EQ("", read(segment).bytes);
         h.deliver({VIDEO}, 7, "seven");
         EXPECT_EQ((Read{0, "seven"}).bytes, read(segment).bytes);
         // Data of the next index finishes it.
         h.deliver({VIDEO}, 8, "eight");
         EXPECT_EQ(1, read(segment).result);
         EXPECT_TRUE(h.logged("Received Data for Segment 8 mx0-pl0, finishing previous segment 7"));
         // The same segment comes from the queue.
         EXPECT_EQ(segment.get(), h.get(VIDEO, 7).get());
         EXPECT_TRUE(h.logged("Get Segment 7, mx0-pl0 - returning segment from queue"));
         EXPECT_EQ(1u, h.transcoder->positions().size());
     }},
    {"RenditionRequestWaitsWithoutMovingThePipeline",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         AutoPtr<Segment> segment = h.get(AUDIO_ALT, 7);
         EXPECT_EQ((std::vector<double>{0.0}), h.transcoder->positions());
         EXPECT_TRUE(h.logged("Get Segment 7, mx2-pl0-alt - creating segment"));
         h.deliver({AUDIO_ALT}, 7, "audio");
         EXPECT_EQ("audio", read(segment).bytes);
     }},
    // ffmpeg's order: it reads the rendition's first segment to the end before it asks for
    // anything of the variant, so that request alone has to start the pipeline.
    {"RenditionAskedFirstStartsThePipelineForItsVariantToo",
     [] {
         Harness h(true);
         AutoPtr<Segment> audio = h.get("mx1-pl1-alt", 0);
         EXPECT_EQ((std::vector<std::string>{"disable", "position 0.000000"}), h.transcoder->calls());
         EXPECT_EQ(0, h.transcoder->callsUnderLock());
         h.deliver({"mx1-pl0", "mx1-pl1-alt"}, 0, "a0");
         EXPECT_EQ("a0", read(audio).bytes);
         // The variant's request for the same index joins the pipeline instead of restarting it.
         AutoPtr<Segment> video = h.get(VIDEO, 0);
         EXPECT_EQ(1u, h.transcoder->positions().size());
         EXPECT_FALSE(h.logged("Cancelling Segment 0, mx1-pl1-alt"));
         h.deliver({VIDEO}, 0, "v0");
         EXPECT_EQ("v0", read(video).bytes);
         EXPECT_EQ("a0", read(audio).bytes);
         // Elsewhere the variant moves the pipeline as always.
         h.get(VIDEO, 6);
         EXPECT_EQ((std::vector<double>{0.0, 30.0}), h.transcoder->positions());
     }},
    // Once placed, the pipeline moves for a rendition only where it will not come by itself.
    {"RenditionMovesAPlacedPipelineOnlyWhereItWillNotCome",
     [] {
         struct Case
         {
             const char* what;
             std::function<void(Harness&)> before;
             int index;
             std::vector<double> positions;
         };
         const Case cases[] = {
             {"ahead of the pipeline", [](Harness&) {}, 12, {50.0}},
             {"behind where it started", [](Harness&) {}, 4, {50.0, 20.0}},
             {"passed and no longer stored",
              [](Harness& h) {
                  h.fill({"mx1-pl0", "mx1-pl1-alt"}, 10, 30);
                  h.get("mx1-pl0", 28); // drops the variant's 10 to 12 and with them the rendition's 10 and 11
              },
              10,
              {50.0, 50.0}},
         };
         for (const Case& c : cases)
         {
             SCOPED_TRACE(c.what);
             Harness h(true);
             h.get("mx1-pl0", 10);
             c.before(h);
             AutoPtr<Segment> audio = h.get("mx1-pl1-alt", c.index);
             EXPECT_EQ(c.positions, h.transcoder->positions());
             h.deliver({"mx1-pl0", "mx1-pl1-alt"}, c.index, "wanted");
             EXPECT_EQ("wanted", read(audio).bytes);
         }
     }},
    // Players that fetch ahead ask for the next segments while one is being made: up to five
    // beyond the one in production they wait; further, or behind what is stored, they seek.
    {"SegmentsAskedAheadWaitAndOnlyFarOnesSeek",
     [] {
         struct Case
         {
             const char* what;
             int index;
             std::vector<double> positions;
         };
         const Case cases[] = {
             {"the next one", 11, {50.0}},
             {"five beyond", 15, {50.0}},
             {"six beyond", 16, {50.0, 80.0}},
             {"behind where it started", 9, {50.0, 45.0}},
         };
         for (const Case& c : cases)
         {
             SCOPED_TRACE(c.what);
             Harness h;
             AutoPtr<Segment> producing = h.get(VIDEO, 10);
             h.deliver({VIDEO}, 10, "part");
             AutoPtr<Segment> asked = h.get(VIDEO, c.index);
             EXPECT_EQ(c.positions, h.transcoder->positions());
             EXPECT_EQ(c.positions.size() == 1 ? 0 : 2, read(producing).result);
         }
         // Asked ahead, they fill in order and the one being made is not disturbed.
         Harness h;
         AutoPtr<Segment> zero = h.get(VIDEO, 0);
         AutoPtr<Segment> one = h.get(VIDEO, 1);
         AutoPtr<Segment> two = h.get(VIDEO, 2);
         h.fill({VIDEO}, 0, 4);
         EXPECT_EQ((std::vector<double>{0.0}), h.transcoder->positions());
         for (const auto& [segment, bytes] : {std::make_pair(zero, "s0"), std::make_pair(one, "s1"), std::make_pair(two, "s2")})
         {
             EXPECT_EQ(1, read(segment).result);
             EXPECT_EQ(bytes, read(segment).bytes);
         }
     }},
    // A player asking for 0 and 1 at once may be heard asking for 1 first: the seek back to 0
    // keeps 1 waiting instead of cancelling it.
    {"SeekKeepsTheSegmentsAskedAheadOfItsTarget",
     [] {
         Harness h;
         AutoPtr<Segment> one = h.get(VIDEO, 1);
         AutoPtr<Segment> rendition = h.get(AUDIO_ALT, 3);
         AutoPtr<Segment> far = h.get(AUDIO_ALT, 9);
         AutoPtr<Segment> zero = h.get(VIDEO, 0);
         EXPECT_EQ((std::vector<double>{5.0, 0.0}), h.transcoder->positions());
         EXPECT_TRUE(h.logged("Preserving Segment 1, mx0-pl0"));
         EXPECT_TRUE(h.logged("Preserving Segment 3, mx2-pl0-alt"));
         EXPECT_EQ(2, read(far).result);
         EXPECT_EQ(one.get(), h.get(VIDEO, 1).get());
         h.fill({VIDEO}, 0, 3);
         EXPECT_EQ("s0", read(zero).bytes);
         EXPECT_EQ("s1", read(one).bytes);
         EXPECT_EQ(1, read(one).result);
         // One that already has bytes was being made for the old position: it is cancelled.
         h.get(VIDEO, 20);
         AutoPtr<Segment> partial = h.get(VIDEO, 21);
         h.deliver({VIDEO}, 21, "partial");
         h.get(VIDEO, 19);
         EXPECT_EQ(2, read(partial).result);
     }},
    // Finished whole segments tell their playlist its peak rate; a shorter last one does not.
    {"FinishedSegmentsMeasureTheirPlaylistsPeakRate",
     [] {
         Harness h;
         h.topology->duration = 297; // the last segment, 59, is 2 s long
         AutoPtr<LiveTopology::Playlist> playlist = h.topology->findPlaylist(VIDEO);
         EXPECT_EQ(0, playlist->measuredPeakBitrate());
         h.get(VIDEO, 57);
         h.deliver({VIDEO}, 57, std::string(5000, 'x'));
         EXPECT_EQ(0, playlist->measuredPeakBitrate()); // not finished yet
         h.deliver({VIDEO}, 58, std::string(2500, 'x'));
         EXPECT_EQ(8000, playlist->measuredPeakBitrate());
         h.transcoder->deliver({VIDEO}, FakeData::at(295.5, std::string(50000, 'x')));
         h.transcoder->endOfStream({VIDEO});
         EXPECT_EQ(8000, playlist->measuredPeakBitrate());
         EXPECT_EQ(0, h.topology->findPlaylist(AUDIO_ALT)->measuredPeakBitrate());
     }},
    {"SecondVariantJoinsTheIndexTheFirstProduces",
     [] {
         Harness h;
         h.get(VIDEO, 7);
         AutoPtr<Segment> segment = h.get(VIDEO_HQ, 7);
         EXPECT_EQ(1u, h.transcoder->positions().size());
         h.deliver({VIDEO_HQ}, 7, "hq");
         EXPECT_EQ("hq", read(segment).bytes);
     }},
    {"VariantRequestSeeksEvenWhenARenditionHoldsTheIndex",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         AutoPtr<Segment> audio = h.get(AUDIO_ALT, 7);
         h.get(VIDEO, 7);
         EXPECT_EQ((std::vector<double>{0.0, 35.0}), h.transcoder->positions());
         // The waiting rendition segment is kept for the same position, not cancelled.
         EXPECT_TRUE(h.logged("Preserving Segment 7, mx2-pl0-alt"));
         EXPECT_EQ(audio.get(), h.get(AUDIO_ALT, 7).get());
         EXPECT_EQ(0, read(audio).result);
     }},
    {"SeekCancelsWhatTheOldPositionMade",
     [] {
         Harness h;
         AutoPtr<Segment> old = h.get(VIDEO, 3);
         h.deliver({VIDEO}, 3, "old");
         h.get(VIDEO, 30);
         EXPECT_EQ((std::vector<double>{15.0, 150.0}), h.transcoder->positions());
         EXPECT_EQ(2, read(old).result);
         EXPECT_EQ(30, h.state->startSegmentIndex());
     }},
    // A pipeline placed for segment 1 starts at the key frame before 5 s: what it cuts for
    // segment 0 is only that segment's tail.
    {"TailBeforeTheStartSegmentIsNotServedAsThatSegment",
     [] {
         Harness h;
         AutoPtr<Segment> one = h.get(VIDEO, 1);
         h.transcoder->deliver({VIDEO, AUDIO_ALT}, FakeData::at(4.02, "tail"));
         h.deliver({VIDEO}, 1, "one");
         EXPECT_EQ("one", read(one).bytes);
         AutoPtr<Segment> zero = h.get(VIDEO, 0);
         EXPECT_EQ((std::vector<double>{5.0, 0.0}), h.transcoder->positions());
         h.deliver({VIDEO}, 0, "whole");
         EXPECT_EQ("whole", read(zero).bytes);
         // A delivery that is a whole segment by its own number is kept wherever the start is.
         h.get(VIDEO, 7);
         h.transcoder->deliver({AUDIO_ALT}, FakeData("cue", FakeData::NO_TIME, 1));
         EXPECT_EQ((Read{1, "cue"}).bytes, read(h.get(AUDIO_ALT, 1)).bytes);
         EXPECT_EQ(3u, h.transcoder->positions().size());
     }},
    {"DataPastTheEndGoesIntoTheLastSegment",
     [] {
         // Also when the pipeline was placed for an index past the last one.
         for (int start : {58, 62})
         {
             SCOPED_TRACE(start);
             Harness h;
             h.get(VIDEO, start);
             h.transcoder->deliver({VIDEO}, FakeData::at(400.0, "tail"));
             EXPECT_TRUE(h.logged("Would go beyond last segment (80 > 59) - appending to last instead"));
             EXPECT_EQ("tail", read(h.get(VIDEO, 59)).bytes);
             EXPECT_EQ(1u, h.transcoder->positions().size());
         }
     }},
    // A tail shorter than one frame is no segment of its own: its data goes into the one before.
    {"ShortTailOfTheMediaJoinsTheLastSegment",
     [] {
         Harness h;
         h.topology->duration = 300.02;
         h.topology->shortestSegment = 0.04;
         h.get(VIDEO, 59);
         h.transcoder->deliver({VIDEO}, FakeData::at(300.01, "tail"));
         EXPECT_TRUE(h.logged("Would go beyond last segment (60 > 59) - appending to last instead"));
         EXPECT_EQ("tail", read(h.get(VIDEO, 59)).bytes);
     }},
    {"DataWithoutTimeOrIndexIsDropped",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         h.transcoder->deliver({VIDEO, AUDIO_ALT}, FakeData("x", FakeData::NO_TIME));
         EXPECT_TRUE(h.logged("Data didn't have any timestamp or index; Discarding"));
         EXPECT_EQ("", read(h.get(VIDEO, 0)).bytes);
     }},
    {"WholeSegmentDeliveriesFinishTheirSegment",
     [] {
         Harness h;
         AutoPtr<Segment> segment = h.get(AUDIO_ALT, 4);
         FakeData whole("WEBVTT\n", 0, 4);
         h.transcoder->deliver({AUDIO_ALT}, whole);
         EXPECT_EQ((Read{1, "WEBVTT\n"}).bytes, read(segment).bytes);
         EXPECT_EQ(1, read(segment).result);
         EXPECT_EQ((std::vector<bool>{true}), whole.firstFlags);
     }},
    {"SegmentDataIsToldWhetherItsSegmentIsEmpty",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         FakeData first = FakeData::at(0.1, "a");
         FakeData second = FakeData::at(0.2, "b");
         h.transcoder->deliver({VIDEO}, first);
         h.transcoder->deliver({VIDEO}, second);
         EXPECT_EQ((std::vector<bool>{true}), first.firstFlags);
         EXPECT_EQ((std::vector<bool>{false}), second.firstFlags);
     }},
    {"WriterHeldAtTwentyGoesOnAfterAPrune",
     [] {
         heldWriterIsReleasedBy([](Harness& h) {
             h.get(VIDEO, 16);
             EXPECT_TRUE(h.logged("Removing past segment 0, mx0-pl0"));
         });
     }},
    {"WriterHeldAtTwentyGoesOnAfterASeek", [] { heldWriterIsReleasedBy([](Harness& h) { h.get(VIDEO, 40); }); }},
    {"WriterHeldAtTwentyGoesOnAfterAShutDown", [] { heldWriterIsReleasedBy([](Harness& h) { h.state->shutDown(); }); }},
    // A flush of the muxer waits for its streaming thread: a writer held for room lets its
    // outdated data go instead of waiting for a reader, and so does every delivery that would
    // wait while the flush lasts. After the flush, a full playlist holds its writer again.
    {"WriterHeldAtTwentyDropsItsDataWhenItsMuxerFlushes",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         h.fill({VIDEO}, 0, 20);
         WorkerThread streaming([&] { h.deliver({VIDEO}, 20, "s20"); });
         ASSERT_TRUE(eventually([&] { return h.logged("Have too many segments buffered for playlist mx0-pl0 (20), waiting"); }));
         h.transcoder->flush({VIDEO}, true);
         ASSERT_TRUE(streaming.waitDone());
         h.deliver({VIDEO}, 21, "s21");
         EXPECT_EQ(2, h.count("Have too many segments buffered for playlist mx0-pl0 (20) while its muxer flushes; Discarding"));
         h.transcoder->flush({VIDEO}, false);
         AutoPtr<Segment> twenty = h.get(VIDEO, 20);
         EXPECT_EQ("", read(twenty).bytes);
         h.fill({VIDEO}, 20, 25);
         EXPECT_EQ("s20", read(twenty).bytes);
         WorkerThread after([&] { h.deliver({VIDEO}, 25, "s25"); });
         ASSERT_TRUE(eventually([&] { return h.count("Have too many segments buffered for playlist mx0-pl0 (20), waiting") == 2; }));
         EXPECT_FALSE(after.done());
         h.get(VIDEO, 40);
         ASSERT_TRUE(after.waitDone());
     }},
    // Nobody reads from a state that was shut down: its writers never wait again.
    {"WriterOfAShutDownStateIsNeverHeld",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         h.state->shutDown();
         WorkerThread streaming([&] { h.fill({VIDEO}, 0, 30); });
         ASSERT_TRUE(streaming.waitDone());
         EXPECT_EQ(10, h.count("Have too many segments buffered for playlist mx0-pl0 (20) while shut down; Discarding"));
     }},
    // The pipeline is moved without the state's request lock: while it moves (here held by the
    // transcoder), requests of other segments are answered, and a second far request waits for
    // the move to end and then moves the pipeline on to its own position.
    {"RequestsAreAnsweredWhileThePipelineMoves",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         std::mutex mutex;
         std::condition_variable changed;
         bool moving = false;
         bool release = false;
         h.transcoder->onPosition = [&](double) {
             std::unique_lock<std::mutex> lock(mutex);
             moving = true;
             changed.notify_all();
             changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
         };
         WorkerThread seeking([&] { h.get(VIDEO, 40); });
         {
             std::unique_lock<std::mutex> lock(mutex);
             ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return moving; }));
         }
         AutoPtr<Segment> next;
         WorkerThread reader([&] { next = h.get(VIDEO, 41); });
         EXPECT_TRUE(reader.waitDone(std::chrono::milliseconds(3000))) << "a request waited for the move";
         AutoPtr<Segment> audio;
         WorkerThread rendition([&] { audio = h.get(AUDIO_ALT, 40); });
         EXPECT_TRUE(rendition.waitDone(std::chrono::milliseconds(3000))) << "a request waited for the move";
         WorkerThread farther([&] { h.get(VIDEO, 30); });
         ASSERT_TRUE(eventually([&] { return h.logged("Get Segment 30, mx0-pl0 - creating segment"); }));
         EXPECT_FALSE(farther.done());
         {
             std::lock_guard<std::mutex> lock(mutex);
             release = true;
             changed.notify_all();
         }
         ASSERT_TRUE(seeking.waitDone());
         ASSERT_TRUE(farther.waitDone());
         EXPECT_EQ((std::vector<double>{0.0, 200.0, 150.0}), h.transcoder->positions());
         EXPECT_EQ(30, h.state->startSegmentIndex());
         EXPECT_EQ(0, h.transcoder->callsUnderLock());
         // The move to 30 took out what was asked for at 40.
         EXPECT_EQ(2, read(next).result);
     }},
    // Seeks asked for while a move is under way are made one at a time, the last one to the
    // position the state was asked for last, whichever thread makes it.
    {"PipelineEndsWhereTheLastOfSeveralSeeksAsked",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         std::mutex mutex;
         std::condition_variable changed;
         int inMove = 0;
         bool release = false;
         h.transcoder->onPosition = [&](double) {
             std::unique_lock<std::mutex> lock(mutex);
             ++inMove;
             changed.notify_all();
             changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
             --inMove;
         };
         WorkerThread first([&] { h.get(VIDEO, 40); });
         {
             std::unique_lock<std::mutex> lock(mutex);
             ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return inMove == 1; }));
         }
         WorkerThread second([&] { h.get(VIDEO, 20); });
         ASSERT_TRUE(eventually([&] { return h.logged("Get Segment 20, mx0-pl0 - creating segment"); }));
         WorkerThread third([&] { h.get(VIDEO, 50); });
         ASSERT_TRUE(eventually([&] { return h.logged("Get Segment 50, mx0-pl0 - creating segment"); }));
         {
             std::lock_guard<std::mutex> lock(mutex);
             EXPECT_EQ(1, inMove) << "moves overlap";
             release = true;
             changed.notify_all();
         }
         ASSERT_TRUE(first.waitDone());
         ASSERT_TRUE(second.waitDone());
         ASSERT_TRUE(third.waitDone());
         EXPECT_EQ((std::vector<double>{0.0, 200.0, 250.0}), h.transcoder->positions());
         EXPECT_EQ(50, h.state->startSegmentIndex());
     }},
    {"RenditionRequestsDoNotWakeAHeldVariantWriter",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         h.fill({VIDEO}, 0, 20);
         WorkerThread streaming([&] { h.deliver({VIDEO}, 20, "s20"); });
         ASSERT_TRUE(eventually([&] { return h.logged("Have too many segments buffered for playlist mx0-pl0 (20), waiting"); }));
         h.get(AUDIO_ALT, 40);
         EXPECT_FALSE(h.logged("Playlist mx0-pl0 resuming"));
         h.get(VIDEO, 16);
         ASSERT_TRUE(streaming.waitDone());
     }},
    {"CrowdedRenditionIsThrottledForAtMostFiftyMilliseconds",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         // 22 stored with the one this delivery makes.
         h.fill({AUDIO_ALT}, 0, 21);
         const auto start = std::chrono::steady_clock::now();
         h.deliver({AUDIO_ALT}, 21, "late");
         const auto took = std::chrono::steady_clock::now() - start;
         EXPECT_TRUE(h.logged("Have too many segments buffered for playlist mx2-pl0-alt, throttling down"));
         EXPECT_GE(took, std::chrono::milliseconds(49));
         EXPECT_LT(took, std::chrono::milliseconds(2000));
         EXPECT_EQ("late", read(h.get(AUDIO_ALT, 21)).bytes);
     }},
    {"UncrowdedRenditionIsNotThrottled",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         // 21 stored with the one this delivery makes.
         h.fill({AUDIO_ALT}, 0, 20);
         h.deliver({AUDIO_ALT}, 20, "s20");
         EXPECT_FALSE(h.logged("Have too many segments buffered for playlist mx2-pl0-alt, throttling down"));
     }},
    {"RenditionSegmentAReaderAskedForIsFilledWithoutThrottlingHoweverCrowded",
     [] {
         const std::string throttled = "Have too many segments buffered for playlist mx2-pl0-alt, throttling down";
         Harness h;
         h.get(VIDEO, 0);
         // The rendition ran ahead while nothing was read: 22 stored with the one asked for.
         h.fill({AUDIO_ALT}, 0, 21);
         AutoPtr<Segment> asked = h.get(AUDIO_ALT, 22);
         ASSERT_EQ(1u, h.transcoder->positions().size());
         h.deliver({AUDIO_ALT}, 21, "s21");
         h.deliver({AUDIO_ALT}, 22, "s22");
         EXPECT_FALSE(h.logged(throttled));
         // Past what was asked, it is held back again.
         h.deliver({AUDIO_ALT}, 23, "s23");
         EXPECT_TRUE(h.logged(throttled));
         const Read got = read(asked);
         EXPECT_EQ(int(Segment::Complete), got.result);
         EXPECT_EQ("s22", got.bytes);
     }},
    {"RenditionSegmentAskedFarAheadOfWhereItIsMadeLeavesItsDeliveriesThrottled",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         h.fill({AUDIO_ALT}, 0, 21);
         h.get(AUDIO_ALT, 40);
         ASSERT_EQ(1u, h.transcoder->positions().size());
         h.deliver({AUDIO_ALT}, 21, "s21");
         EXPECT_TRUE(h.logged("Have too many segments buffered for playlist mx2-pl0-alt, throttling down"));
     }},
    {"RequestAtThirtyPrunesItsStreamAndFlagsRenditions",
     [] {
         Harness h(true);
         h.get("mx1-pl0", 0);
         h.fill({"mx1-pl0", "mx1-pl1-alt"}, 0, 20);
         // The video variant produces 30 and 31, so audio requests for them need no seek.
         h.deliver({VIDEO}, 30, "v30");
         h.deliver({VIDEO}, 31, "v31");
         h.get("mx1-pl0", 30);
         EXPECT_EQ(1u, h.transcoder->positions().size());
         for (int index = 0; index <= 14; ++index)
         {
             EXPECT_TRUE(h.logged("Removing past segment " + std::to_string(index) + ", mx1-pl0")) << index;
             EXPECT_TRUE(h.logged("Flagging past segment " + std::to_string(index) + ", mx1-pl1-alt for removal")) << index;
         }
         EXPECT_FALSE(h.logged("Removing past segment 15, mx1-pl0"));
         EXPECT_FALSE(h.logged("Flagging past segment 15, mx1-pl1-alt for removal"));
         // The video stream is another stream: untouched.
         EXPECT_EQ("v30", read(h.get(VIDEO, 30)).bytes);
         // Rendition 13 went with variant 14; 14 is still there until variant 15 goes.
         EXPECT_EQ("s14", read(h.get("mx1-pl1-alt", 14)).bytes);
         h.get("mx1-pl0", 31);
         EXPECT_TRUE(h.logged("Removing past segment 15, mx1-pl0"));
         EXPECT_EQ("", read(h.get("mx1-pl1-alt", 13)).bytes);
         EXPECT_TRUE(h.logged("Get Segment 13, mx1-pl1-alt - creating segment"));
     }},
    {"PastTheEndAnswersAFinishedEmptySegment",
     [] {
         // The media's 300 s end in segment 59.
         Harness h;
         h.get(VIDEO, 56);
         h.fill({VIDEO}, 56, 60);
         h.transcoder->endOfStream({VIDEO});
         EXPECT_TRUE(h.logged("Received EOS for mx0-pl0"));
         EXPECT_EQ(1, read(h.get(VIDEO, 59)).result);
         AutoPtr<Segment> past = h.get(VIDEO, 60);
         EXPECT_TRUE(h.logged("Requested segment past EOS, returning empty segment"));
         EXPECT_EQ(1, read(past).result);
         EXPECT_EQ("", read(past).bytes);
         EXPECT_EQ(1u, h.transcoder->positions().size());
         EXPECT_FALSE(h.state->error());
     }},
    {"DataEndingLongBeforeTheDurationFailsWhatLiesPastIt",
     [] {
         ErrorBusListener listener;
         Harness h;
         h.get(VIDEO, 0);
         AutoPtr<Segment> waiting = h.get(AUDIO_ALT, 5);
         h.fill({VIDEO}, 0, 3);
         h.transcoder->endOfStream({VIDEO});
         listener.stop();

         EXPECT_TRUE(h.logged("Data of mx0-pl0 ended in segment 2 (by 15.0 s), before segment 59 of the announced 300.0 s"));
         EXPECT_TRUE(h.state->error());
         EXPECT_EQ("The file's data ends before its announced length of 300 s.", h.state->errorMessage().str());
         EXPECT_EQ(std::vector<std::string>{h.state->errorMessage().str()}, listener.heard);
         EXPECT_EQ(2, read(waiting).result);
         EXPECT_TRUE(h.get(VIDEO, 3).isNull());
         EXPECT_TRUE(h.get(AUDIO_ALT, 5).isNull());
         // What came before the end is still served.
         const Read before = read(h.get(VIDEO, 2));
         EXPECT_EQ(1, before.result);
         EXPECT_EQ("s2", before.bytes);
     }},
    {"NothingAfterASeekEndsTheDataBeforeItsSegment",
     [] {
         Harness h;
         h.get(VIDEO, 30);
         h.transcoder->endOfStream({VIDEO});
         EXPECT_TRUE(h.state->error());
         EXPECT_TRUE(h.get(VIDEO, 30).isNull());
         // Earlier segments are still looked for, and may end the data earlier still.
         AutoPtr<Segment> earlier = h.get(VIDEO, 10);
         ASSERT_FALSE(earlier.isNull());
         EXPECT_EQ(2u, h.transcoder->positions().size());
         h.fill({VIDEO}, 10, 12);
         h.transcoder->endOfStream({VIDEO});
         EXPECT_TRUE(h.get(VIDEO, 12).isNull());
         EXPECT_EQ("s11", read(h.get(VIDEO, 11)).bytes);
         EXPECT_EQ(1, h.count("Data of mx0-pl0 ended in segment 11 (by 60.0 s), before segment 59 of the announced "
                              "300.0 s"));
     }},
    {"EndedRenditionAnswersFinishedEmptySegments",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         h.transcoder->endOfStream({AUDIO_ALT});
         AutoPtr<Segment> segment = h.get(AUDIO_ALT, 9);
         EXPECT_EQ(1, read(segment).result);
         EXPECT_EQ(segment.get(), h.get(AUDIO_ALT, 9).get());
     }},
    {"AppleClientSeesVariantSegmentsOnlyAfterTheAudioWasSent",
     [] {
         Harness h;
         h.get(VIDEO, 7, APPLE);
         AutoPtr<Segment> audio = h.get(AUDIO_ALT, 7, APPLE);
         h.deliver({VIDEO, VIDEO_HQ, AUDIO_ALT}, 7, "seven");
         AutoPtr<Segment> video = h.get(VIDEO, 7, APPLE);
         EXPECT_EQ((Read{0, ""}).bytes, read(video).bytes);
         EXPECT_EQ(0, read(video).result);
         // The transcoded variant and the rendition itself are never held back.
         EXPECT_EQ("seven", read(h.get(VIDEO_HQ, 7, APPLE)).bytes);
         EXPECT_EQ("seven", read(audio).bytes);
         h.state->segmentHasBeenSentToClient(audio);
         EXPECT_EQ("seven", read(video).bytes);
     }},
    {"AppleClientSeesVariantSegmentsOnceTheNextAudioIsAskedFor",
     [] {
         Harness h;
         h.get(VIDEO, 7, APPLE);
         h.deliver({VIDEO}, 7, "seven");
         AutoPtr<Segment> video = h.get(VIDEO, 7, APPLE);
         EXPECT_EQ("", read(video).bytes);
         h.get(AUDIO_ALT, 8, APPLE);
         EXPECT_EQ("seven", read(video).bytes);
         EXPECT_TRUE(h.logged("Unpaused 1 segments"));
     }},
    {"OtherClientsGetNothingHeldBack",
     [] {
         Harness h;
         h.get(VIDEO, 7);
         h.deliver({VIDEO}, 7, "seven");
         EXPECT_EQ("seven", read(h.get(VIDEO, 7)).bytes);
     }},
    {"ChangedUserAgentReleasesEveryHeldSegment",
     [] {
         Harness h;
         h.get(VIDEO, 7, APPLE);
         EXPECT_FALSE(h.logged("Switching user agents, unpausing all segments"));
         h.deliver({VIDEO}, 7, "seven");
         AutoPtr<Segment> video = h.get(VIDEO, 7, APPLE);
         EXPECT_EQ("", read(video).bytes);
         h.get(VIDEO, 7, "Mozilla/5.0 Chrome/120");
         EXPECT_TRUE(h.logged("Switching user agents, unpausing all segments"));
         EXPECT_EQ("seven", read(video).bytes);
     }},
    {"EndOfTheAudioReleasesEveryHeldSegment",
     [] {
         Harness h;
         h.get(VIDEO, 7, APPLE);
         h.deliver({VIDEO}, 7, "seven");
         AutoPtr<Segment> video = h.get(VIDEO, 7, APPLE);
         h.transcoder->endOfStream({AUDIO_ALT});
         EXPECT_EQ("seven", read(video).bytes);
     }},
    {"MissAfterPreWarmingAnswersCancelledWithoutSeeking",
     [] {
         Harness h;
         h.get(VIDEO, 3, "", true);
         EXPECT_EQ((std::vector<double>{15.0}), h.transcoder->positions());
         const auto start = std::chrono::steady_clock::now();
         AutoPtr<Segment> missed = h.get(VIDEO, 9);
         EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
         EXPECT_EQ(2, read(missed).result);
         EXPECT_EQ(1u, h.transcoder->positions().size());
         // Meanwhile deliveries go on; a stored segment ends the pre-warmed spell.
         h.deliver({VIDEO}, 3, "three");
         EXPECT_EQ("three", read(h.get(VIDEO, 3)).bytes);
         h.get(VIDEO, 9);
         EXPECT_EQ((std::vector<double>{15.0, 45.0}), h.transcoder->positions());
     }},
    {"SamplesOfVariantsAdvanceThePipeline",
     [] {
         Harness h;
         h.transcoder->sample({AUDIO_ALT}, 1000);
         EXPECT_TRUE(h.transcoder->advances().empty());
         h.transcoder->sample({VIDEO, AUDIO_ALT}, 2000);
         EXPECT_EQ((std::vector<Poco::UInt64>{2000}), h.transcoder->advances());
     }},
    {"ShutDownCancelsButDoesNotFail",
     [] {
         Harness h;
         AutoPtr<Segment> segment = h.get(VIDEO, 2);
         h.state->shutDown();
         EXPECT_EQ(2, read(segment).result);
         EXPECT_FALSE(h.state->hasAnySegments());
         EXPECT_FALSE(h.state->error());
         h.deliver({VIDEO}, 2, "again");
         EXPECT_TRUE(h.state->hasAnySegments());
     }},
    {"FirstErrorFailsTheStateAndASecondDataStreamErrorChangesNothing",
     [] {
         ErrorBusListener listener;
         Harness h;
         AutoPtr<Segment> segment = h.get(VIDEO, 2);
         h.deliver({VIDEO}, 2, "two");
         h.transcoder->fail("Could not decode stream.");
         EXPECT_TRUE(h.state->error());
         EXPECT_EQ(2, read(segment).result);
         const int cancels = h.count("Cancelling Segment 2 mx0-pl0");
         h.transcoder->fail("Internal data stream error.");
         h.transcoder->fail("INTERNAL DATA STREAM ERROR.");
         EXPECT_EQ(cancels, h.count("Cancelling Segment 2 mx0-pl0"));
         EXPECT_EQ("Could not decode stream.", h.state->errorMessage().str());
         h.transcoder->fail("Output window was closed");
         EXPECT_EQ("Could not decode stream.\nOutput window was closed", h.state->errorMessage().str());
         listener.stop();
         EXPECT_EQ((std::vector<std::string>{"Could not decode stream.", "Internal data stream error.",
                                             "INTERNAL DATA STREAM ERROR.", "Output window was closed"}),
                   listener.heard);
         // A failed state answers nothing and drops deliveries.
         EXPECT_TRUE(h.get(VIDEO, 2).isNull());
         h.deliver({VIDEO}, 2, "more");
         EXPECT_FALSE(h.state->hasAnySegments());
     }},
    // Muxers of video begin a segment only at a key unit, so that every segment starts a
    // decoder on its own; what follows a key unit stays in its segment, whatever its time.
    {"KeyUnitsBeginSegmentsAndTheOutputBetweenStaysInTheSegmentBegunLast",
     [] {
         Harness h;
         AutoPtr<Segment> first = h.get(VIDEO, 0);
         AutoPtr<Segment> second = h.get(VIDEO, 1);
         h.transcoder->deliver({VIDEO}, FakeData::cut(0.0, "K0", 0));
         h.transcoder->deliver({VIDEO}, FakeData::cut(4.9, "p", FakeData::CONTINUES_SEGMENT));
         // Past the segment's time but before the next key unit: the picture needs the one before.
         h.transcoder->deliver({VIDEO}, FakeData::cut(5.5, "q", FakeData::CONTINUES_SEGMENT));
         EXPECT_EQ((Read{0, "K0pq"}).bytes, read(first).bytes);
         EXPECT_EQ(0, read(first).result);
         h.transcoder->deliver({VIDEO}, FakeData::cut(6.0, "K1", 1));
         EXPECT_EQ(1, read(first).result);
         EXPECT_EQ("K1", read(second).bytes);
         // Each variant is cut at its own key units.
         h.transcoder->deliver({VIDEO_HQ}, FakeData::cut(5.0, "H1", 1));
         EXPECT_EQ("K1", read(second).bytes);
         EXPECT_EQ("H1", read(h.get(VIDEO_HQ, 1)).bytes);
     }},
    {"AfterASeekOutputBeforeTheSegmentsFirstKeyUnitIsDropped",
     [] {
         Harness h;
         AutoPtr<Segment> segment = h.get(VIDEO, 3);
         // The pipeline starts at the key frame before 15 s: its output up to the first key unit
         // at or after 15 s belongs to segment 2.
         h.transcoder->deliver({VIDEO}, FakeData::cut(13.9, "x", FakeData::CONTINUES_SEGMENT));
         h.transcoder->deliver({VIDEO}, FakeData::cut(14.0, "K2", 2));
         h.transcoder->deliver({VIDEO}, FakeData::cut(15.5, "y", FakeData::CONTINUES_SEGMENT));
         EXPECT_EQ("", read(segment).bytes);
         h.transcoder->deliver({VIDEO}, FakeData::cut(16.0, "K3", 3));
         h.transcoder->deliver({VIDEO}, FakeData::cut(16.5, "z", FakeData::CONTINUES_SEGMENT));
         EXPECT_EQ("K3z", read(segment).bytes);
         EXPECT_EQ((std::vector<double>{15.0}), h.transcoder->positions());
     }},
    // A picture group longer than a segment leaves the segments it covers without a key unit:
    // they are served empty, and asking for them moves nothing.
    {"SegmentsWithoutAKeyUnitEndEmptyWithoutASeek",
     [] {
         Harness h;
         h.get(VIDEO, 0);
         h.transcoder->deliver({VIDEO}, FakeData::cut(0.0, "K0", 0));
         h.transcoder->deliver({VIDEO}, FakeData::cut(11.9, "p", FakeData::CONTINUES_SEGMENT));
         h.transcoder->deliver({VIDEO}, FakeData::cut(12.0, "K2", 2));
         const Read empty = read(h.get(VIDEO, 1));
         EXPECT_EQ(1, empty.result);
         EXPECT_EQ("", empty.bytes);
         EXPECT_EQ("K0p", read(h.get(VIDEO, 0)).bytes);
         EXPECT_EQ("K2", read(h.get(VIDEO, 2)).bytes);
         EXPECT_EQ((std::vector<double>{0.0}), h.transcoder->positions());
     }},
    // 300 s: the last segment, 59, begins at 295 s and takes whatever comes after it.
    {"KeyUnitsPastTheLastSegmentStayInIt",
     [] {
         Harness h;
         AutoPtr<Segment> last = h.get(VIDEO, 59);
         h.transcoder->deliver({VIDEO}, FakeData::cut(295.0, "K59", 59));
         h.transcoder->deliver({VIDEO}, FakeData::cut(300.5, "K60", 60));
         EXPECT_EQ((Read{0, "K59K60"}).bytes, read(last).bytes);
         EXPECT_EQ(0, read(last).result);
         h.transcoder->endOfStream({VIDEO});
         EXPECT_EQ(1, read(last).result);
     }},
    // The data's own time tells how far the media reached, however far back its key unit lies;
    // also when the last segment, asked for first, holds no key unit and all comes before it.
    {"SparseKeyUnitsToTheEndAreNoEarlyEnd",
     [] {
         Harness h;
         h.get(VIDEO, 50);
         h.transcoder->deliver({VIDEO}, FakeData::cut(250.0, "K50", 50));
         h.transcoder->deliver({VIDEO}, FakeData::cut(299.9, "p", FakeData::CONTINUES_SEGMENT));
         h.transcoder->endOfStream({VIDEO});
         EXPECT_FALSE(h.state->error());

         Harness tail;
         AutoPtr<Segment> last = tail.get(VIDEO, 59);
         tail.transcoder->deliver({VIDEO}, FakeData::cut(292.0, "K58", 58));
         tail.transcoder->deliver({VIDEO}, FakeData::cut(299.9, "p", FakeData::CONTINUES_SEGMENT));
         tail.transcoder->endOfStream({VIDEO});
         EXPECT_FALSE(tail.state->error());
         EXPECT_EQ(1, read(last).result);
         EXPECT_EQ("", read(last).bytes);
     }},
    // A video passed through with 10-s picture groups is cut at its key frames: the boundaries,
    // not the segment duration, say where the pipeline goes for a segment, which segment timed
    // output (the audio rendition) fills, and where the data ended.
    {"SegmentsCutAtKeyFramesAreSoughtAndFilledByTheirBoundaries",
     [] {
         Harness h(false, 10.0);
         ASSERT_EQ(30, h.topology->segmentCount());
         AutoPtr<Segment> video = h.get(VIDEO, 7);
         ASSERT_EQ(1u, h.transcoder->positions().size());
         // A little past the key frame, so that the seek, which lands on the key unit before its
         // target, lands on this one even when the pipeline stamps it a rounding later.
         EXPECT_GE(h.transcoder->positions()[0], 70.0);
         EXPECT_LT(h.transcoder->positions()[0], 70.01);
         AutoPtr<Segment> audio = h.get(AUDIO_ALT, 7);
         h.transcoder->deliver({AUDIO_ALT}, FakeData::at(69.9, "before"));
         h.transcoder->deliver({AUDIO_ALT}, FakeData::at(70.0, "a"));
         h.transcoder->deliver({VIDEO}, FakeData::cut(70.0, "K7", 7));
         h.transcoder->deliver({AUDIO_ALT}, FakeData::at(76.0, "b"));
         h.transcoder->deliver({VIDEO}, FakeData::cut(79.96, "p", FakeData::CONTINUES_SEGMENT));
         EXPECT_EQ((Read{0, "ab"}).bytes, read(audio).bytes);
         EXPECT_EQ(0, read(audio).result);
         // Asked ahead, the next boundary's segment comes without another seek.
         AutoPtr<Segment> next = h.get(VIDEO, 8);
         h.transcoder->deliver({AUDIO_ALT}, FakeData::at(80.0, "c"));
         h.transcoder->deliver({VIDEO}, FakeData::cut(80.0, "K8", 8));
         EXPECT_EQ((Read{1, "ab"}).bytes, read(audio).bytes);
         EXPECT_EQ(1, read(audio).result);
         EXPECT_EQ("K7p", read(video).bytes);
         EXPECT_EQ(1, read(video).result);
         EXPECT_EQ("K8", read(next).bytes);
         EXPECT_EQ(1u, h.transcoder->positions().size());
         // Output that ends three segments early tells the time it reached by the boundaries.
         h.transcoder->endOfStream({VIDEO});
         EXPECT_TRUE(h.state->error());
         EXPECT_TRUE(h.logged("Data of mx0-pl0 ended in segment 8 (by 90.0 s), before segment 29 of the announced "
                              "300.0 s"));
     }},
    {"ErrorMessageIsReadSafelyWhileErrorsArrive",
     [] {
         Harness h;
         std::atomic<bool> stop{false};
         WorkerThread reader([&] {
             while (!stop)
             {
                 const std::string text = h.state->errorMessage().str();
                 EXPECT_TRUE(text.empty() || text.rfind("first", 0) == 0) << text;
             }
         });
         for (int i = 0; i < 20; ++i)
             h.transcoder->fail(i == 0 ? "first" : "another error " + std::to_string(i));
         stop = true;
         ASSERT_TRUE(reader.waitDone());
     }},
};

class RegularTranscodingStateCases : public testing::TestWithParam<Scenario>
{
};

TEST_P(RegularTranscodingStateCases, BehavesAsTheCaseSays)
{
    GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(Table, RegularTranscodingStateCases, testing::ValuesIn(SCENARIOS),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(RegularTranscodingState, SupportsEncryptionAndStartsEmpty)
{
    Harness h;
    EXPECT_TRUE(h.state->supportsEncryption());
    EXPECT_FALSE(h.state->hasAnySegments());
    EXPECT_EQ(0, h.state->startSegmentIndex());
    EXPECT_FALSE(h.state->error());
    EXPECT_EQ("", h.state->errorMessage().str());
}

} // namespace

namespace {

TEST(LiveTopologyFindPlaylist, FindsTheFirstPlaylistOfExactlyThatName)
{
    AutoPtr<LiveTopology> topology = makeTopology(true);
    AutoPtr<LiveTopology::Playlist> video = topology->findPlaylist("mx0-pl0");
    ASSERT_FALSE(video.isNull());
    EXPECT_FALSE(video->alternative());
    AutoPtr<LiveTopology::Playlist> rendition = topology->findPlaylist("mx1-pl1-alt");
    ASSERT_FALSE(rendition.isNull());
    EXPECT_TRUE(rendition->alternative());
    EXPECT_EQ("mx1-pl1-alt", rendition->playlistName().str());
    for (const char* unknown : {"MX0-PL0", "mx1-pl1", "mx0", "", "master"})
        EXPECT_TRUE(topology->findPlaylist(unknown).isNull()) << unknown;
}

} // namespace
