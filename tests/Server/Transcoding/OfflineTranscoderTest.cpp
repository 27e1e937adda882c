// File conversion to MP4: the offline muxer stage on pipelines of test sources, and the offline
// transcoder on short files made with ffmpeg, with a GLib main loop running beside the test.
// ffprobe judges the files written.
#include "PipelineSuite.h"

#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/GstOfflineTranscoder.h"
#include "Server/Transcoding/OfflineMuxerSegment.h"
#include "support/Command.h"
#include "support/GstLogCapture.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/TempDir.h"
#include "support/Text.h"
#include "support/Wait.h"

#include <Poco/Exception.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Halvern::Transcoding;
using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::Callback;
using Vantrell::Foundation::NullType;
using Vantrell::Foundation::TypeList;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::waitUntil;

namespace {

// Stream types and the container duration as ffprobe reads them.
struct Probe
{
    // One entry per stream, in the order ffprobe prints them, so the size also counts the streams.
    std::vector<std::string> codecs;
    // In seconds. It stays 0 when ffprobe prints nothing that reads as a number.
    double duration = 0;
};

// Asks ffprobe twice, once per stream for the codec and once for the container. Empty output gives
// no codecs and a duration of 0, so an unreadable file shows up in the caller's expectations.
Probe probe(const std::string& path)
{
    Probe result;
    const std::string codecs = runCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                          shellQuote(path))
                                   .output;
    size_t start = 0;
    while (start < codecs.size())
    {
        size_t end = codecs.find('\n', start);
        // The last line may lack a newline. With "h264\naac" the first pass takes 0 to 4 and the
        // second 5 to 8; start then becomes 9, past the size of 8, and the loop ends.
        if (end == std::string::npos)
            end = codecs.size();
        std::string line = codecs.substr(start, end - start);
        // A trailing comma or carriage return would make "h264," differ from "h264" in the exact
        // comparisons of the tests.
        while (!line.empty() && (line.back() == ',' || line.back() == '\r'))
            line.pop_back();
        if (!line.empty())
            result.codecs.push_back(line);
        start = end + 1;
    }
    const std::string duration =
        runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shellQuote(path)).output;
    // atof stops at the newline and turns text without a leading number into 0, so no trimming is
    // needed here.
    result.duration = std::atof(duration.c_str());
    return result;
}

bool has(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Records the positions a muxer stage reports, from its file sink's thread.
class PositionRecorder : public OfflineMuxerSegment::Delegate
{
public:
    // Runs on a streaming thread while the test's thread reads, hence the lock. The notification
    // wakes waitForCount, which checks the count again.
    void updatePosition(Poco::UInt64 position) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        positions.push_back(position);
        changed.notify_all();
    }

    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return positions.size();
    }

    Poco::UInt64 last()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return positions.empty() ? GST_CLOCK_TIME_NONE : positions.back();
    }

    // The count is tested before the first wait, so positions recorded before the call are
    // included. False means the time ran out, which is the result the pause test wants.
    bool waitForCount(size_t wanted, int milliseconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [&] { return positions.size() >= wanted; });
    }

    // Public so that a test can hold it while it walks through positions itself; count() and
    // waitForCount() take it on their own and must not be called with it held.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Poco::UInt64> positions;
};

// The branches carry no profile; what the tests vary is their number, two where a video and an
// audio stream are expected and one for the pad test.
AutoPtr<Topology::Muxer> muxerWithBranches(int count)
{
    AutoPtr<Topology::Muxer> muxer(new Topology::Muxer());
    for (int i = 0; i < count; ++i)
        muxer->branches->push_back(AutoPtr<Topology::Branch>(new Topology::Branch()));
    return muxer;
}

