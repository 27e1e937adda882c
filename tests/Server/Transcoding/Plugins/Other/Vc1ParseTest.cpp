// vc1parse2 on VC-1 Advanced Profile streams the tests write themselves: through pelloro-launch
// against ffprobe's packets of the same elementary stream and of it wrapped in a transport
// stream, and in a GstHarness for times, picture types, codec data, pass-through and the
// key-frame gate.
#include "ParserRun.h"
#include "RepairElements.h"
#include "Vc1TestStreams.h"

#include "Server/Transcoding/Plugins/MpegTSDemux/mpegtsdemux.h"
#include "Server/Transcoding/Plugins/Other/Vc1Parse.h"
#include "support/RequireTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

using namespace PelloroTest;
using Vc1Test::Bytes;
using Vc1Test::Coding;
using Vc1Test::Picture;

namespace {

const char* const WVC1_CAPS = "video/x-wmv,wmvversion=3,format=WVC1";

void registerVc1Parse()
{
    ensureGstInit();
    static std::once_flag once;
    std::call_once(once, [] {
        vc1_parse_register();
        mpegts_demux_register();
    });
}

std::string hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : bytes)
    {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        Vc1Test::append(out, part);
    return out;
}

// Every file a multifilesink wrote, in order, as one run of bytes each.
std::vector<Bytes> writtenFrames(const TempDir& dir, size_t count)
{
    std::vector<Bytes> frames;
    for (size_t i = 0; i < count; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "frame%05zu", i);
        frames.push_back(readFile(dir.file(name)));
    }
    return frames;
}

// The parser's frames against ffprobe's packets of the same stream: count, sizes, key frames,
// the headers in front of every key frame and the bytes in order.
void expectFramesLikeFfprobe(const ParserRun& run, const TempDir& out, const std::string& elementary,
                             const Bytes& headers)
{
    const std::vector<ProbedPacket> packets = probePackets(elementary, "vc1");
    ASSERT_FALSE(packets.empty());
    ASSERT_EQ(run.buffers.size(), packets.size());
    const std::vector<Bytes> frames = writtenFrames(out, run.buffers.size());
    Bytes joined;
    for (size_t i = 0; i < packets.size(); ++i)
    {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(run.buffers[i].size, packets[i].size);
        EXPECT_EQ(!run.buffers[i].delta(), packets[i].key);
        if (packets[i].key)
        {
            EXPECT_TRUE(frames[i].size() > headers.size() &&
                        std::equal(headers.begin(), headers.end(), frames[i].begin()));
        }
        Vc1Test::append(joined, frames[i]);
    }
    // Every key frame of these streams follows its headers, so nothing is added or lost.
    EXPECT_TRUE(joined == readFile(elementary)) << joined.size() << " bytes";
}

std::string elementaryFile(const TempDir& dir, const std::string& name, const Bytes& stream)
{
    const std::string path = dir.file(name);
    writeFile(path, stream);
    return path;
}

std::string frameSink(const TempDir& dir)
{
    return "multifilesink location=" + shellQuote(dir.file("frame%05d"));
}

} // namespace

TEST(Vc1Parse, LauncherListsBothParsersUnderTheirPluginsAndLicences)
{
    struct Case
    {
        const char* element;
        const char* plugin;
        const char* licence;
        const char* type;
    };
    const Case cases[] = {
        {"vc1parse2", "vc1parse2", "LGPL", "video/x-wmv"},
        {"mlpparse", "mlpparse", "Proprietary", "audio/x-true-hd"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.element);
        const CommandResult result = runLauncher(std::string("--inspect=") + c.element);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find(std::string("  Name: ") + c.plugin + "\n  Description"), std::string::npos);
        EXPECT_NE(result.output.find(std::string("License: ") + c.licence + "\n"), std::string::npos);
        EXPECT_NE(result.output.find(c.type), std::string::npos);
    }
}

