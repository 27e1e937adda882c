/*
 * Checks the aactransform element, which converts AAC between raw, ADTS and LOAS framing. The
 * first group of tests runs fixtures through whole pipelines, or frame by frame through a harness,
 * and compares the result byte for byte with ffmpeg's own muxers. The second group pushes crafted
 * frames through a GstHarness and checks headers, caps, times, drops and errors. The element has
 * to be registered before a pipeline or harness names it: newHarness does so itself, the other
 * tests call registerRepairElements first.
 */
#include "RepairElements.h"

#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <gst/base/gstbitwriter.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace PelloroTest;

namespace {

// Reads in binary mode, so that no byte is translated. A file that cannot be opened reads as
// empty.
std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ffmpeg's own framings of one AAC stream: its ADTS and LOAS muxers are the references.
// Stock aacparse (1.22) drops the frames between the first and the second StreamMuxConfig ("No
// previous config to use"), so the pipelines through it read a LOAS file with the configuration in
// every frame; ffmpeg's default LOAS file (every 20 frames) is split by the test instead.
struct AacSource
{
    // `mka` is the encoded original; the other three are stream copies of it in other framings.
    std::string mka, adts, latm, latmEveryFrame;
};

// Only the first command encodes. The rest copy the stream, so all four files carry the same AAC
// frames and can be compared byte for byte. `name` is the stem of the fixture files, so each
// channel count needs its own.
AacSource aacSource(const std::string& name, int channels)
{
    AacSource s;
    s.mka = mediaFixture(name + ".mka", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -ac " +
                                            std::to_string(channels) + " -c:a aac -b:a 192k");
    s.adts = mediaFixture(name + ".aac", "-i " + shellQuote(s.mka) + " -c copy -f adts");
    s.latm = mediaFixture(name + ".latm", "-i " + shellQuote(s.mka) + " -c copy -f latm");
    s.latmEveryFrame =
        mediaFixture(name + "-smc1.latm", "-i " + shellQuote(s.mka) + " -c copy -f latm -smc-interval 1");
    return s;
}

// Has ffmpeg rewrap an output file as ADTS, so that it can be compared with AacSource::adts
// whatever its container. The result has a fixed name, so a second call with the same directory
// overwrites the first.
std::string adtsOf(const std::string& file, const TempDir& dir)
{
    std::string out = dir.file("reference.aac");
    CommandResult r = runCommand("ffmpeg -nostdin -loglevel error -y -i " + shellQuote(file) + " -c copy -f adts " +
                                 shellQuote(out));
    EXPECT_EQ(r.exitCode, 0);
    return out;
}

// Counts packets by reading the file, without decoding. A failed ffprobe gives -1, which callers
// have to tell apart from a real count.
long packetCount(const std::string& file)
{
    CommandResult r = runCommand("ffprobe -v error -count_packets -select_streams a:0 -show_entries "
                                 "stream=nb_read_packets -of csv=p=0 " +
                                 shellQuote(file));
    return r.exitCode == 0 ? std::stol(r.output) : -1;
}

// Writes bit fields, most significant bit first.
class Bits
{
public:
    Bits() { gst_bit_writer_init(&_w); }
    ~Bits() { gst_bit_writer_reset(&_w); }
    // Returns the writer itself, so that the fields of a header can be chained in the order of the
    // bitstream.
    Bits& put(uint32_t value, unsigned nbits)
    {
        gst_bit_writer_put_bits_uint32(&_w, value, nbits);
        return *this;
    }
    std::vector<uint8_t> bytes()
    {
        // Fills the last byte with zero bits, which makes the size, counted in bits, a multiple of
        // 8. The bytes are copied out because the writer's memory goes away with this object.
        gst_bit_writer_align_bytes(&_w, 0);
        const guint8* data = gst_bit_writer_get_data(&_w);
        return std::vector<uint8_t>(data, data + gst_bit_writer_get_size(&_w) / 8);
    }

private:
    GstBitWriter _w;
};

struct LoasFrame
{
    // When set, the frame carries no configuration and relies on an earlier frame's.
    bool sameStreamMux = false;
    // Written to the stream as it is, where the field holds the number of programs minus one: 0 is
    // a single program, 1 is two.
    unsigned numProgram = 0;
    std::vector<uint8_t> payload;
};

// One LOAS frame: AudioMuxElement with audioMuxVersion 0, an AAC-LC 48 kHz stereo configuration
// and frameLengthType 0.
std::vector<uint8_t> loas(const LoasFrame& f)
{
    Bits b;
    // Sync word, a 13-bit length that is filled in at the end, and useSameStreamMux. This odd
    // single bit leaves everything after it off the byte boundary, so the payload has to be
    // written through the bit writer too.
    b.put(0x2B7, 11).put(0, 13).put(f.sameStreamMux, 1);
    if (!f.sameStreamMux) {
        // StreamMuxConfig: audioMuxVersion 0, allStreamsSameTimeFraming 1, numSubFrames 0, then
        // numProgram and numLayer 0.
        b.put(0, 1).put(1, 1).put(0, 6).put(f.numProgram, 4).put(0, 3);
        // Object type 2, rate index 3 (48 kHz), 2 channels and three zero flags: 00010 0011 0010
        // 000 is 0x11 0x90.
        b.put(2, 5).put(3, 4).put(2, 4).put(0, 3); // AudioSpecificConfig 0x11 0x90
        // frameLengthType 0, latmBufferFullness 0xFF, no other data and no CRC.
        b.put(0, 3).put(0xFF, 8).put(0, 1).put(0, 1);
    }
    size_t n = f.payload.size();
    // The payload length is a run of 255s closed by a byte below 255: 300 becomes 255, 45 and 600
    // becomes 255, 255, 90. The closing byte is written even when it is 0, otherwise a length of
    // 255 would have no end.
    for (; n >= 255; n -= 255)
        b.put(255, 8);
    b.put((uint32_t)n, 8);
    for (uint8_t byte : f.payload)
        b.put(byte, 8);
    std::vector<uint8_t> frame = b.bytes();
    // The length leaves out the 3 bytes of sync word and length. Its upper 5 bits share byte 1
    // with the last 3 bits of the sync word, which the mask 0xE0 preserves. A 20-byte payload with
    // configuration makes 237 bits, so 30 bytes and a length of 27: 56 E0 1B.
    size_t length = frame.size() - 3;
    frame[1] = (uint8_t)((frame[1] & 0xE0) | ((length >> 8) & 0x1F));
    frame[2] = (uint8_t)(length & 0xFF);
    return frame;
}

std::vector<uint8_t> payloadOf(size_t size, uint8_t seed)
{
    std::vector<uint8_t> p(size);
    // Steps of 7 modulo 256 repeat only after 256 bytes, so a payload that is shifted or cut
    // differs from the expected one. Another seed gives another first byte.
    for (size_t i = 0; i < size; i++)
        p[i] = (uint8_t)(seed + i * 7);
    return p;
}

std::vector<uint8_t> withPrefix(std::vector<uint8_t> prefix, const std::vector<uint8_t>& rest)
{
    prefix.insert(prefix.end(), rest.begin(), rest.end());
    return prefix;
}

GstHarness* newHarness(const char* srcCaps, const char* sinkCaps)
{
    // The sink caps are set before the source caps, so that the element already knows which
    // framing downstream wants when its input format arrives. The caller tears the harness down.
    registerRepairElements();
    GstHarness* h = gst_harness_new("aactransform");
    gst_harness_set_sink_caps_str(h, sinkCaps);
    gst_harness_set_src_caps_str(h, srcCaps);
    return h;
}

std::string outputCaps(GstHarness* h)
{
    // These are the caps that reached the harness behind the element. There are none until the
    // element has set its output format, and then the result is an empty string.
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    if (!caps)
        return "";
    gchar* text = gst_caps_to_string(caps);
    std::string s = text;
    g_free(text);
    gst_caps_unref(caps);
    return s;
}

const char* RAW_STEREO = "audio/mpeg,mpegversion=4,stream-format=raw,codec_data=(buffer)1190,rate=48000,"
                         "channels=2,framed=true";

} // namespace