// Two seconds of small H.264 video and AAC audio from test sources, both fed into one offline
// muxer stage writing `path`.
class SourcePipeline
{
public:
    explicit SourcePipeline(const std::string& path)
    {
        GError* error = nullptr;
        // Two separate chains whose parsers end in unlinked source pads, for connect() to hand to
        // the stage. Both last about two seconds: 50 frames at 25 per second are 2.0 s, and 94
        // buffers of 1024 samples at 48000 Hz are about 2.005 s.
        pipeline = gst_parse_launch(
            "videotestsrc num-buffers=50 ! video/x-raw,width=160,height=120,framerate=25/1 ! "
            "x264enc speed-preset=ultrafast key-int-max=25 ! h264parse name=video "
            "audiotestsrc num-buffers=94 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! "
            "avenc_aac ! aacparse name=audio",
            &error);
        // The failure is recorded without leaving the constructor, because the ASSERT macros
        // return from the function and cannot be used here.
        if (error)
        {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        // The stage keeps reporting to the recorder while the pipeline runs, so the recorder has
        // to outlive both; see the order in the destructor.
        segment = new OfflineMuxerSegment(GST_BIN(pipeline), muxerWithBranches(2), recorder, path);
        connect("video", "video/x-h264");
        connect("audio", "audio/mpeg");
    }

    // The pipeline stops first, which ends the streaming threads and with them the calls into the
    // recorder. The stage goes next, while the pipeline it was built on still exists.
    ~SourcePipeline()
    {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        segment = nullptr;
        gst_object_unref(pipeline);
    }

    // Waits for the end of stream or an error; true on the end of stream.
    bool waitForEnd(int seconds)
    {
        GstBus* bus = gst_element_get_bus(pipeline);
        // Other messages are discarded while waiting. A timeout gives null, so it counts as a
        // failure just as an error message does.
        GstMessage* message = gst_bus_timed_pop_filtered(bus, GstClockTime(seconds) * GST_SECOND,
                                                         GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        const bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
        if (message)
            gst_message_unref(message);
        gst_object_unref(bus);
        return ok;
    }

    GstElement* pipeline = nullptr;
    PositionRecorder recorder;
    AutoPtr<OfflineMuxerSegment> segment;

private:
    // The caps name just the media type, which is enough to choose the kind of muxer pad; the
    // detailed caps follow as an event once data flows. The element and the pad come with
    // references of their own, released here together with the caps.
    void connect(const char* name, const char* caps)
    {
        GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
        GstPad* pad = gst_element_get_static_pad(element, "src");
        GstCaps* parsed = gst_caps_from_string(caps);
        segment->connect(pad, parsed);
        gst_caps_unref(parsed);
        gst_object_unref(pad);
        gst_object_unref(element);
    }
};

class OfflineMuxerSegmentTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { PipelineTest::ensureTranscodingElements(); }

    // As a member of the fixture it outlives the locals of a test body, so pipelines are gone
    // before the folder is.
    PelloroTest::TempDir folder;
};

} // namespace

// --- The muxer stage

TEST_F(OfflineMuxerSegmentTest, MuxesItsBranchesIntoAnMp4AndReportsWhatReachesTheFile)
{
    const std::string path = folder.file("out.mp4");
    SourcePipeline run(path);
    run.segment->resume(); // nothing to release: no effect
    ASSERT_TRUE(PelloroTest::playToEnd(run.pipeline, 60));

    const Probe result = probe(path);
    EXPECT_TRUE(has(result.codecs, "h264")) << path;
    EXPECT_TRUE(has(result.codecs, "aac")) << path;
    EXPECT_NEAR(result.duration, 2.0, 0.1);
    // Needed because positions is read directly below instead of through count().
    std::lock_guard<std::mutex> guard(run.recorder.mutex);
    ASSERT_FALSE(run.recorder.positions.empty());
    // Takes the largest rather than the last, so the test does not depend on audio and video
    // positions arriving in rising order.
    const Poco::UInt64 furthest = *std::max_element(run.recorder.positions.begin(), run.recorder.positions.end());
    // The last video frame starts at 49 x 40 ms = 1.96 s and the audio ends near 2.005 s, so the
    // furthest position has to fall between 1.8 s and 2.1 s.
    EXPECT_GT(furthest, 1800 * GST_MSECOND);
    EXPECT_LT(furthest, 2100 * GST_MSECOND);
}

