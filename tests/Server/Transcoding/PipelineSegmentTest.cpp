// The segment base: element ownership, linking with logged and posted failures, the chain of a
// straight segment and its tear-down.
#include "Server/Transcoding/BasePipelineSegments.h"
#include "Server/Transcoding/Bootstrap.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell::Halvern::Transcoding;
using Vantrell::Foundation::AutoPtr;

namespace {

// Opens the protected parts for the checks.
class Straight : public StraightPipelineSegment
{
public:
    using StraightPipelineSegment::elements;
    using StraightPipelineSegment::StraightPipelineSegment;
};

class PipelineSegmentTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        PelloroTest::ensureGstInit();
        Bootstrap::registerComponents();
    }

    void SetUp() override
    {
        pipeline = gst_pipeline_new(nullptr);
        source = gst_element_factory_make("fakesrc", nullptr);
        gst_bin_add(GST_BIN(pipeline), source);
        sourcePad = gst_element_get_static_pad(source, "src");
    }

    void TearDown() override
    {
        gst_object_unref(sourcePad);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }

    // Error texts posted on the pipeline's bus so far.
    std::vector<std::string> postedErrors()
    {
        std::vector<std::string> texts;
        GstBus* bus = gst_element_get_bus(pipeline);
        while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR))
        {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            EXPECT_EQ(error->domain, g_quark_from_string("Decoder"));
            texts.push_back(error->message);
            g_error_free(error);
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        return texts;
    }

    int binChildren() { return int(GST_BIN_NUMCHILDREN(GST_BIN(pipeline))); }

    GstElement* pipeline = nullptr;
    GstElement* source = nullptr;
    GstPad* sourcePad = nullptr;
};

} // namespace

TEST_F(PipelineSegmentTest, ChainGrowsFromTheSourcePadAndLeavesWithTheSegment)
{
    AutoPtr<Straight> segment(new Straight(GST_BIN(pipeline), sourcePad));
    GstElement* queue = segment->createElement("queue");
    segment->addAndLinkElement(queue);
    GstElement* identity = segment->createElement("identity");
    GstCaps* caps = gst_caps_from_string("video/x-raw");
    segment->addAndLinkElementFiltered(identity, caps);
    gst_caps_unref(caps);

    ASSERT_EQ(segment->elements.size(), 3u);
    EXPECT_EQ(segment->elements->front(), queue);
    EXPECT_EQ(*std::next(segment->elements.begin()), identity);
    GstElement* filter = segment->elements->back();
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(filter)), "capsfilter");
    GstElement* owner = gst_pad_get_parent_element(segment->srcPad);
    EXPECT_EQ(owner, filter);
    gst_object_unref(owner);
    EXPECT_TRUE(gst_pad_is_linked(sourcePad));

    GstPad* head = segment->firstPadReffed();
    GstPad* queueSink = gst_element_get_static_pad(queue, "sink");
    EXPECT_EQ(head, queueSink);
    gst_object_unref(head);
    gst_object_unref(queueSink);

    EXPECT_EQ(binChildren(), 4);
    segment = nullptr;
    EXPECT_EQ(binChildren(), 1);
    EXPECT_FALSE(gst_pad_is_linked(sourcePad));
    EXPECT_TRUE(postedErrors().empty());
}

TEST_F(PipelineSegmentTest, LinkFailuresAreLoggedAndPostedAsAsked)
{
    PelloroTest::LogCapture log;
    AutoPtr<Straight> segment(new Straight(GST_BIN(pipeline), sourcePad));

    // A null pad: logged, never posted.
    EXPECT_FALSE(segment->linkPads(nullptr, sourcePad, true));
    EXPECT_TRUE(postedErrors().empty());

    // Refused caps: one log line with both caps, one posted error when asked.
    GstElement* audio = gst_element_factory_make("audioconvert", "audio");
    GstElement* video = gst_element_factory_make("videoconvert", "video");
    segment->addElement(audio);
    segment->addElement(video);
    GstPad* audioSource = gst_element_get_static_pad(audio, "src");
    GstPad* videoSink = gst_element_get_static_pad(video, "sink");
    EXPECT_FALSE(segment->linkPads(audioSource, videoSink, false));
    EXPECT_TRUE(postedErrors().empty());
    EXPECT_FALSE(segment->linkPads(audioSource, videoSink, true));
    EXPECT_EQ(postedErrors(), std::vector<std::string>{"Couldn't link element 'audio' with 'video'."});
    EXPECT_FALSE(segment->linkElements(audio, video, true));
    EXPECT_EQ(postedErrors(), std::vector<std::string>{"Couldn't link element 'audio' with 'video'."});
    gst_object_unref(audioSource);
    gst_object_unref(videoSink);

    int nullPad = 0, refused = 0;
    for (const std::string& text : log.texts("transcoding.segment"))
    {
        nullPad += text == "Trying to link a null pad";
        refused += text.find("Couldn't link caps 'audio/x-raw") != std::string::npos;
    }
    EXPECT_EQ(nullPad, 1);
    EXPECT_EQ(refused, 2);
}

