// The reordering decoder base under a scripted subclass: when frames are handed on, in which
// order decoded frames leave, and what end of stream, flushing and dropping do.
#include "Server/Transcoding/Plugins/OSX/ReorderingVideoDecoder.h"
#include "support/GstTest.h"

#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// What the subclass saw; frames handed to it wait in `kept` until the test decodes them.
struct Script
{
    std::vector<std::string> log; // "handle <pts>", "finish", "flush"
    // Each entry holds the reference that came with handle_frame. Reporting the frame hands that
    // reference back to the decoder; TearDown releases those that were never reported.
    std::vector<GstVideoCodecFrame*> kept;
    bool decodeAtOnce = false; // decode each handed frame with a picture right away
};

// The class callbacks get no user data, so they reach the running test's Script through this
// pointer. SetUp sets it before the element exists and TearDown clears it after the element is
// gone.
Script* script = nullptr;

// Whole seconds, rounded down, which is exact for the times that push() sets; "none" stands for an
// invalid time.
std::string ptsText(GstClockTime pts)
{
    return GST_CLOCK_TIME_IS_VALID(pts) ? std::to_string(pts / GST_SECOND) : std::string("none");
}

// Reports a frame decoded, with a picture or without.
GstFlowReturn decode(ReorderingVideoDecoder* decoder, GstVideoCodecFrame* frame, bool withPicture = true)
{
    // The allocated output buffer is what makes this a frame with a picture. The allocation relies
    // on the output state set in scriptedSetFormat, so caps must have arrived first.
    if (withPicture)
        gst_video_decoder_allocate_output_frame(GST_VIDEO_DECODER(decoder), frame);
    return reordering_video_decoder_finish_frame(decoder, frame);
}

// Logs before decoding, so the log shows the order of handing on even when the frame leaves within
// the same call.
GstFlowReturn scriptedHandleFrame(ReorderingVideoDecoder* decoder, GstVideoCodecFrame* frame)
{
    script->log.push_back("handle " + ptsText(frame->pts));
    if (script->decodeAtOnce)
        return decode(decoder, frame);
    script->kept.push_back(frame);
    return GST_FLOW_OK;
}

GstFlowReturn scriptedFinish(ReorderingVideoDecoder*)
{
    script->log.push_back("finish");
    return GST_FLOW_OK;
}

gboolean scriptedFlush(ReorderingVideoDecoder*)
{
    script->log.push_back("flush");
    return TRUE;
}

gboolean scriptedSetFormat(GstVideoDecoder* decoder, GstVideoCodecState* state)
{
    // set_output_state returns a reference of its own, which is released right away because the
    // decoder base keeps the state. The 16x16 grey format just keeps the pictures small.
    GstVideoCodecState* output = gst_video_decoder_set_output_state(decoder, GST_VIDEO_FORMAT_GRAY8, 16, 16, state);
    gst_video_codec_state_unref(output);
    return TRUE;
}

// Runs once for each registered type; the class data says whether that type gets a handle_frame.
void classInit(gpointer g_class, gpointer withHandleFrame)
{
    static GstStaticPadTemplate sink =
        GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-pelloro-test"));
    static GstStaticPadTemplate src =
        GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw"));
    GstElementClass* element = GST_ELEMENT_CLASS(g_class);
    gst_element_class_add_static_pad_template(element, &sink);
    gst_element_class_add_static_pad_template(element, &src);
    gst_element_class_set_static_metadata(element, "Scripted reordering decoder", "Codec/Decoder/Video", "Test",
                                          "Pelloro developers");
    GST_VIDEO_DECODER_CLASS(g_class)->set_format = scriptedSetFormat;
    ReorderingVideoDecoderClass* klass = REORDERING_VIDEO_DECODER_CLASS(g_class);
    klass->finish = scriptedFinish;
    klass->flush = scriptedFlush;
    // Without the assignment the class keeps what it inherited from the base, which is the case
    // ASubclassWithoutHandleFrameFailsEveryFrame checks.
    if (withHandleFrame)
        klass->handle_frame = scriptedHandleFrame;
}

void registerType(const char* name, bool withHandleFrame)
{
    GTypeInfo info = {};
    GTypeQuery parent;
    // The scripted types add no fields to instance or class, so they take both sizes from the
    // parent at run time.
    g_type_query(REORDERING_TYPE_VIDEO_DECODER, &parent);
    info.class_size = guint16(parent.class_size);
    info.instance_size = guint16(parent.instance_size);
    info.class_init = classInit;
    info.class_data = withHandleFrame ? GINT_TO_POINTER(1) : nullptr;
    GType type = g_type_register_static(REORDERING_TYPE_VIDEO_DECODER, name, &info, GTypeFlags(0));
    // Registered without a plugin, so that gst_harness_new finds it by name, and with rank none,
    // so that autoplugging passes it over.
    gst_element_register(nullptr, name, GST_RANK_NONE, type);
}