namespace {

struct ElementaryCase
{
    const char* name;
    Vc1Test::Sequence sequence;
    Bytes stream;
    const char* framerate; // "" when absent
    const char* pixelAspectRatio;
    const char* interlace;
    const char* secondDts; // interpolated from the frame rate; none without one
};

const std::vector<ElementaryCase>& elementaryCases()
{
    static const std::vector<ElementaryCase> cases = [] {
        Vc1Test::Sequence plain;
        Vc1Test::Sequence noDisplay;
        noDisplay.displayExtension = false;
        Vc1Test::Sequence wide; // 320x240 shown as 426x240
        wide.displayWidth = 426;
        wide.frameRateNr = 3; // 30000/1001
        wide.frameRateDr = 2;
        Vc1Test::Sequence interlaced;
        interlaced.interlace = true;
        interlaced.height = 480;
        interlaced.width = 720;
        interlaced.displayWidth = 720;
        interlaced.displayHeight = 480;

        // Field pictures typed alike by ffmpeg and the parser (II and PP); the full FPTYPE
        // table is checked in the harness below.
        Bytes interlacedStream;
        for (int i = 0; i < 24; ++i)
        {
            if (i % 8 == 0)
                Vc1Test::append(interlacedStream,
                                concat({Vc1Test::sequenceHeader(interlaced), Vc1Test::entryPoint()}));
            const bool key = i % 8 == 0;
            const Coding coding =
                i % 3 == 0 ? Coding::FieldInterlace : i % 3 == 1 ? Coding::FrameInterlace : Coding::Progressive;
            Vc1Test::append(interlacedStream, Vc1Test::frame(key ? Picture::I : i % 5 == 2 ? Picture::B : Picture::P,
                                                             i, 200 + i * 17, true, coding, key ? 0 : 3));
        }
        const char* const NONE = "99:99:99.999999999";
        return std::vector<ElementaryCase>{
            {"DisplayExtension", plain, Vc1Test::progressiveStream(plain, 40, 12), "25/1", "1/1", "false",
             "0:00:00.040000000"},
            {"NoDisplayExtension", noDisplay, Vc1Test::progressiveStream(noDisplay, 40, 12), "", "", "false", NONE},
            {"NonSquarePixelsNtscRate", wide, Vc1Test::progressiveStream(wide, 30, 10), "30000/1001", "213/160",
             "false", "0:00:00.033366000"},
            {"Interlaced", interlaced, interlacedStream, "25/1", "1/1", "true", "0:00:00.040000000"},
        };
    }();
    return cases;
}

class Vc1ParseElementary : public ::testing::TestWithParam<size_t>
{
};

} // namespace

// The generator's streams through filesrc: one buffer per ffprobe packet, the same key frames,
// the last frame included, caps from the sequence header.
TEST_P(Vc1ParseElementary, FramesMatchFfprobePacketsAndCapsFollowTheSequenceHeader)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const ElementaryCase& c = elementaryCases()[GetParam()];
    TempDir dir;
    const std::string path = elementaryFile(dir, "gen.vc1", c.stream);
    TempDir out;
    const ParserRun run("filesrc location=" + shellQuote(path) + " ! " + WVC1_CAPS + " ! vc1parse2 name=p ! " +
                        frameSink(out));
    ASSERT_TRUE(run.ok()) << run.result.output;
    const Bytes headers = concat({Vc1Test::sequenceHeader(c.sequence), Vc1Test::entryPoint()});
    expectFramesLikeFfprobe(run, out, path, headers);
    EXPECT_EQ(run.capsField("codec_data"), hex(headers));
    EXPECT_EQ(run.capsField("parsed"), "true");
    EXPECT_EQ(run.capsField("width"), std::to_string(c.sequence.width));
    EXPECT_EQ(run.capsField("height"), std::to_string(c.sequence.height));
    EXPECT_EQ(run.capsField("framerate"), c.framerate);
    EXPECT_EQ(run.capsField("pixel-aspect-ratio"), c.pixelAspectRatio);
    EXPECT_EQ(run.capsField("interlaced"), c.interlace);
    // filesrc sends no times: the first buffer starts at the segment.
    ASSERT_GE(run.buffers.size(), 2u);
    EXPECT_EQ(run.buffers[0].dts, "0:00:00.000000000");
    EXPECT_EQ(run.buffers[1].dts, c.secondDts);
}

INSTANTIATE_TEST_SUITE_P(Streams, Vc1ParseElementary, ::testing::Range(size_t(0), elementaryCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(elementaryCases()[info.param].name);
                         });