TEST_F(PipelineSegmentTest, MissingFactoryIsPostedSoTheOwnerDoesNotWait)
{
    AutoPtr<Straight> segment(new Straight(GST_BIN(pipeline), sourcePad));
    EXPECT_EQ(segment->createElement("pelloro-no-such-element"), nullptr);
    EXPECT_EQ(postedErrors(), std::vector<std::string>{"Couldn't create element 'pelloro-no-such-element'."});
    segment->addAndLinkElement(nullptr);
    EXPECT_EQ(segment->srcPad, nullptr);
    EXPECT_TRUE(segment->elements.empty());
}

TEST_F(PipelineSegmentTest, RemovingWhatIsNotThereChangesNothing)
{
    AutoPtr<Straight> segment(new Straight(GST_BIN(pipeline), sourcePad));
    GstElement* stranger = gst_element_factory_make("identity", nullptr);
    gst_bin_add(GST_BIN(pipeline), stranger);
    segment->removeElement(stranger);
    EXPECT_EQ(binChildren(), 2);

    // Without elements the head is the element owning the peer's "sink" pad.
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    ASSERT_TRUE(gst_element_link(source, sink));
    GstPad* head = segment->firstPadReffed();
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    EXPECT_EQ(head, sinkPad);
    gst_object_unref(head);
    gst_object_unref(sinkPad);

    segment->removeElements();
    EXPECT_EQ(segment->srcPad, nullptr);
    EXPECT_EQ(binChildren(), 3);
    // No head any more: the event is consumed.
    segment->pushEvent(gst_event_new_eos());
}

namespace {

std::atomic<int> disposedWhilePlaying(0);

void countDisposedWhilePlaying(const gchar*, GLogLevelFlags, const gchar* message, gpointer)
{
    if (std::strstr(message, "Trying to dispose element"))
        ++disposedWhilePlaying;
}

} // namespace

// A segment released while its bin changes state (a flushing seek's return to playing, or a pad
// that replaces another during start-up) leaves its elements stopped: a state change that
// already holds one must not set it playing again after the segment's stop and then drop the
// last reference ("Trying to dispose element ..., but it is in PLAYING").
TEST_F(PipelineSegmentTest, ElementsOfASegmentReleasedDuringAStateChangeEndStopped)
{
    GstElement* busy = gst_pipeline_new(nullptr);
    for (int i = 0; i < 5; ++i)
    {
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(busy), sink);
    }
    gst_element_set_state(busy, GST_STATE_PLAYING);
    std::atomic<bool> stop(false);
    std::thread toggler([&] {
        while (!stop)
        {
            gst_element_set_state(busy, GST_STATE_PAUSED);
            gst_element_set_state(busy, GST_STATE_PLAYING);
        }
    });
    disposedWhilePlaying = 0;
    const guint handler = g_log_set_handler("GStreamer", G_LOG_LEVEL_CRITICAL, &countDisposedWhilePlaying, nullptr);

    // Unguarded, about one release in twenty met the race on an idle machine.
    for (int i = 0; i < 5000; ++i)
    {
        AutoPtr<Straight> segment(new Straight(GST_BIN(busy), nullptr));
        GstElement* sink = segment->createElement("fakesink");
        g_object_set(sink, "async", FALSE, nullptr);
        segment->addElement(sink);
        if (i % 2)
            segment->removeElement(sink);
    }

    stop = true;
    toggler.join();
    // The bin may hold the last reference itself (its messages from the element).
    gst_element_set_state(busy, GST_STATE_NULL);
    gst_object_unref(busy);
    g_log_remove_handler("GStreamer", handler);
    EXPECT_EQ(disposedWhilePlaying.load(), 0);
}
