// Both subtitle elements in a real pipeline: a SubRip track paced beside raw video, turned into
// ASS for GStreamer's stock Matroska muxer (the progressive stage's). ffprobe and ffmpeg read the
// file back: an ASS track with every cue at its times and with its text.
#include "Server/Subtitles/SubtitleData.h"
#include "Server/Subtitles/SubtitleParsers.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleSource.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleTransformer.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <vector>
#include <string>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Halvern::Subtitles::SubtitleData;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

// Shared by both tests. The cues last 1.75 s, 1.125 s and 1.989 s, leave gaps between them, and
// carry markup, a line break and an ampersand, which must come through the conversion to ASS.
const char* const SRT = "1\n00:00:00,500 --> 00:00:02,250\nHello <b>world</b>\n\n"
                        "2\n00:00:03,000 --> 00:00:04,125\nTwo\nlines\n\n"
                        "3\n00:00:06,010 --> 00:00:07,999\nLast & <i>final</i>\n\n";

// A missing factory is reported by name but does not stop the test here; the callers assert on all
// their elements together, so one run names each one that is missing.
GstElement* make(const char* factory)
{
    GstElement* element = gst_element_factory_make(factory, nullptr);
    EXPECT_TRUE(element) << factory;
    return element;
}

// What a probe on the subtitle output sees while the video is held upstream.
struct Pacing
{
    std::mutex mutex; // guards the fields below
    std::condition_variable changed;
    GstClockTime lastVideo = 0;      // the newest video time that reached the source
    GstClockTime furthest = 0;       // the latest subtitle item start seen
    // One text per item that ran too far ahead, in nanoseconds; it must stay empty.
    std::vector<std::string> violations;
    bool eos = false;
};

// The probe sits on the source's input, so it runs before the source handles the buffer. lastVideo
// is therefore up to date before that buffer can release further subtitles, and onSubtitle never
// measures against an old limit.
GstPadProbeReturn onVideo(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    Pacing* pacing = static_cast<Pacing*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard<std::mutex> lock(pacing->mutex);
    pacing->lastVideo = std::max(pacing->lastVideo, GST_BUFFER_PTS(buffer));
    return GST_PAD_PROBE_OK;
}

// Cues and GAP events both count as items with a start. Other events leave the start invalid and
// skip the distance check; of those, only EOS is noted.
GstPadProbeReturn onSubtitle(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    Pacing* pacing = static_cast<Pacing*>(data);
    GstClockTime start = GST_CLOCK_TIME_NONE;
    bool eos = false;
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        start = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
    else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_GAP)
        gst_event_parse_gap(GST_PAD_PROBE_INFO_EVENT(info), &start, nullptr);
    else
        eos = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS;
    std::lock_guard<std::mutex> lock(pacing->mutex);
    if (GST_CLOCK_TIME_IS_VALID(start))
    {
        // Exactly 5 s ahead is allowed. With the video at 1 s, an item at 6 s passes and the cue
        // at 6.01 s would be a violation.
        if (start > pacing->lastVideo + 5 * GST_SECOND)
            pacing->violations.push_back(std::to_string(start) + " with the video at " +
                                         std::to_string(pacing->lastVideo));
        pacing->furthest = std::max(pacing->furthest, start);
    }
    // Sticky, so an event after EOS could not clear it before the waiting test wakes up.
    pacing->eos = pacing->eos || eos;
    pacing->changed.notify_all();
    return GST_PAD_PROBE_OK;
}

// For a blocking probe, OK keeps the pad blocked while PASS lets this one buffer through and
// leaves the probe in place. Frames before 1 s flow, and the first at or after it stops the
// video's thread.
GstPadProbeReturn holdFromOneSecond(GstPad*, GstPadProbeInfo* info, gpointer)
{
    return GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)) >= GST_SECOND ? GST_PAD_PROBE_OK : GST_PAD_PROBE_PASS;
}

} // namespace