// ---- Matroska and ffmpeg's muxers as the byte reference ---------------------------------------

TEST(AacTransform, RawToAdtsEqualsFfmpegsAdtsMuxer)
{
    registerRepairElements();
    // Two channel counts, so that the channel field of the ADTS header is compared with two
    // different values.
    for (auto [name, channels] : {std::pair<const char*, int>{"repair-aac-stereo", 2}, {"repair-aac-51", 6}}) {
        AacSource src = aacSource(name, channels);
        TempDir dir;
        std::string out = dir.file("out.aac");
        ASSERT_EQ(runPipeline("filesrc location=" + launchPath(src.mka) +
                              " ! matroskademux ! aactransform ! audio/mpeg,stream-format=adts ! filesink location=" +
                              launchPath(out)),
                  "")
            << name;
        // Compared inside EXPECT_TRUE, so that a mismatch does not print both files byte by byte.
        EXPECT_TRUE(readFile(out) == readFile(src.adts)) << name;
    }
}

TEST(AacTransform, AdtsToRawCarriesTheConfigurationAndRoundTrips)
{
    registerRepairElements();
    AacSource src = aacSource("repair-aac-stereo", 2);
    TempDir dir;
    std::string out = dir.file("out.mka");
    CapsRecorder recorder;
    ASSERT_EQ(runPipeline("filesrc location=" + launchPath(src.adts) +
                              " ! aacparse ! aactransform name=t ! audio/mpeg,stream-format=raw ! matroskamux ! "
                              "filesink location=" +
                              launchPath(out),
                          [&](GstElement* p) { recorder.attach(p, "t"); }),
              "");
    ASSERT_FALSE(recorder.caps().empty());
    // The last caps recorded at the element "t" are the ones checked. Raw AAC has no headers, so
    // the configuration has to travel in codec_data.
    const std::string caps = recorder.caps().back();
    EXPECT_NE(caps.find("stream-format=(string)raw"), std::string::npos) << caps;
    EXPECT_NE(caps.find("codec_data=(buffer)1190"), std::string::npos) << caps;
    // Rewrapping the raw output as ADTS has to give back the input, which shows that no frame was
    // lost or changed on the way.
    EXPECT_TRUE(readFile(adtsOf(out, dir)) == readFile(src.adts));
}