namespace {

struct ContainerCase
{
    const char* name;
    const char* file;
    const char* options;
    const char* demuxer;
};

const ContainerCase CONTAINERS[] = {
    {"TS", "gen.ts", "-f mpegts", "tsdemux"},
    {"M2TS", "gen.m2ts", "-f mpegts -mpegts_m2ts_mode 1", "tsdemux"},
    {"Matroska", "gen.mkv", "", "matroskademux"},
    {"ASF", "gen.asf", "", "asfdemux"},
};

void PrintTo(const ContainerCase& c, std::ostream* out)
{
    *out << c.name;
}

class Vc1ParseContainer : public ::testing::TestWithParam<ContainerCase>
{
};

} // namespace

// The same stream wrapped by ffmpeg in a transport stream (stream type 0xEA, through whichever
// tsdemux is registered), a Blu-ray M2TS, Matroska and ASF (both with the headers as codec
// data) gives the same frames.
TEST_P(Vc1ParseContainer, GivesTheElementaryStreamsFrames)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const ContainerCase& c = GetParam();
    TempDir dir;
    const Vc1Test::Sequence sequence;
    const std::string elementary = elementaryFile(dir, "gen.vc1", Vc1Test::progressiveStream(sequence, 50, 12));
    const Bytes headers = concat({Vc1Test::sequenceHeader(sequence), Vc1Test::entryPoint()});
    const std::string wrapped = dir.file(c.file);
    ASSERT_EQ(runCommand("ffmpeg -nostdin -v error -y -r 25 -f vc1 -i " + shellQuote(elementary) + " -c copy " +
                         c.options + " " + shellQuote(wrapped))
                  .exitCode,
              0);
    TempDir out;
    const ParserRun run("filesrc location=" + shellQuote(wrapped) + " ! " + c.demuxer + " ! vc1parse2 name=p ! " +
                        frameSink(out));
    ASSERT_TRUE(run.ok()) << run.result.output;
    expectFramesLikeFfprobe(run, out, elementary, headers);
    EXPECT_EQ(run.capsField("codec_data"), hex(headers));
    // The container's times, one frame apart.
    ASSERT_GE(run.buffers.size(), 2u);
    EXPECT_NE(run.buffers[0].dts, run.buffers[1].dts);
}

INSTANTIATE_TEST_SUITE_P(Wrapped, Vc1ParseContainer, ::testing::ValuesIn(CONTAINERS),
                         [](const ::testing::TestParamInfo<ContainerCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Vc1Parse, DecodebinPlugsItBehindTheTransportStreamDemuxer)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    registerVc1Parse();
    TempDir dir;
    const std::string elementary =
        elementaryFile(dir, "gen.vc1", Vc1Test::progressiveStream(Vc1Test::Sequence(), 20, 10));
    const std::string ts = dir.file("gen.ts");
    ASSERT_EQ(runCommand("ffmpeg -nostdin -v error -y -r 25 -f vc1 -i " + shellQuote(elementary) +
                         " -c copy -f mpegts " + shellQuote(ts))
                  .exitCode,
              0);
    // Plugging stops at parsed VC-1: nothing here needs to decode the generator's pictures.
    struct Seen
    {
        std::mutex mutex; // guards factories: elements are added on streaming threads
        std::vector<std::string> factories;
    } seen;
    const std::string error = runPipeline(
        "filesrc location=" + launchPath(ts) + " ! decodebin name=d caps=\"video/x-wmv,parsed=true\" ! fakesink",
        [&seen](GstElement* pipeline) {
            GstElement* decodebin = gst_bin_get_by_name(GST_BIN(pipeline), "d");
            g_signal_connect(decodebin, "deep-element-added",
                             G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
                                 Seen* seen = static_cast<Seen*>(data);
                                 GstElementFactory* factory = gst_element_get_factory(element);
                                 std::lock_guard<std::mutex> lock(seen->mutex);
                                 seen->factories.push_back(factory ? GST_OBJECT_NAME(factory) : "");
                             }),
                             &seen);
            gst_object_unref(decodebin);
        });
    EXPECT_EQ(error, "");
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_NE(std::find(seen.factories.begin(), seen.factories.end(), "vc1parse2"), seen.factories.end());
    EXPECT_EQ(std::find(seen.factories.begin(), seen.factories.end(), "vc1parse"), seen.factories.end());
}

namespace {

struct Harness
{
    explicit Harness(const std::string& caps = WVC1_CAPS)
    {
        registerVc1Parse();
        h = gst_harness_new("vc1parse2");
        gst_harness_set_src_caps_str(h, caps.c_str());
    }
    ~Harness() { gst_harness_teardown(h); }

