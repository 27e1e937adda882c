// The strevane element with the real encoder program, in pipelines and in a harness; ffprobe
// and ffmpeg judge the H.264 that comes out.
#include "ElementFixture.h"

#include "support/Command.h"
#include "support/TempDir.h"
#include "support/TreePaths.h"
#include "support/Wait.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

using Clock = std::chrono::steady_clock;

// Each test goes through registerOnce, where the first call decides, so the tests of one program
// share a single registration and one log folder. The client log is read as a whole and may
// therefore hold lines from earlier tests. Pipelines serve the tests that need a running source,
// the harness those that push and pull single frames.
class StrevaneElement : public ::testing::Test
{
protected:
    void SetUp() override { _logs = StrevaneTest::registerOnce(PelloroTest::treePath("PELLORO_RESOURCES_DIR")); }

    std::string clientLog() { return StrevaneTest::readFile(_logs + "/encoding-client.log"); }

    // Runs a pipeline to its end of stream; false on an error or after the time limit.
    static bool runToEnd(GstElement* pipeline, int seconds)
    {
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        // The filtered pop throws away other messages while it waits and gives null when the time
        // is up, which counts as a failure just as an error does.
        GstMessage* message = gst_bus_timed_pop_filtered(bus, GstClockTime(seconds) * GST_SECOND,
                                                         GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        const bool ended = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
        if (message)
            gst_message_unref(message);
        gst_object_unref(bus);
        // Going to NULL closes the output file before the caller hands it to ffprobe. The caller
        // keeps its own reference to the pipeline.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        return ended;
    }

    static GstBuffer* frame(int width, int height, GstClockTime pts)
    {
        // I420 holds a full luma plane and two quarter-size chroma planes, so 320x240 takes 320 *
        // 240 * 3 / 2 = 115200 bytes. The formula fits sizes whose rows need no padding. 0x80 in
        // all three planes is mid-grey.
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, gsize(width * height * 3 / 2), nullptr);
        gst_buffer_memset(buffer, 0, 0x80, gsize(width * height * 3 / 2));
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
        return buffer;
    }

    // A null settings string leaves the element's own default in place. Settings go in before the
    // caps, so they are there when the format arrives.
    static GstHarness* harness(const char* settings)
    {
        GstHarness* h = gst_harness_new("strevane");
        if (settings)
        {
            GstStructure* structure = gst_structure_from_string(settings, nullptr);
            g_object_set(h->element, "settings", structure, nullptr);
            gst_structure_free(structure);
        }
        gst_harness_set_src_caps_str(h, "video/x-raw,format=I420,width=320,height=240,framerate=30/1");
        return h;
    }

    std::string _logs;
};

} // namespace

TEST_F(StrevaneElement, EncodesThreeHundredFramesThatFfprobeCountsAndFfmpegDecodes)
{
    PelloroTest::TempDir dir;
    const std::string output = dir.file("o.mp4");
    const std::string description =
        "videotestsrc num-buffers=300 ! video/x-raw,format=I420,width=1280,height=720,framerate=30/1 ! strevane "
        "settings=\"settings, threads=(uint)4, speed-preset=(uint)3, key-int-max=(uint)60, pass=(string)qual, "
        "quantizer=(uint)21\" ! h264parse ! mp4mux ! filesink location=" +
        output;
    GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
    ASSERT_NE(pipeline, nullptr);
    // Registration starts the program from the client's own thread; a busy machine may not have
    // run it yet.
    EXPECT_TRUE(PelloroTest::waitUntil([] { return !StrevaneTest::childPids("Strevane").empty(); }, 30000))
        << "the program runs from registration on";
    // EXPECT, not ASSERT, so that a failed run still reaches the unref below.
    EXPECT_TRUE(runToEnd(pipeline, 240));
    gst_object_unref(pipeline);

    // -count_frames makes ffprobe decode the stream and count the frames it got, so 300 source
    // buffers must give 300 decodable frames.
    EXPECT_EQ(runCommand("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 " +
                         shellQuote(output))
                  .output,
              "h264,300\n");
    // Error output is folded into the compared text: an empty string means the decoder had nothing
    // to report.
    EXPECT_EQ(runCommand("ffmpeg -v error -i " + shellQuote(output) + " -f null - 2>&1").output, "");
}