TEST_F(OfflineMuxerSegmentTest, PauseHoldsTheFileAndOneResumeReleasesTwoPauses)
{
    const std::string path = folder.file("paused.mp4");
    SourcePipeline run(path);
    // Paused before the pipeline starts, so no buffer can slip through first. The second call
    // shows that pauses are not counted: the single resume below has to undo both.
    run.segment->pause();
    run.segment->pause();
    gst_element_set_state(run.pipeline, GST_STATE_PLAYING);
    // Nothing may reach the file while paused: the encoders have long finished by then.
    EXPECT_FALSE(run.recorder.waitForCount(1, 500));
    EXPECT_EQ(run.recorder.count(), 0u);

    run.segment->resume();
    ASSERT_TRUE(run.waitForEnd(30));
    // Stopping the pipeline closes the output file and ends the sink's thread before the recorder
    // and the file are examined.
    gst_element_set_state(run.pipeline, GST_STATE_NULL);
    EXPECT_GT(run.recorder.count(), 0u);
    const Probe result = probe(path);
    EXPECT_EQ(result.codecs.size(), 2u);
    EXPECT_NEAR(result.duration, 2.0, 0.1);
}

TEST_F(OfflineMuxerSegmentTest, MuxerPadFollowsTheCapsKind)
{
    // Pads are requested from the stage directly, without connecting a stream, so the pipeline can
    // stay stopped for the whole test.
    struct Case
    {
        const char* caps;
        const char* padPrefix; // null: no pad
    };
    const Case cases[] = {
        {"video/x-h264, stream-format=avc, alignment=au", "video_"},
        {"audio/mpeg, mpegversion=4", "audio_"},
        {"text/x-raw, format=utf8", "subtitle_"},
        {"application/x-unknown-thing", nullptr},
    };
    GstElement* pipeline = gst_pipeline_new(nullptr);
    PositionRecorder recorder;
    AutoPtr<OfflineMuxerSegment> segment(
        new OfflineMuxerSegment(GST_BIN(pipeline), muxerWithBranches(1), recorder, folder.file("pads.mp4")));
    for (const Case& c : cases)
    {
        // A fresh capture for each case, so a message found below belongs to the caps just tried.
        PelloroTest::LogCapture log;
        GstCaps* caps = gst_caps_from_string(c.caps);
        GstPad* pad = segment->requestMuxerSinkPad(caps);
        gst_caps_unref(caps);
        if (!c.padPrefix)
        {
            EXPECT_EQ(pad, nullptr) << c.caps;
            const std::vector<std::string> texts = log.texts("transcoding.muxer");
            EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
                // A result of 0 means the text begins with this message; anything may follow it.
                return text.find("Unsupported Caps: application/x-unknown-thing") == 0;
            })) << c.caps;
            continue;
        }
        ASSERT_NE(pad, nullptr) << c.caps;
        // Searching backwards from position 0 can match only at the very start: "video_0" gives 0
        // for "video_", and any other name gives npos.
        EXPECT_EQ(std::string(GST_PAD_NAME(pad)).rfind(c.padPrefix, 0), 0u) << GST_PAD_NAME(pad);
        // Releasing a request pad does not drop the caller's reference, so the unref below is
        // still needed.
        gst_element_release_request_pad(segment->muxerElement, pad);
        gst_object_unref(pad);
    }

    // Taken apart, the muxer no longer feeds the file sink.
    segment->unlinkElements();
    GstPad* source = gst_element_get_static_pad(segment->muxerElement, "src");
    EXPECT_FALSE(gst_pad_is_linked(source));
    gst_object_unref(source);
    // The stage is dropped before the pipeline it was built on, as in SourcePipeline's destructor.
    segment = nullptr;
    gst_object_unref(pipeline);
}

