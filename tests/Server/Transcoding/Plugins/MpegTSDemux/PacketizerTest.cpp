// The transport-stream packetizer driven directly: packet-size discovery, resynchronisation,
// bad packets, PSI section reassembly and the PCR-based conversions, on packets written by
// the tests' own TS writer.
#include "Server/Transcoding/Plugins/MpegTSDemux/mpegtspacketizer.h"

#include "TsBuilder.h"
#include "support/GstTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

using namespace MpegTsTest;

namespace {

// The PID that carries the PCRs in the timing tests and the payload in tenPackets.
const uint16_t PID = 0x100;

// What a test keeps of one packet. The values are copied out because drain reuses and clears the
// packet structure; pcr is 0 when hasPcr is false.
struct Cut
{
    MpegTSPacketizerPacketReturn result;
    uint16_t pid;
    uint64_t offset;
    bool hasPcr;
    uint64_t pcr;
};

// Each test gets a new packetizer. Bytes go in through push and come out through drain or
// sections, which both read packets until PACKET_NEED_MORE and so use up the same input: a test
// picks one of them for a given push. Tests that need PCR timing set calculate_offset or
// calculate_skew before pushing.
class Packetizer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PelloroTest::ensureGstInit();
        gst_mpegts_initialize();
        packetizer = mpegts_packetizer_new();
    }

    void TearDown() override { g_object_unref(packetizer); }

    // The offset is the stream position of the first byte, from which the packet offsets are
    // counted. A second push has to continue where the first ended for the offsets to stay true.
    // The buffer is handed over to the packetizer.
    void push(const Bytes& bytes, guint64 offset = 0)
    {
        GstBuffer* buffer = makeBuffer(bytes);
        GST_BUFFER_OFFSET(buffer) = offset;
        mpegts_packetizer_push(packetizer, buffer);
    }

    // Every packet the packetizer gives until it needs more data.
    std::vector<Cut> drain()
    {
        std::vector<Cut> cuts;
        MpegTSPacketizerPacket packet;
        for (;;)
        {
            MpegTSPacketizerPacketReturn result = mpegts_packetizer_next_packet(packetizer, &packet);
            if (result == PACKET_NEED_MORE)
                break;
            // The PCR is read for a good packet whose adaptation field announces one. Bad packets
            // are still recorded, with their result, so that tests can see where they lay.
            const bool pcr = result == PACKET_OK && (packet.afc_flags & MPEGTS_AFC_PCR_FLAG);
            cuts.push_back(Cut{result, packet.pid, packet.offset, pcr, pcr ? packet.pcr : 0});
            // A packet that was handed out is cleared before the next one is asked for.
            mpegts_packetizer_clear_packet(packetizer, &packet);
        }
        return cuts;
    }

    // The sections the pushed packets complete, in order.
    std::vector<GstMpegtsSection*> sections()
    {
        // One packet can complete several sections: the first is returned and the rest come in the
        // list. The caller owns them all and gives them back through release.
        std::vector<GstMpegtsSection*> out;
        MpegTSPacketizerPacket packet;
        while (mpegts_packetizer_next_packet(packetizer, &packet) != PACKET_NEED_MORE)
        {
            GList* others = nullptr;
            if (GstMpegtsSection* first = mpegts_packetizer_push_section(packetizer, &packet, &others))
                out.push_back(first);
            for (GList* item = others; item; item = item->next)
                out.push_back(static_cast<GstMpegtsSection*>(item->data));
            // Frees the list nodes alone; the sections live on in the returned vector.
            g_list_free(others);
            mpegts_packetizer_clear_packet(packetizer, &packet);
        }
        return out;
    }

    static void release(std::vector<GstMpegtsSection*>& list)
    {
        for (GstMpegtsSection* section : list)
            gst_mini_object_unref(GST_MINI_OBJECT_CAST(section));
        // Emptied so that a second call cannot unref the same sections again.
        list.clear();
    }

    // Looks up the PCR record in two steps: the PID gives an index, the index gives the record.
    // Null means that the PID has no track. The record belongs to the packetizer, so the pointer
    // must not be kept across a hard flush.
    MpegTSPCR* track(uint16_t pid) const
    {
        const guint8 index = packetizer->pcrtablelut[pid];
        return index == PCR_TRACK_NONE ? nullptr : packetizer->observations[index];
    }

    MpegTSPacketizer2* packetizer = nullptr;
};

