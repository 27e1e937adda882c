// "assrenderer" on real pixels: a real ASS script muxed by ffmpeg, rendered by GStreamer's stock
// "assrender" and by ours (loader, "subtitlesource", "subtitletransformer"), compared with
// ffmpeg's PSNR; text boxes measured for the pixel aspect and "scale-adjustment"; a font
// attached to a Matroska file; refused caps; and a long run of flushing seeks under a watchdog.
#include "Server/Subtitles/SubtitleData.h"
#include "Server/Subtitles/SubtitleParsers.h"
#include "Server/Transcoding/Plugins/Subtitles/ASSSubRenderer.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleSource.h"
#include "Server/Transcoding/Plugins/Subtitles/SubtitleTransformer.h"
#include "support/Command.h"
#include "support/GstLogCapture.h"
#include "support/GstTest.h"
#include "support/TempDir.h"

#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Halvern::Subtitles::SubtitleData;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

// Two styles, alignment and position overrides, bold, a forced break and overlapping events.
const char* const SCRIPT =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1280\n"
    "PlayResY: 720\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Default,Arial,56,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,3,2,2,40,40,40,1\n"
    "Style: Sign,Arial,44,&H0000FFFF,&H000000FF,&H00402000,&H80000000,-1,0,0,0,100,100,0,0,1,2,0,7,40,40,40,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.50,0:00:02.50,Default,,0,0,0,,Hello {\\b1}bold{\\b0} world\\Nand a second line\n"
    "Dialogue: 0,0:00:01.00,0:00:04.00,Sign,,0,0,0,,{\\an8}A sign on top\n"
    "Dialogue: 0,0:00:03.00,0:00:05.00,Default,,0,0,0,,{\\pos(400,300)}Placed here\n"
    "Dialogue: 1,0:00:03.20,0:00:04.50,Default,,0,0,0,,Overlapping the others\n";

// The temporary stream is flushed and closed at the end of the statement, so a command started
// next reads the complete file. Binary mode keeps the bytes as given.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Returns a borrowed pointer, valid only while the pipeline lives; callers must not unref it. The
// name has to exist in the pipeline, since the result is used unchecked.
GstElement* byName(GstElement* pipeline, const char* name)
{
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
    gst_object_unref(element); // the pipeline keeps it
    return element;
}

// Plays a pipeline description that ends in an appsink named "sink" and keeps the buffers
// whose time span holds one of `times`, in the order of `times`. `prepare` sees the pipeline
// before it plays.
std::vector<GstBuffer*> grab(const std::string& description, const std::vector<GstClockTime>& times,
                             const std::function<void(GstElement*)>& prepare = nullptr)
{
    // gst_parse_launch can return a pipeline and set an error as well, so both are tested, and a
    // pipeline that came with an error still runs after the failure is recorded.
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    EXPECT_TRUE(pipeline && !error) << description << ": " << (error ? error->message : "");
    if (error)
        g_error_free(error);
    std::vector<GstBuffer*> found(times.size(), nullptr);
    // The vector keeps one null entry for each time, so callers may index it even after a failure.
    if (!pipeline)
        return found;
    // Properties such as "subtitle" have to be in place before data starts to flow.
    if (prepare)
        prepare(pipeline);
    GstAppSink* sink = GST_APP_SINK(byName(pipeline, "sink"));
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline)
    {
        // Null means end of stream or simply nothing within a second. The branch below tells these
        // apart, looks for an error on the bus, and otherwise tries again until the deadline.
        GstSample* sample = gst_app_sink_try_pull_sample(sink, GST_SECOND);
        if (!sample)
        {
            if (gst_app_sink_is_eos(sink))
                break;
            GstMessage* message = gst_bus_pop_filtered(GST_ELEMENT_BUS(pipeline), GST_MESSAGE_ERROR);
            if (message)
            {
                GError* e = nullptr;
                gst_message_parse_error(message, &e, nullptr);
                ADD_FAILURE() << description << ": " << e->message;
                g_error_free(e);
                gst_message_unref(message);
                break;
            }
            continue;
        }
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        // The end is exclusive, so a time on a frame border belongs to the later frame: at 25
        // frames a second 1200 ms falls in the frame from 1200 to 1240 ms, not in the one from
        // 1160 to 1200.
        const GstClockTime end = pts + GST_BUFFER_DURATION(buffer);
        // One buffer may serve several times. The first match is kept, and it needs its own
        // reference because the sample's goes away just below.
        for (size_t i = 0; i < times.size(); ++i)
            if (!found[i] && pts <= times[i] && times[i] < end)
                found[i] = gst_buffer_ref(buffer);
        gst_sample_unref(sample);
        // Stops as soon as each time has its frame instead of playing to the end.
        if (std::all_of(found.begin(), found.end(), [](GstBuffer* b) { return b != nullptr; }))
            break;
    }
    // An element must be in the NULL state before its last reference goes. The frames found
    // survive the pipeline through the references taken above.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_TRUE(found[i]) << "no frame at " << times[i] << " from " << description;
    // The caller owns the references and gives them back with release().
    return found;
}