// The stage expects two branches but gets one, whose stream ends without any data. With the second
// branch absent, the run could wait forever unless the stage itself reports the end.
TEST_F(OfflineMuxerSegmentTest, EndOfStreamBeforeEveryBranchIsReadyEndsTheRunOnTheBus)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    PositionRecorder recorder;
    AutoPtr<OfflineMuxerSegment> segment(
        new OfflineMuxerSegment(GST_BIN(pipeline), muxerWithBranches(2), recorder, folder.file("early.mp4")));
    GstPad* pad = gst_pad_new("early", GST_PAD_SRC);
    // A new pad has a floating reference; sinking it makes it the test's own, to be released at
    // the end. The pad belongs to no element, so it is also activated by hand, without which it
    // could not push.
    gst_object_ref_sink(pad);
    gst_pad_set_active(pad, TRUE);
    // Used twice: to connect the pad, and again as the caps event pushed through it.
    GstCaps* caps = gst_caps_from_string("audio/mpeg, mpegversion=(int)4, stream-format=(string)raw, "
                                         "rate=(int)48000, channels=(int)2, codec_data=(buffer)1190");
    segment->connect(pad, caps);
    // mp4mux itself is not under test and trips over a stream without data: keep the end
    // from it.
    GstPad* muxerPad = gst_element_get_static_pad(segment->muxerElement, "audio_0");
    // Connecting has already requested the muxer's pad, and the first audio pad is numbered 0.
    ASSERT_NE(muxerPad, nullptr);
    // The probe sits on the muxer's own pad, so the end still passes through the stage before it
    // is dropped. Every other event goes on to the muxer.
    gst_pad_add_probe(
        muxerPad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP
                                                                                   : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(muxerPad);
    // Leaving the stopped state activates the pads inside the pipeline; inactive pads would refuse
    // the events pushed below.
    gst_element_set_state(pipeline, GST_STATE_PAUSED);

    // GStreamer wants stream-start before caps and both before the end. No segment or buffer is
    // sent, since the case is a stream that ends empty.
    gst_pad_push_event(pad, gst_event_new_stream_start("early"));
    gst_pad_push_event(pad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    gst_pad_push_event(pad, gst_event_new_eos());
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GST_MESSAGE_EOS);
    ASSERT_NE(message, nullptr);
    // An ordinary end of stream is posted in the pipeline's name. The bus as source shows that
    // this message came from the stage instead.
    EXPECT_EQ(GST_MESSAGE_SRC(message), GST_OBJECT(bus));
    gst_message_unref(message);
    gst_object_unref(bus);

    gst_element_set_state(pipeline, GST_STATE_NULL);
    // The pad lies outside the pipeline, so stopping the pipeline neither unlinks nor deactivates
    // it. The peer comes with a reference, or is null if the stage has already let go of the pad.
    GstPad* peer = gst_pad_get_peer(pad);
    if (peer)
    {
        gst_pad_unlink(pad, peer);
        gst_object_unref(peer);
    }
    gst_pad_set_active(pad, FALSE);
    gst_object_unref(pad);
    segment = nullptr;
    gst_object_unref(pipeline);
}

// --- The transcoder