// Ten 188-byte packets of PID, with their continuity counters.
Bytes tenPackets()
{
    // 184 payload bytes and the 4-byte header make 188, ten packets 1880. The fill values 0 to 9
    // keep false sync bytes (0x47) out of the payload.
    TsWriter w;
    for (int i = 0; i < 10; i++)
        w.packet(PID, false, Bytes(184, uint8_t(i)));
    return w.bytes;
}

// The packets framed as packetSize-byte packets: a 4-byte prefix for 192, trailing bytes
// for 204 and 208.
Bytes framed(const Bytes& packets, size_t packetSize)
{
    // Ten packets become 1920 bytes at 192, 2040 at 204 (16 trailing bytes each) and 2080 at 208
    // (20 each). The added bytes hold no 0x47.
    Bytes out;
    for (size_t offset = 0; offset < packets.size(); offset += 188)
    {
        if (packetSize == 192)
            append(out, {0x11, 0x22, 0x33, 0x44});
        out.insert(out.end(), packets.begin() + offset, packets.begin() + offset + 188);
        if (packetSize > 192)
            out.insert(out.end(), packetSize - 188, 0x00);
    }
    return out;
}

// Null packets, so that the packet size can be found behind a few packets.
void addFiller(TsWriter& w)
{
    // Four packets are 752 bytes, which with one packet in front makes 940. That is past the 832
    // bytes (4 * 208) that the size search needs.
    for (int i = 0; i < 4; i++)
        w.packet(0x1FFF, false, Bytes(184, 0xFF));
}

Bytes withPrefix(const Bytes& prefix, const Bytes& bytes)
{
    Bytes out = prefix;
    append(out, bytes);
    return out;
}

} // namespace

TEST_F(Packetizer, FindsThePacketSizeAndTheFirstSyncPoint)
{
    Bytes syncInGarbage(100, 0x00);
    syncInGarbage[10] = 0x47;
    Bytes m2tsFromByteTwo = framed(tenPackets(), 192);
    // Two prefix bytes are left, so the first packet's sync byte sits at position 2 and the second
    // 192-byte unit starts at 190.
    m2tsFromByteTwo.erase(m2tsFromByteTwo.begin(), m2tsFromByteTwo.begin() + 2);

    struct Case
    {
        const char* name;
        Bytes input;
        guint16 size;
        guint64 firstOffset;
        size_t count;
    };
    // firstOffset counts from the start of the input, garbage included. With the false sync byte,
    // the packets start at 100; dropping 208 bytes cuts into the first, and the second lies at 100
    // + 188 = 288. For M2TS the offset is that of the prefix, not of the sync byte.
    const Case cases[] = {
        {"188-byte packets", tenPackets(), 188, 0, 10},
        {"M2TS packets", framed(tenPackets(), 192), 192, 0, 10},
        {"204-byte packets", framed(tenPackets(), 204), 204, 0, 10},
        {"208-byte packets", framed(tenPackets(), 208), 208, 0, 10},
        // The first 208 bytes hold no sync byte: one block goes, then the sync point is found.
        {"garbage before the packets", withPrefix(Bytes(300, 0x00), tenPackets()), 188, 300, 10},
        // Only the first sync byte is examined: a false one costs a 208-byte block and with it
        // the first packet.
        {"a false sync byte in the garbage", withPrefix(syncInGarbage, tenPackets()), 188, 288, 9},
        // The sync byte at position 2 is a prefix's second byte: nothing is flushed and the
        // first packet falls to resynchronisation.
        {"M2TS cut two bytes into a prefix", m2tsFromByteTwo, 192, 190, 9},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clearing sets the packet size back to unknown, so each case has to find its own.
        mpegts_packetizer_clear(packetizer);
        push(c.input);
        ASSERT_TRUE(mpegts_packetizer_has_packets(packetizer));
        EXPECT_EQ(packetizer->packet_size, c.size);
        std::vector<Cut> cuts = drain();
        // Must hold before cuts[0] is read below.
        ASSERT_EQ(cuts.size(), c.count);
        EXPECT_EQ(cuts[0].offset, c.firstOffset);
        for (size_t i = 1; i < cuts.size(); i++)
        {
            EXPECT_EQ(cuts[i].result, PACKET_OK);
            EXPECT_EQ(cuts[i].offset, cuts[i - 1].offset + c.size);
        }
    }
}

