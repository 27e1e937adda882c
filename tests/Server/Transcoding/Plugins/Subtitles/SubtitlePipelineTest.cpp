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

#include <fstream>
#include <regex>
#include <string>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Halvern::Subtitles::SubtitleData;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

const char* const SRT = "1\n00:00:00,500 --> 00:00:02,250\nHello <b>world</b>\n\n"
                        "2\n00:00:03,000 --> 00:00:04,125\nTwo\nlines\n\n"
                        "3\n00:00:06,010 --> 00:00:07,999\nLast & <i>final</i>\n\n";

GstElement* make(const char* factory)
{
    GstElement* element = gst_element_factory_make(factory, nullptr);
    EXPECT_TRUE(element) << factory;
    return element;
}

} // namespace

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
    g_object_set(video, "num-buffers", 225, nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420,width=64,height=48,framerate=25/1");
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(source, "subtitle", data.get(), nullptr);
    g_object_set(sink, "location", output.c_str(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), video, filter, source, transformer, mux, sink, nullptr);
    ASSERT_TRUE(gst_element_link_many(video, filter, source, nullptr));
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
    EXPECT_EQ(runCommand("ffprobe -v error -select_streams s -show_entries packet=pts_time,duration_time -of csv=p=0 " +
                         shellQuote(output))
                  .output,
              "0.500000,1.750000\n3.000000,1.125000\n6.010000,1.989000\n");
    ASSERT_EQ(runCommand("ffmpeg -v error -y -i " + shellQuote(output) + " " + shellQuote(dir.file("o.srt"))).exitCode, 0);
    std::ifstream in(dir.file("o.srt"), std::ios::binary);
    std::string srt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // ffmpeg writes the style (bold, size) as tags and ASS line breaks as CR LF: the texts are
    // what is compared.
    srt = std::regex_replace(srt, std::regex("<[^>]*>|\r"), "");
    EXPECT_EQ(srt, "1\n00:00:00,500 --> 00:00:02,250\nHello world\n\n"
                   "2\n00:00:03,000 --> 00:00:04,125\nTwo\nlines\n\n"
                   "3\n00:00:06,010 --> 00:00:07,999\nLast & final\n\n");
}
