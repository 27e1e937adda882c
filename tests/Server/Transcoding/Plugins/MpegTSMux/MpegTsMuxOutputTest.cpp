// The output stage of "mpegtsmux2": stream headers in the caps, aligned output with null-packet
// padding, M2TS arrival times, key-unit flags on the packets and the table intervals.
#include "MuxHarness.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace MpegTsTest;

namespace {

// Pushes one buffer and compares the caps of the harness's sink pad with the packets that really
// came out. The "streamheader" entries have to match the first two packets byte for byte,
// continuity counters included, so a receiver can be handed the tables from the caps alone.
TEST(MpegTsMuxOutput, StreamHeadersArePatAndPmtInTheCaps)
{
    MuxHarness mux(H264_CAPS);
    ASSERT_EQ(mux.push(1000, 0), GST_FLOW_OK);
    std::vector<OutputBuffer> out = mux.pullAll();
    ASSERT_EQ(out.size(), 1u);
    std::vector<Packet> packets = parsePackets(out[0].bytes);
    EXPECT_EQ(packets[0].pid, 0x00);
    EXPECT_EQ(packets[1].pid, 0x20);

    GstCaps* caps = gst_pad_get_current_caps(mux.harness()->sinkpad);
    ASSERT_NE(caps, nullptr);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    EXPECT_STREQ(gst_structure_get_name(s), "video/mpegts");
    gint packetSize = 0;
    gboolean system = FALSE;
    EXPECT_TRUE(gst_structure_get_int(s, "packetsize", &packetSize));
    EXPECT_EQ(packetSize, 188);
    EXPECT_TRUE(gst_structure_get_boolean(s, "systemstream", &system) && system);

    const GValue* headers = gst_structure_get_value(s, "streamheader");
    ASSERT_NE(headers, nullptr);
    // This stays an assert: the loop below reads entries 0 and 1, PAT first and PMT second,
    // without checking again.
    ASSERT_EQ(gst_value_array_get_size(headers), 2u);
    for (guint i = 0; i < 2; i++) {
        GstBuffer* header = gst_value_get_buffer(gst_value_array_get_value(headers, i));
        EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(header, GST_BUFFER_FLAG_HEADER));
        EXPECT_EQ(bufferBytes(header), packets[i].raw);
    }
    gst_caps_unref(caps);
}

// Alignment 7 means 7 * 188 = 1316 bytes per group. The input makes 2 + 18 = 20 packets, so two
// groups (14 packets) leave at once and 6 packets wait. End of stream then has to send those 6
// with one null packet to fill the third group.
TEST(MpegTsMuxOutput, AlignmentPushesWholeGroupsAndPadsTheLastWithNullPackets)
{
    MuxHarness mux(H264_CAPS);
    g_object_set(mux.element(), "alignment", 7, nullptr);
    // PAT, PMT and 18 video packets: 162 bytes after the PCR and PES header, then 17 full packets
    ASSERT_EQ(mux.push(162 + 17 * 184, 0), GST_FLOW_OK);
    std::vector<OutputBuffer> out = mux.pullAll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes.size(), 14u * 188);

    // No further input arrives, so only the end-of-stream event can bring out the six waiting
    // packets.
    mux.eos();
    out = mux.pullAll();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].bytes.size(), 7u * 188);
    std::vector<Packet> rest = parsePackets(out[0].bytes);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(rest[i].pid, 0x41);
    // The video packets count from 0, so the 18th has index 17, and the 4-bit counter wraps to 1.
    EXPECT_EQ(rest[5].continuity, 17 % 16) << "the last video packet";
    // The expected null packet is compared whole: sync byte 0x47, PID 0x1FFF in the next two
    // bytes, then 0x10 for "payload only" with counter 0, and a payload of zeros.
    Bytes null(188, 0);
    null[0] = 0x47;
    null[1] = 0x1F;
    null[2] = 0xFF;
    null[3] = 0x10;
    EXPECT_EQ(rest[6].raw, null);
}