// Entries for times that were never reached are null and are skipped; clearing the vector keeps a
// second call from dropping the same references again.
void release(std::vector<GstBuffer*>& buffers)
{
    for (GstBuffer* buffer : buffers)
        if (buffer)
            gst_buffer_unref(buffer);
    buffers.clear();
}

// Writes a packed RGB frame (rows without padding) as a PPM image for ffmpeg.
void save(GstBuffer* buffer, int width, int height, const std::string& path)
{
    // These ASSERTs leave only save(), so a missing frame is recorded here and the calling test
    // goes on.
    ASSERT_TRUE(buffer);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    // GStreamer pads RGB rows to a multiple of four bytes, which PPM does not allow. The widths
    // used here need no padding (1280 * 3 = 3840, 640 * 3 = 1920), and any other size would fail
    // this check.
    ASSERT_EQ(map.size, size_t(width) * height * 3);
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    out.write(reinterpret_cast<const char*>(map.data), std::streamsize(map.size));
    gst_buffer_unmap(buffer, &map);
}

// ffmpeg's average PSNR of two images in dB, after a Gaussian blur of both when sigma is
// given; identical images give 1000.
double psnr(const std::string& a, const std::string& b, double sigma = 0)
{
    // With a sigma both inputs pass through the same blur before they are compared, so a shift of
    // glyph edges by part of a pixel counts for less. The brackets and semicolons are why the
    // graph is shell-quoted.
    const std::string graph = sigma > 0 ? "[0]gblur=sigma=" + std::to_string(sigma) + "[a];[1]gblur=sigma=" +
                                              std::to_string(sigma) + "[b];[a][b]psnr"
                                        : "psnr";
    // ffmpeg writes the PSNR summary to its log on stderr, hence the redirection; the null muxer
    // discards the frames.
    const std::string output = runCommand("ffmpeg -hide_banner -nostats -i " + shellQuote(a) + " -i " + shellQuote(b) +
                                          " -lavfi " + shellQuote(graph) + " -f null - 2>&1")
                                   .output;
    std::smatch match;
    if (!std::regex_search(output, match, std::regex("average:([0-9.]+|inf)")))
    {
        // The failure is recorded with the full log; the 0 only gives the caller a number to go on
        // with.
        ADD_FAILURE() << output;
        return 0;
    }
    // Identical images have an infinite PSNR, printed as "inf"; a large finite number keeps the
    // callers' comparisons and subtractions simple.
    return match[1] == "inf" ? 1000 : std::stod(match[1]);
}

AutoPtr<SubtitleData> scriptData(const std::string& text)
{
    AutoPtr<SubtitleData> data = Vantrell::Halvern::Subtitles::parseASS(text);
    data->sanitize();
    return data;
}

// Gives an unfinished description to which callers append a renderer and a sink. The demuxer is
// named d so that they can also link d.subtitle_0. The queue gives video its own thread, so
// neither branch holds up the demuxer, and the fixed format at the end decides which blending
// routine the renderer needs. The path goes in unquoted and must hold no spaces.
std::string decoded(const std::string& mkv, const std::string& format)
{
    return "filesrc location=" + mkv + " ! matroskademux name=d d.video_0 ! queue ! h264parse ! avdec_h264 ! "
           "videoconvert ! video/x-raw,format=" + format;
}

