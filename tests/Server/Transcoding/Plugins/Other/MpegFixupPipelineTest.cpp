// The MPEG timestamp parsers and the YV12 fix-up on real streams through the element launcher
// (and one pipeline in this process, where a pad probe is needed): ffmpeg, mpeg2enc and
// videotestsrc make the input; ffprobe, ffmpeg's trace_headers and stock videoconvert judge
// what comes out.
#include "H264TestStreams.h"
#include "PushedBuffers.h"
#include "RepairElements.h"
#include "support/Launcher.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

using namespace PelloroTest;

namespace {

const GstClockTime NONE = GST_CLOCK_TIME_NONE;
const GstClockTime D = 40 * GST_MSECOND; // one frame at 25 fps

} // namespace

// --- mpeg4timestampparser


TEST(Mpeg4TimestampParserLauncher, DivX5AviLeavesWithTheMp4TwinsPresentationTimes)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    // ffprobe lists packets in stored order, which is decode order. The element's buffers leave in
    // decode order as well, so both lists can be compared index by index.
    const std::vector<double> reference =
        numbers(ffprobe("-select_streams v -show_entries packet=pts_time -of csv=p=0 " + shellQuote(mpeg4Mp4Twin())));
    ASSERT_EQ(reference.size(), 50u);

    TracedRun run = traceLauncher("filesrc location=" + shellQuote(divx5Avi()) +
                                      " ! avidemux ! mpeg4videoparse ! mpeg4timestampparser name=fix ! fakesink "
                                      "silent=false",
                                  "fix:src");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(run.buffers.size(), reference.size());
    GstClockTime lastDts = 0;
    for (size_t i = 0; i < reference.size(); i++) {
        const PushedBuffer& b = run.buffers[i];
        // NONE is the largest 64-bit value, so it has to be ruled out before the time is turned
        // into seconds.
        ASSERT_NE(b.pts, NONE) << i;
        // The reference is printed as decimal seconds, so the comparison allows 1 ms, far less
        // than the length of a frame.
        EXPECT_NEAR(double(b.pts) / GST_SECOND, reference[i], 0.001) << "frame " << i;
        ASSERT_NE(b.dts, NONE) << i;
        if (i > 0) {
            EXPECT_GT(b.dts, lastDts) << "decode times ascend at frame " << i;
        }
        lastDts = b.dts;
    }
}

// --- mpegtimestampparser