// Whatever the alignment, an output buffer takes its time stamp and key-unit flag from its first
// packet, also when that packet was held back from an earlier input buffer; the bytes are the
// same but for the null packets that pad the last buffer.
TEST(MpegTsMuxOutput, AlignedBuffersTakeTheTimeAndKeyFlagOfTheirFirstPacket)
{
    struct Input
    {
        // The sizes are mixed so that the packet counts per input do not fall on group borders,
        // and a second key unit sits in the middle of the list to have its tables and flag tested
        // away from the start.
        size_t size;
        GstClockTime pts;
        bool key;
    };
    const std::vector<Input> inputs = {{1500, 0, true},
                                       {400, 40 * GST_MSECOND, false},
                                       {100, 80 * GST_MSECOND, false},
                                       {2500, 120 * GST_MSECOND, true},
                                       {700, 160 * GST_MSECOND, false},
                                       {3000, 200 * GST_MSECOND, false}};
    Bytes unaligned;
    // Alignment 0 has to stay first in the list: its run fills `unaligned`, the reference that the
    // other runs are compared with.
    for (int alignment : {0, 1, 3, 7, 32}) {
        SCOPED_TRACE("alignment " + std::to_string(alignment));
        MuxHarness mux(H264_CAPS);
        g_object_set(mux.element(), "alignment", alignment, nullptr);
        // The last argument of push() is the delta flag, hence the negation of `key`.
        for (const Input& in : inputs)
            ASSERT_EQ(mux.push(in.size, in.pts, GST_CLOCK_TIME_NONE, !in.key), GST_FLOW_OK);
        mux.eos();
        std::vector<OutputBuffer> out = mux.pullAll();
        ASSERT_FALSE(out.empty());

        Bytes all;
        // Index, within the whole stream, of the packet that each output buffer starts with; `all`
        // still holds just the earlier buffers when it is noted.
        std::vector<size_t> firstPacket;
        for (const OutputBuffer& o : out) {
            if (alignment > 0) {
                EXPECT_EQ(o.bytes.size() % (alignment * 188), 0u);
            }
            firstPacket.push_back(all.size() / 188);
            all.insert(all.end(), o.bytes.begin(), o.bytes.end());
        }

        // Every input buffer starts a PES packet of its own, and its tables go right before it.
        std::vector<Packet> packets = parsePackets(all);
        // Maps each packet to the input buffer it came from. A video packet belongs to the last
        // PES start seen, any other packet to the input still to come. With inputs 0 to 2 done,
        // `next` is 3, so a PAT found there belongs to input 3. Null packets after the last input
        // get 6, which is inputs.size() and so no valid index.
        std::vector<size_t> owner(packets.size());
        size_t next = 0;
        for (size_t i = 0; i < packets.size(); i++) {
            if (packets[i].pid == 0x41 && packets[i].unitStart)
                next++;
            owner[i] = packets[i].pid == 0x41 ? next - 1 : next;
        }
        size_t heldBack = 0;
        for (size_t k = 0; k < out.size(); k++) {
            const size_t first = firstPacket[k];
            const size_t input = owner[first];
            ASSERT_LT(input, inputs.size()) << "buffer " << k << " starts with a null packet";
            // True when the buffer opens with the very first packet of its input. Only then may it
            // count as a key unit: a buffer that opens further inside a key unit's packets has to
            // be a delta unit, though it still takes that input's time stamp.
            const bool startsInput = first == 0 || owner[first - 1] != input;
            EXPECT_EQ(out[k].pts, inputs[input].pts) << "buffer " << k;
            EXPECT_EQ(out[k].delta, !(inputs[input].key && startsInput)) << "buffer " << k;
            // Counts buffers that open in the middle of an input whose first packets went out at
            // the end of the buffer before. This is the case where the time stamp has to come from
            // the held-back packet and not from the input that completed the group.
            if (k > 0 && owner[firstPacket[k - 1]] != input && !startsInput)
                heldBack++;
        }
        // Guards the test itself: without such a buffer the checks above would not reach the
        // held-back case. Alignment 1 cannot produce one, since a one-packet buffer that follows
        // another input's packet also starts its own input.
        if (alignment == 3 || alignment == 7) {
            EXPECT_GT(heldBack, 0u) << "some buffer starts in the middle of an input buffer's packets";
        }

        // The number of padding packets depends on the alignment, so they are cut off the end
        // before the streams are compared.
        while (!all.empty() && parsePacket(all.data() + all.size() - 188).pid == 0x1FFF)
            all.resize(all.size() - 188);
        if (alignment == 0) {
            unaligned = all;
        } else {
            EXPECT_EQ(all, unaligned);
        }
    }
}