    GstFlowReturn push(const Bytes& bytes, GstClockTime pts = GST_CLOCK_TIME_NONE,
                       GstClockTime dts = GST_CLOCK_TIME_NONE)
    {
        GstBuffer* buf = bufferOf(bytes, pts);
        GST_BUFFER_DTS(buf) = dts;
        return gst_harness_push(h, buf);
    }

    // Everything pushed out so far, after the end of the stream.
    std::vector<GstBuffer*> finish()
    {
        gst_harness_push_event(h, gst_event_new_eos());
        std::vector<GstBuffer*> out;
        while (GstBuffer* buf = gst_harness_try_pull(h))
            out.push_back(buf);
        return out;
    }

    GstHarness* h;
};

void unrefAll(std::vector<GstBuffer*>& buffers)
{
    for (GstBuffer* buf : buffers)
        gst_buffer_unref(buf);
    buffers.clear();
}

} // namespace

// Two frames in one buffer with one set of times: the second one's decode time is interpolated
// one frame (40 ms at 25 fps) after the first; the last frame comes out at the end of stream.
TEST(Vc1ParseHarness, SecondFrameOfABufferGetsAnInterpolatedDecodeTime)
{
    Harness harness;
    const Vc1Test::Sequence sequence;
    const Bytes headers = concat({Vc1Test::sequenceHeader(sequence), Vc1Test::entryPoint()});
    const Bytes first = Vc1Test::frame(Picture::I, 0, 100);
    const Bytes second = Vc1Test::frame(Picture::P, 1, 120);
    const Bytes third = Vc1Test::frame(Picture::B, 2, 90);
    EXPECT_EQ(harness.push(concat({headers, first, second}), GST_SECOND, GST_SECOND), GST_FLOW_OK);
    EXPECT_EQ(harness.push(third, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE), GST_FLOW_OK);
    std::vector<GstBuffer*> out = harness.finish();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(bytesOf(out[0]), concat({headers, first}));
    EXPECT_EQ(bytesOf(out[1]), second);
    EXPECT_EQ(bytesOf(out[2]), third);
    EXPECT_EQ(GST_BUFFER_DTS(out[0]), GST_SECOND);
    EXPECT_EQ(GST_BUFFER_PTS(out[0]), GST_SECOND);
    EXPECT_EQ(GST_BUFFER_DTS(out[1]), GST_SECOND + 40 * GST_MSECOND);
    EXPECT_EQ(GST_BUFFER_DTS(out[2]), GST_SECOND + 80 * GST_MSECOND);
    // Advanced profile may reorder: only a B frame takes its decode time as presentation time.
    EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(out[1]));
    EXPECT_EQ(GST_BUFFER_PTS(out[2]), GST_BUFFER_DTS(out[2]));
    unrefAll(out);
}

// Picture types as SMPTE 421M codes them: PTYPE of progressive and frame-interlaced pictures,
// FPTYPE of field pairs (II, IP and PI are key frames, PP is P, the rest B).
TEST(Vc1ParseHarness, PictureTypesDecideTheDeltaFlag)
{
    struct Case
    {
        const char* name;
        Picture type;
        Coding coding;
        int fptype;
        bool key;
    };
    const Case cases[] = {
        {"progressive I", Picture::I, Coding::Progressive, 0, true},
        {"progressive P", Picture::P, Coding::Progressive, 0, false},
        {"progressive B", Picture::B, Coding::Progressive, 0, false},
        {"progressive BI", Picture::BI, Coding::Progressive, 0, false},
        {"progressive skipped", Picture::Skipped, Coding::Progressive, 0, false},
        {"frame-interlaced I", Picture::I, Coding::FrameInterlace, 0, true},
        {"frame-interlaced P", Picture::P, Coding::FrameInterlace, 0, false},
        {"fields II", Picture::I, Coding::FieldInterlace, 0, true},
        {"fields IP", Picture::I, Coding::FieldInterlace, 1, true},
        {"fields PI", Picture::I, Coding::FieldInterlace, 2, true},
        {"fields PP", Picture::P, Coding::FieldInterlace, 3, false},
        {"fields BB", Picture::B, Coding::FieldInterlace, 4, false},
        {"fields BBI", Picture::B, Coding::FieldInterlace, 5, false},
        {"fields BIB", Picture::B, Coding::FieldInterlace, 6, false},
        {"fields BIBI", Picture::B, Coding::FieldInterlace, 7, false},
    };
    Harness harness;
    Vc1Test::Sequence sequence;
    sequence.interlace = true;
    // A key frame first: the parser drops leading delta frames.
    EXPECT_EQ(harness.push(concat({Vc1Test::sequenceHeader(sequence), Vc1Test::entryPoint(),
                                   Vc1Test::frame(Picture::I, 0, 50, true)}),
                           0, 0),
              GST_FLOW_OK);
    int number = 1;
    for (const Case& c : cases)
        EXPECT_EQ(harness.push(Vc1Test::frame(c.type, number++, 60, true, c.coding, c.fptype)), GST_FLOW_OK);
    std::vector<GstBuffer*> out = harness.finish();
    ASSERT_EQ(out.size(), G_N_ELEMENTS(cases) + 1);
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(out[0], GST_BUFFER_FLAG_DELTA_UNIT));
    for (size_t i = 0; i < G_N_ELEMENTS(cases); ++i)
        EXPECT_EQ(!GST_BUFFER_FLAG_IS_SET(out[i + 1], GST_BUFFER_FLAG_DELTA_UNIT), cases[i].key) << cases[i].name;
    unrefAll(out);
}