// Cuts a LOAS file into its frames (sync word 0x2B7, 13-bit length).
std::vector<std::vector<uint8_t>> loasFrames(const std::vector<uint8_t>& file)
{
    std::vector<std::vector<uint8_t>> frames;
    size_t pos = 0;
    // The sync word is 11 bits long: byte 0x56 and the upper 3 bits of the next one. At least 3
    // bytes have to be left for the length to be readable.
    while (pos + 3 <= file.size() && file[pos] == 0x56 && (file[pos + 1] & 0xE0) == 0xE0) {
        // The length counts what follows the 3 header bytes, so 56 E0 1B starts a frame of 3 + 27
        // = 30 bytes.
        size_t size = 3 + (((file[pos + 1] & 0x1F) << 8) | file[pos + 2]);
        if (pos + size > file.size())
            break;
        frames.emplace_back(file.begin() + pos, file.begin() + pos + size);
        pos += size;
    }
    // Bytes left over, from a lost sync word or a frame cut short, fail the test here instead of
    // going unnoticed.
    EXPECT_EQ(pos, file.size());
    return frames;
}

TEST(AacTransform, LoasToAdtsEqualsFfmpegsAdtsMuxer)
{
    registerRepairElements();
    AacSource src = aacSource("repair-aac-stereo", 2);

    // ffmpeg's default LOAS: StreamMuxConfig every 20 frames, useSameStreamMux in between.
    GstHarness* h = gst_harness_new("aactransform");
    gst_harness_set_sink_caps_str(h, "audio/mpeg,stream-format=adts");
    gst_harness_set_src_caps_str(h, "audio/mpeg,mpegversion=4,stream-format=loas,rate=48000,channels=2,framed=true");
    std::vector<uint8_t> joined;
    // Each frame goes in and comes out before the next, so the element has to remember the last
    // StreamMuxConfig through the frames that only refer to it.
    for (const auto& frame : loasFrames(readFile(src.latm))) {
        ASSERT_EQ(gst_harness_push(h, bufferOf(frame)), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(h);
        auto bytes = bytesOf(out);
        joined.insert(joined.end(), bytes.begin(), bytes.end());
        gst_buffer_unref(out);
    }
    gst_harness_teardown(h);
    EXPECT_TRUE(joined == readFile(src.adts));

    TempDir dir;
    std::string out = dir.file("out.aac");
    // The same conversion in a real pipeline, with aacparse doing the splitting.
    ASSERT_EQ(runPipeline("filesrc location=" + launchPath(src.latmEveryFrame) +
                          " ! aacparse ! aactransform ! audio/mpeg,stream-format=adts ! filesink location=" +
                          launchPath(out)),
              "");
    EXPECT_TRUE(readFile(out) == readFile(src.adts));
}

TEST(AacTransform, LoasToRawMuxesEveryFrame)
{
    registerRepairElements();
    AacSource src = aacSource("repair-aac-stereo", 2);
    TempDir dir;
    std::string out = dir.file("out.mka");
    ASSERT_EQ(runPipeline("filesrc location=" + launchPath(src.latmEveryFrame) +
                          " ! aacparse ! aactransform ! audio/mpeg,stream-format=raw ! matroskamux ! "
                          "filesink location=" +
                          launchPath(out)),
              "");
    long frames = packetCount(out);
    // 3 seconds at 48000 / 1024 frames per second are about 140. The lower bound also rules out
    // that two failed probes, both -1, pass as equal.
    EXPECT_GT(frames, 100);
    EXPECT_EQ(frames, packetCount(src.adts));
    EXPECT_TRUE(readFile(adtsOf(out, dir)) == readFile(src.adts));
}

// ---- Crafted cases ---------------------------------------------------------------------------

TEST(AacTransform, RawToAdtsHeaderFields)
{
    struct Case
    {
        const char* name;
        // The AudioSpecificConfig in hexadecimal, as it stands in the caps.
        const char* codecData;
        size_t frameSize;
        std::vector<uint8_t> header; // empty: the frame is dropped
    };
    // In the first row the frame length in the header includes the header: 371 + 7 = 378, which is
    // spread over three bytes as 0x80, 0x2F and 0x5F. 8184 + 7 = 8191 is the largest 13-bit
    // number, and 8185 no longer fits. 0x31 0x90 holds object type 6, while the 2-bit profile
    // field reaches only types 1 to 4. A single byte ends before the rate and channel fields are
    // complete.
    const Case cases[] = {
        {"AAC-LC 48 kHz stereo", "1190", 371, {0xFF, 0xF1, 0x4C, 0x80, 0x2F, 0x5F, 0xFC}},
        // HE-AAC (SBR): 24 kHz core, 48 kHz extension; sent as its AAC-LC core
        {"HE-AAC object type 5", "2b118800", 100, {0xFF, 0xF1, 0x58, 0x80, 0x0D, 0x7F, 0xFC}},
        // HE-AACv2 (PS): mono core
        {"HE-AAC object type 29", "eb098800", 100, {0xFF, 0xF1, 0x58, 0x40, 0x0D, 0x7F, 0xFC}},
        {"largest frame ADTS can carry", "1190", 8184, {0xFF, 0xF1, 0x4C, 0x83, 0xFF, 0xFF, 0xFC}},
        {"frame too large for the 13-bit length", "1190", 8185, {}},
        {"one-byte configuration", "11", 100, {}},
        {"object type without an ADTS profile", "3190", 100, {}},
    };
    for (const Case& c : cases) {
        std::string caps = std::string("audio/mpeg,mpegversion=4,stream-format=raw,codec_data=(buffer)") +
                           c.codecData + ",rate=48000,channels=2,framed=true";
        GstHarness* h = newHarness(caps.c_str(), "audio/mpeg,stream-format=adts");
        std::vector<uint8_t> frame = payloadOf(c.frameSize, 3);
        // A frame that cannot be converted is dropped with GST_FLOW_OK, so that one bad frame does
        // not stop the stream. 21333333 ns is the length of 1024 samples at 48 kHz.
        ASSERT_EQ(gst_harness_push(h, bufferOf(frame, 0, 21333333)), GST_FLOW_OK) << c.name;
        if (c.header.empty()) {
            EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u) << c.name;
        } else {
            GstBuffer* out = gst_harness_pull(h);
            EXPECT_EQ(bytesOf(out), withPrefix(c.header, frame)) << c.name;
            EXPECT_EQ(GST_BUFFER_PTS(out), 0u) << c.name;
            EXPECT_EQ(GST_BUFFER_DURATION(out), 21333333u) << c.name;
            gst_buffer_unref(out);
            EXPECT_NE(outputCaps(h).find("stream-format=(string)adts"), std::string::npos) << c.name;
            // Each ADTS header repeats the configuration, so codec_data must not be left over from
            // the input caps.
            EXPECT_EQ(outputCaps(h).find("codec_data"), std::string::npos) << c.name;
        }
        gst_harness_teardown(h);
    }
}