namespace {

// Two seconds of MPEG-2 with two B frames in a transport stream.
std::string mpeg2Ts()
{
    return mediaFixture("mpeg2-bframes.ts",
                        "-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v mpeg2video -bf 2 -g 12");
}

// The first PCR of a transport stream, in nanoseconds; NONE without one.
GstClockTime firstPcr(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Steps through whole 188-byte packets. The bound keeps every index into the packet inside the
    // data; a cut-off packet at the end is ignored, and an empty or unreadable file yields NONE.
    for (size_t p = 0; p + 188 <= ts.size(); p += 188) {
        const uint8_t* packet = &ts[p];
        const bool adaptation = packet[3] & 0x20;
        // A PCR needs the sync byte, an adaptation field of at least 7 bytes (one of flags, six of
        // PCR) and the PCR flag. The packet's PID isn't looked at, so the first PCR in the file
        // counts, whichever stream carries it.
        if (packet[0] != 0x47 || !adaptation || packet[4] < 7 || !(packet[5] & 0x10))
            continue;
        // The base is 33 bits long: four whole bytes and the top bit of the fifth. The lowest bit
        // of that fifth byte and the whole sixth byte form the 9-bit extension.
        const uint64_t base = (uint64_t(packet[6]) << 25) | (uint64_t(packet[7]) << 17) | (uint64_t(packet[8]) << 9) |
                              (uint64_t(packet[9]) << 1) | (packet[10] >> 7);
        const uint64_t extension = (uint64_t(packet[10] & 1) << 8) | packet[11];
        // Base times 300 plus extension counts 27 MHz ticks, and times 1000 / 27 makes
        // nanoseconds. A base of 90000 with extension 0 gives 27,000,000 ticks, which is
        // 1,000,000,000 ns.
        return gst_util_uint64_scale(base * 300 + extension, 1000, 27);
    }
    return NONE;
}

// Per picture in decode order: whether ffmpeg reads repeat_first_field and top_field_first set;
// `progressive` says whether the sequence is progressive.
struct FieldFlags
{
    bool repeat = false;
    bool topFirst = false;
};

// Relies on the trace naming fields in bitstream order: picture_coding_type opens a new entry and
// the flags that follow go to the latest one. Flags seen before the first picture are skipped, and
// a picture without them keeps false. With several sequence extensions the last value of
// progressive_sequence wins.
std::vector<FieldFlags> fieldFlags(const std::string& path, bool& progressive)
{
    std::vector<FieldFlags> pictures;
    progressive = false;
    for (const TraceLine& line : traceHeaders("-i " + shellQuote(path), "trace_headers")) {
        if (line.name == "progressive_sequence")
            progressive = line.value == 1;
        else if (line.name == "picture_coding_type")
            pictures.emplace_back();
        else if (line.name == "repeat_first_field" && !pictures.empty())
            pictures.back().repeat = line.value == 1;
        else if (line.name == "top_field_first" && !pictures.empty())
            pictures.back().topFirst = line.value == 1;
    }
    return pictures;
}

// Turns an ffmpeg MPEG-2 elementary stream into film material: a progressive sequence whose
// pictures repeat their first field in a cycle of (top first, repeated), (bottom first,
// repeated), (not repeated), i.e. 3, 2 and 1 frame periods.
void patchProgressiveRepeats(const std::string& path)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> es((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t picture = 0;
    for (size_t i = 0; i + 9 < es.size(); i++) {
        // The bytes 00 00 01 B5 start an extension; the upper four bits of the byte after them
        // tell which kind. The loop bound leaves room for the extension bytes changed below.
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1 || es[i + 3] != 0xB5)
            continue;
        uint8_t* ext = &es[i + 4];
        // Kind 1 is the sequence extension, kind 8 the picture coding extension; the others are
        // left alone.
        if ((ext[0] >> 4) == 1) {
            ext[1] |= 0x08; // progressive_sequence
        } else if ((ext[0] >> 4) == 8) {
            // top_field_first is bit 7 of byte 3, repeat_first_field bit 1 of byte 3
            const size_t phase = picture++ % 3;
            // Clears both flags with the mask 0x82 before setting them for the phase, so what the
            // encoder wrote doesn't show through. Pictures 0, 1 and 2 get 0x82, 0x02 and 0x00,
            // then the cycle starts again.
            ext[3] = uint8_t((ext[3] & ~0x82) | (phase == 0 ? 0x82 : phase == 1 ? 0x02 : 0x00));
        }
    }
    // Reading left the position at the end of the file. Going back to the start lets the same
    // stream switch to writing and replaces the bytes in place; the length is unchanged.
    file.seekp(0);
    file.write(reinterpret_cast<const char*>(es.data()), std::streamsize(es.size()));
}

// An MPEG-1/2 elementary stream file through the parser and the element.
TracedRun traceElementaryStream(const std::string& path)
{
    return traceLauncher("filesrc location=" + shellQuote(path) +
                             " ! mpegvideoparse ! mpegtimestampparser name=fix ! fakesink",
                         "fix:src");
}

// Pads on a pipeline built in this process: what left the parser before the element (PTS as
// given, then taken off delta pictures) and what left the element.
struct StrippedRun
{
    std::mutex mutex; // guards the lists: written on the streaming thread
    std::vector<GstClockTime> original;
    std::vector<GstClockTime> restored;
};

GstPadProbeReturn stripDeltaPts(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* run = static_cast<StrippedRun*>(data);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    {
        // The lock covers only the list; the buffer belongs to this probe call and needs none.
        std::lock_guard<std::mutex> lock(run->mutex);
        run->original.push_back(GST_BUFFER_PTS(buf));
    }
    // Key pictures keep their PTS, which leaves the element known times to work from. The time was
    // recorded above, before it is taken off.
    if (GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT)) {
        // make_writable takes over the old reference and may return a copy, so the result has to
        // be stored back in the probe info. Otherwise the pad would go on with a pointer it no
        // longer owns.
        buf = gst_buffer_make_writable(buf);
        GST_BUFFER_PTS(buf) = GST_CLOCK_TIME_NONE;
        GST_PAD_PROBE_INFO_DATA(info) = buf;
    }
    return GST_PAD_PROBE_OK;
}

// Sits behind the element and adds its output times in the order they leave, so that entry i pairs
// with entry i of the list made in front of it.
GstPadProbeReturn recordPts(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* run = static_cast<StrippedRun*>(data);
    std::lock_guard<std::mutex> lock(run->mutex);
    run->restored.push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
    return GST_PAD_PROBE_OK;
}

// The pad keeps the probe after both references taken here are released. The run is passed as a
// bare pointer without a destroy callback, so it must outlive the flow of buffers.
void addBufferProbe(GstElement* pipeline, const char* element, GstPadProbeCallback callback, StrippedRun* run)
{
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), element);
    GstPad* pad = gst_element_get_static_pad(e, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, run, nullptr);
    gst_object_unref(pad);
    gst_object_unref(e);
}

} // namespace