// Codec data as ASF and Matroska carry it (a leading byte that is not a start code's 00): the
// headers are known at once, every key frame carries them although the stream itself does not.
TEST(Vc1ParseHarness, CodecDataWithALeadingByteFeedsTheKeyFrames)
{
    Vc1Test::Sequence sequence;
    sequence.width = 640;
    sequence.height = 360;
    const Bytes headers = concat({Vc1Test::sequenceHeader(sequence), Vc1Test::entryPoint()});
    Bytes codecData = {0x25};
    Vc1Test::append(codecData, headers);
    Harness harness(std::string(WVC1_CAPS) + ",codec_data=(buffer)" + hex(codecData));
    const Bytes key = Vc1Test::frame(Picture::I, 0, 80);
    const Bytes delta = Vc1Test::frame(Picture::P, 1, 70);
    EXPECT_EQ(harness.push(concat({key, delta, key}), 0, 0), GST_FLOW_OK);
    std::vector<GstBuffer*> out = harness.finish();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(bytesOf(out[0]), concat({headers, key}));
    EXPECT_EQ(bytesOf(out[1]), delta);
    EXPECT_EQ(bytesOf(out[2]), concat({headers, key}));

    GstCaps* caps = gst_pad_get_current_caps(harness.h->sinkpad);
    ASSERT_NE(caps, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    GstBuffer* sent = gst_value_get_buffer(gst_structure_get_value(s, "codec_data"));
    EXPECT_EQ(bytesOf(sent), headers);
    int width = 0, height = 0;
    EXPECT_TRUE(gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height));
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 360);
    gst_caps_unref(caps);
    unrefAll(out);
}