// An ADTS header needs the object type, rate index and channels from codec_data. Without it the
// frame is dropped, though the caps do name a rate and a channel count.
TEST(AacTransform, RawWithoutCodecDataIsDroppedNotMisread)
{
    GstHarness* h = newHarness("audio/mpeg,mpegversion=4,stream-format=raw,rate=48000,channels=2,framed=true",
                               "audio/mpeg,stream-format=adts");
    EXPECT_EQ(gst_harness_push(h, bufferOf(payloadOf(50, 1), 0)), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u);
    gst_harness_teardown(h);
}

TEST(AacTransform, PassThroughKeepsBuffersAndDoublesTheRateForHeAac)
{
    struct Case
    {
        const char* name;
        const char* codecData;
        int rate;
        int expectedRate;
    };
    // The last two rows share one configuration and differ only in the caps rate, so it takes both
    // a 4 or 5-byte configuration and a low enough rate to double. The 2-byte AAC-LC configuration
    // stays at 22050 although that rate is low.
    const Case cases[] = {
        {"AAC-LC 22050 Hz keeps its rate", "1390", 22050, 22050},
        {"HE-AAC 5-byte configuration at 24 kHz doubles", "2b11880000", 24000, 48000},
        {"HE-AAC 4-byte configuration at 24 kHz doubles", "2b118800", 24000, 48000},
        {"4-byte configuration above 24 kHz keeps its rate", "2b118800", 32000, 32000},
    };
    for (const Case& c : cases) {
        std::string caps = std::string("audio/mpeg,mpegversion=4,stream-format=raw,codec_data=(buffer)") +
                           c.codecData + ",rate=" + std::to_string(c.rate) + ",channels=2,framed=true";
        GstHarness* h = newHarness(caps.c_str(), "audio/mpeg,stream-format=raw");
        GstBuffer* in = bufferOf(payloadOf(40, 9), 0);
        // Pushing gives away one reference. This second one keeps the buffer alive, so that its
        // address cannot be reused and the comparison below is valid. It also makes the buffer
        // read-only, so an element that wanted to write to it would have to copy it and fail the
        // test.
        gst_buffer_ref(in);
        ASSERT_EQ(gst_harness_push(h, in), GST_FLOW_OK) << c.name;
        GstBuffer* out = gst_harness_pull(h);
        EXPECT_EQ(out, in) << c.name;
        gst_buffer_unref(out);
        gst_buffer_unref(in);
        EXPECT_NE(outputCaps(h).find("rate=(int)" + std::to_string(c.expectedRate)), std::string::npos)
            << c.name << ": " << outputCaps(h);
        EXPECT_NE(outputCaps(h).find(std::string("codec_data=(buffer)") + c.codecData), std::string::npos)
            << c.name;
        gst_harness_teardown(h);
    }
}