TEST_F(Packetizer, TooFewBytesLeaveThePacketSizeUnknown)
{
    const Bytes packets = tenPackets();
    // 831 is one byte short of four 208-byte packets, the largest size that has to be told apart.
    push(Bytes(packets.begin(), packets.begin() + 831));
    EXPECT_FALSE(mpegts_packetizer_has_packets(packetizer));
    EXPECT_EQ(packetizer->packet_size, 0);
    // The remaining 1049 bytes continue at offset 831. All ten packets then come out, so the first
    // part was kept while the size was unknown.
    push(Bytes(packets.begin() + 831, packets.end()), 831);
    EXPECT_TRUE(mpegts_packetizer_has_packets(packetizer));
    EXPECT_EQ(drain().size(), 10u);
}

TEST_F(Packetizer, LostSyncResumesAtThreeSyncBytesWithOffsetsKept)
{
    const Bytes packets = tenPackets();
    // The gap lies at 940, where the sixth packet's sync byte is expected.
    Bytes input(packets.begin(), packets.begin() + 5 * 188);
    input.insert(input.end(), 50, 0x00);
    input.insert(input.end(), packets.begin() + 5 * 188, packets.end());
    push(input);
    std::vector<Cut> cuts = drain();
    ASSERT_EQ(cuts.size(), 10u);
    // Packets after the gap keep their true place in the input: the sixth is at 5 * 188 + 50 =
    // 990, and the sync bytes at 990, 1178 and 1366 confirm it.
    for (size_t i = 0; i < cuts.size(); i++)
        EXPECT_EQ(cuts[i].offset, i * 188 + (i >= 5 ? 50 : 0)) << i;
}

TEST_F(Packetizer, TrailingBytesWithoutSyncAreKeptButNeverDelivered)
{
    const Bytes packets = tenPackets();
    push(withPrefix(packets, Bytes(100, 0x00)));
    EXPECT_EQ(drain().size(), 10u);
    MpegTSPacketizerPacket packet;
    EXPECT_EQ(mpegts_packetizer_next_packet(packetizer, &packet), PACKET_NEED_MORE);
    // The 100 zero bytes stay queued, since later data may still complete a sync point.
    EXPECT_EQ(packetizer->available, 100u);

    // The next bytes resynchronise behind them.
    push(Bytes(packets.begin(), packets.begin() + 3 * 188), 1980);
    // Three packets are just enough for three sync bytes in a row, at 1980, 2168 and 2356. 1980 is
    // 1880 + 100, so the skipped bytes are counted in the offset.
    std::vector<Cut> cuts = drain();
    ASSERT_EQ(cuts.size(), 3u);
    EXPECT_EQ(cuts[0].offset, 1980u);
}

