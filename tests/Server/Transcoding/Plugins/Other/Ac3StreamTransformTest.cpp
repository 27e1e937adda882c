/*
 * Feeds DVD-style AC-3 packets into the ac3_stream_transform element through a GstHarness and
 * checks the buffers, caps, flow returns and bus errors that come back. The pointer counts payload
 * bytes from 1; with 0 no frame starts in the packet and the payload leaves whole with its PTS.
 * Otherwise the bytes ahead of the frame pointed at leave in their own buffer without a PTS, and
 * the bytes from that frame on carry the PTS. The elements are registered before a harness is
 * built, because the harness creates them by name.
 */
#include "RepairElements.h"

#include "support/MediaFixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace PelloroTest;

namespace {

// A DVD-style private AC-3 packet: a 2-byte big-endian first_access pointer, then the payload.
std::vector<uint8_t> packet(uint16_t firstAccess, const std::vector<uint8_t>& payload)
{
    // The pointer is not checked against the payload, so tests can build bad packets too. 2048
    // becomes 0x08 0x00.
    std::vector<uint8_t> p = {(uint8_t)(firstAccess >> 8), (uint8_t)(firstAccess & 0xFF)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

GstHarness* newHarness(const char* description)
{
    GstHarness* h = gst_harness_new_parse(description);
    gst_harness_set_src_caps_str(h, "audio/x-private1-ac3");
    return h;
}

int failingChainCalls = 0;

GstFlowReturn failingChain(GstPad*, GstObject*, GstBuffer* buf)
{
    failingChainCalls++;
    // A chain function owns the buffer it is given, even when it returns an error, so it releases
    // it here.
    gst_buffer_unref(buf);
    return GST_FLOW_FLUSHING;
}

} // namespace

TEST(Ac3StreamTransform, PacketsSplitAtTheFirstAccessPointer)
{
    registerRepairElements();
    struct Case
    {
        const char* name;
        uint16_t firstAccess;
        std::vector<std::pair<size_t, bool>> outputs; // size, has the packet's PTS
    };
    // A pointer of 100 puts the split after 99 bytes, which leaves 2046 - 99 = 1947 for the second
    // buffer. A pointer of 2047 puts it after 2046 bytes, the whole payload, so one buffer without
    // a PTS is expected and no empty one behind it.
    const Case cases[] = {
        {"no frame starts here", 0, {{2046, true}}},
        {"frame starts right after the pointer", 1, {{2046, true}}},
        {"frame starts mid-packet", 100, {{99, false}, {1947, true}}},
        {"frame starts in the last byte", 2047, {{2046, false}}},
    };
    for (const Case& c : cases) {
        GstHarness* h = newHarness("ac3_stream_transform");
        std::vector<uint8_t> payload(2046);
        for (size_t i = 0; i < payload.size(); i++)
            payload[i] = (uint8_t)i;
        ASSERT_EQ(gst_harness_push(h, bufferOf(packet(c.firstAccess, payload), 3 * GST_SECOND)), GST_FLOW_OK)
            << c.name;
        ASSERT_EQ(gst_harness_buffers_in_queue(h), c.outputs.size()) << c.name;
        std::vector<uint8_t> joined;
        for (auto [size, hasPts] : c.outputs) {
            GstBuffer* out = gst_harness_pull(h);
            EXPECT_EQ(gst_buffer_get_size(out), size) << c.name;
            EXPECT_EQ(GST_BUFFER_PTS(out), hasPts ? 3 * GST_SECOND : GST_CLOCK_TIME_NONE) << c.name;
            EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(out)) << c.name;
            auto bytes = bytesOf(out);
            joined.insert(joined.end(), bytes.begin(), bytes.end());
            gst_buffer_unref(out);
        }
        EXPECT_EQ(joined, payload) << c.name;
        gst_harness_teardown(h);
    }
}

TEST(Ac3StreamTransform, CapsBecomePlainAc3)
{
    registerRepairElements();
    GstHarness* h = gst_harness_new("ac3_stream_transform");
    gst_harness_set_src_caps_str(h, "audio/x-private1-ac3,rate=48000,channels=2");
    gst_harness_push(h, bufferOf(packet(1, {0x0B, 0x77}), 0));
    // The harness's sink pad receives the element's output, so its caps are the converted ones,
    // with rate and channels kept.
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    ASSERT_NE(caps, nullptr);
    GstCaps* expected = gst_caps_from_string("audio/x-ac3,rate=48000,channels=2");
    EXPECT_TRUE(gst_caps_is_equal(caps, expected)) << gst_caps_to_string(caps);
    gst_caps_unref(expected);
    gst_caps_unref(caps);
    gst_harness_teardown(h);
}

TEST(Ac3StreamTransform, BadPacketsEndTheStreamWithADecodeError)
{
    registerRepairElements();
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The pointer field takes 2 bytes, so this packet is 2 + 2046 = 2048 bytes long. For that size
    // the split test accepts pointers up to 2047.
    std::vector<uint8_t> pointerEqualsSize = packet(2048, std::vector<uint8_t>(2046, 0));
    const Case cases[] = {
        {"1-byte packet", {0x00}},
        {"first_access equal to the packet size", pointerEqualsSize},
        {"first_access beyond the packet", packet(0xFFFF, {1, 2, 3})},
    };
    for (const Case& c : cases) {
        GstHarness* h = newHarness("ac3_stream_transform");
        BusWatch bus(h->element);
        EXPECT_EQ(gst_harness_push(h, bufferOf(c.bytes, 0)), GST_FLOW_ERROR) << c.name;
        EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u) << c.name;
        std::string text;
        GQuark domain;
        int code;
        ASSERT_TRUE(bus.popError(text, domain, code)) << c.name;
        EXPECT_EQ(domain, GST_STREAM_ERROR) << c.name;
        EXPECT_EQ(code, GST_STREAM_ERROR_DECODE) << c.name;
        gst_harness_teardown(h);
    }
}