namespace {

// Held while a test reads the transcoder's state flags or reports a duration to it.
typedef Poco::ScopedLock<TranscodingMutex> Lock;

// Three seconds of small H.264 video and AC-3 stereo audio.
std::string inputFile()
{
    // The audio is AC-3 on purpose of the checks: AAC in an output can then come only from
    // transcoding, whereas H.264 is what a plain copy gives.
    return PelloroTest::mediaFixture(
        "offline-3s.mkv", "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                          "-t 3 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a ac3 -ac 2");
}

// Only whether a branch copies its stream matters to the decoder and the branch choice.
class CopyProfile : public Profile
{
public:
    // The value is fixed and does not follow the input: the DivX test uses this profile too, with
    // video that is not H.264.
    Vantrell::Foundation::String codec() const override { return "avc1.4d001f"; }
    bool passthrough() const override { return true; }
    int reportAverageBitrate() const override { return 0; }
};

// The video copied, the audio made AAC, both into one MP4.
AutoPtr<Topology> conversionTopology()
{
    AutoPtr<Topology> topology(new Topology());
    AutoPtr<Topology::Branch> video(new Topology::Branch(AutoPtr<Profile>(new CopyProfile())));
    AutoPtr<Topology::Branch> audio(new Topology::Branch(AudioTranscodingProfile::forName("128")));
    AutoPtr<Topology::Stream> videoStream(new Topology::VideoStream("video_0"));
    videoStream->addBranch(video);
    AutoPtr<Topology::Stream> audioStream(new Topology::AudioStream("audio_0"));
    audioStream->addBranch(audio);
    topology->addStream(videoStream);
    topology->addStream(audioStream);
    AutoPtr<Topology::Muxer> muxer(new Topology::Muxer());
    // The muxer gets the very branch objects that were added to the streams. Sharing them is what
    // ties a stream's output to this file, so equal but separate branches would not do.
    muxer->branches->push_back(video);
    muxer->branches->push_back(audio);
    topology->addMuxer(muxer);
    return topology;
}

// The video copied alone into an MP4.
AutoPtr<Topology> videoCopyTopology()
{
    AutoPtr<Topology> topology(new Topology());
    AutoPtr<Topology::Branch> video(new Topology::Branch(AutoPtr<Profile>(new CopyProfile())));
    AutoPtr<Topology::Stream> videoStream(new Topology::VideoStream("video_0"));
    videoStream->addBranch(video);
    topology->addStream(videoStream);
    AutoPtr<Topology::Muxer> muxer(new Topology::Muxer());
    // With one branch the file has to hold a single stream, which the DivX test checks by
    // comparing the whole codec list.
    muxer->branches->push_back(video);
    topology->addMuxer(muxer);
    return topology;
}

// The flags combine: a stopped run is finished and stopped, a broken one finished and failed, and
// a normal end sets finished alone.
struct Outcome
{
    bool finished = false;
    bool stopped = false;
    bool failed = false;
};

// Copies the three flags under one lock, so they describe the same moment even while the
// transcoder's threads change them.
Outcome outcome(GstOfflineTranscoder& transcoder)
{
    Lock lock(transcoder.mutex());
    return Outcome{transcoder.finished, transcoder.stopped, transcoder.failed};
}

// True when this process holds a descriptor on path.
bool fileIsOpen(const std::string& path)
{
    // Each entry of /proc/self/fd links to the file behind a descriptor, with its path resolved.
    // The wanted path is resolved as well, or a symbolic link in the temporary folder's path would
    // hide a match; the weak form accepts a file that does not exist yet.
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(path, ec);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
    {
        // A descriptor can close between being listed and being read. Its own error code lets the
        // loop skip that entry and go on.
        std::error_code linkError;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), linkError);
        if (!linkError && target == wanted)
            return true;
    }
    return false;
}

// Watches a transcoder's end: whether the output file was still open when it went.
struct DeletionWatch
{
    // Atomic because the delete event may come on another thread than the one polling here.
    std::atomic<bool> deleted{false};
    std::atomic<bool> fileOpenAtDeletion{false};
};

void watchDeletion(GstOfflineTranscoder& transcoder, DeletionWatch& watch)
{
    // The path is copied before registering, since the callback runs while the transcoder is going
    // away. The watch is captured by reference and has to stay alive until the event has come.
    const std::string path = transcoder.outputPath.str();
    transcoder.deleteEvent().registerCallback(Callback<void, TypeList<void*, NullType>>([&watch, path](void*) {
        // Written before deleted, so a test that has seen deleted set reads the final value here.
        watch.fileOpenAtDeletion = fileIsOpen(path);
        watch.deleted = true;
    }));
}

class OfflineTranscoderTest : public PipelineTest::PipelineSuite
{
protected:
    // The caller gets the initial reference and has to give it up, by handing the pointer to an
    // AutoPtr or by calling release().
    GstOfflineTranscoder* make(const std::string& output)
    {
        return new GstOfflineTranscoder(conversionTopology(), inputFile(), output, TranscodingOptions());
    }