class ReorderingDecoder : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        PelloroTest::ensureGstInit();
        // A type name can be registered only once in a process, but GoogleTest may set the suite
        // up again, for instance with --gtest_repeat.
        static std::once_flag once;
        std::call_once(once, [] {
            registerType("pelloroscripteddec", true);
            registerType("pellorobaredec", false);
        });
    }

    // The script has to be in place before the harness starts the element. Setting the caps then
    // leads to scriptedSetFormat, without which no picture could be allocated.
    void SetUp() override
    {
        scripted = Script();
        script = &scripted;
        harness = gst_harness_new("pelloroscripteddec");
        gst_harness_set_src_caps_str(harness, "video/x-pelloro-test");
    }

    void TearDown() override
    {
        // Frames the test never reported are still owned by the script. `script` is cleared last
        // because stopping the element may still call into the scripted class.
        for (GstVideoCodecFrame* frame : scripted.kept)
            gst_video_codec_frame_unref(frame);
        scripted.kept.clear();
        gst_harness_teardown(harness);
        script = nullptr;
    }

    ReorderingVideoDecoder* decoder() { return REORDERING_VIDEO_DECODER(harness->element); }

    // Pushes frames with the given presentation times (seconds), in decode order.
    GstFlowReturn push(std::initializer_list<int> seconds)
    {
        // Only the flow result of the last frame is returned.
        GstFlowReturn ret = GST_FLOW_OK;
        for (int s : seconds)
        {
            // The four bytes are left uninitialised, since the scripted class never reads them.
            // The harness takes over the buffer.
            GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 4, nullptr);
            // A negative number stands for a buffer without a presentation time.
            GST_BUFFER_PTS(buffer) = s < 0 ? GST_CLOCK_TIME_NONE : GstClockTime(s) * GST_SECOND;
            GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
            ret = gst_harness_push(harness, buffer);
        }
        return ret;
    }

    // The presentation times (seconds) of every picture that left so far.
    std::vector<std::string> pulled()
    {
        std::vector<std::string> times;
        // try_pull does not wait and returns null once the queue is empty. Each call therefore
        // empties the queue, and the next one reports only what left in between.
        while (GstBuffer* buffer = gst_harness_try_pull(harness))
        {
            times.push_back(ptsText(GST_BUFFER_PTS(buffer)));
            gst_buffer_unref(buffer);
        }
        return times;
    }

    // Takes the kept frame of that presentation time (seconds) out of the script.
    GstVideoCodecFrame* kept(int seconds)
    {
        for (auto it = scripted.kept.begin(); it != scripted.kept.end(); ++it)
            if ((*it)->pts == GstClockTime(seconds) * GST_SECOND)
            {
                // Erasing the entry passes its reference to the caller, who has to report the
                // frame; TearDown no longer sees it.
                GstVideoCodecFrame* frame = *it;
                scripted.kept.erase(it);
                return frame;
            }
        ADD_FAILURE() << "no kept frame at " << seconds << " s";
        return nullptr;
    }

    // Leaves "finish" and "flush" out. The entries add up over the whole test, as nothing clears
    // the log.
    std::vector<std::string> handed()
    {
        std::vector<std::string> only;
        for (const std::string& entry : scripted.log)
            if (entry.rfind("handle", 0) == 0)
                only.push_back(entry);
        return only;
    }

    Script scripted;
    GstHarness* harness = nullptr;
};

using Times = std::vector<std::string>;

} // namespace

TEST_F(ReorderingDecoder, HandsAFrameOnOnlyOnceQueueSizeLaterFramesHaveArrived)
{
    struct Case
    {
        int queueSize;
        int framesBeforeFirst; // frames that arrive before the first is handed on
    };
    for (const Case& c : {Case{10, 10}, Case{1, 1}, Case{4, 4}})
    {
        SCOPED_TRACE("queue size " + std::to_string(c.queueSize));
        // Each case needs a new element with an empty queue, so the fixture is rebuilt by hand;
        // GoogleTest tears down the last one. With queue size 4, frames 0 to 3 are only stored,
        // frame 4 hands on frame 0 and frame 5 hands on frame 1.
        TearDown();
        SetUp();
        reordering_video_decoder_set_queue_size(decoder(), c.queueSize);
        for (int i = 0; i < c.framesBeforeFirst; ++i)
            push({i});
        EXPECT_TRUE(handed().empty());
        push({c.framesBeforeFirst});
        EXPECT_EQ(handed(), (Times{"handle 0"}));
        push({c.framesBeforeFirst + 1});
        EXPECT_EQ(handed(), (Times{"handle 0", "handle 1"}));
    }
}