// Ends in the sink name that grab() looks up and in the three-byte pixels that save() writes. With
// sync=false frames come as fast as they are made, not at playback speed.
const char* const TO_RGB = " ! videoconvert ! video/x-raw,format=RGB ! appsink name=sink sync=false";

// The bounding box of the pixels that are not black in an RGBx frame.
struct Box
{
    // Starts inside out, so the first pixel found sets all four edges and a box without pixels has
    // width and height 0. The edges are inclusive: left 10 and right 12 make a width of 3.
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    int width() const { return right < left ? 0 : right - left + 1; }
    int height() const { return bottom < top ? 0 : bottom - top + 1; }
};

// A missing or unmappable frame gives the empty box, which the callers' minimum size checks then
// catch.
Box textBox(GstBuffer* buffer, int width, int height)
{
    Box box;
    if (!buffer)
        return box;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return box;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            const guint8* p = map.data + (size_t(y) * width + x) * 4;
            // The threshold drops faint antialiased edges, so the size depends less on how an edge
            // pixel is shaded. The fourth byte is padding and is not looked at.
            if (p[0] > 40 || p[1] > 40 || p[2] > 40)
            {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
            }
        }
    gst_buffer_unmap(buffer, &map);
    return box;
}

// One cue, drawn on black RGBx video through the subtitle elements; the text box at 1 s.
Box renderedBox(const std::string& caps, int width, int height, double scale)
{
    AutoPtr<SubtitleData> data =
        Vantrell::Halvern::Subtitles::parseSRT("1\n00:00:00,500 --> 00:00:02,000\nMeasured subtitle text\n\n");
    data->sanitize();
    // The caps name no frame rate, so videotestsrc settles on its usual 30 a second: 40 buffers
    // last about 1.33 s, enough to hold the 1 s mark, which lies inside the cue from 0.5 to 2 s.
    const std::string description =
        "videotestsrc pattern=black num-buffers=40 ! " + caps +
        " ! subtitlesource name=source source.video_src ! assrenderer name=r ! appsink name=sink sync=false "
        "source.subtitle_src ! subtitletransformer ! r.subtitle_sink";
    // The data object is declared outside grab() and so outlives the pipeline that is handed its
    // pointer.
    std::vector<GstBuffer*> frames = grab(description, {GST_SECOND}, [&](GstElement* pipeline) {
        g_object_set(byName(pipeline, "source"), "subtitle", data.get(), nullptr);
        // A scale of 0 leaves the property unset and measures the element's default.
        if (scale > 0)
            g_object_set(byName(pipeline, "r"), "scale-adjustment", scale, nullptr);
    });
    const Box box = textBox(frames[0], width, height);
    release(frames);
    return box;
}

class ASSRenderer : public ::testing::Test
{
protected:
    // The pipeline descriptions find the elements by name, so they must be registered before the
    // first test parses one; once is enough for the whole suite.
    static void SetUpTestSuite()
    {
        PelloroTest::ensureGstInit();
        ASSERT_TRUE(ass_sub_renderer_register());
        ASSERT_TRUE(subtitle_source_register());
        ASSERT_TRUE(subtitle_transformer_register());
    }
};

} // namespace