    PelloroTest::TempDir folder;
};

} // namespace

TEST_F(OfflineTranscoderTest, ProgressIsPositionOverDurationOnceBothAreKnown)
{
    const GstClockTime NONE = GST_CLOCK_TIME_NONE;
    struct Case
    {
        GstClockTime duration; // NONE: never reported
        GstClockTime position; // NONE: nothing written yet
        double expected;
    };
    // An unknown or zero duration gives 0 instead of a division, and the quotient is not capped:
    // 101 s of 100 s is 1.01.
    const Case cases[] = {
        {NONE, NONE, 0.0},
        {NONE, 25 * GST_SECOND, 0.0},
        {100 * GST_SECOND, NONE, 0.0},
        {0, 25 * GST_SECOND, 0.0},
        {100 * GST_SECOND, 25 * GST_SECOND, 0.25},
        {100 * GST_SECOND, 101 * GST_SECOND, 1.01},
    };
    for (const Case& c : cases)
    {
        // A new transcoder per case, because a duration or position would carry over into the
        // next. None is started; the values are fed in by hand.
        AutoPtr<GstOfflineTranscoder> transcoder(make(folder.file("unused.mp4")));
        if (c.duration != NONE)
        {
            // The duration is reported with the transcoder's mutex held; the block ends the lock
            // before the position is reported without it.
            Lock lock(transcoder->mutex());
            transcoder->durationAvailable(c.duration);
        }
        if (c.position != NONE)
            transcoder->updatePosition(c.position);
        EXPECT_DOUBLE_EQ(transcoder->progress(), c.expected) << c.duration << " " << c.position;
    }
}

TEST_F(OfflineTranscoderTest, ConvertsCopiedVideoAndAacAudioToACompleteMp4)
{
    const std::string output = folder.file("converted.mp4");
    AutoPtr<GstOfflineTranscoder> transcoder(make(output));
    transcoder->start();
    std::vector<double> progress;
    ASSERT_TRUE(waitUntil(
        [&] {
            progress.push_back(transcoder->progress());
            return outcome(*transcoder).finished;
        },
        60000));
    // Inside the loop progress is read before the finished flag, so the last sample may predate
    // the end. This one is taken after it.
    progress.push_back(transcoder->progress());
    const Outcome end = outcome(*transcoder);
    EXPECT_FALSE(end.failed);
    EXPECT_FALSE(end.stopped);
    // The position written and the duration of the input need not agree exactly, so 5 percent is
    // allowed here and above 1.0 below.
    EXPECT_NEAR(progress.back(), 1.0, 0.05);
    for (double value : progress)
    {
        EXPECT_GE(value, 0.0);
        EXPECT_LE(value, 1.05);
    }

    DeletionWatch watch;
    watchDeletion(*transcoder, watch);
    // Gives up the test's reference; the object may go a little later, on another thread, hence
    // the wait before the file is probed.
    transcoder = nullptr;
    ASSERT_TRUE(waitUntil([&] { return watch.deleted.load(); }, 10000));

    const Probe input = probe(inputFile());
    const Probe result = probe(output);
    EXPECT_TRUE(has(result.codecs, "h264")) << output;
    EXPECT_TRUE(has(result.codecs, "aac")) << output;
    EXPECT_EQ(result.codecs.size(), 2u);
    // Compared with the probed input rather than with 3.0, since the input's own streams may run
    // slightly over.
    EXPECT_NEAR(result.duration, input.duration, 0.15);
}