TEST(MpegTimestampParserLauncher, TransportStreamKeepsFfprobesTimesWithoutDecodeTimes)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const std::string ts = mpeg2Ts();
    // These are raw ticks of the 90 kHz transport stream clock, not seconds, which avoids the
    // rounding of printed decimals.
    const std::vector<double> pts =
        numbers(ffprobe("-select_streams v -show_entries packet=pts -of csv=p=0 " + shellQuote(ts)));
    ASSERT_EQ(pts.size(), 50u);
    const GstClockTime pcr = firstPcr(ts);
    ASSERT_NE(pcr, NONE);

    TracedRun run = traceLauncher("filesrc location=" + shellQuote(ts) +
                                      " ! tsdemux ! mpegvideoparse ! mpegtimestampparser name=fix ! fakesink",
                                  "fix:src");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(run.buffers.size(), pts.size());
    for (size_t i = 0; i < pts.size(); i++) {
        // One 90 kHz tick is 100000 / 9 ns, so 3600 ticks make 40,000,000 ns. The first PCR is
        // subtracted because the times coming out of the demuxer count from there, while ffprobe
        // reports those in the file.
        const GstClockTime expected = gst_util_uint64_scale(GstClockTime(pts[i]), 100000, 9) - pcr;
        // The 1000 ns cover rounding in the two conversions and are still less than one tick of
        // about 11,111 ns.
        EXPECT_NEAR(double(run.buffers[i].pts), double(expected), 1000.0) << "picture " << i;
        EXPECT_EQ(run.buffers[i].dts, NONE) << "picture " << i;
        EXPECT_EQ(run.buffers[i].duration, D) << "picture " << i;
    }
}

TEST(MpegTimestampParserLauncher, RestoresThePtsTakenOffPAndBPictures)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    // This pipeline runs inside the test process instead of the launcher, so the elements have to
    // be registered here.
    registerRepairElements();
    StrippedRun run;
    const std::string error = runPipeline(
        "filesrc location=" + launchPath(mpeg2Ts()) +
            " ! tsdemux ! mpegvideoparse name=parse ! mpegtimestampparser name=fix ! fakesink",
        [&](GstElement* pipeline) {
            // The first probe takes the times away between parser and element, the second sees
            // what the element made of them. Both lists must reach 50 entries, so the probes have
            // to be in place before the first buffer flows.
            addBufferProbe(pipeline, "parse", stripDeltaPts, &run);
            addBufferProbe(pipeline, "fix", recordPts, &run);
        });
    ASSERT_EQ(error, "");
    std::lock_guard<std::mutex> lock(run.mutex);
    ASSERT_EQ(run.original.size(), 50u);
    ASSERT_EQ(run.restored.size(), run.original.size());
    for (size_t i = 0; i < run.original.size(); i++) {
        // Without this check a picture that had no PTS to begin with would pass the comparison as
        // NONE against NONE.
        ASSERT_NE(run.original[i], NONE) << i;
        EXPECT_EQ(run.restored[i], run.original[i]) << "picture " << i;
    }
}

TEST(MpegTimestampParserLauncher, Mpeg2encPulldownAlternatesThreeAndTwoFields)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    TempDir dir;
    const std::string es = dir.file("pulldown.m2v");
    CommandResult made = runLauncher("videotestsrc num-buffers=12 ! "
                                     "video/x-raw,format=I420,width=352,height=288,framerate=24000/1001 ! "
                                     "mpeg2enc pulldown-3-2=true format=3 ! filesink location=" +
                                     shellQuote(es));
    ASSERT_EQ(made.exitCode, 0) << made.output;
    bool progressive = true;
    const std::vector<FieldFlags> flags = fieldFlags(es, progressive);
    ASSERT_EQ(flags.size(), 12u);
    EXPECT_FALSE(progressive);
    // Checks the premise with ffmpeg's reading before the element is judged: pictures 0, 2, 4 and
    // so on repeat a field, the others don't.
    for (size_t i = 0; i < flags.size(); i++)
        ASSERT_EQ(flags[i].repeat, i % 2 == 0) << "ffmpeg reads repeat_first_field on every other picture: " << i;

    TracedRun run = traceElementaryStream(es);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(run.buffers.size(), flags.size());
    for (size_t i = 0; i < flags.size(); i++) {
        const double ms = double(run.buffers[i].duration) / GST_MSECOND;
        // In a sequence that isn't progressive a repeat adds one field. At 30000/1001 frames per
        // second a field lasts about 16.683 ms, so three make 50.05 ms and two 33.367 ms, which
        // the tolerance accepts as 33.37.
        EXPECT_NEAR(ms, flags[i].repeat ? 50.05 : 33.37, 0.005) << "picture " << i;
    }
}

