// mlpparse on TrueHD and MLP streams from ffmpeg's encoders through pelloro-launch, held to
// ffprobe's packets and ffmpeg's decoding; a Blu-ray-style stream with AC-3 and E-AC-3 frames
// between the access units; and, in a GstHarness, access units written by hand for the rate,
// channel and AC-3 size rules and the wait for a major sync after a flush.
#include "BitWriter.h"
#include "ParserRun.h"
#include "RepairElements.h"

#include "Server/Transcoding/Plugins/Other/MlpParse.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/RequireTools.h"

#include <gst/base/gstbaseparse.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

using namespace PelloroTest;
using Bytes = std::vector<uint8_t>;

namespace {

void registerMlpParse()
{
    ensureGstInit();
    static std::once_flag once;
    std::call_once(once, [] { gst_mlp_parse_register(); });
}

struct ProbedStream
{
    int rate = 0;
    int channels = 0;
    int packets = 0;
};

ProbedStream probeStream(const std::string& path)
{
    const std::vector<double> values = numbers(
        runCommand("ffprobe -v error -count_packets -show_entries stream=sample_rate,channels,nb_read_packets "
                   "-of default=nw=1:nk=1 " +
                   shellQuote(path))
            .output);
    ProbedStream stream;
    if (values.size() == 3)
    {
        stream.rate = int(values[0]);
        stream.channels = int(values[1]);
        stream.packets = int(values[2]);
    }
    return stream;
}

// The samples of a file as ffmpeg decodes them, widened to 32 bits so that 16- and 32-bit WAV
// files compare.
Bytes samples(const std::string& path)
{
    const CommandResult result = runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) + " -f s32le -");
    return Bytes(result.output.begin(), result.output.end());
}

// A file cut into ffprobe's packets.
std::vector<Bytes> packetsOf(const std::string& path)
{
    const Bytes bytes = readFile(path);
    std::vector<Bytes> packets;
    size_t offset = 0;
    for (const ProbedPacket& packet : probePackets(path))
    {
        packets.emplace_back(bytes.begin() + long(offset), bytes.begin() + long(offset + packet.size));
        offset += packet.size;
    }
    return packets;
}

bool hasMajorSync(const Bytes& unit)
{
    return unit.size() >= 8 && unit[4] == 0xF8 && unit[5] == 0x72 && unit[6] == 0x6F && (unit[7] & 0xFE) == 0xBA;
}

} // namespace

namespace {

struct EncodedCase
{
    const char* name;
    const char* fixture;
    const char* options; // ffmpeg's, after the sine source
    const char* mediaType;
    int packets;
    int samplesPerUnit;
};

const EncodedCase ENCODED[] = {
    {"TrueHd48kStereo", "mlpparse-48k-stereo.thd", "48000 -t 3 -ac 2 -c:a truehd -strict -2", "audio/x-true-hd", 3600,
     40},
    {"TrueHd48k51", "mlpparse-48k-51.thd", "48000 -t 1 -ac 6 -c:a truehd -strict -2", "audio/x-true-hd", 1200, 40},
    {"TrueHd96k", "mlpparse-96k.thd", "96000 -t 1 -ac 2 -c:a truehd -strict -2", "audio/x-true-hd", 1200, 80},
    {"TrueHd44k", "mlpparse-44k.thd", "44100 -t 2 -ac 2 -c:a truehd -strict -2", "audio/x-true-hd", 2205, 40},
    {"Mlp48k", "mlpparse-48k.mlp", "48000 -t 1 -ac 2 -c:a mlp -strict -2", "audio/x-mlp", 1200, 40},
};

void PrintTo(const EncodedCase& c, std::ostream* out)
{
    *out << c.name;
}

class MlpParseEncoded : public ::testing::TestWithParam<EncodedCase>
{
};

} // namespace