TEST(SubtitlePipeline, VideoHeldByABlockingProbeHoldsTheSubtitlesFiveSecondsAhead)
{
    PelloroTest::ensureGstInit();
    ASSERT_TRUE(subtitle_source_register());
    AutoPtr<SubtitleData> data = Vantrell::Halvern::Subtitles::parseSRT(SRT);
    data->sanitize();

    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* video = make("videotestsrc");
    GstElement* source = make("subtitlesource");
    GstElement* videoSink = make("fakesink");
    GstElement* subtitleSink = make("fakesink");
    ASSERT_TRUE(video && source && videoSink && subtitleSink);
    g_object_set(video, "num-buffers", 250, nullptr);
    // Neither sink waits for the clock, so only the source's own pacing can hold subtitles back.
    // With async off, the subtitle sink also does not delay the change to PLAYING until its first
    // buffer.
    g_object_set(videoSink, "sync", FALSE, nullptr);
    g_object_set(subtitleSink, "sync", FALSE, "async", FALSE, nullptr);
    g_object_set(source, "subtitle", data.get(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), video, source, videoSink, subtitleSink, nullptr);
    ASSERT_TRUE(gst_element_link_pads(video, "src", source, "video_sink"));
    ASSERT_TRUE(gst_element_link_pads(source, "video_src", videoSink, "sink"));
    ASSERT_TRUE(gst_element_link_pads(source, "subtitle_src", subtitleSink, "sink"));

    // Lives on the stack while streaming threads write to it through the probes, so the pipeline
    // must be set to NULL before this function returns.
    Pacing pacing;
    GstPad* videoIn = gst_element_get_static_pad(source, "video_sink");
    gst_pad_add_probe(videoIn, GST_PAD_PROBE_TYPE_BUFFER, onVideo, &pacing, nullptr);
    gst_object_unref(videoIn);
    GstPad* subtitleOut = gst_element_get_static_pad(source, "subtitle_src");
    gst_pad_add_probe(subtitleOut,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), onSubtitle,
                      &pacing, nullptr);
    gst_object_unref(subtitleOut);
    GstPad* held = gst_element_get_static_pad(video, "src");
    // The id is needed to lift the block later, and the pad reference is kept until then.
    const gulong block = gst_pad_add_probe(
        held, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER), holdFromOneSecond, nullptr, nullptr);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    {
        // The last frame before 1 s is at 0.96 s: the GAP at 5.5 s is the last item let through.
        std::unique_lock<std::mutex> lock(pacing.mutex);
        // With the video stopped short of 1 s the limit lies below 6 s, so items past 5.5 s can
        // arrive while the cue at 6.01 s has to stay back.
        EXPECT_TRUE(pacing.changed.wait_for(lock, std::chrono::seconds(30),
                                            [&] { return pacing.furthest >= 5500 * GST_MSECOND; }));
    }
    // Removing the blocking probe wakes the video's thread, and the held frame and the rest of the
    // 250 flow on to EOS.
    gst_pad_remove_probe(held, block);
    gst_object_unref(held);
    {
        std::unique_lock<std::mutex> lock(pacing.mutex);
        EXPECT_TRUE(pacing.changed.wait_for(lock, std::chrono::seconds(30), [&] { return pacing.eos; }));
        // The message is evaluated only if the expectation fails, so front() is never called on an
        // empty list.
        EXPECT_TRUE(pacing.violations.empty()) << pacing.violations.front();
        // The last cue ends at 7.999 s, so reaching 9 s shows that GAP events went on after it as
        // the video advanced.
        EXPECT_GE(pacing.furthest, 9 * GST_SECOND);
    }
    // Stops the streaming threads, after which no probe can touch pacing any more.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

TEST(SubtitlePipeline, SubRipBesideVideoBecomesAnAssTrackInStockMatroska)
{
    if (!PelloroTest::haveTool("ffprobe") || !PelloroTest::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffprobe and ffmpeg are needed";
    PelloroTest::ensureGstInit();
    ASSERT_TRUE(subtitle_source_register());
    ASSERT_TRUE(subtitle_transformer_register());
    PelloroTest::TempDir dir;
    const std::string output = dir.file("o.mkv");

    AutoPtr<SubtitleData> data = Vantrell::Halvern::Subtitles::parseSRT(SRT);
    data->sanitize();

    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* video = make("videotestsrc");
    GstElement* filter = make("capsfilter");
    GstElement* source = make("subtitlesource");
    GstElement* transformer = make("subtitletransformer");
    GstElement* mux = make("matroskamux");
    GstElement* sink = make("filesink");
    ASSERT_TRUE(video && filter && source && transformer && mux && sink);
    // 225 frames at 25/1 make 9 s of video, enough to run past the end of the last cue at 7.999 s.
    g_object_set(video, "num-buffers", 225, nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420,width=64,height=48,framerate=25/1");
    // The property keeps its own reference to the caps, so the local one can be released at once.
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(source, "subtitle", data.get(), nullptr);
    g_object_set(sink, "location", output.c_str(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), video, filter, source, transformer, mux, sink, nullptr);
    ASSERT_TRUE(gst_element_link_many(video, filter, source, nullptr));
    // The muxer has no fixed input pads; linking by these template names requests a new one for
    // each stream.
    ASSERT_TRUE(gst_element_link_pads(source, "video_src", mux, "video_%u"));
    ASSERT_TRUE(gst_element_link_pads(source, "subtitle_src", transformer, "sink"));
    ASSERT_TRUE(gst_element_link_pads(transformer, "src", mux, "subtitle_%u"));
    ASSERT_TRUE(gst_element_link(mux, sink));
    ASSERT_TRUE(PelloroTest::playToEnd(pipeline, 60));
    gst_object_unref(pipeline);

    EXPECT_EQ(runCommand("ffprobe -v error -select_streams s -show_entries stream=codec_name -of csv=p=0 " +
                         shellQuote(output))
                  .output,
              "ass\n");
    // Each line is start and duration in seconds, matching the SubRip times: 2.250 - 0.500 =
    // 1.750, 4.125 - 3.000 = 1.125 and 7.999 - 6.010 = 1.989.
    EXPECT_EQ(runCommand("ffprobe -v error -select_streams s -show_entries packet=pts_time,duration_time -of csv=p=0 " +
                         shellQuote(output))
                  .output,
              "0.500000,1.750000\n3.000000,1.125000\n6.010000,1.989000\n");
    // An ASSERT, because everything below reads the file this command writes.
    ASSERT_EQ(runCommand("ffmpeg -v error -y -i " + shellQuote(output) + " " + shellQuote(dir.file("o.srt"))).exitCode, 0);
    std::ifstream in(dir.file("o.srt"), std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    std::string srt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // ffmpeg writes the style (bold, size) as tags and ASS line breaks as CR LF: the texts are
    // what is compared.
    srt = std::regex_replace(srt, std::regex("<[^>]*>|\r"), "");
    // The same times and texts as the input, without its markup: the line break in the second cue
    // and the plain "&" in the third have survived both conversions.
    EXPECT_EQ(srt, "1\n00:00:00,500 --> 00:00:02,250\nHello world\n\n"
                   "2\n00:00:03,000 --> 00:00:04,125\nTwo\nlines\n\n"
                   "3\n00:00:06,010 --> 00:00:07,999\nLast & final\n\n");
}