TEST(AacTransform, AdtsToRawStripsHeadersWithAndWithoutCrc)
{
    std::vector<uint8_t> frame = payloadOf(200, 5);
    // The last bit of the second byte tells the two apart: 1 for no CRC, 0 for two CRC bytes after
    // the 7-byte header. The lengths count the whole header: 200 + 7 = 207 and 200 + 9 = 209.
    const std::vector<uint8_t> noCrc = {0xFF, 0xF1, 0x4C, 0x80, 0x19, 0xFF, 0xFC};
    const std::vector<uint8_t> withCrc = {0xFF, 0xF0, 0x4C, 0x80, 0x1A, 0x3F, 0xFC, 0x12, 0x34};
    for (const auto& header : {noCrc, withCrc}) {
        GstHarness* h = newHarness("audio/mpeg,mpegversion=4,stream-format=adts,rate=48000,channels=2,framed=true",
                                   "audio/mpeg,stream-format=raw");
        ASSERT_EQ(gst_harness_push(h, bufferOf(withPrefix(header, frame), GST_SECOND, 21333333)), GST_FLOW_OK);
        GstBuffer* out = gst_harness_pull(h);
        EXPECT_EQ(bytesOf(out), frame) << header.size() << "-byte header";
        EXPECT_EQ(GST_BUFFER_PTS(out), GST_SECOND);
        EXPECT_EQ(GST_BUFFER_DURATION(out), 21333333u);
        gst_buffer_unref(out);
        // The configuration is built from the header: profile 1 means object type 2, and with rate
        // index 3 and 2 channels that gives 0x11 0x90.
        EXPECT_NE(outputCaps(h).find("codec_data=(buffer)1190"), std::string::npos) << outputCaps(h);
        gst_harness_teardown(h);
    }
}