// ffmpeg's TrueHD at several rates and layouts and its MLP: one buffer per ffprobe packet with
// its size, caps from the major sync, and the same samples out of avdec_truehd as out of ffmpeg.
TEST_P(MlpParseEncoded, AccessUnitsMatchFfprobeAndDecodeAsFfmpegDoes)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const EncodedCase& c = GetParam();
    const std::string file =
        mediaFixture(c.fixture, std::string("-f lavfi -i sine=frequency=440:sample_rate=") + c.options);
    const ProbedStream probed = probeStream(file);
    ASSERT_EQ(probed.packets, c.packets);
    const std::vector<ProbedPacket> packets = probePackets(file);
    const ParserRun run("filesrc location=" + shellQuote(file) + " ! audio/x-true-hd ! mlpparse name=p ! fakesink");
    ASSERT_TRUE(run.ok()) << run.result.output;
    EXPECT_EQ(run.mediaType(), c.mediaType);
    EXPECT_EQ(run.capsField("rate"), std::to_string(probed.rate));
    EXPECT_EQ(run.capsField("channels"), std::to_string(probed.channels));
    EXPECT_EQ(run.capsField("framed"), "true");
    ASSERT_EQ(run.buffers.size(), packets.size());
    size_t sizesDiffering = 0;
    for (size_t i = 0; i < packets.size(); ++i)
        sizesDiffering += run.buffers[i].size != packets[i].size;
    EXPECT_EQ(sizesDiffering, 0u);
    // Frame duration from the major sync: samples per access unit over the rate.
    char duration[32];
    const GstClockTime unit = gst_util_uint64_scale(GST_SECOND, c.samplesPerUnit, probed.rate);
    std::snprintf(duration, sizeof(duration), "%" GST_TIME_FORMAT, GST_TIME_ARGS(unit));
    EXPECT_EQ(run.buffers.back().duration, duration);

    if (std::string(c.mediaType) != "audio/x-true-hd")
        return;
    TempDir dir;
    const std::string wav = dir.file("ours.wav");
    const CommandResult decoded =
        runLauncher("filesrc location=" + shellQuote(file) +
                    " ! audio/x-true-hd ! mlpparse ! avdec_truehd ! wavenc ! filesink location=" + shellQuote(wav));
    ASSERT_EQ(decoded.exitCode, 0) << decoded.output;
    const std::string reference = dir.file("ffmpeg.wav");
    ASSERT_EQ(runCommand("ffmpeg -nostdin -v error -i " + shellQuote(file) + " -f wav " + shellQuote(reference)).exitCode,
              0);
    const Bytes ours = samples(wav);
    EXPECT_FALSE(ours.empty());
    EXPECT_TRUE(ours == samples(reference)) << ours.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Streams, MlpParseEncoded, ::testing::ValuesIn(ENCODED),
                         [](const ::testing::TestParamInfo<EncodedCase>& info) {
                             return std::string(info.param.name);
                         });