TEST(MpegTimestampParserLauncher, RepeatedProgressiveFramesLastTwoOrThreePeriods)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    TempDir dir;
    const std::string es = dir.file("film.m2v");
    // Nine pictures give three full rounds of the three-step cycle that is patched in below; -bf 0
    // leaves out B frames, so decode order is also display order.
    ASSERT_EQ(runCommand("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 9 "
                         "-c:v mpeg2video -bf 0 -g 9 " +
                         shellQuote(es))
                  .exitCode,
              0);
    patchProgressiveRepeats(es);
    bool progressive = false;
    const std::vector<FieldFlags> flags = fieldFlags(es, progressive);
    ASSERT_EQ(flags.size(), 9u);
    ASSERT_TRUE(progressive) << "ffmpeg reads the patched sequence as progressive";

    TracedRun run = traceElementaryStream(es);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(run.buffers.size(), flags.size());
    for (size_t i = 0; i < flags.size(); i++) {
        // In a progressive sequence a repeat adds whole frames: one with the bottom field first,
        // two with the top field first. At 25 fps the results are 40, 80 and 120 ms.
        const GstClockTime periods = !flags[i].repeat ? 1 : flags[i].topFirst ? 3 : 2;
        EXPECT_EQ(run.buffers[i].duration, periods * D) << "picture " << i;
    }
    // The expected durations above come from the flags as read, so this makes sure that all three
    // kinds really occurred in the patched file.
    EXPECT_TRUE(flags[0].repeat && flags[0].topFirst && flags[1].repeat && !flags[1].topFirst && !flags[2].repeat);
}

// --- yv12converter

// What a user sees: the visible pixels of every plane equal stock videoconvert's I420 (the
// padding at the end of each row may differ).
TEST(YV12ConverterLauncher, VisiblePixelsMatchVideoconvert)
{
    TempDir dir;
    // Both runs use the same source text, so the converter is the one element that differs. The
    // odd size of 321 by 241 forces chroma dimensions to be rounded up and rows to be padded.
    const std::string source = "videotestsrc num-buffers=3 pattern=smpte ! "
                               "video/x-raw,format=YV12,width=321,height=241,framerate=25/1 ! ";
    const std::string ours = dir.file("ours.yuv"), stock = dir.file("stock.yuv");
    CommandResult a = runLauncher(source + "yv12converter ! video/x-raw,format=I420 ! filesink location=" +
                                  shellQuote(ours));
    ASSERT_EQ(a.exitCode, 0) << a.output;
    CommandResult b = runLauncher(source + "videoconvert ! video/x-raw,format=I420 ! filesink location=" +
                                  shellQuote(stock));
    ASSERT_EQ(b.exitCode, 0) << b.output;

    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::vector<uint8_t> x = read(ours), y = read(stock);
    GstVideoInfo info;
    // Supplies the I420 layout for this size: luma rows of 321 pixels are stored in 324 bytes,
    // chroma rows of 161 in 164.
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, 321, 241);
    const size_t frameSize = GST_VIDEO_INFO_SIZE(&info);
    // Both sizes must be exactly three frames before the loops run, since the offsets below are
    // applied to both files without a further check.
    ASSERT_EQ(x.size(), 3 * frameSize);
    ASSERT_EQ(y.size(), 3 * frameSize);
    for (size_t f = 0; f < 3; f++)
        for (guint plane = 0; plane < 3; plane++) {
            const size_t offset = f * frameSize + GST_VIDEO_INFO_PLANE_OFFSET(&info, plane);
            const size_t stride = size_t(GST_VIDEO_INFO_PLANE_STRIDE(&info, plane));
            // The plane number also serves as the component number, which holds for I420 because
            // each plane carries one component.
            const size_t width = size_t(GST_VIDEO_INFO_COMP_WIDTH(&info, plane));
            for (size_t row = 0; row < size_t(GST_VIDEO_INFO_COMP_HEIGHT(&info, plane)); row++) {
                const size_t at = offset + row * stride;
                // Compares the visible width only, not the stride. In the first luma plane, row 1
                // starts at byte 324 and 321 bytes are compared; the three bytes of padding after
                // them are skipped.
                ASSERT_TRUE(std::equal(x.begin() + long(at), x.begin() + long(at + width), y.begin() + long(at)))
                    << "frame " << f << " plane " << plane << " row " << row;
            }
        }
}