TEST_F(ReorderingDecoder, DecodedFramesLeaveInPresentationOrder)
{
    // Decode order I0 P3 B1 B2; the subclass decodes each frame as it is handed on.
    scripted.decodeAtOnce = true;
    reordering_video_decoder_set_queue_size(decoder(), 2);
    // With queue size 2 the arrival of B1 hands on I0, which has nothing earlier to wait for and
    // leaves. B2 then hands on P3, which is decoded but held. End of stream hands on B1 and B2,
    // and P3 follows them.
    push({0, 3, 1});
    EXPECT_EQ(pulled(), (Times{"0"}));
    push({2});
    EXPECT_EQ(handed(), (Times{"handle 0", "handle 3"}));
    EXPECT_TRUE(pulled().empty()) << "P3 waits while B1 and B2 are queued";
    gst_harness_push_event(harness, gst_event_new_eos());
    EXPECT_EQ(pulled(), (Times{"1", "2", "3"}));
}

TEST_F(ReorderingDecoder, FramesWithoutPictureOrTimeAreFinishedAtOnce)
{
    // Queue size 0 hands each frame on as it arrives, so all of them wait in `kept` and the test
    // chooses the order of the reports.
    reordering_video_decoder_set_queue_size(decoder(), 0);
    push({0, 1, 2});
    // Frame 0 yields no picture: it stops holding back frame 1.
    EXPECT_EQ(decode(decoder(), kept(1)), GST_FLOW_OK);
    EXPECT_TRUE(pulled().empty());
    EXPECT_EQ(decode(decoder(), kept(0), false), GST_FLOW_OK);
    EXPECT_EQ(pulled(), (Times{"1"}));

    // A picture without a presentation time leaves at once, ahead of earlier queued frames.
    push({-1});
    // Frame 2 was never reported and is still kept. The frame without a time is the newest entry
    // and is taken from the back, because kept() searches by time.
    ASSERT_EQ(scripted.kept.size(), 2u);
    GstVideoCodecFrame* timeless = scripted.kept.back();
    scripted.kept.pop_back();
    EXPECT_EQ(decode(decoder(), timeless), GST_FLOW_OK);
    EXPECT_EQ(pulled(), (Times{"none"}));
}

TEST_F(ReorderingDecoder, AFrameWithoutPictureReleasesTheFramesItHeldBack)
{
    // I0 P3 B1 B2 where B2 yields nothing: P3 must not wait for a report that never comes.
    reordering_video_decoder_set_queue_size(decoder(), 0);
    push({0, 3, 1, 2});
    EXPECT_EQ(decode(decoder(), kept(0)), GST_FLOW_OK);
    EXPECT_EQ(decode(decoder(), kept(3)), GST_FLOW_OK);
    EXPECT_EQ(decode(decoder(), kept(1)), GST_FLOW_OK);
    EXPECT_EQ(pulled(), (Times{"0", "1"}));
    // Dropping counts as a report too: P3 was waiting for 1 and 2, and with the drop of 2 nothing
    // earlier is outstanding.
    EXPECT_EQ(reordering_video_decoder_drop_frame(decoder(), kept(2)), GST_FLOW_OK);
    EXPECT_EQ(pulled(), (Times{"3"}));
}

TEST_F(ReorderingDecoder, EndOfStreamHandsEveryWaitingFrameOnBeforeTheSubclassFinishes)
{
    // No queue size is set here, so the element's default applies. It has to be at least 3 for
    // this check, since a size of 2 would hand frame 0 on with the third push.
    push({0, 1, 2});
    EXPECT_TRUE(handed().empty());
    gst_harness_push_event(harness, gst_event_new_eos());
    EXPECT_EQ(scripted.log, (Times{"handle 0", "handle 1", "handle 2", "finish"}));
}