TEST_F(OfflineTranscoderTest, StopWhilePausedCompletesTheFileAndMarksItStopped)
{
    const std::string output = folder.file("stopped.mp4");
    AutoPtr<GstOfflineTranscoder> transcoder(make(output));
    // Paused before any muxer stage exists: the stage is made paused.
    transcoder->pause();
    transcoder->start();
    // The file appears once the output has been opened, so by then the stage exists and the hold
    // is really being tested.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(output); }, 20000));
    // Held: nothing reaches the file.
    EXPECT_FALSE(waitUntil([&] { return transcoder->progress() > 0; }, 500));
    EXPECT_FALSE(outcome(*transcoder).finished);

    // No resume is called: stopping has to lift the hold by itself, or the file could not be
    // completed and the wait below would time out.
    transcoder->stop();
    ASSERT_TRUE(waitUntil([&] { return outcome(*transcoder).finished; }, 30000));
    const Outcome end = outcome(*transcoder);
    EXPECT_TRUE(end.stopped);
    EXPECT_FALSE(end.failed);

    // A second stop only notes it again.
    transcoder->stop();
    EXPECT_TRUE(outcome(*transcoder).stopped);
    DeletionWatch watch;
    watchDeletion(*transcoder, watch);
    transcoder = nullptr;
    ASSERT_TRUE(waitUntil([&] { return watch.deleted.load(); }, 10000));

    const Probe result = probe(output);
    EXPECT_TRUE(has(result.codecs, "h264")) << output;
    EXPECT_TRUE(has(result.codecs, "aac")) << output;
    // How much was processed before the stop depends on timing, so any length above zero and up to
    // the whole input is accepted.
    EXPECT_GT(result.duration, 0.0);
    EXPECT_LE(result.duration, probe(inputFile()).duration + 0.15);
}

TEST_F(OfflineTranscoderTest, TwoErrorsFailOnceAndTheFileIsClosedBeforeTheDeleteEvent)
{
    const std::string output = folder.file("failed.mp4");
    // Kept as a plain pointer because this test gives up its reference at a chosen moment, through
    // release() below.
    GstOfflineTranscoder* transcoder = make(output);
    DeletionWatch watch;
    watchDeletion(*transcoder, watch);
    // Held paused, the output stays open while the errors come.
    transcoder->pause();
    transcoder->start();
    ASSERT_TRUE(waitUntil([&] { return fileIsOpen(output); }, 20000));

    PelloroTest::LogCapture log;
    for (int i = 0; i < 2; ++i)
    {
        GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "broken stream");
        // Posted through an element of the running pipeline, so the errors take the usual way over
        // the bus. The message holds its own copy of the error, and ours is freed after each post.
        gst_element_post_message(transcoder->source,
                                 gst_message_new_error(GST_OBJECT(transcoder->source), error, "injected"));
        g_error_free(error);
    }
    const auto errorsSeen = [&] {
        const std::vector<std::string> texts = log.texts("transcoding.transcoder");
        return std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
            return text == "Received error: broken stream";
        });
    };
    // Both errors have to be seen before the state is checked; after one alone, a second reference
    // wrongly dropped would go unnoticed.
    ASSERT_TRUE(waitUntil([&] { return errorsSeen() == 2; }, 10000));
    const Outcome end = outcome(*transcoder);
    EXPECT_TRUE(end.failed);
    EXPECT_TRUE(end.finished);
    EXPECT_FALSE(end.stopped);
    // Only one reference went with the two errors: ours still keeps it.
    EXPECT_FALSE(watch.deleted);
    EXPECT_TRUE(fileIsOpen(output));

    // Drops the last reference while the output is still open, as checked just above. The file
    // therefore has to be closed on the way to the delete event.
    transcoder->release();
    ASSERT_TRUE(waitUntil([&] { return watch.deleted.load(); }, 10000));
    EXPECT_FALSE(watch.fileOpenAtDeletion);
}

TEST_F(OfflineTranscoderTest, MissingInputEndsAsAFailure)
{
    AutoPtr<GstOfflineTranscoder> transcoder(new GstOfflineTranscoder(
        conversionTopology(), folder.file("no-such-file.mkv"), folder.file("never.mp4"), TranscodingOptions()));
    transcoder->start();
    ASSERT_TRUE(waitUntil([&] { return outcome(*transcoder).finished; }, 10000));
    EXPECT_TRUE(outcome(*transcoder).failed);
    // Exactly 0, not merely near it: nothing was written from a file that does not exist.
    EXPECT_EQ(transcoder->progress(), 0.0);
}