TEST(AacTransform, AdtsToRawWaitsForAValidHeaderToConfigure)
{
    GstHarness* h = newHarness("audio/mpeg,mpegversion=4,stream-format=adts,rate=48000,channels=2,framed=true",
                               "audio/mpeg,stream-format=raw");
    // This payload starts with 0x01 and so has no ADTS sync word. It is dropped without an error
    // and sets no output caps.
    EXPECT_EQ(gst_harness_push(h, bufferOf(payloadOf(30, 1), 0)), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u);
    EXPECT_EQ(outputCaps(h), "");

    std::vector<uint8_t> frame = payloadOf(20, 2);
    EXPECT_EQ(gst_harness_push(h, bufferOf(withPrefix({0xFF, 0xF1, 0x54, 0x80, 0x03, 0x7F, 0xFC}, frame), 0)),
              GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h);
    EXPECT_EQ(bytesOf(out), frame);
    gst_buffer_unref(out);
    // AAC-LC, 32 kHz (index 5), stereo
    EXPECT_NE(outputCaps(h).find("codec_data=(buffer)1290"), std::string::npos) << outputCaps(h);
    gst_harness_teardown(h);
}

TEST(AacTransform, LoasFramesToRawAndAdts)
{
    const char* loasCaps = "audio/mpeg,mpegversion=4,stream-format=loas,rate=48000,channels=2,framed=true";
    std::vector<uint8_t> p1 = payloadOf(300, 1), p2 = payloadOf(20, 2), p3 = payloadOf(600, 3);

    // A first frame that only refers to an earlier configuration is dropped.
    GstHarness* h = newHarness(loasCaps, "audio/mpeg,stream-format=raw");
    EXPECT_EQ(gst_harness_push(h, bufferOf(loas({true, 0, p1}), 0)), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u);
    EXPECT_EQ(gst_harness_push(h, bufferOf(loas({false, 0, p2}), 1)), GST_FLOW_OK);
    // Refers back to the configuration that came with p2, so it is converted, unlike the first
    // frame, which had nothing to refer to.
    EXPECT_EQ(gst_harness_push(h, bufferOf(loas({true, 0, p3}), 2)), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_buffers_in_queue(h), 2u);
    GstBuffer* out = gst_harness_pull(h);
    EXPECT_EQ(bytesOf(out), p2);
    EXPECT_EQ(GST_BUFFER_PTS(out), 1u);
    gst_buffer_unref(out);
    out = gst_harness_pull(h);
    EXPECT_EQ(bytesOf(out), p3);
    gst_buffer_unref(out);
    EXPECT_NE(outputCaps(h).find("codec_data=(buffer)1190"), std::string::npos) << outputCaps(h);
    gst_harness_teardown(h);

    h = newHarness(loasCaps, "audio/mpeg,stream-format=adts");
    EXPECT_EQ(gst_harness_push(h, bufferOf(loas({false, 0, p1}), 0)), GST_FLOW_OK);
    out = gst_harness_pull(h);
    // 300 + 7 = 307 bytes, which the header holds as 0x26 (307 / 8 = 38) and the remainder 3 in
    // the upper bits of 0x7F.
    EXPECT_EQ(bytesOf(out), withPrefix({0xFF, 0xF1, 0x4C, 0x80, 0x26, 0x7F, 0xFC}, p1));
    gst_buffer_unref(out);
    gst_harness_teardown(h);
}