// 00 00 03 01 inside a header is read as 00 00 01: a display size of 1x1 writes 28 zero bits,
// and the fields behind it (aspect ratio and frame rate) still come out right.
TEST(Vc1ParseHarness, EmulationPreventionBytesAreSkippedInHeaders)
{
    Vc1Test::Sequence sequence;
    sequence.displayWidth = 1;
    sequence.displayHeight = 1;
    sequence.frameRateNr = 4; // 50000
    const Bytes header = Vc1Test::sequenceHeader(sequence);
    bool escaped = false;
    for (size_t i = 4; i + 2 < header.size(); ++i)
        escaped = escaped || (header[i] == 0 && header[i + 1] == 0 && header[i + 2] == 3);
    ASSERT_TRUE(escaped) << "the header must need emulation prevention";

    Harness harness;
    EXPECT_EQ(harness.push(concat({header, Vc1Test::entryPoint(), Vc1Test::frame(Picture::I, 0, 40),
                                   Vc1Test::frame(Picture::P, 1, 40)}),
                           0, 0),
              GST_FLOW_OK);
    std::vector<GstBuffer*> out = harness.finish();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(GST_BUFFER_DTS(out[1]), 20 * GST_MSECOND);
    GstCaps* caps = gst_pad_get_current_caps(harness.h->sinkpad);
    ASSERT_NE(caps, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    int num = 0, den = 0;
    EXPECT_TRUE(gst_structure_get_fraction(s, "framerate", &num, &den));
    EXPECT_EQ(num, 50);
    EXPECT_EQ(den, 1);
    // 1x1 shown for 320x240 coded: (1 x 240) : (1 x 320).
    EXPECT_TRUE(gst_structure_get_fraction(s, "pixel-aspect-ratio", &num, &den));
    EXPECT_EQ(num, 3);
    EXPECT_EQ(den, 4);
    gst_caps_unref(caps);
    unrefAll(out);
}

// Frames stored without start codes pass through untouched, the caps marked parsed, until a
// buffer holds a start code.
TEST(Vc1ParseHarness, StreamWithoutStartCodesPassesThroughMarkedParsed)
{
    Harness harness(std::string(WVC1_CAPS) + ",width=(int)320,height=(int)240");
    const std::vector<Bytes> buffers = {{0x12, 0x34, 0x00, 0x00, 0x02, 0x56}, {0x7f, 0x00, 0x00, 0x00}, {0x01, 0x02}};
    for (size_t i = 0; i < buffers.size(); ++i)
        EXPECT_EQ(harness.push(buffers[i], i * 40 * GST_MSECOND, i * 40 * GST_MSECOND), GST_FLOW_OK);
    std::vector<GstBuffer*> out = harness.finish();
    ASSERT_EQ(out.size(), buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i)
    {
        EXPECT_EQ(bytesOf(out[i]), buffers[i]);
        EXPECT_EQ(GST_BUFFER_PTS(out[i]), i * 40 * GST_MSECOND);
    }
    GstCaps* caps = gst_pad_get_current_caps(harness.h->sinkpad);
    ASSERT_NE(caps, nullptr);
    GstCaps* expected = gst_caps_from_string("video/x-wmv,wmvversion=3,format=WVC1,width=320,height=240,parsed=true");
    EXPECT_TRUE(gst_caps_is_equal(caps, expected)) << gst_caps_to_string(caps);
    gst_caps_unref(expected);
    gst_caps_unref(caps);
    unrefAll(out);
}

// After a flush, delta frames are dropped until a key frame, but never more than 100: a stream
// with no key frame in its first 101 frames plays from the 101st.
TEST(Vc1ParseHarness, AfterAFlushAtMostOneHundredDeltaFramesAreDropped)
{
    Harness harness;
    const Vc1Test::Sequence sequence;
    EXPECT_EQ(harness.push(concat({Vc1Test::sequenceHeader(sequence), Vc1Test::entryPoint(),
                                   Vc1Test::frame(Picture::I, 0, 40)}),
                           0, 0),
              GST_FLOW_OK);
    gst_harness_push_event(harness.h, gst_event_new_flush_start());
    gst_harness_push_event(harness.h, gst_event_new_flush_stop(TRUE));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(harness.h, gst_event_new_segment(&segment));
    for (int i = 1; i <= 103; ++i)
        EXPECT_EQ(harness.push(Vc1Test::frame(Picture::P, i, 40), GST_SECOND + i * 40 * GST_MSECOND,
                               GST_SECOND + i * 40 * GST_MSECOND),
                  GST_FLOW_OK);
    std::vector<GstBuffer*> out = harness.finish();
    // The key frame still waiting for a following start code at the flush lost its times with
    // it and is rejected; of the 103 P frames 100 are dropped, the 101st to 103rd pushed.
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < out.size(); ++i)
    {
        EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(out[i], GST_BUFFER_FLAG_DELTA_UNIT));
        EXPECT_EQ(GST_BUFFER_DTS(out[i]), GST_SECOND + (101 + i) * 40 * GST_MSECOND);
    }
    unrefAll(out);
}

TEST(Vc1ParseHarness, BufferBeforeAnyCapsIsAnError)
{
    registerVc1Parse();
    GstHarness* h = gst_harness_new("vc1parse2");
    gst_harness_play(h);
    gst_harness_push_event(h, gst_event_new_stream_start("vc1"));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h, gst_event_new_segment(&segment));
    EXPECT_EQ(gst_harness_push(h, bufferOf({0x00, 0x00, 0x01, 0x0f, 0xca})), GST_FLOW_ERROR);
    gst_harness_teardown(h);
}