TEST_F(Packetizer, BadPacketsAreReportedAndTheNextOnesRead)
{
    struct Case
    {
        const char* name;
        // Gets the start of the fourth packet and damages its header; the sync byte stays whole,
        // so this is not a loss of sync.
        std::function<void(uint8_t*)> breakPacket;
    };
    const Case cases[] = {
        {"transport error", [](uint8_t* p) { p[1] |= 0x80; }},
        {"scrambled", [](uint8_t* p) { p[3] |= 0x80; }},
        {"adaptation field past the packet end",
         [](uint8_t* p) {
             // Sets the adaptation field flag. With a length of 184 the field would end at 4 + 1 +
             // 184 = 189, one byte past the packet.
             p[3] |= 0x20;
             p[4] = 184;
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes packets = tenPackets();
        c.breakPacket(&packets[3 * 188]);
        mpegts_packetizer_clear(packetizer);
        push(packets);
        std::vector<Cut> cuts = drain();
        ASSERT_EQ(cuts.size(), 10u);
        // The packet before and the one after must be good: a bad packet costs no more than
        // itself.
        for (size_t i = 0; i < cuts.size(); i++)
            EXPECT_EQ(cuts[i].result, i == 3 ? PACKET_BAD : PACKET_OK) << i;
    }
}

TEST_F(Packetizer, PcrsGiveTheTimeOfAnOffset)
{
    // Has to be set before the packets are read, or their PCRs would not be recorded for the
    // offset conversions.
    packetizer->calculate_offset = TRUE;
    TsWriter w;
    // The PCR clock runs at 27 MHz, so this many ticks are one second.
    const int64_t second = 27000000;
    // Each round is one PCR packet and nine others, 1880 bytes for one second of stream. The first
    // PCR stands at 5 s, to show that times count from it and not from zero.
    for (int i = 0; i < 11; i++)
    {
        w.pcrOnly(PID, 5 * second + i * second);
        for (int j = 0; j < 9; j++)
            w.packet(0x101, false, Bytes(184, 0));
    }
    push(w.bytes);
    std::vector<Cut> cuts = drain();
    ASSERT_EQ(cuts.size(), 110u);
    EXPECT_TRUE(cuts[0].hasPcr);
    EXPECT_EQ(cuts[0].pcr, uint64_t(5 * second));
    EXPECT_EQ(mpegts_packetizer_get_seen_pcr(packetizer), 11u);

    // Without a reference offset (the first PAT's) there is no mapping yet.
    EXPECT_EQ(mpegts_packetizer_offset_to_ts(packetizer, 1880, PID), GST_CLOCK_TIME_NONE);
    // From here on offset 0 is time 0, although its PCR reads 5 s; offset 18800 carries the PCR of
    // 15 s and so maps to 10 s. The way back gives 3 * 1880 = 5640 for 3 s.
    mpegts_packetizer_set_reference_offset(packetizer, 0);
    EXPECT_EQ(mpegts_packetizer_offset_to_ts(packetizer, 0, PID), 0u);
    EXPECT_EQ(mpegts_packetizer_offset_to_ts(packetizer, 10 * 1880, PID), 10 * GST_SECOND);
    EXPECT_EQ(mpegts_packetizer_offset_to_ts(packetizer, 5 * 1880, PID), 5 * GST_SECOND);
    EXPECT_EQ(mpegts_packetizer_ts_to_offset(packetizer, 3 * GST_SECOND, PID), 3 * 1880u);
    // A PID without PCRs has no mapping.
    EXPECT_EQ(mpegts_packetizer_offset_to_ts(packetizer, 1880, 0x101), GST_CLOCK_TIME_NONE);
    // The failure value for an offset is all ones, while for a time it is GST_CLOCK_TIME_NONE.
    EXPECT_EQ(mpegts_packetizer_ts_to_offset(packetizer, GST_SECOND, 0x101), guint64(-1));

    // A PCR at an offset already seen records nothing.
    mpegts_packetizer_flush(packetizer, FALSE);
    // Replays the first ten packets at offset 0. The soft flush kept the recorded PCRs, so the
    // count stays at 11.
    push(Bytes(w.bytes.begin(), w.bytes.begin() + 1880), 0);
    drain();
    EXPECT_EQ(mpegts_packetizer_get_seen_pcr(packetizer), 11u);
}

TEST_F(Packetizer, PcrBelowTheFirstAtALaterOffsetHasRolledOver)
{
    packetizer->calculate_offset = TRUE;
    const int64_t second = 27000000;
    // One second before the PCR range ends. The next PCR reads 2 s, smaller at a later offset, so
    // the true distance is 1 + 2 = 3 s.
    const int64_t first = int64_t(PCR_MAX_VALUE) - second;
    TsWriter w;
    w.pcrOnly(PID, first);
    for (int j = 0; j < 9; j++)
        w.packet(0x101, false, Bytes(184, 0));
    w.pcrOnly(PID, 2 * second);
    for (int j = 0; j < 9; j++)
        w.packet(0x101, false, Bytes(184, 0));
    push(w.bytes);
    drain();
    MpegTSPCR* pcr = track(PID);
    ASSERT_NE(pcr, nullptr);
    EXPECT_EQ(pcr->first_pcr, uint64_t(first));
    // The rolled-over value is stored with one full range added, which keeps last_pcr above
    // first_pcr and lets plain subtraction give the distance.
    EXPECT_EQ(pcr->last_pcr, uint64_t(2 * second) + PCR_MAX_VALUE);
    mpegts_packetizer_set_reference_offset(packetizer, 0);
    EXPECT_EQ(mpegts_packetizer_offset_to_ts(packetizer, 1880, PID), 3 * GST_SECOND);
}

TEST_F(Packetizer, PtsBecomesTimeSinceTheFirstPcr)
{
    packetizer->calculate_offset = TRUE;
    // Without a PCR there is nothing to measure the PTS from.
    EXPECT_EQ(mpegts_packetizer_pts_to_ts(packetizer, GST_SECOND, PID), GST_CLOCK_TIME_NONE);

    // The first PCR lies one second before the 33-bit PTS range ends.
    const uint64_t firstTicks = (uint64_t(1) << 33) - 90000;
    TsWriter w;
    w.pcrOnly(PID, int64_t(firstTicks * 300));
    for (int j = 0; j < 9; j++)
        w.packet(0x101, false, Bytes(184, 0));
    push(w.bytes);
    drain();
    const GstClockTime firstTime = PCRTIME_TO_GSTTIME(firstTicks * 300);

    struct Case
    {
        const char* name;
        GstClockTime pts;
        GstClockTime expected;
    };
    // A PTS before the first PCR gives 0 and not a negative time. The wrapped one is small because
    // its counter began again: 0.5 s after the wrap and 1 s before it make about 1.5 s.
    const Case cases[] = {
        {"after the first PCR", firstTime + 500 * GST_MSECOND, 500 * GST_MSECOND},
        {"before the first PCR", firstTime - 2 * GST_SECOND, 0},
        {"within 10 s before it", firstTime - 9 * GST_SECOND, 0},
        {"wrapped", 500 * GST_MSECOND, 500 * GST_MSECOND + PTS_DTS_MAX_VALUE - firstTime},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mpegts_packetizer_pts_to_ts(packetizer, c.pts, PID), c.expected) << c.name;
}

TEST_F(Packetizer, LiveInputFollowsTheClockOfTheInput)
{
    // In this mode the PCRs are compared with the time stamps of the incoming buffers and not with
    // their offsets.
    packetizer->calculate_skew = TRUE;
    TsWriter filler;
    // Eight packets, 1504 bytes, settle the packet size beforehand. Otherwise the 188-byte buffers
    // below would pile up until 832 bytes were there, and several PCRs would be read long after
    // their own buffer came in.
    addFiller(filler);
    addFiller(filler);
    push(filler.bytes);
    drain();
    const GstClockTime start = 100 * GST_SECOND;
    const int64_t firstPcr = 27000000LL * 50;
    for (int i = 0; i < 50; i++)
    {
        TsWriter w;
        // 2700000 ticks are 100 ms, the same step as the buffer time stamps, so the two clocks do
        // not drift apart.
        w.pcrOnly(PID, firstPcr + i * 2700000);
        GstBuffer* buffer = makeBuffer(w.bytes);
        GST_BUFFER_PTS(buffer) = start + i * 100 * GST_MSECOND;
        // Continues behind the eight filler packets: the first buffer starts at 1504.
        GST_BUFFER_OFFSET(buffer) = (8 + i) * 188;
        mpegts_packetizer_push(packetizer, buffer);
        // Reading after each push ties every PCR to the time of its own buffer.
        drain();
    }
    // A PES timestamp 2 s after the first PCR is 2 s after the first input time.
    const GstClockTime pts = PCRTIME_TO_GSTTIME(firstPcr) + 2 * GST_SECOND;
    const GstClockTime ts = mpegts_packetizer_pts_to_ts(packetizer, pts, PID);
    // The first PCR of 50 s came in at 100 s, so the expected time is 102 s, give or take 1 ms.
    // Both sides are made signed first, because an unsigned difference would wrap when ts is a
    // little early.
    EXPECT_LE(std::llabs(gint64(ts) - gint64(start + 2 * GST_SECOND)), gint64(GST_MSECOND)) << ts;
}

TEST_F(Packetizer, SectionsComeOncePerVersion)
{
    // The last argument is the version. Four packets carry two versions, each sent twice, and a
    // repeat of a known version must give nothing.
    const Bytes pat0 = patSection({{1, 0x1000}}, 0);
    const Bytes pat1 = patSection({{1, 0x1000}, {2, 0x1001}}, 1);
    TsWriter w;
    w.section(0, pat0);
    w.section(0, pat0);
    w.section(0, pat1);
    w.section(0, pat1);
    addFiller(w);
    push(w.bytes);
    std::vector<GstMpegtsSection*> found = sections();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(GST_MPEGTS_SECTION_TYPE(found[0]), GST_MPEGTS_SECTION_PAT);
    EXPECT_EQ(found[0]->version_number, 0);
    EXPECT_EQ(found[0]->offset, 0u);
    EXPECT_EQ(found[1]->version_number, 1);
    // The first packet with version 1 is the third one, at 376.
    EXPECT_EQ(found[1]->offset, 2 * 188u);
    release(found);
}

TEST_F(Packetizer, TwoSectionsInOnePacketBothComeBack)
{
    // The leading zero is the pointer field: the first section starts right behind it. The second
    // follows without a gap, and 0xFF stuffing fills the rest of the 184 bytes.
    Bytes data = {0};
    append(data, pmtSection(1, 0x100, {{0x1B, 0x100, {}}}));
    append(data, pmtSection(2, 0x200, {{0x1B, 0x200, {}}}));
    data.resize(184, 0xFF);
    TsWriter w;
    w.packet(0x1000, true, data);
    addFiller(w);
    push(w.bytes);

    // One packet is read by hand here, which proves that both sections come from it and not from a
    // later one.
    MpegTSPacketizerPacket packet;
    ASSERT_EQ(mpegts_packetizer_next_packet(packetizer, &packet), PACKET_OK);
    GList* others = nullptr;
    GstMpegtsSection* first = mpegts_packetizer_push_section(packetizer, &packet, &others);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->subtable_extension, 1);
    ASSERT_EQ(g_list_length(others), 1u);
    EXPECT_EQ(static_cast<GstMpegtsSection*>(others->data)->subtable_extension, 2);
    mpegts_packetizer_clear_packet(packetizer, &packet);
    gst_mini_object_unref(GST_MINI_OBJECT_CAST(first));
    // Frees the list together with its sections, since nothing else holds them here.
    g_list_free_full(others, reinterpret_cast<GDestroyNotify>(gst_mini_object_unref));
}

TEST_F(Packetizer, SectionsThatCannotBeUsedAreDropped)
{
    std::vector<PmtStream> many;
    for (uint16_t i = 0; i < 40; i++)
        many.push_back(PmtStream{0x1B, uint16_t(0x100 + i), {}});
    // Each stream entry takes 5 bytes, so 40 take 200, more than the 183 bytes left in the first
    // packet behind the pointer field.
    const Bytes longPmt = pmtSection(1, 0x100, many); // spans two packets

    struct Case
    {
        const char* name;
        std::function<void(TsWriter&)> write;
        size_t sections;
    };
    // A count of 0 means that the section must vanish without a trace; the usable ones are there
    // to show that the same path does deliver.
    const Case cases[] = {
        {"a section over two packets", [&](TsWriter& w) { w.section(0x1000, longPmt); }, 1},
        {"a continuity jump inside it",
         [&](TsWriter& w) {
             // Writes by hand what w.section would do, to get between the two packets. The first
             // 184 bytes hold the pointer field and the start of the section.
             Bytes data = {0};
             append(data, longPmt);
             w.packet(0x1000, true, Bytes(data.begin(), data.begin() + 184));
             // Leaves a hole in the counter, as if a packet were lost. The second half must then
             // not be joined to the first, though its bytes are intact.
             w.skipContinuity(0x1000);
             Bytes rest(data.begin() + 184, data.end());
             rest.resize(184, 0xFF);
             w.packet(0x1000, false, rest);
         },
         0},
        {"not applicable yet", [&](TsWriter& w) { w.section(0, longSection(0x00, 1, 0, {0, 1, 0xF0, 0}, 0, 0, false)); },
         0},
        {"a section number above the last",
         [&](TsWriter& w) { w.section(0, longSection(0x00, 1, 0, {0, 1, 0xF0, 0}, 2, 1)); }, 0},
        {"a short section", [&](TsWriter& w) { w.section(0x14, {0x70, 0x70, 0x05, 0xE6, 0x39, 0x12, 0x00, 0x00}); },
         1},
        {"a continuation without a start", [&](TsWriter& w) { w.packet(0x1000, false, Bytes(184, 0x02)); }, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        mpegts_packetizer_clear(packetizer);
        // A new writer for each case, so the continuity counters of one case do not run on into
        // the next.
        TsWriter w;
        c.write(w);
        addFiller(w);
        push(w.bytes);
        std::vector<GstMpegtsSection*> found = sections();
        EXPECT_EQ(found.size(), c.sections);
        release(found);
    }
}

TEST_F(Packetizer, ClearKeepsPcrTracksAndAHardFlushDropsThem)
{
    packetizer->calculate_offset = TRUE;
    TsWriter w;
    w.pcrOnly(PID, 27000000);
    for (int j = 0; j < 9; j++)
        w.packet(0x101, false, Bytes(184, 0));
    push(w.bytes);
    drain();
    ASSERT_NE(track(PID), nullptr);

    // Clearing forgets the packet size and any queued input, but what was learned about the PCRs
    // stays.
    mpegts_packetizer_clear(packetizer);
    EXPECT_EQ(packetizer->packet_size, 0);
    ASSERT_NE(track(PID), nullptr);
    EXPECT_EQ(track(PID)->first_pcr, 27000000u);

    // FALSE is the soft flush, which keeps the track; TRUE is the hard one, after which the PID
    // has no track at all.
    mpegts_packetizer_flush(packetizer, FALSE);
    EXPECT_NE(track(PID), nullptr);
    mpegts_packetizer_flush(packetizer, TRUE);
    EXPECT_EQ(track(PID), nullptr);
}

TEST_F(Packetizer, PcrPidsBeyondTheTracksAreIgnored)
{
    packetizer->calculate_offset = TRUE;
    TsWriter w;
    // 256 PIDs from 0x200 to 0x2FF. The track index is a guint8 with one value reserved for
    // PCR_TRACK_NONE, which leaves 255 tracks.
    for (uint16_t i = 0; i < 256; i++)
        w.pcrOnly(uint16_t(0x200 + i), 27000000);
    push(w.bytes);
    // Running out of tracks does not hold back packets: all 256 are still delivered.
    EXPECT_EQ(drain().size(), 256u);
    // 0x2FE gets the last track and 0x2FF finds none, so its PTS has no mapping either.
    EXPECT_NE(track(0x200 + 254), nullptr);
    EXPECT_EQ(track(0x200 + 255), nullptr);
    EXPECT_EQ(mpegts_packetizer_get_seen_pcr(packetizer), 255u);
    EXPECT_EQ(mpegts_packetizer_pts_to_ts(packetizer, GST_SECOND, 0x200 + 255), GST_CLOCK_TIME_NONE);
}