// The same script reaches both renderers, the stock one through the subtitle track of the file and
// ours through the parsed data. Each result is also compared with the bare video, so a renderer
// that draws nothing cannot pass: its frame would equal the plain one and score 1000.
TEST_F(ASSRenderer, FramesMatchTheStockRendererInRgbAndYuv)
{
    if (!PelloroTest::haveTool("ffmpeg") || !PelloroTest::toolFound(gst_element_factory_find("assrender"), "assrender"))
        GTEST_SKIP() << "ffmpeg and GStreamer's assrender are needed";
    PelloroTest::TempDir dir;
    const std::string ass = dir.file("x.ass");
    const std::string mkv = dir.file("x.mkv");
    writeFile(ass, SCRIPT);
    // The clip is as large as the script's PlayRes, 1280 x 720, and lasts 4 s, so both sampled
    // times lie inside it.
    ASSERT_EQ(runCommand("ffmpeg -v error -y -f lavfi -i color=black:s=1280x720:r=25:d=4 -i " + shellQuote(ass) +
                         " -c:v libx264 -preset veryfast -c:s copy " + shellQuote(mkv))
                  .exitCode,
              0);
    AutoPtr<SubtitleData> data = scriptData(SCRIPT);
    // At 1.2 s the first line and the sign are up. At 3.5 s the sign, the placed line and the
    // overlapping line are, which covers layers and collisions.
    const std::vector<GstClockTime> times = {1200 * GST_MSECOND, 3500 * GST_MSECOND};

    // The control is rendered once and serves both formats, so it is released only after the loop.
    std::vector<GstBuffer*> plain = grab(decoded(mkv, "RGBx") + TO_RGB, times);
    // One format with packed pixels and one with 4:2:0 planes, so both kinds of blending are
    // checked on real glyphs.
    for (const char* format : {"RGBx", "I420"})
    {
        SCOPED_TRACE(format);
        std::vector<GstBuffer*> stock = grab(decoded(mkv, format) + " ! assrender name=r" + TO_RGB +
                                                 " d.subtitle_0 ! queue ! r.text_sink",
                                             times);
        // The subtitle pad of the demuxer stays unlinked here, as the text comes from the
        // "subtitle" property instead.
        std::vector<GstBuffer*> ours = grab(
            decoded(mkv, format) + " ! subtitlesource name=source source.video_src ! assrenderer name=r" + TO_RGB +
                " source.subtitle_src ! subtitletransformer ! r.subtitle_sink",
            times, [&](GstElement* pipeline) { g_object_set(byName(pipeline, "source"), "subtitle", data.get(), nullptr); });
        for (size_t i = 0; i < times.size(); ++i)
        {
            SCOPED_TRACE(times[i]);
            const std::string at = std::string(format) + "-" + std::to_string(i) + ".ppm";
            save(ours[i], 1280, 720, dir.file("ours-" + at));
            save(stock[i], 1280, 720, dir.file("stock-" + at));
            save(plain[i], 1280, 720, dir.file("plain-" + at));
            // Our light hinting moves glyph edges by a fraction of a pixel against the stock
            // renderer's unhinted ones; blurred, the two agree closely.
            const double same = psnr(dir.file("ours-" + at), dir.file("stock-" + at));
            const double without = psnr(dir.file("ours-" + at), dir.file("plain-" + at));
            EXPECT_GE(same, 27.0);
            // The margin matters more than the absolute value, since most of the picture is black
            // in each frame: if ours and stock agree at 30 dB, the frame without text must stay
            // below 25.
            EXPECT_LT(without, same - 5.0) << "the frame without subtitles is as close as the stock one";
            const double sameBlurred = psnr(dir.file("ours-" + at), dir.file("stock-" + at), 2.0);
            const double withoutBlurred = psnr(dir.file("ours-" + at), dir.file("plain-" + at), 2.0);
            // The blur removes most of the hinting difference, so the limits can be stricter than
            // above.
            EXPECT_GE(sameBlurred, 35.0);
            EXPECT_LT(withoutBlurred, sameBlurred - 10.0);
        }
        release(stock);
        release(ours);
    }
    release(plain);
}

// At 64/45 a pixel is shown wider than it is high (720 columns display as 1024), so text needs
// only 45/64, about 0.703, of the columns to look the same. Its height in rows must not change.
TEST_F(ASSRenderer, AnamorphicVideoGetsNarrowerGlyphs)
{
    const Box square = renderedBox("video/x-raw,format=RGBx,width=720,height=576,pixel-aspect-ratio=1/1", 720, 576, 0);
    const Box wide = renderedBox("video/x-raw,format=RGBx,width=720,height=576,pixel-aspect-ratio=64/45", 720, 576, 0);
    // Rules out an empty box before the division and keeps a rounding error of one pixel under 1
    // %, half the tolerance of 2 %.
    ASSERT_GT(square.width(), 100);
    EXPECT_NEAR(double(wide.width()) / square.width(), 45.0 / 64.0, 0.02 * 45.0 / 64.0);
    EXPECT_NEAR(double(wide.height()) / square.height(), 1.0, 0.02);
}