TEST(AacTransform, LoasWithSeveralProgramsPostsAnError)
{
    GstHarness* h = newHarness("audio/mpeg,mpegversion=4,stream-format=loas,rate=48000,channels=2,framed=true",
                               "audio/mpeg,stream-format=raw");
    // Watches the bus from before the push, as the error is posted while the frame is being
    // handled.
    BusWatch bus(h->element);
    // The push itself still returns GST_FLOW_OK; the failure shows only in the bus message and in
    // the absent output.
    EXPECT_EQ(gst_harness_push(h, bufferOf(loas({false, 1, payloadOf(50, 1)}), 0)), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u);
    std::string text;
    GQuark domain;
    int code;
    ASSERT_TRUE(bus.popError(text, domain, code));
    EXPECT_EQ(text, "Multiple LOAS programs are not supported");
    EXPECT_EQ(domain, GST_STREAM_ERROR);
    EXPECT_EQ(code, GST_STREAM_ERROR_NOT_IMPLEMENTED);
    gst_harness_teardown(h);
}

TEST(AacTransform, MissingPtsFollowTheFrameLengthUntilTheNextSegment)
{
    GstHarness* h = newHarness(RAW_STEREO, "audio/mpeg,stream-format=adts");
    gst_harness_push(h, bufferOf(payloadOf(10, 1), 10 * GST_SECOND));
    // Without a time of its own, a frame gets the previous one's plus 1024 samples at 48 kHz: 10 s
    // + 21333333 ns, and the one after it another 21333333 ns.
    gst_harness_push(h, bufferOf(payloadOf(10, 1)));
    gst_harness_push(h, bufferOf(payloadOf(10, 1)));
    const GstClockTime expected[] = {10 * GST_SECOND, 10021333333, 10042666666};
    for (GstClockTime pts : expected) {
        GstBuffer* out = gst_harness_pull(h);
        EXPECT_EQ(GST_BUFFER_PTS(out), pts);
        gst_buffer_unref(out);
    }

    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    // A new segment starts a new timeline, so the element must not go on counting from the old
    // one. The next frame without a time stays without.
    gst_harness_push_event(h, gst_event_new_segment(&segment));
    gst_harness_push(h, bufferOf(payloadOf(10, 1)));
    GstBuffer* out = gst_harness_pull(h);
    EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(out));
    gst_buffer_unref(out);
    gst_harness_teardown(h);
}