TEST_F(StrevaneElement, KilledProgramIsStartedAgainAndFramesFlowAgain)
{
    // A live source paces its frames by the clock, about 30 a second, so the stream is still
    // running when the program is killed.
    GstElement* pipeline = gst_parse_launch(
        "videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
        "strevane name=e ! fakesink sync=false",
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), "e");
    GstPad* src = gst_element_get_static_pad(element, "src");
    // The probe is a captureless lambda used as a C callback with no user data, so the counter is
    // static; it is atomic because the probe runs on a streaming thread. The reset lets a repeated
    // run start from zero.
    static std::atomic<int> outputs;
    outputs = 0;
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER,
                      [](GstPad*, GstPadProbeInfo*, gpointer) {
                          ++outputs;
                          return GST_PAD_PROBE_OK;
                      },
                      nullptr, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    // The predicate is asked once more after the loop, so a condition that comes true during the
    // last sleep still counts.
    auto waitFor = [](auto predicate, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!predicate() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return predicate();
    };
    // The program's first start in a fresh home scans GStreamer's plug-ins: a minute or more on a
    // busy machine.
    ASSERT_TRUE(waitFor([] { return outputs >= 50; }, 180000));
    // The ids come as text. std::stoi reads the first number and would throw on an empty string,
    // which the assertion rules out.
    const std::string before = StrevaneTest::childPids("Strevane");
    ASSERT_FALSE(before.empty());
    // Taken before the signal, so the measured time covers the whole delay until the new process
    // is seen.
    const auto killedAt = Clock::now();
    ::kill(std::stoi(before), SIGKILL);

    // Between death and restart the list can be empty, which must not pass for a new program: an
    // id has to be there and differ from the old one.
    ASSERT_TRUE(waitFor([&] {
        const std::string now = StrevaneTest::childPids("Strevane");
        return !now.empty() && now != before;
    }, 30000));
    EXPECT_GE(Clock::now() - killedAt, std::chrono::milliseconds(100));
    const std::string log = clientLog();
    // 265 is 256 + 9, the number of SIGKILL. The start line is searched from this position on,
    // because the log also holds the start before the kill.
    const std::size_t died = log.find("return code: 265");
    ASSERT_NE(died, std::string::npos) << log;
    EXPECT_NE(log.find("Starting ", died), std::string::npos) << log;

    // Frames in flight at the kill are never accepted; a full window waits for a flush.
    const int afterRestart = outputs;
    // More than ten new buffers are needed: with 52 counted at the restart, the 63rd settles it.
    // If they come within 5 s, the flush is skipped.
    if (!waitFor([&] { return outputs > afterRestart + 10; }, 5000))
    {
        GstPad* sink = gst_element_get_static_pad(element, "sink");
        // Flush-start wakes a push that waits on the full window and flush-stop lets data in
        // again. The flush also drops the pad's segment, so the flushing seek that follows makes
        // the source begin a new one.
        gst_pad_send_event(sink, gst_event_new_flush_start());
        gst_pad_send_event(sink, gst_event_new_flush_stop(FALSE));
        gst_object_unref(sink);
        gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, 0);
    }
    EXPECT_TRUE(waitFor([&] { return outputs > afterRestart + 10; }, 60000)) << "frames stopped after the restart";

    // Stops the streaming threads before the pad, element and pipeline references go.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(element);
    gst_object_unref(pipeline);
}