TEST_F(ASSRenderer, ScaleAdjustmentEnlargesTheText)
{
    const std::string caps = "video/x-raw,format=RGBx,width=640,height=360";
    const Box normal = renderedBox(caps, 640, 360, 0);
    const Box larger = renderedBox(caps, 640, 360, 1.5);
    // The limit avoids a division by zero and a box so small that one pixel of rounding would use
    // up the tolerance of 0.1.
    ASSERT_GT(normal.height(), 10);
    EXPECT_NEAR(double(larger.height()) / normal.height(), 1.5, 0.1);
}

TEST_F(ASSRenderer, VideoFormatsWithoutABlendingRoutineAreRefused)
{
    // The element has two sink pads, so the harness is told to drive the video one; no subtitles
    // are connected.
    GstHarness* h = gst_harness_new_with_padnames("assrenderer", "video_sink", "src");
    gst_harness_set_src_caps_str(h, "video/x-raw,format=RGBA,width=64,height=48,framerate=25/1");
    GstBuffer* frame = gst_buffer_new_allocate(nullptr, 64 * 48 * 4, nullptr);
    GST_BUFFER_PTS(frame) = 0;
    GST_BUFFER_DURATION(frame) = 40 * GST_MSECOND;
    // The push takes over the buffer whatever it returns, so the frame is not unreferenced here
    // and the variable can be used again below.
    EXPECT_EQ(gst_harness_push(h, frame), GST_FLOW_NOT_NEGOTIATED);
    gst_harness_teardown(h);

    // A new harness, so that the refused caps leave no state behind for the accepted format.
    h = gst_harness_new_with_padnames("assrenderer", "video_sink", "src");
    gst_harness_set_src_caps_str(h, "video/x-raw,format=BGRx,width=64,height=48,framerate=25/1");
    frame = gst_buffer_new_allocate(nullptr, 64 * 48 * 4, nullptr);
    GST_BUFFER_PTS(frame) = 0;
    GST_BUFFER_DURATION(frame) = 40 * GST_MSECOND;
    EXPECT_EQ(gst_harness_push(h, frame), GST_FLOW_OK) << "a frame before any subtitle caps passes untouched";
    gst_harness_teardown(h);
}