// Five inputs of different sizes have to give five outputs, each flagged like its input. Nothing
// may be held back, so end of stream adds no buffer and no padding.
TEST(MpegTsMuxOutput, DefaultAlignmentSendsEachInputBufferAsOneOutputBuffer)
{
    MuxHarness mux(H264_CAPS);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(mux.push(3000 + 100 * i, i * 40 * GST_MSECOND, GST_CLOCK_TIME_NONE, i > 0), GST_FLOW_OK);
    std::vector<OutputBuffer> out = mux.pullAll();
    ASSERT_EQ(out.size(), 5u);
    EXPECT_FALSE(out[0].delta) << "the key unit's packets";
    for (int i = 1; i < 5; i++)
        EXPECT_TRUE(out[i].delta);
    mux.eos();
    EXPECT_TRUE(mux.pullAll().empty()) << "nothing is left over";
}

// The 30-bit arrival time in front of an M2TS packet.
uint32_t arrivalTime(const Bytes& bytes, size_t packet)
{
    // An M2TS packet is 192 bytes: a 4-byte big-endian header and the 188-byte packet. The two top
    // bits of the header are returned as well, so that the caller can check that they are zero.
    const uint8_t* p = bytes.data() + packet * 192;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Checks the M2TS path from input to output: whole units of 32 * 192 = 6144 bytes, the packet size
// in the caps, and arrival times that agree with the PCRs in the stream.
TEST(MpegTsMuxOutput, M2tsOutputComesIn32PacketUnitsWithRisingArrivalTimes)
{
    MuxHarness mux(H264_CAPS);
    g_object_set(mux.element(), "m2ts-mode", TRUE, nullptr);
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(mux.push(4000, i * 40 * GST_MSECOND, GST_CLOCK_TIME_NONE, i % 6 != 0), GST_FLOW_OK);
    mux.eos();

    Bytes all;
    for (const OutputBuffer& o : mux.pullAll()) {
        EXPECT_EQ(o.bytes.size() % 6144, 0u);
        all.insert(all.end(), o.bytes.begin(), o.bytes.end());
    }
    ASSERT_GT(all.size(), 0u);

    GstCaps* caps = gst_pad_get_current_caps(mux.harness()->sinkpad);
    gint packetSize = 0;
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "packetsize", &packetSize);
    EXPECT_EQ(packetSize, 192);
    gst_caps_unref(caps);

    std::vector<Packet> packets = parsePackets(all, 192);
    size_t pcrPackets = 0;
    for (size_t i = 0; i < packets.size(); i++) {
        uint32_t t = arrivalTime(all, i);
        EXPECT_EQ(t >> 30, 0u) << "copy-permission bits are zero";
        if (i > 0) {
            // This holds as long as the 30-bit count does not wrap within the run. At 27 MHz it
            // wraps about every 39.8 seconds, and the twelve buffers here span 0.44 seconds.
            EXPECT_GE(t, arrivalTime(all, i - 1)) << "packet " << i;
        }
        if (packets[i].hasPcr) {
            pcrPackets++;
            // A packet that carries a PCR arrives exactly at that PCR, cut to its low 30 bits.
            EXPECT_EQ(t, packets[i].pcr & 0x3FFFFFFF);
        }
        if (packets[i].pid == 0x1FFF) {
            // Reading packet i - 1 relies on the stream not opening with a null packet. There is
            // no later PCR to interpolate towards at the end, so the padding goes up by one tick
            // per packet.
            EXPECT_EQ(t, arrivalTime(all, i - 1) + 1) << "null packets count on from the last packet";
        }
    }
    // With fewer than two PCRs there would be no interval to interpolate in, and the checks above
    // would prove little.
    EXPECT_GE(pcrPackets, 2u);
}

// One run of packets: `pcrs` has an entry per packet in 27 MHz ticks, and `times` gives the
// arrival time expected for the packet at the same index.
struct M2tsCase
{
    const char* name;
    std::vector<int64_t> pcrs; // -1: a packet without PCR
    std::vector<uint32_t> times;
};

