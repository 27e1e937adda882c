// mpegtimestampparser: crafted MPEG-2 pictures through a GstHarness for the worked example, the
// durations and the DISCONT, EOS and FLUSH_STOP cases; an ffmpeg transport stream, an mpeg2enc
// pulldown stream and a patched progressive stream through the launcher, judged by ffprobe and
// ffmpeg's trace_headers.
#include "H264TestStreams.h"
#include "MpegTestStreams.h"
#include "PushedBuffers.h"
#include "RepairElements.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

using namespace PelloroTest;

namespace {

const GstClockTime NONE = GST_CLOCK_TIME_NONE;
const GstClockTime D = 40 * GST_MSECOND; // one frame at 25 fps
const GstClockTime T = GST_SECOND;

enum Picture
{
    I = 1,
    P = 2,
    B = 3,
    DC = 4 // D picture
};

struct PictureOptions
{
    bool sequence = false;            // sequence header and extension in front
    bool progressiveSequence = false; // of that extension
    bool topFieldFirst = true;
    bool repeatFirstField = false;
    bool progressiveFrame = true;
};

GstBuffer* picture(int type, GstClockTime pts, GstClockTime dts = NONE, const PictureOptions& o = PictureOptions())
{
    MpegBytes bytes;
    if (o.sequence)
        bytes = mpegSequenceHeader() + mpegSequenceExtension(o.progressiveSequence);
    bytes = bytes + mpegPictureHeader(unsigned(type)) +
            mpegPictureCodingExtension(o.topFieldFirst, o.repeatFirstField, o.progressiveFrame) + mpegSlice();
    GstBuffer* buf = bufferOf(bytes, pts);
    GST_BUFFER_DTS(buf) = dts;
    if (type != I)
        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    return buf;
}

GstBuffer* first(GstClockTime pts)
{
    PictureOptions o;
    o.sequence = true;
    return picture(I, pts, pts, o);
}

struct Out
{
    GstClockTime pts;
    GstClockTime dts;
    GstClockTime duration;
};

class MpegTimestampParserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        registerRepairElements();
        h = gst_harness_new("mpegtimestampparser");
        gst_harness_set_src_caps_str(h, "video/mpeg,mpegversion=2,systemstream=false,parsed=true");
    }
    void TearDown() override { gst_harness_teardown(h); }

    std::vector<Out> pulled()
    {
        std::vector<Out> out;
        while (GstBuffer* buf = gst_harness_try_pull(h)) {
            out.push_back({GST_BUFFER_PTS(buf), GST_BUFFER_DTS(buf), GST_BUFFER_DURATION(buf)});
            gst_buffer_unref(buf);
        }
        return out;
    }

    GstHarness* h = nullptr;
};

void expectOutput(const std::vector<Out>& got, const std::vector<Out>& expected)
{
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].pts, expected[i].pts) << "PTS of output " << i;
        EXPECT_EQ(got[i].dts, expected[i].dts) << "DTS of output " << i;
        EXPECT_EQ(got[i].duration, expected[i].duration) << "duration of output " << i;
    }
}

} // namespace