namespace {

// Decoded frames as "size,hash", time stamps left out.
std::vector<std::string> frameHashes(const std::string& path)
{
    std::vector<std::string> hashes;
    for (const std::string& line : PelloroTest::lines(
             runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) + " -map 0:v -f framemd5 -").output))
    {
        // Header lines start with '#' and describe the container's streams, such as the time base,
        // which may differ between an AVI and its MP4 copy.
        if (line.empty() || line[0] == '#')
            continue;
        // The inner search finds the comma before the hash, the outer one the comma before the
        // size. From "0, 0, 0, 1, 28800, abcd" this keeps " 28800, abcd"; the leading space stays
        // in both lists and does no harm to the comparison.
        const size_t size = line.rfind(',', line.rfind(',') - 1);
        hashes.push_back(line.substr(size + 1));
    }
    return hashes;
}

} // namespace

// DivX 5 from an AVI goes into the MP4 unchanged, labelled MPEG-4, with the presentation times
// the MP4 twin of the AVI has; DivX 3 cannot go into an MP4 and fails the conversion.
TEST_F(OfflineTranscoderTest, DivXVideoIsCopiedIntoTheMp4AndDivX3Fails)
{
    struct Case
    {
        const char* what;
        std::string input;
        bool fails;
    };
    const Case cases[] = {
        {"DivX 5", PelloroTest::divx5Avi(), false},
        {"DivX 3", PelloroTest::divx3Avi(), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Both cases share the test's folder, so each needs a file name of its own.
        const std::string output = folder.file(std::string(c.fails ? "div3" : "dx50") + ".mp4");
        PelloroTest::GstLogCapture errors("mpeg4postprocessor", GST_LEVEL_ERROR);
        AutoPtr<GstOfflineTranscoder> transcoder(
            new GstOfflineTranscoder(videoCopyTopology(), c.input, output, TranscodingOptions()));
        transcoder->start();
        ASSERT_TRUE(waitUntil([&] { return outcome(*transcoder).finished; }, 60000));
        EXPECT_EQ(outcome(*transcoder).failed, c.fails);
        DeletionWatch watch;
        watchDeletion(*transcoder, watch);
        transcoder = nullptr;
        // Waits for the transcoder to be gone before the log or the output file is examined.
        ASSERT_TRUE(waitUntil([&] { return watch.deleted.load(); }, 10000));
        if (c.fails)
        {
            // Logged at each try to set the caps, always the same line.
            const std::vector<std::string> logged = errors.lines();
            EXPECT_FALSE(logged.empty());
            for (const std::string& line : logged)
                EXPECT_EQ(line, "DivX 3 can not be remuxed in an MP4 file");
            continue;
        }

        EXPECT_EQ(probe(output).codecs, std::vector<std::string>{"mpeg4"});
        // Equal packet counts show that the copy neither lost nor added a frame; the content is
        // compared further down.
        const std::string count = "-select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 ";
        EXPECT_EQ(PelloroTest::ffprobe(count + shellQuote(output)), PelloroTest::ffprobe(count + shellQuote(c.input)));
        const std::string pts = "-select_streams v -show_entries packet=pts_time -of csv=p=0 ";
        const std::vector<double> ours = PelloroTest::numbers(PelloroTest::ffprobe(pts + shellQuote(output)));
        // The times are taken from an MP4 with the same video because an AVI does not store
        // presentation times itself.
        const std::vector<double> twin =
            PelloroTest::numbers(PelloroTest::ffprobe(pts + shellQuote(PelloroTest::mpeg4Mp4Twin())));
        // Fatal on purpose, since the loop below uses one index for both lists.
        ASSERT_EQ(ours.size(), twin.size());
        for (size_t i = 0; i < ours.size(); i++)
            EXPECT_NEAR(ours[i], twin[i], 0.001) << "packet " << i;
        // Comparing decoded pictures shows the video survived the copy intact, whatever the
        // containers do with its time stamps.
        EXPECT_EQ(frameHashes(output), frameHashes(c.input));
    }
}