// Calls new_packet_m2ts() directly to fix the rounding. Between 27000000 and 27010000 lie three
// steps of 3333.33 ticks, rounded down to 27003333 and 27006666. Packets before the first PCR are
// counted back at the rate of the interval after it: 10000 ticks over two packets is 5000 each, so
// the first gets 27000000 - 2 * 5000 = 26990000.
TEST(MpegTsMuxOutput, M2tsArrivalTimesInterpolateBetweenPcrs)
{
    const M2tsCase cases[] = {
        {"two packets between PCRs", {27000000, -1, -1, 27010000}, {27000000, 27003333, 27006666, 27010000}},
        {"packets before the first PCR",
         {-1, -1, 27000000, -1, 27010000},
         {26990000, 26995000, 27000000, 27005000, 27010000}},
    };
    registerMux();
    for (const M2tsCase& c : cases) {
        SCOPED_TRACE(c.name);
        GstElement* element = gst_element_factory_make("mpegtsmux2", nullptr);
        g_object_set(element, "m2ts-mode", TRUE, nullptr);
        MpegTsMux* mux = GST_MPEG_TSMUX(element);

        for (size_t i = 0; i < c.pcrs.size(); i++) {
            GstBuffer* buf = makeBuffer(192, 0);
            // A time stamp of its own per packet shows below that packets come out in order and
            // keep their metadata while they wait for the next PCR.
            GST_BUFFER_PTS(buf) = i * GST_MSECOND;
            new_packet_m2ts(mux, buf, c.pcrs[i]);
        }
        // A call without a buffer closes the run; after it, all packets have to be in the output
        // adapter.
        new_packet_m2ts(mux, nullptr, -1);

        ASSERT_EQ(gst_adapter_available(mux->out_adapter), c.pcrs.size() * 192);
        for (size_t i = 0; i < c.times.size(); i++) {
            GstBuffer* packet = gst_adapter_take_buffer(mux->out_adapter, 192);
            Bytes bytes = bufferBytes(packet);
            EXPECT_EQ(arrivalTime(bytes, 0), c.times[i]) << "packet " << i;
            EXPECT_EQ(GST_BUFFER_PTS(packet), i * GST_MSECOND) << "packets keep their time stamps";
            gst_buffer_unref(packet);
        }
        gst_object_unref(element);
    }
}

struct IntervalCase
{
    // In 90 kHz ticks: 9000 is 100 ms, so the tables are due at every buffer, and 90000 is one
    // second, so they are due at buffers 0 and 10. An interval of 1 is shorter than the buffer
    // spacing and gives no more than one pair at the head of each buffer.
    guint interval;
    std::vector<int> buffersWithPat; // indexes of 100 ms buffers
};

