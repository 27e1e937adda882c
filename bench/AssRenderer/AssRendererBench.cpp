// Frames per second of assrenderer against stock assrender, both burning a two-line subtitle
// that stays on screen for a whole 60 s 1080p I420 clip into every frame. A few distinct frames
// are made once and copied before each push (the copy is not timed); rounds alternate and the
// median of each side is compared.
#include "Server/Transcoding/Plugins/Subtitles/ASSSubRenderer.h"
#include "bench/support/Processes.h"
#include "bench/support/RawFrames.h"

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// PlayResX and PlayResY equal the frame size, so the font size of 72 and the margins count in
// frame pixels. The text ends at the Format line of [Events] because the one event travels as a
// buffer of its own.
const char* const HEADER = "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\n\n[V4+ Styles]\n"
                           "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
                           "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
                           "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                           "Style: Default,Arial,72,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,"
                           "1,3,2,2,40,40,60,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, "
                           "MarginV, Effect, Text\n";
// An event in the form Matroska stores it: read order 0, layer 0, style Default, no name, three
// zero margins, no effect, then the text. It holds no start or end, so the timing must come from
// the buffer's timestamp and duration. \N is the forced line break that makes two lines.
const char* const EVENT = "0,0,Default,,0,0,0,,The first line of a subtitle that stays\\Nand its second line below it";
const int FRAMES = 1500; // 60 s at 25/1
const GstClockTime FRAME = GST_SECOND / 25;

GstBuffer* text(const char* content)
{
    // Counts the terminating NUL, so it is copied into the buffer too. The caller owns the
    // returned reference.
    const size_t size = strlen(content) + 1;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_fill(buffer, 0, content, size);
    return buffer;
}

// Bytes in which two frames differ.
size_t changed(GstBuffer* a, GstBuffer* b)
{
    GstMapInfo ma, mb;
    // A failed map counts as no difference, which run() then treats as a frame without the
    // subtitle.
    if (!gst_buffer_map(a, &ma, GST_MAP_READ))
        return 0;
    if (!gst_buffer_map(b, &mb, GST_MAP_READ))
    {
        gst_buffer_unmap(a, &ma);
        return 0;
    }
    size_t count = 0;
    // Stops at the shorter buffer, so extra bytes in the longer one are not counted.
    for (size_t i = 0; i < std::min(ma.size, mb.size); ++i)
        count += ma.data[i] != mb.data[i];
    gst_buffer_unmap(a, &ma);
    gst_buffer_unmap(b, &mb);
    return count;
}

// Seconds spent pushing every frame through `factory` with the subtitle on its `subtitlePad`;
// 0 when the last frame came out without the subtitle.
double run(const char* factory, const char* subtitlePad, const std::vector<GstBuffer*>& frames)
{
    GstHarness* video = gst_harness_new_with_padnames(factory, "video_sink", "src");
    // Wraps the element the first harness created, so both feed the same renderer. The null source
    // pad leaves the output to the video harness alone.
    GstHarness* subtitles = gst_harness_new_with_element(video->element, subtitlePad, nullptr);
    gst_harness_set_src_caps_str(video, "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1");
    GstBuffer* header = text(HEADER);
    GstCaps* caps = gst_caps_new_simple("application/x-ass", "codec_data", GST_TYPE_BUFFER, header, nullptr);
    // The caps hold their own reference to the header, so this one can go.
    gst_buffer_unref(header);
    gst_harness_set_src_caps(subtitles, caps);
    GstBuffer* event = text(EVENT);
    GST_BUFFER_PTS(event) = 0;
    // 1500 frames of 40 ms make 60 s, so the event covers every frame pushed below.
    GST_BUFFER_DURATION(event) = FRAMES * FRAME;
    // Goes in ahead of the first video frame, so the subtitle is already there when that frame
    // arrives. The push takes over the buffer.
    gst_harness_push(subtitles, event);

    double seconds = 0;
    GstBuffer* last = nullptr;
    for (int i = 0; i < FRAMES; ++i)
    {
        // A deep copy, because the renderer may draw into the memory it gets. The originals must
        // stay without a subtitle: later runs copy them again, and the check after the loop
        // compares against them.
        GstBuffer* frame = gst_buffer_copy_deep(frames[size_t(i) % frames.size()]);
        GST_BUFFER_PTS(frame) = i * FRAME;
        GST_BUFFER_DURATION(frame) = FRAME;
        const auto start = std::chrono::steady_clock::now();
        gst_harness_push(video, frame);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Empties the harness's output queue outside the timed span, so finished 1080p frames do
        // not pile up. Only the newest is kept: gst_buffer_replace takes its own reference, hence
        // the unref of the pulled one.
        while (GstBuffer* out = gst_harness_try_pull(video))
        {
            gst_buffer_replace(&last, out);
            gst_buffer_unref(out);
        }
    }
    gst_harness_teardown(subtitles);
    gst_harness_teardown(video);
    // The last push had i = 1499, and 1499 % 25 = 24 with the 25 frames main() makes, so the
    // output is compared with the source it was copied from. No output at all counts as 0 changed
    // bytes.
    const size_t drawn = last ? changed(last, frames[size_t(FRAMES - 1) % frames.size()]) : 0;
    if (last)
        gst_buffer_unref(last);
    // An I420 frame of this size has 1920 * 1080 * 3 / 2 = 3110400 bytes; fewer than 1000 changed
    // is taken as nothing drawn.
    if (drawn < 1000)
    {
        std::fprintf(stderr, "%s left the last frame without the subtitle\n", factory);
        return 0;
    }
    return seconds;
}

} // namespace

int main()
{
    gst_init(nullptr, nullptr);
    PelloroBench::Table table;
    // Registration has to come first, since run() creates the element by its factory name.
    if (!ass_sub_renderer_register() || !gst_element_factory_find("assrender"))
    {
        table.failed("assrenderer 1080p I420 fps", "assrenderer or stock assrender is missing");
        return table.exitStatus();
    }
    std::vector<GstBuffer*> frames =
        PelloroBench::makeFrames(25, "smpte", "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1");

    std::vector<double> ours, stock;
    for (int round = 0; round < 5; ++round)
    {
        const double oursSeconds = run("assrenderer", "subtitle_sink", frames);
        const double stockSeconds = run("assrender", "text_sink", frames);
        // A run that returned 0 seconds is entered as 0 fps, which avoids dividing by zero and
        // keeps the failed round in the median.
        ours.push_back(oursSeconds > 0 ? FRAMES / oursSeconds : 0);
        stock.push_back(stockSeconds > 0 ? FRAMES / stockSeconds : 0);
        std::printf("round %d: assrenderer %.1f fps, assrender %.1f fps\n", round, ours.back(), stock.back());
    }
    const double oursFps = PelloroBench::median(ours);
    const double stockFps = PelloroBench::median(stock);
    std::printf("frames-per-second ratio (ours / stock): %.2fx (goal >= 1.0x)\n", oursFps / stockFps);
    table.row("assrenderer 1080p I420, two lines on screen", oursFps, stockFps, "fps", ">= 1.0");
    for (GstBuffer* frame : frames)
        gst_buffer_unref(frame);
    return table.exitStatus();
}