// A Blu-ray-style stream: AC-3 and E-AC-3 frames from ffmpeg between the TrueHD access units and
// 100 bytes of garbage in front. Exactly the access units come out, in order.
TEST(MlpParse, InterleavedAc3FramesAndLeadingGarbageAreSkipped)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const std::string thd = mediaFixture("mlpparse-interleave.thd",
                                         "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -ac 6 -c:a truehd -strict -2");
    const std::string ac3 =
        mediaFixture("mlpparse-interleave.ac3", "-f lavfi -i sine=sample_rate=48000 -t 1 -ac 6 -c:a ac3 -b:a 448k");
    const std::string eac3 =
        mediaFixture("mlpparse-interleave.eac3", "-f lavfi -i sine=sample_rate=48000 -t 1 -ac 2 -c:a eac3 -b:a 96k");
    const std::vector<Bytes> units = packetsOf(thd);
    const std::vector<Bytes> ac3Frames = packetsOf(ac3);
    const std::vector<Bytes> eac3Frames = packetsOf(eac3);
    ASSERT_FALSE(units.empty());
    ASSERT_FALSE(ac3Frames.empty());
    ASSERT_FALSE(eac3Frames.empty());

    Bytes stream;
    for (int i = 0; i < 100; ++i)
        stream.push_back(uint8_t(i * 37 + 11));
    size_t inserted = 0;
    for (size_t i = 0; i < units.size(); ++i)
    {
        stream.insert(stream.end(), units[i].begin(), units[i].end());
        if (i % 7 == 3)
        {
            const Bytes& frame = ac3Frames[inserted++ % ac3Frames.size()];
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        if (i % 11 == 5)
        {
            const Bytes& frame = eac3Frames[inserted++ % eac3Frames.size()];
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
    }
    TempDir dir;
    const std::string input = dir.file("bluray.thd");
    writeFile(input, stream);
    const std::string output = dir.file("out.thd");
    const ParserRun run("filesrc location=" + shellQuote(input) + " ! audio/x-true-hd ! mlpparse name=p ! filesink location=" +
                        shellQuote(output));
    ASSERT_TRUE(run.ok()) << run.result.output;
    EXPECT_EQ(run.buffers.size(), units.size());
    EXPECT_EQ(runCommand("cmp " + shellQuote(output) + " " + shellQuote(thd)).exitCode, 0);
}

namespace {

// An access unit of `length` bytes with a major sync of the given type. For TrueHD `assignment`
// is the 8-channel assignment and `sixChannel` the 6-channel one; for MLP `assignment` is the
// channel arrangement.
Bytes majorSyncUnit(uint8_t type, unsigned rateCode, unsigned assignment, unsigned sixChannel = 0, size_t length = 64)
{
    BitWriter w;
    w.put(0xF0 | unsigned(length / 2 >> 8), 8);
    w.put(unsigned(length / 2) & 0xFF, 8);
    w.put(0, 16); // input timing
    w.put(0xF8726F, 24);
    w.put(type, 8);
    if (type == 0xBA)
    {
        w.put(rateCode, 4);
        w.put(0, 8);
        w.put(sixChannel, 5);
        w.put(0, 2);
        w.put(assignment, 13);
    }
    else
    {
        w.put(0, 8); // quantisation of both groups
        w.put(rateCode, 4);
        w.put(0, 4 + 11);
        w.put(assignment, 5);
    }
    w.put(0xB752, 16); // signature, flags, reserved
    w.put(0, 32);
    w.put(0, 1);       // VBR
    w.put(1000, 15);   // peak data rate
    w.put(1, 4);       // one substream
    while (w.bytes().size() < 32)
        w.put(0, 1);
    w.put(0x0020, 16); // the substream's directory entry
    Bytes unit = w.bytes();
    unit.resize(length, 0x00);
    return unit;
}

// An access unit without major sync, its check nibble right for one substream.
Bytes minorUnit(size_t length = 48)
{
    const unsigned words = unsigned(length / 2);
    Bytes unit = {uint8_t(words >> 8), uint8_t(words & 0xFF), 0x12, 0x34, 0x00, 0x20};
    uint8_t x = 0;
    for (uint8_t byte : unit)
        x ^= byte;
    const uint8_t check = uint8_t(0xF ^ (x >> 4) ^ (x & 0xF));
    unit[0] |= uint8_t(check << 4);
    unit.resize(length, 0x00);
    return unit;
}

struct MlpHarness
{
    MlpHarness()
    {
        registerMlpParse();
        h = gst_harness_new("mlpparse");
        gst_harness_set_src_caps_str(h, "audio/x-true-hd");
    }
    ~MlpHarness() { gst_harness_teardown(h); }

    std::vector<Bytes> pullAll()
    {
        std::vector<Bytes> out;
        while (GstBuffer* buf = gst_harness_try_pull(h))
        {
            durations.push_back(GST_BUFFER_DURATION(buf));
            out.push_back(bytesOf(buf));
            gst_buffer_unref(buf);
        }
        return out;
    }

    std::vector<Bytes> finish(const Bytes& stream)
    {
        gst_harness_push(h, bufferOf(stream, 0));
        gst_harness_push_event(h, gst_event_new_eos());
        return pullAll();
    }

    GstHarness* h;
    std::vector<GstClockTime> durations;
};

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

} // namespace

// The major sync's rate code, channel assignments and stream type become the caps and the
// frame duration.
TEST(MlpParseHarness, RateAndChannelsComeFromTheMajorSync)
{
    struct Case
    {
        const char* name;
        uint8_t type;
        unsigned rateCode, assignment, sixChannel;
        const char* mediaType;
        int rate, channels, samples;
    };
    const Case cases[] = {
        {"48 kHz 7.1 (bits 0-3, 6)", 0xBA, 0, 0x4F, 0, "audio/x-true-hd", 48000, 8, 40},
        {"96 kHz, 6-channel assignment only", 0xBA, 1, 0, 0x1, "audio/x-true-hd", 96000, 2, 80},
        {"192 kHz, bit 10 counts two", 0xBA, 2, 0x401, 0, "audio/x-true-hd", 192000, 4, 160},
        {"44.1 kHz 5.1", 0xBA, 8, 0x0F, 0, "audio/x-true-hd", 44100, 6, 40},
        {"88.2 kHz mono centre", 0xBA, 9, 0x02, 0, "audio/x-true-hd", 88200, 1, 80},
        {"176.4 kHz, bits 11 and 12", 0xBA, 10, 0x1800, 0, "audio/x-true-hd", 176400, 2, 160},
        {"MLP stereo", 0xBB, 0, 1, 0, "audio/x-mlp", 48000, 2, 40},
        {"MLP arrangement 12", 0xBB, 8, 12, 0, "audio/x-mlp", 44100, 6, 40},
        {"MLP arrangement 20", 0xBB, 1, 20, 0, "audio/x-mlp", 96000, 6, 80},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MlpHarness harness;
        const Bytes unit = majorSyncUnit(c.type, c.rateCode, c.assignment, c.sixChannel);
        const std::vector<Bytes> out = harness.finish(join({unit, unit, unit}));
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], unit);
        GstCaps* caps = gst_pad_get_current_caps(harness.h->sinkpad);
        ASSERT_NE(caps, nullptr);
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        EXPECT_STREQ(gst_structure_get_name(s), c.mediaType);
        int rate = 0, channels = 0;
        gboolean framed = FALSE;
        EXPECT_TRUE(gst_structure_get_int(s, "rate", &rate));
        EXPECT_TRUE(gst_structure_get_int(s, "channels", &channels));
        EXPECT_TRUE(gst_structure_get_boolean(s, "framed", &framed) && framed);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(channels, c.channels);
        gst_caps_unref(caps);
        EXPECT_EQ(harness.durations[1], gst_util_uint64_scale(GST_SECOND, c.samples, c.rate));
    }
}