TEST_F(MpegTimestampParserTest, GivesPicturesTheirTimesInDecodeOrder)
{
    struct Case
    {
        const char* what;
        std::function<void(GstHarness*)> feed;
        std::vector<Out> expected;
    };
    const Case cases[] = {
        {"worked example: times only on I0",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             gst_harness_push(h, picture(P, NONE));
             gst_harness_push(h, picture(B, NONE));
             gst_harness_push(h, picture(B, NONE));
             gst_harness_push(h, picture(P, NONE));
             gst_harness_push(h, picture(B, NONE));
             gst_harness_push(h, picture(B, NONE));
             gst_harness_push_event(h, gst_event_new_eos());
         },
         {{T, NONE, D},
          {T + 3 * D, NONE, D},
          {T + D, NONE, D},
          {T + 2 * D, NONE, D},
          {T + 6 * D, NONE, D},
          {T + 4 * D, NONE, D},
          {T + 5 * D, NONE, D}}},
        {"times on every picture: references keep theirs, B pictures are counted on",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             gst_harness_push(h, picture(P, T + 3 * D, T));
             gst_harness_push(h, picture(B, 7, T + D));
             gst_harness_push(h, picture(B, T + 9 * D, T + 2 * D));
             gst_harness_push(h, picture(P, T + 6 * D, T + 3 * D));
             gst_harness_push(h, picture(B, NONE));
         },
         {{T, NONE, D}, {T + 3 * D, NONE, D}, {T + D, NONE, D}, {T + 2 * D, NONE, D}, {T + 6 * D, NONE, D},
          {T + 4 * D, NONE, D}}},
        {"DISCONT pushes what is held and counts afresh",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             gst_harness_push(h, picture(P, NONE));
             gst_harness_push(h, picture(B, NONE));
             GstBuffer* jump = picture(I, 5 * T);
             GST_BUFFER_FLAG_SET(jump, GST_BUFFER_FLAG_DISCONT);
             gst_harness_push(h, jump);
             gst_harness_push(h, picture(B, NONE));
         },
         {{T, NONE, D}, {T + 2 * D, NONE, D}, {T + D, NONE, D}, {5 * T, NONE, D}, {5 * T + D, NONE, D}}},
        {"EOS pushes the held picture and its queue",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             gst_harness_push(h, picture(P, NONE));
             gst_harness_push(h, picture(B, NONE));
             EXPECT_EQ(gst_harness_buffers_in_queue(h), 1u) << "P and B wait";
             gst_harness_push_event(h, gst_event_new_eos());
         },
         {{T, NONE, D}, {T + 2 * D, NONE, D}, {T + D, NONE, D}}},
        {"FLUSH_STOP drops the held picture and its queue",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             gst_harness_push(h, picture(P, NONE));
             gst_harness_push(h, picture(B, NONE));
             gst_harness_push_event(h, gst_event_new_flush_start());
             gst_harness_push_event(h, gst_event_new_flush_stop(TRUE));
             GstSegment segment;
             gst_segment_init(&segment, GST_FORMAT_TIME);
             gst_harness_push_event(h, gst_event_new_segment(&segment));
             gst_harness_push(h, picture(I, 2 * T));
             gst_harness_push_event(h, gst_event_new_eos());
         },
         {{T, NONE, D}, {2 * T, NONE, D}}},
        {"D pictures keep their times, decode time included",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             gst_harness_push(h, picture(DC, T + D, T + D));
         },
         {{T, NONE, D}, {T + D, T + D, D}}},
        {"a buffer without a picture header flushes and is timed like the first B picture after it",
         [](GstHarness* h) {
             gst_harness_push(h, first(T));
             gst_harness_push(h, picture(P, NONE));
             gst_harness_push(h, bufferOf(mpegSlice(), 9 * T));
         },
         {{T, NONE, D}, {T + D, NONE, D}, {T + D, NONE, D}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.feed(h);
        expectOutput(pulled(), c.expected);
    }
}

// Duration = frame period × (fields shown) / 2, from the picture coding extension.
TEST_F(MpegTimestampParserTest, RepeatFirstFieldStretchesTheDuration)
{
    struct Case
    {
        const char* what;
        bool progressiveSequence, topFieldFirst, repeatFirstField, progressiveFrame;
        GstClockTime duration;
    };
    const Case cases[] = {
        {"progressive, repeated twice", true, true, true, true, 3 * D},
        {"progressive, repeated once", true, false, true, true, 2 * D},
        {"progressive, not repeated", true, true, false, true, D},
        {"interlaced, progressive frame with three fields", false, true, true, true, D + D / 2},
        {"interlaced, interlaced frame ignores the flag", false, true, true, false, D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        PictureOptions o;
        o.sequence = true;
        o.progressiveSequence = c.progressiveSequence;
        o.topFieldFirst = c.topFieldFirst;
        o.repeatFirstField = c.repeatFirstField;
        o.progressiveFrame = c.progressiveFrame;
        gst_harness_push(h, picture(I, T, NONE, o));
        std::vector<Out> out = pulled();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].duration, c.duration);
    }
}