TEST(Ac3StreamTransform, FailedFirstPushStopsThePacket)
{
    registerRepairElements();
    GstHarness* h = newHarness("ac3_stream_transform");
    failingChainCalls = 0;
    // A pointer of 100 would give two buffers. The replaced chain function refuses the first, so a
    // count of one shows that the second was held back, and the push has to return the same flow
    // value upstream.
    gst_pad_set_chain_function(h->sinkpad, failingChain);
    EXPECT_EQ(gst_harness_push(h, bufferOf(packet(100, std::vector<uint8_t>(2046, 0)), 0)), GST_FLOW_FLUSHING);
    EXPECT_EQ(failingChainCalls, 1);
    gst_harness_teardown(h);
}

// Packets cut from a real AC-3 file with pointers of every kind give the file back, and the
// stock AC-3 parser finds every frame in the output.
TEST(Ac3StreamTransform, UnwrappedPacketsRebuildTheAc3File)
{
    registerRepairElements();
    const std::string path = mediaFixture("repair-stereo.ac3", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 "
                                                                "-ac 2 -c:a ac3 -b:a 192k");
    const std::vector<uint8_t> file = readFile(path);
    // One AC-3 frame holds 1536 samples, 32 ms at 48 kHz, and 192000 * 0.032 / 8 = 768 bytes. The
    // checks below confirm that the file is made of such frames, which the offsets and timestamps
    // further on depend on.
    const size_t frameSize = 768; // 192 kbit/s at 48 kHz
    ASSERT_EQ(file.size() % frameSize, 0u);
    const size_t frames = file.size() / frameSize;
    for (size_t i = 0; i < frames; i++)
        ASSERT_TRUE(file[i * frameSize] == 0x0B && file[i * frameSize + 1] == 0x77);

    // Payload sizes cycle so that packets start at a frame, in a frame's middle, and hold no
    // frame start at all.
    const size_t sizes[] = {2046, 300, 768, 100, 1500, 2046, 50};
    std::vector<std::vector<uint8_t>> packets;
    std::vector<GstClockTime> pts;
    for (size_t pos = 0, n = 0; pos < file.size(); n++) {
        size_t len = std::min(sizes[n % 7], file.size() - pos);
        // Rounds pos up to a frame boundary; a pos already on one stays. The second packet starts
        // at 2046 with 300 bytes: nextStart is 2304, below 2346, so the pointer is 2304 - 2046 + 1
        // = 259 and the PTS is 3 * 32 = 96 ms. The fourth covers 3114 to 3213 and the next frame
        // starts at 3840, so it gets pointer 0 and no PTS.
        size_t nextStart = (pos + frameSize - 1) / frameSize * frameSize;
        uint16_t firstAccess = nextStart < pos + len ? (uint16_t)(nextStart - pos + 1) : 0;
        packets.push_back(packet(firstAccess, std::vector<uint8_t>(file.begin() + pos, file.begin() + pos + len)));
        pts.push_back(firstAccess ? nextStart / frameSize * 32 * GST_MSECOND : GST_CLOCK_TIME_NONE);
        pos += len;
    }

    GstHarness* h = newHarness("ac3_stream_transform");
    for (size_t i = 0; i < packets.size(); i++)
        ASSERT_EQ(gst_harness_push(h, bufferOf(packets[i], pts[i])), GST_FLOW_OK);
    std::vector<uint8_t> joined;
    while (GstBuffer* out = gst_harness_try_pull(h)) {
        auto bytes = bytesOf(out);
        // joined.size() is the file offset of this buffer only until its bytes are appended, so
        // the check comes first.
        if (GST_BUFFER_PTS_IS_VALID(out)) {
            EXPECT_EQ(file[joined.size()], 0x0B) << "a PTS lands on a frame start";
        }
        joined.insert(joined.end(), bytes.begin(), bytes.end());
        gst_buffer_unref(out);
    }
    EXPECT_TRUE(joined == file);
    gst_harness_teardown(h);

    GstHarness* parsed = newHarness("ac3_stream_transform ! ac3parse");
    for (size_t i = 0; i < packets.size(); i++)
        ASSERT_EQ(gst_harness_push(parsed, bufferOf(packets[i], pts[i])), GST_FLOW_OK);
    // The parser can hold back the last frame while it waits for a following one; EOS makes it
    // drain, so that the count is complete.
    gst_harness_push_event(parsed, gst_event_new_eos());
    size_t parsedFrames = 0;
    while (GstBuffer* out = gst_harness_try_pull(parsed)) {
        EXPECT_EQ(gst_buffer_get_size(out), frameSize);
        parsedFrames++;
        gst_buffer_unref(out);
    }
    EXPECT_EQ(parsedFrames, frames);
    gst_harness_teardown(parsed);
}