// An AC-3 or E-AC-3 frame between access units is skipped by exactly its size: the access unit
// behind it has no major sync and is only found where the frame ends. An invalid header is a
// framing error, and the parser waits for the next major sync.
TEST(MlpParseHarness, Ac3FramesAreSkippedByTheirSize)
{
    struct Case
    {
        const char* name;
        Bytes header; // the first six bytes
        size_t size;
        bool valid;
    };
    const Case cases[] = {
        {"AC-3 48 kHz 64 kbit/s", {0x0B, 0x77, 0, 0, 0x08, 0x40}, 256, true},
        {"AC-3 44.1 kHz 64 kbit/s padded", {0x0B, 0x77, 0, 0, 0x49, 0x40}, 280, true},
        {"AC-3 44.1 kHz 64 kbit/s", {0x0B, 0x77, 0, 0, 0x48, 0x40}, 278, true},
        {"AC-3 32 kHz 48 kbit/s", {0x0B, 0x77, 0, 0, 0x84, 0x40}, 288, true},
        {"AC-3 48 kHz 640 kbit/s", {0x0B, 0x77, 0, 0, 0x25, 0x40}, 2560, true},
        {"E-AC-3 frmsiz 99", {0x0B, 0x77, 0x00, 99, 0x00, 0x80}, 200, true},
        {"E-AC-3 frmsiz 1", {0x0B, 0x77, 0x00, 1, 0x00, 0x80}, 6, false},
        {"reserved sample rate", {0x0B, 0x77, 0, 0, 0xC8, 0x40}, 256, false},
        {"frame size code 38", {0x0B, 0x77, 0, 0, 0x26, 0x40}, 256, false},
        {"bsid 17", {0x0B, 0x77, 0, 0, 0x08, 0x88}, 256, false},
    };
    const Bytes first = majorSyncUnit(0xBA, 0, 0x01);
    const Bytes minor = minorUnit();
    const Bytes last = majorSyncUnit(0xBA, 0, 0x01);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes frame = c.header;
        frame.resize(c.size, 0x00);
        MlpHarness harness;
        const std::vector<Bytes> out = harness.finish(join({first, frame, minor, last}));
        if (c.valid)
            EXPECT_EQ(out, (std::vector<Bytes>{first, minor, last}));
        else
            EXPECT_EQ(out, (std::vector<Bytes>{first, last}));
    }
}

// The last bytes of a stream, fewer than an access unit's first eight, are dropped without a
// read past them: the stream lies at the end of a readable page, and the page after it is not.
TEST(MlpParseHarness, AShortTailIsDroppedUnread)
{
    const Bytes unit = majorSyncUnit(0xBA, 0, 0x01);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    for (size_t tail = 1; tail < 8; ++tail)
    {
        SCOPED_TRACE("tail of " + std::to_string(tail));
        const Bytes stream = join({unit, unit, Bytes(tail, 0xF8)});
        ASSERT_LE(stream.size(), page);
        void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        ASSERT_EQ(mprotect(static_cast<uint8_t*>(pages) + page, page, PROT_NONE), 0);
        uint8_t* data = static_cast<uint8_t*>(pages) + page - stream.size();
        std::copy(stream.begin(), stream.end(), data);
        {
            MlpHarness harness;
            gst_harness_push(harness.h, gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, data, stream.size(), 0,
                                                                    stream.size(), nullptr, nullptr));
            gst_harness_push_event(harness.h, gst_event_new_eos());
            EXPECT_EQ(harness.pullAll(), (std::vector<Bytes>{unit, unit}));
        }
        munmap(pages, 2 * page);
    }
}