// --- Through the launcher and real streams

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
    for (size_t p = 0; p + 188 <= ts.size(); p += 188) {
        const uint8_t* packet = &ts[p];
        const bool adaptation = packet[3] & 0x20;
        if (packet[0] != 0x47 || !adaptation || packet[4] < 7 || !(packet[5] & 0x10))
            continue;
        const uint64_t base = (uint64_t(packet[6]) << 25) | (uint64_t(packet[7]) << 17) | (uint64_t(packet[8]) << 9) |
                              (uint64_t(packet[9]) << 1) | (packet[10] >> 7);
        const uint64_t extension = (uint64_t(packet[10] & 1) << 8) | packet[11];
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
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1 || es[i + 3] != 0xB5)
            continue;
        uint8_t* ext = &es[i + 4];
        if ((ext[0] >> 4) == 1) {
            ext[1] |= 0x08; // progressive_sequence
        } else if ((ext[0] >> 4) == 8) {
            // top_field_first is bit 7 of byte 3, repeat_first_field bit 1 of byte 3
            const size_t phase = picture++ % 3;
            ext[3] = uint8_t((ext[3] & ~0x82) | (phase == 0 ? 0x82 : phase == 1 ? 0x02 : 0x00));
        }
    }
    file.seekp(0);
    file.write(reinterpret_cast<const char*>(es.data()), std::streamsize(es.size()));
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
        std::lock_guard<std::mutex> lock(run->mutex);
        run->original.push_back(GST_BUFFER_PTS(buf));
    }
    if (GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT)) {
        buf = gst_buffer_make_writable(buf);
        GST_BUFFER_PTS(buf) = GST_CLOCK_TIME_NONE;
        GST_PAD_PROBE_INFO_DATA(info) = buf;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn recordPts(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* run = static_cast<StrippedRun*>(data);
    std::lock_guard<std::mutex> lock(run->mutex);
    run->restored.push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
    return GST_PAD_PROBE_OK;
}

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
        const GstClockTime expected = gst_util_uint64_scale(GstClockTime(pts[i]), 100000, 9) - pcr;
        EXPECT_NEAR(double(run.buffers[i].pts), double(expected), 1000.0) << "picture " << i;
        EXPECT_EQ(run.buffers[i].dts, NONE) << "picture " << i;
        EXPECT_EQ(run.buffers[i].duration, D) << "picture " << i;
    }
}

TEST(MpegTimestampParserLauncher, RestoresThePtsTakenOffPAndBPictures)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    registerRepairElements();
    StrippedRun run;
    const std::string error = runPipeline(
        "filesrc location=" + launchPath(mpeg2Ts()) +
            " ! tsdemux ! mpegvideoparse name=parse ! mpegtimestampparser name=fix ! fakesink",
        [&](GstElement* pipeline) {
            addBufferProbe(pipeline, "parse", stripDeltaPts, &run);
            addBufferProbe(pipeline, "fix", recordPts, &run);
        });
    ASSERT_EQ(error, "");
    std::lock_guard<std::mutex> lock(run.mutex);
    ASSERT_EQ(run.original.size(), 50u);
    ASSERT_EQ(run.restored.size(), run.original.size());
    for (size_t i = 0; i < run.original.size(); i++) {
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
    for (size_t i = 0; i < flags.size(); i++)
        ASSERT_EQ(flags[i].repeat, i % 2 == 0) << "ffmpeg reads repeat_first_field on every other picture: " << i;

    TracedRun run =
        traceLauncher("filesrc location=" + shellQuote(es) + " ! mpegvideoparse ! mpegtimestampparser name=fix ! "
                      "fakesink",
                      "fix:src");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(run.buffers.size(), flags.size());
    for (size_t i = 0; i < flags.size(); i++) {
        const double ms = double(run.buffers[i].duration) / GST_MSECOND;
        EXPECT_NEAR(ms, flags[i].repeat ? 50.05 : 33.37, 0.005) << "picture " << i;
    }
}

TEST(MpegTimestampParserLauncher, RepeatedProgressiveFramesLastTwoOrThreePeriods)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    TempDir dir;
    const std::string es = dir.file("film.m2v");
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

    TracedRun run =
        traceLauncher("filesrc location=" + shellQuote(es) + " ! mpegvideoparse ! mpegtimestampparser name=fix ! "
                      "fakesink",
                      "fix:src");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(run.buffers.size(), flags.size());
    for (size_t i = 0; i < flags.size(); i++) {
        const GstClockTime periods = !flags[i].repeat ? 1 : flags[i].topFirst ? 3 : 2;
        EXPECT_EQ(run.buffers[i].duration, periods * D) << "picture " << i;
    }
    EXPECT_TRUE(flags[0].repeat && flags[0].topFirst && flags[1].repeat && !flags[1].topFirst && !flags[2].repeat);
}