TEST_F(StrevaneElement, DownstreamAvcReachesTheSettingsOfLaterFrames)
{
    // The settings ask for byte-stream while downstream accepts avc; after the reconfigure event
    // the downstream format has to win.
    GstHarness* h = harness("settings, stream-format=(string)byte-stream, tune=(string)zerolatency");
    gst_harness_set_sink_caps_str(h, "video/x-h264,stream-format=avc,alignment=au");
    gst_harness_push_upstream_event(h, gst_event_new_reconfigure());

    // Read back before any frame is pushed, so the new value cannot be a result of encoding.
    GstStructure* settings = nullptr;
    g_object_get(h->element, "settings", &settings, nullptr);
    ASSERT_NE(settings, nullptr);
    EXPECT_STREQ(gst_structure_get_string(settings, "stream-format"), "avc");
    gst_structure_free(settings);

    // With zerolatency a single frame comes out without waiting for later ones.
    ASSERT_EQ(gst_harness_push(h, frame(320, 240, 0)), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h);
    ASSERT_NE(out, nullptr);
    gst_buffer_unref(out);
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    ASSERT_NE(caps, nullptr);
    EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps, 0), "stream-format"), "avc");
    // In avc form the parameter sets travel in the caps as codec_data, and a decoder needs them to
    // start.
    EXPECT_TRUE(gst_structure_has_field(gst_caps_get_structure(caps, 0), "codec_data"));
    gst_caps_unref(caps);
    gst_harness_teardown(h);
}

TEST_F(StrevaneElement, FirstOutputAfterAFlushCarriesCapsAndASegmentAgain)
{
    GstHarness* h = harness("settings, key-int-max=(uint)1, tune=(string)zerolatency");
    ASSERT_EQ(gst_harness_push(h, frame(320, 240, 0)), GST_FLOW_OK);
    gst_buffer_unref(gst_harness_pull(h));
    // Removes the events that came with the first output, so that they do not enter the counts
    // below.
    while (GstEvent* event = gst_harness_try_pull_event(h))
        gst_event_unref(event);

    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_start()));
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_stop(TRUE)));
    // The flush removed the old segment, and a buffer needs a new one ahead of it.
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h, gst_event_new_segment(&segment));
    // Drained a second time: whatever the element passes on at once is gone now, so the caps and
    // segment counted below must come with the next output.
    while (GstEvent* event = gst_harness_try_pull_event(h))
        gst_event_unref(event);

    ASSERT_EQ(gst_harness_push(h, frame(320, 240, 0)), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h);
    ASSERT_NE(out, nullptr);
    gst_buffer_unref(out);
    // Events pulled after the buffer arrived all came before it.
    GstEvent* event;
    int caps = 0, segments = 0;
    while ((event = gst_harness_try_pull_event(h)))
    {
        caps += GST_EVENT_TYPE(event) == GST_EVENT_CAPS;
        segments += GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT;
        gst_event_unref(event);
    }
    EXPECT_EQ(caps, 1);
    EXPECT_EQ(segments, 1);
    gst_harness_teardown(h);
}

TEST_F(StrevaneElement, SettingsReplacedWhileFramesFlowAreNeverReadFreed)
{
    GstHarness* h = harness("settings, key-int-max=(uint)30, tune=(string)zerolatency");
    std::atomic<bool> done{false};
    // Replaces the settings as fast as it can while the main thread pushes frames. No setting is
    // compared afterwards; the test is about the two threads meeting on the same structure.
    std::thread setter([&] {
        GstStructure* a = gst_structure_from_string("settings, key-int-max=(uint)30, tune=(string)zerolatency", nullptr);
        GstStructure* b = gst_structure_from_string("settings, key-int-max=(uint)15, tune=(string)zerolatency", nullptr);
        for (int i = 0; !done; ++i)
        {
            g_object_set(h->element, "settings", (i & 1) ? a : b, nullptr);
            // The event goes to the element's first source pad as if from downstream, which sets
            // off another look at the settings beside the streaming thread.
            gst_pad_send_event(h->element->srcpads ? GST_PAD(h->element->srcpads->data) : nullptr,
                               gst_event_new_reconfigure());
        }
        gst_structure_free(a);
        gst_structure_free(b);
    });
    // Multiplying before dividing keeps rounding from adding up: frame 59 lies at 1966666666 ns.
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(gst_harness_push(h, frame(320, 240, GstClockTime(i) * GST_SECOND / 30)), GST_FLOW_OK);
    done = true;
    setter.join();
    // Each of the 60 frames must have given an output, whichever settings it met.
    for (int i = 0; i < 60; ++i)
        gst_buffer_unref(gst_harness_pull(h));
    gst_harness_teardown(h);
}