TEST(MpegTsMuxOutput, PatAndPmtFollowTheirIntervalProperties)
{
    const IntervalCase cases[] = {
        {1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {9000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {90000, {0, 10}},
    };
    for (const IntervalCase& c : cases) {
        SCOPED_TRACE(c.interval);
        MuxHarness mux(H264_CAPS);
        g_object_set(mux.element(), "pat-interval", c.interval, "pmt-interval", c.interval, nullptr);
        std::vector<int> withPat;
        for (int i = 0; i < 15; i++) {
            // Only buffer 0 is a key unit. Later key units would bring tables of their own and
            // hide the effect of the interval.
            ASSERT_EQ(mux.push(500, i * 100 * GST_MSECOND, GST_CLOCK_TIME_NONE, i > 0), GST_FLOW_OK);
            std::vector<Packet> packets = parsePackets(mux.pullBytes());
            if (packets[0].pid == 0) {
                EXPECT_EQ(packets[1].pid, 0x20) << "the PMT follows the PAT";
                withPat.push_back(i);
            }
        }
        EXPECT_EQ(withPat, c.buffersWithPat);
    }
}

// A player that starts reading at a key unit (a segment start) finds the tables right there,
// whatever the intervals say.
TEST(MpegTsMuxOutput, KeyUnitsOfThePcrStreamComeAfterAPatAndPmt)
{
    MuxHarness mux(H264_CAPS);
    // One second is longer than the 500 ms this test covers, so the tables at buffers 3 and 5 can
    // only be due to the key units.
    g_object_set(mux.element(), "pat-interval", 90000u, "pmt-interval", 90000u, nullptr);
    const bool keyUnits[] = {true, false, false, true, false, true};
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(mux.push(500, i * 100 * GST_MSECOND, GST_CLOCK_TIME_NONE, !keyUnits[i]), GST_FLOW_OK);
        std::vector<Packet> packets = parsePackets(mux.pullBytes());
        // 500 bytes need three video packets even without tables, so this also holds for the delta
        // units and makes reading packets[1] valid.
        ASSERT_GE(packets.size(), 3u);
        EXPECT_EQ(packets[0].pid == 0 && packets[1].pid == 0x20, keyUnits[i]);
    }
}

// Pushes prepared buffers through appsrc elements into the muxer and collects every output buffer.
class AppSrcPipeline
{
public:
    // The description has to name its appsink "out". The muxer is registered first because
    // gst_parse_launch() looks elements up by name, and the pipeline is already playing when the
    // constructor returns, so push() can follow directly.
    explicit AppSrcPipeline(const std::string& description)
    {
        registerMux();
        GError* error = nullptr;
        pipeline = gst_parse_launch(description.c_str(), &error);
        if (error)
            throw std::runtime_error(error->message);
        sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }

    ~AppSrcPipeline()
    {
        // GStreamer wants an element in the NULL state before its last reference goes; this also
        // stops the streaming threads.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(pipeline);
    }

    void push(const char* src, size_t size, GstClockTime pts, bool delta)
    {
        GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipeline), src);
        GstBuffer* buf = makeBuffer(size);
        GST_BUFFER_PTS(buf) = pts;
        if (delta)
            GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
        // The appsrc takes over the buffer, so it is not unreferenced here; the element reference
        // from the lookup is.
        gst_app_src_push_buffer(GST_APP_SRC(appsrc), buf);
        gst_object_unref(appsrc);
    }

    // Each source has to be ended by its own call, since the muxer finishes only when all its
    // inputs have.
    void endOfStream(const char* src)
    {
        GstElement* appsrc = gst_bin_get_by_name(GST_BIN(pipeline), src);
        gst_app_src_end_of_stream(GST_APP_SRC(appsrc));
        gst_object_unref(appsrc);
    }

    std::vector<OutputBuffer> pullUntilEos()
    {
        std::vector<OutputBuffer> out;
        // The pull returns null both at end of stream and after ten seconds without a sample. The
        // check after the loop tells the two apart, so a stalled pipeline fails the test and does
        // not pass as a short result.
        while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
            out.push_back(outputBuffer(gst_sample_get_buffer(sample)));
            gst_sample_unref(sample);
        }
        EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(sink)));
        return out;
    }

private:
    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;
};

TEST(MpegTsMuxOutput, KeyUnitsOfAVideoStreamBesideThePcrStreamAreNotDeltaUnits)
{
    // The first video stream is the PCR stream; it brings only delta units here.
    AppSrcPipeline p("appsrc name=a format=time caps=video/x-h264,stream-format=byte-stream,alignment=au "
                     "! mpegtsmux2 name=m ! appsink name=out sync=false "
                     "appsrc name=v format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! m.");
    // The two streams interleave in time: "a" at 0, 100, 200 and 300 ms, "v" at 50, 150 and 250
    // ms. The muxer has to order them by time stamp, as all of "a" is pushed before "v".
    for (int i = 0; i < 4; i++)
        p.push("a", 300, i * 100 * GST_MSECOND, true);
    p.push("v", 1000, 50 * GST_MSECOND, false);
    p.push("v", 1000, 150 * GST_MSECOND, true);
    p.push("v", 1000, 250 * GST_MSECOND, false);
    p.endOfStream("a");
    p.endOfStream("v");

    // one output buffer per collected input buffer, flagged by its first packet
    std::vector<OutputBuffer> out = p.pullUntilEos();
    ASSERT_EQ(out.size(), 7u);
    std::vector<bool> videoKeyUnits;
    for (const OutputBuffer& o : out) {
        std::vector<Packet> packets = parsePackets(o.bytes);
        // `video` means the second stream, PID 0x42; the PCR stream has 0x41 and is H.264 too.
        bool video = std::any_of(packets.begin(), packets.end(), [](const Packet& k) { return k.pid == 0x42; });
        if (video) {
            EXPECT_EQ(packets[0].pid, 0x42) << "the video stream carries no tables";
            videoKeyUnits.push_back(!o.delta);
        } else {
            EXPECT_TRUE(o.delta) << "the PCR stream's delta units and tables never start a key unit";
        }
    }
    // In time order the second stream's buffers are key, delta, key, so its flags have to survive
    // next to a PCR stream made of delta units.
    EXPECT_EQ(videoKeyUnits, (std::vector<bool>{true, false, true}));
}

} // namespace
