// File conversion to MP4: the offline muxer stage on pipelines of test sources, and the offline
// transcoder on short files made with ffmpeg, with a GLib main loop running beside the test.
// ffprobe judges the files written.
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/OfflineMuxerSegment.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Halvern::Transcoding;
using Vantrell::Foundation::AutoPtr;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

// Stream types and the container duration as ffprobe reads them.
struct Probe
{
    std::vector<std::string> codecs;
    double duration = 0;
};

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
        if (end == std::string::npos)
            end = codecs.size();
        std::string line = codecs.substr(start, end - start);
        while (!line.empty() && (line.back() == ',' || line.back() == '\r'))
            line.pop_back();
        if (!line.empty())
            result.codecs.push_back(line);
        start = end + 1;
    }
    const std::string duration =
        runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shellQuote(path)).output;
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

    bool waitForCount(size_t wanted, int milliseconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [&] { return positions.size() >= wanted; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Poco::UInt64> positions;
};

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
        pipeline = gst_parse_launch(
            "videotestsrc num-buffers=50 ! video/x-raw,width=160,height=120,framerate=25/1 ! "
            "x264enc speed-preset=ultrafast key-int-max=25 ! h264parse name=video "
            "audiotestsrc num-buffers=94 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! "
            "avenc_aac ! aacparse name=audio",
            &error);
        if (error)
        {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        segment = new OfflineMuxerSegment(GST_BIN(pipeline), muxerWithBranches(2), recorder, path);
        connect("video", "video/x-h264");
        connect("audio", "audio/mpeg");
    }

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
    static void SetUpTestSuite()
    {
        PelloroTest::ensureGstInit();
        Bootstrap::registerComponents();
    }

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
    std::lock_guard<std::mutex> guard(run.recorder.mutex);
    ASSERT_FALSE(run.recorder.positions.empty());
    const Poco::UInt64 furthest = *std::max_element(run.recorder.positions.begin(), run.recorder.positions.end());
    EXPECT_GT(furthest, 1800 * GST_MSECOND);
    EXPECT_LT(furthest, 2100 * GST_MSECOND);
}

TEST_F(OfflineMuxerSegmentTest, PauseHoldsTheFileAndOneResumeReleasesTwoPauses)
{
    const std::string path = folder.file("paused.mp4");
    SourcePipeline run(path);
    run.segment->pause();
    run.segment->pause();
    gst_element_set_state(run.pipeline, GST_STATE_PLAYING);
    // Nothing may reach the file while paused: the encoders have long finished by then.
    EXPECT_FALSE(run.recorder.waitForCount(1, 500));
    EXPECT_EQ(run.recorder.count(), 0u);

    run.segment->resume();
    ASSERT_TRUE(run.waitForEnd(30));
    gst_element_set_state(run.pipeline, GST_STATE_NULL);
    EXPECT_GT(run.recorder.count(), 0u);
    const Probe result = probe(path);
    EXPECT_EQ(result.codecs.size(), 2u);
    EXPECT_NEAR(result.duration, 2.0, 0.1);
}

TEST_F(OfflineMuxerSegmentTest, MuxerPadFollowsTheCapsKind)
{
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
        PelloroTest::LogCapture log;
        GstCaps* caps = gst_caps_from_string(c.caps);
        GstPad* pad = segment->requestMuxerSinkPad(caps);
        gst_caps_unref(caps);
        if (!c.padPrefix)
        {
            EXPECT_EQ(pad, nullptr) << c.caps;
            const std::vector<std::string> texts = log.texts("transcoding.muxer");
            EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
                return text.find("Unsupported Caps: application/x-unknown-thing") == 0;
            })) << c.caps;
            continue;
        }
        ASSERT_NE(pad, nullptr) << c.caps;
        EXPECT_EQ(std::string(GST_PAD_NAME(pad)).rfind(c.padPrefix, 0), 0u) << GST_PAD_NAME(pad);
        gst_element_release_request_pad(segment->muxerElement, pad);
        gst_object_unref(pad);
    }

    // Taken apart, the muxer no longer feeds the file sink.
    segment->unlinkElements();
    GstPad* source = gst_element_get_static_pad(segment->muxerElement, "src");
    EXPECT_FALSE(gst_pad_is_linked(source));
    gst_object_unref(source);
    segment = nullptr;
    gst_object_unref(pipeline);
}

TEST_F(OfflineMuxerSegmentTest, EndOfStreamBeforeEveryBranchIsReadyEndsTheRunOnTheBus)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    PositionRecorder recorder;
    AutoPtr<OfflineMuxerSegment> segment(
        new OfflineMuxerSegment(GST_BIN(pipeline), muxerWithBranches(2), recorder, folder.file("early.mp4")));
    GstPad* pad = gst_pad_new("early", GST_PAD_SRC);
    gst_object_ref_sink(pad);
    gst_pad_set_active(pad, TRUE);
    GstCaps* caps = gst_caps_from_string("audio/mpeg, mpegversion=(int)4, stream-format=(string)raw, "
                                         "rate=(int)48000, channels=(int)2, codec_data=(buffer)1190");
    segment->connect(pad, caps);
    // mp4mux itself is not under test and trips over a stream without data: keep the end
    // from it.
    GstPad* muxerPad = gst_element_get_static_pad(segment->muxerElement, "audio_0");
    ASSERT_NE(muxerPad, nullptr);
    gst_pad_add_probe(
        muxerPad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS ? GST_PAD_PROBE_DROP
                                                                                   : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(muxerPad);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);

    gst_pad_push_event(pad, gst_event_new_stream_start("early"));
    gst_pad_push_event(pad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    gst_pad_push_event(pad, gst_event_new_eos());
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GST_MESSAGE_EOS);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(GST_MESSAGE_SRC(message), GST_OBJECT(bus));
    gst_message_unref(message);
    gst_object_unref(bus);

    gst_element_set_state(pipeline, GST_STATE_NULL);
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