// After a flush nothing leaves before the next major sync, though the data after it carries
// valid access units.
TEST(MlpParseHarness, AfterAFlushOutputWaitsForTheNextMajorSync)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    const std::string thd = mediaFixture("mlpparse-flush.thd",
                                         "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -ac 2 -c:a truehd -strict -2");
    const std::vector<Bytes> units = packetsOf(thd);
    ASSERT_GT(units.size(), 100u);
    // Resume in the middle of the stream, a few units past a major sync.
    size_t resume = 0, nextSync = 0;
    for (size_t i = 40; i < units.size() && !nextSync; ++i)
    {
        if (!resume && hasMajorSync(units[i]))
            resume = i + 2;
        else if (resume && i >= resume && hasMajorSync(units[i]))
            nextSync = i;
    }
    ASSERT_GT(nextSync, resume);
    ASSERT_FALSE(hasMajorSync(units[resume]));

    MlpHarness harness;
    Bytes before;
    for (size_t i = 0; i < 20; ++i)
        before.insert(before.end(), units[i].begin(), units[i].end());
    gst_harness_push(harness.h, bufferOf(before, 0));
    EXPECT_FALSE(harness.pullAll().empty());

    gst_harness_push_event(harness.h, gst_event_new_flush_start());
    gst_harness_push_event(harness.h, gst_event_new_flush_stop(TRUE));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(harness.h, gst_event_new_segment(&segment));
    Bytes after;
    for (size_t i = resume; i < units.size(); ++i)
        after.insert(after.end(), units[i].begin(), units[i].end());
    const std::vector<Bytes> out = harness.finish(after);
    EXPECT_EQ(out, std::vector<Bytes>(units.begin() + long(nextSync), units.end()));
}

namespace {

// Counts the parser's calls to frame what the base class holds.
std::atomic<int> framingCalls{0};
GstFlowReturn (*parserHandleFrame)(GstBaseParse*, GstBaseParseFrame*, gint*) = nullptr;

GstFlowReturn countedHandleFrame(GstBaseParse* parse, GstBaseParseFrame* frame, gint* skipsize)
{
    ++framingCalls;
    return parserHandleFrame(parse, frame, skipsize);
}

} // namespace

// A stream that arrives a byte at a time (as a fuzzer's smallest buffers, or a slow source) is
// framed once a unit is whole: the parser was called again over all it held for every byte, and
// a few kilobytes took seconds.
TEST(MlpParseHarness, ByteByByteInputIsFramedOncePerUnit)
{
    registerMlpParse();
    GstElementFactory* factory = gst_element_factory_find("mlpparse");
    ASSERT_NE(factory, nullptr);
    GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
    gst_object_unref(factory);
    ASSERT_NE(loaded, nullptr);
    const GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
    gst_object_unref(loaded);
    auto* klass = static_cast<GstBaseParseClass*>(g_type_class_ref(type));
    parserHandleFrame = klass->handle_frame;
    klass->handle_frame = countedHandleFrame;
    struct Restore
    {
        GstBaseParseClass* klass;
        ~Restore()
        {
            klass->handle_frame = parserHandleFrame;
            g_type_class_unref(klass);
        }
    } restore{klass};

    Bytes ac3 = {0x0B, 0x77, 0, 0, 0x25, 0x40}; // AC-3 48 kHz 640 kbit/s: 2560 bytes
    ac3.resize(2560, 0x00);
    const Bytes first = majorSyncUnit(0xBA, 0, 0x01, 0, 4096);
    const Bytes minor = minorUnit(4096);
    const Bytes last = majorSyncUnit(0xBA, 0, 0x01, 0, 8190);
    Bytes garbage;
    for (int i = 0; i < 100; ++i)
        garbage.push_back(uint8_t(i * 37 + 11));
    const Bytes stream = join({garbage, first, ac3, minor, last});

    framingCalls = 0;
    MlpHarness harness;
    for (uint8_t byte : stream)
        ASSERT_EQ(gst_harness_push(harness.h, bufferOf(Bytes{byte})), GST_FLOW_OK);
    gst_harness_push_event(harness.h, gst_event_new_eos());
    EXPECT_EQ(harness.pullAll(), (std::vector<Bytes>{first, minor, last}));
    // A few calls per unit and a few for the garbage, not one per byte of the 19 KB.
    EXPECT_LT(framingCalls.load(), 60) << stream.size() << " bytes";
}