TEST_F(ReorderingDecoder, AfterAFlushTheNextFrameStartsAFreshQueue)
{
    reordering_video_decoder_set_queue_size(decoder(), 2);
    scripted.decodeAtOnce = true;
    // Frame 2 hands on frame 0, which is decoded and leaves. Frame 3 then hands on frame 1, which
    // stays undecoded, so the flush meets one frame in the subclass and two, 2 and 3, in the
    // queue.
    push({0, 1, 2});
    scripted.decodeAtOnce = false;
    push({3});
    EXPECT_EQ(handed(), (Times{"handle 0", "handle 1"}));
    EXPECT_EQ(pulled(), (Times{"0"}));

    gst_harness_push_event(harness, gst_event_new_flush_start());
    gst_harness_push_event(harness, gst_event_new_flush_stop(TRUE));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // A flush also discards the segment, so a new one has to precede the next buffer.
    gst_harness_push_event(harness, gst_event_new_segment(&segment));
    EXPECT_EQ(scripted.log.back(), "flush");
    EXPECT_TRUE(pulled().empty()) << "the held frame 1 went with the flush";

    scripted.decodeAtOnce = true;
    push({10, 11});
    // The two entries are those from before the flush. Had frames 2 and 3 stayed in the queue,
    // pushing 10 and 11 would have handed them on.
    EXPECT_EQ(handed().size(), 2u) << "frames 2 and 3 were forgotten";
    push({12});
    EXPECT_EQ(handed().back(), "handle 10");
    EXPECT_EQ(pulled(), (Times{"10"}));
}

TEST_F(ReorderingDecoder, AFrameThatNeverDecodesHoldsOthersBackForThirtyFramesAtMost)
{
    reordering_video_decoder_set_queue_size(decoder(), 0);
    push({0}); // kept, never decoded
    scripted.decodeAtOnce = true;
    // Frames 1 to 29 are decoded at once but wait behind frame 0, which makes 29 held pictures.
    // The 30th ends the wait, and all 30 leave together, in order and without frame 0.
    for (int i = 1; i < 30; ++i)
        push({i});
    EXPECT_TRUE(pulled().empty());
    push({30});
    const Times out = pulled();
    ASSERT_EQ(out.size(), 30u);
    EXPECT_EQ(out.front(), "1");
    EXPECT_EQ(out.back(), "30");
}

TEST_F(ReorderingDecoder, DroppingPostsQualityOfServiceOnlyInATimeSegment)
{
    GstBus* bus = gst_bus_new();
    // The test's own bus replaces the harness's, so that it can look at the messages the element
    // posts.
    gst_element_set_bus(harness->element, bus);
    reordering_video_decoder_set_queue_size(decoder(), 0);
    push({0, 1, 2});
    // The first picture out gives the output its time segment.
    EXPECT_EQ(decode(decoder(), kept(0)), GST_FLOW_OK);
    EXPECT_EQ(pulled(), (Times{"0"}));

    EXPECT_EQ(reordering_video_decoder_drop_frame(decoder(), kept(1)), GST_FLOW_OK);
    GstMessage* qos = gst_bus_pop_filtered(bus, GST_MESSAGE_QOS);
    EXPECT_NE(qos, nullptr) << "a time segment: the drop is reported";
    if (qos)
        gst_message_unref(qos);

    // output_segment is guarded by the stream lock, which is held until the format has been put
    // back. The lock is recursive, so drop_frame can take it again on this thread.
    GST_VIDEO_DECODER_STREAM_LOCK(decoder());
    const GstFormat format = GST_VIDEO_DECODER(decoder())->output_segment.format;
    GST_VIDEO_DECODER(decoder())->output_segment.format = GST_FORMAT_BYTES;
    EXPECT_EQ(reordering_video_decoder_drop_frame(decoder(), kept(2)), GST_FLOW_OK);
    GST_VIDEO_DECODER(decoder())->output_segment.format = format;
    GST_VIDEO_DECODER_STREAM_UNLOCK(decoder());
    qos = gst_bus_pop_filtered(bus, GST_MESSAGE_QOS);
    EXPECT_EQ(qos, nullptr);
    if (qos)
        gst_message_unref(qos);
    // The element lets go of the bus before the test gives up its own reference.
    gst_element_set_bus(harness->element, nullptr);
    gst_object_unref(bus);
}

TEST_F(ReorderingDecoder, ASubclassWithoutHandleFrameFailsEveryFrame)
{
    GstHarness* bare = gst_harness_new("pellorobaredec");
    gst_harness_set_src_caps_str(bare, "video/x-pelloro-test");
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 4, nullptr);
    // The frame is an ordinary one with a valid time, so the error can only come from the absent
    // handle_frame.
    GST_BUFFER_PTS(buffer) = 0;
    EXPECT_EQ(gst_harness_push(bare, buffer), GST_FLOW_ERROR);
    gst_harness_teardown(bare);
}