// Renames an installed font, attaches it to a Matroska file and renders it three ways: with the
// attachment, with the installed original as reference, and with the attachment switched off. Only
// the first two may look alike.
TEST_F(ASSRenderer, AnAttachedFontIsUsedAndRegisteredOnce)
{
    if (!PelloroTest::haveTool("ffmpeg") ||
        !PelloroTest::toolFound(runCommand("/usr/bin/python3 -c 'import fontTools' 2>/dev/null").exitCode == 0,
                                "python3-fonttools"))
        GTEST_SKIP() << "ffmpeg and Debian's python3-fonttools are needed";
    const std::string mono = "/usr/share/fonts/truetype/liberation2/LiberationMono-Regular.ttf";
    if (!PelloroTest::toolFound(std::ifstream(mono).good(), "fonts-liberation2"))
        GTEST_SKIP() << mono << " is missing";
    PelloroTest::TempDir dir;
    // Liberation Mono under a family name that fontconfig does not know
    const std::string face = dir.file("face.ttf");
    // Name records 1, 4, 6 and 16 are the family, full, PostScript and typographic family names.
    // Changing them together leaves no old name by which the face could be matched.
    ASSERT_EQ(runCommand("/usr/bin/python3 -c " +
                         shellQuote("import sys\nfrom fontTools.ttLib import TTFont\nf = TTFont(sys.argv[1])\n"
                                    "for r in f['name'].names:\n"
                                    "    if r.nameID in (1, 4, 6, 16):\n"
                                    "        r.string = 'PelloroAttachedFace'\n"
                                    "f.save(sys.argv[2])\n") +
                         " " + shellQuote(mono) + " " + shellQuote(face))
                  .exitCode,
              0);
    // With -c grep prints the number of matching lines. A count of 1 would mean that fontconfig
    // already knows the renamed face, and the test would say nothing about the attachment.
    ASSERT_NE(runCommand("fc-list | grep -c PelloroAttachedFace").output, "1\n");

    // The scripts differ only in the font name, so any difference in the picture comes from the
    // face. Narrow and wide letters take equal room in a monospaced font, which makes a
    // proportional substitute easy to tell.
    auto script = [](const char* font) {
        return std::string("[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n[V4+ Styles]\n"
                           "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
                           "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
                           "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                           "Style: Default,") +
               font +
               ",48,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,0,2,20,20,20,1\n\n"
               "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
               "Dialogue: 0,0:00:00.00,0:00:03.00,Default,,0,0,0,,Wide iiii mmmm\n";
    };
    writeFile(dir.file("attached.ass"), script("PelloroAttachedFace"));
    writeFile(dir.file("known.ass"), script("Liberation Mono"));
    const std::string video = " -f lavfi -i color=black:s=640x360:r=25:d=2 ";
    // Matroska stores a MIME type with each attachment and ffmpeg will not write one without it,
    // hence the metadata on the attachment stream.
    ASSERT_EQ(runCommand("ffmpeg -v error -y" + video + "-i " + shellQuote(dir.file("attached.ass")) + " -attach " +
                         shellQuote(face) + " -metadata:s:t mimetype=application/x-truetype-font -c:v libx264 "
                         "-preset veryfast -c:s copy " + shellQuote(dir.file("attached.mkv")))
                  .exitCode,
              0);
    ASSERT_EQ(runCommand("ffmpeg -v error -y" + video + "-i " + shellQuote(dir.file("known.ass")) +
                         " -c:v libx264 -preset veryfast -c:s copy " + shellQuote(dir.file("known.mkv")))
                  .exitCode,
              0);

    // the attachment comes as a TAG event on both inputs
    auto render = [&](const std::string& name, gboolean embedded) {
        // Here the subtitle track goes from the demuxer straight into the renderer, without
        // "subtitlesource" or "subtitletransformer".
        std::vector<GstBuffer*> frames =
            grab(decoded(dir.file(name + ".mkv"), "RGBx") + " ! assrenderer name=r" + TO_RGB +
                     " d.subtitle_0 ! queue ! r.subtitle_sink",
                 {GST_SECOND}, [&](GstElement* pipeline) { g_object_set(byName(pipeline, "r"), "embedded-fonts", embedded, nullptr); });
        // The suffix keeps the two renderings of attached.mkv apart; otherwise the second would
        // overwrite the image that is compared later.
        const std::string image = dir.file(name + (embedded ? "" : "-fallback") + ".ppm");
        save(frames[0], 640, 360, image);
        release(frames);
        return image;
    };
    // Has to exist before the first rendering, whose messages are counted below.
    PelloroTest::GstLogCapture log("assrenderer", GST_LEVEL_DEBUG);
    const std::string attached = render("attached", TRUE);
    // Taken before the other two renderings, so the counts belong to a single run.
    const std::vector<std::string> lines = log.lines();
    // The tags arrive at least twice, once on each input, but the font may be registered only
    // once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "registered new font face.ttf"), 1);
    EXPECT_GE(std::count(lines.begin(), lines.end(), "TAG event has attachments"), 2);
    const std::string known = render("known", TRUE);
    const std::string fallback = render("attached", FALSE);
    EXPECT_GE(psnr(attached, known), 35.0) << "the attached face is Liberation Mono";
    // Guards the check above: if the fallback also looked like Liberation Mono, the match would
    // not prove that the attachment was used.
    EXPECT_LT(psnr(fallback, known), psnr(attached, known) - 10.0) << "without the attachment another face is used";
}

TEST_F(ASSRenderer, FlushingSeeksThroughAMinuteOfCuesNeverDeadlock)
{
    // a cue every half second for a minute
    std::ostringstream srt;
    for (int i = 0; i < 120; ++i)
    {
        // Turns milliseconds into an SRT time: 1500 becomes 00:00:01,500. Each cue lasts 400 ms
        // and leaves a gap of 100 ms, so seeks can land in a cue or between two.
        auto stamp = [](int ms) {
            char text[32];
            snprintf(text, sizeof text, "00:%02d:%02d,%03d", ms / 60000, ms / 1000 % 60, ms % 1000);
            return std::string(text);
        };
        srt << i + 1 << "\n" << stamp(i * 500) << " --> " << stamp(i * 500 + 400) << "\nCue " << i << "\n\n";
    }
    AutoPtr<SubtitleData> data = Vantrell::Halvern::Subtitles::parseSRT(srt.str());
    data->sanitize();
    GError* error = nullptr;
    // The video source has no buffer limit, so the stream ends only when the loop below sends the
    // end-of-stream event.
    GstElement* pipeline = gst_parse_launch(
        "videotestsrc ! video/x-raw,format=I420,width=160,height=90,framerate=25/1 ! "
        "subtitlesource name=source source.video_src ! assrenderer name=r ! fakesink name=sink sync=false "
        "source.subtitle_src ! subtitletransformer ! r.subtitle_sink",
        &error);
    ASSERT_TRUE(pipeline && !error);
    g_object_set(byName(pipeline, "source"), "subtitle", data.get(), nullptr);
    // Counted on a streaming thread and read by the test's loop, hence atomic.
    std::atomic<guint64> frames{0};
    GstPad* sinkPad = gst_element_get_static_pad(byName(pipeline, "sink"), "sink");
    // The lambda captures nothing, so it converts to the C callback type; the counter travels as
    // user data.
    gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER,
                      [](GstPad*, GstPadProbeInfo*, gpointer counter) {
                          ++*static_cast<std::atomic<guint64>*>(counter);
                          return GST_PAD_PROBE_OK;
                      },
                      &frames, nullptr);
    // Drops only the reference of the lookup; the pad and its probe live on with the element.
    gst_object_unref(sinkPad);

    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    // Waits until the first frame has reached the sink, so that the first seek meets a running
    // pipeline.
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    // a flushing seek after every 125 frames (5 s) that come out, twelve times; each must be
    // followed by 125 more before the end of stream is sent
    std::mt19937 random(55);
    // Targets go up to 55 s: the 125 frames that follow cover 5 s more and end at 60 s, so there
    // are cues throughout. The fixed seed repeats the same targets in each run.
    std::uniform_int_distribution<int> position(0, 55);
    // The watchdog: when frames stop coming the loop keeps polling until this time and then leaves
    // with finished still false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool finished = false;
    int seeks = 0;
    // The frame count at which the next action is due, first a seek and after the twelfth the end
    // of stream.
    guint64 next = 125;
    GstBus* bus = gst_element_get_bus(pipeline);
    while (!finished && std::chrono::steady_clock::now() < deadline)
    {
        // The wait of 20 ms also paces the loop, so the frame count is polled without spinning.
        GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_MSECOND,
                                                         GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (message)
        {
            // An error ends the loop as well, but fails here.
            EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS);
            finished = true;
            gst_message_unref(message);
            break;
        }
        if (seeks == 12 && frames.load() >= next)
        {
            gst_element_send_event(pipeline, gst_event_new_eos());
            // No count reaches this value, so the event is sent only once while the loop waits for
            // its message.
            next = G_MAXUINT64;
        }
        if (seeks < 12 && frames.load() >= next)
        {
            const gint64 target = gint64(position(random)) * GST_SECOND;
            ASSERT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME,
                                                GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), target));
            ++seeks;
            // Counted from after the seek, so frames that came out before it do not count as
            // progress. At least 125 * 13 = 1625 frames pass before the end of stream is sent.
            next = frames.load() + 125;
        }
    }
    gst_object_unref(bus);
    EXPECT_TRUE(finished) << "stalled after " << seeks << " seeks and " << frames.load() << " frames";
    // Catches a stream that ended by itself before the last seek, which would also set finished.
    EXPECT_EQ(seeks, 12);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}
