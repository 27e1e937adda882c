// The multiplexer core and its elementary streams, driven directly: PES headers, PCR, table
// intervals, programs and PIDs, adaptation-field stuffing and sections spanning packets.
#include "Server/Transcoding/Plugins/MpegTSMux/tsmux.h"

#include "TsTestUtil.h"
#include "support/GstTest.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

using namespace MpegTsTest;

namespace {

constexpr int64_t NONE = TSMUX_TS_NONE;
// One hour in 90 kHz ticks, 3600 * 90000. The expected PTS and PCR values are the time given to
// the core plus this base, which leaves room for a DTS or PCR that lies before the first PTS.
constexpr uint64_t BASE = 324000000;

// Stands in for the element around the core: it supplies the packet buffers, collects the written
// packets as plain bytes and counts the input chunks that come back. Tests queue chunks with
// queue() or mux() and then read the result through packets().
class TsCoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PelloroTest::ensureGstInit();
        core = tsmux_new();
        tsmux_set_write_func(core, &TsCoreTest::write, this);
        tsmux_set_alloc_func(core, &TsCoreTest::alloc, nullptr);
    }

    void TearDown() override
    {
        // Freeing the core comes before the comparison, so chunks given back during the free are
        // counted too.
        tsmux_free(core);
        EXPECT_EQ(released, storage.size()) << "every queued chunk is handed back";
    }

    static gboolean write(GstBuffer* buf, void* self, gint64 pcr)
    {
        auto* test = static_cast<TsCoreTest*>(self);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this callback has
        // to return a gboolean. The buffer belongs to the callback, hence the unref once its bytes
        // are copied.
        EXPECT_EQ(gst_buffer_get_size(buf), 188u);
        test->written.push_back(bufferBytes(buf));
        test->reportedPcr.push_back(pcr);
        gst_buffer_unref(buf);
        return TRUE;
    }

    static void alloc(GstBuffer** buf, void*) { *buf = gst_buffer_new_allocate(nullptr, 188, nullptr); }

    static void release(guint8*, void* self) { static_cast<TsCoreTest*>(self)->released++; }

    // The default PID 0xFFFF asks the core to choose one, and the first automatic PID is 0x41. The
    // stream joins the program before it is named as its PCR stream.
    TsStream* addStream(TsProgram* program, TsStreamType type, bool pcr = false, guint16 pid = 0xFFFF)
    {
        TsStream* stream = tsmux_create_stream(core, type, pid, nullptr);
        tsmux_stream_set_buffer_release_func(stream, &TsCoreTest::release);
        tsmux_program_add_stream(program, stream);
        if (pcr)
            tsmux_program_set_pcr_stream(program, stream);
        return stream;
    }

    void queue(TsStream* stream, size_t size, int64_t pts, int64_t offset = NONE, bool key = false)
    {
        // The chunk is filled with its running number, 1 for the first, so that data can be told
        // apart by chunk; the number wraps to 0 at the 256th. The core gets a pointer into
        // storage, and a deque leaves the earlier elements in place when it grows. The fixture
        // passed as user data is what release() receives.
        storage.emplace_back(size, static_cast<uint8_t>(storage.size() + 1));
        tsmux_stream_add_data(stream, storage.back().data(), static_cast<guint>(size), this, pts, offset, key);
    }

    void drain(TsStream* stream)
    {
        // The assertion also ends the loop when a write fails, as the buffered bytes might
        // otherwise never run out. It leaves this helper only, and the calling test goes on.
        while (tsmux_stream_bytes_in_buffer(stream) > 0)
            ASSERT_TRUE(tsmux_write_stream_packet(core, stream));
    }

    // Queues one chunk and writes it out, the way the element feeds the core.
    void mux(TsStream* stream, size_t size, int64_t pts, int64_t offset = NONE, bool key = false)
    {
        queue(stream, size, pts, offset, key);
        drain(stream);
    }

    std::vector<Packet> packets() const
    {
        std::vector<Packet> out;
        for (const Bytes& b : written)
            out.push_back(parsePacket(b.data()));
        return out;
    }

    TsCore* core = nullptr;
    std::vector<Bytes> written;
    // Filled in step with written, one entry per packet. Tests that clear written do not clear
    // this, so the indexes agree only where nothing was cleared.
    std::vector<int64_t> reportedPcr;
    std::deque<Bytes> storage;
    size_t released = 0;
};

// The offset is PTS minus DTS, with NONE for unknown. An expected time is compared only when its
// flag is set, so the zeros in the other rows are mere fillers.
struct TimestampCase
{
    const char* name;
    int64_t pts;
    int64_t offset;
    bool hasPts;
    bool hasDts;
    uint64_t expectedPts;
    uint64_t expectedDts;
};

// A DTS is written only if it differs from the PTS. In the first row the PTS is 900000 + 324000000
// = 324900000 and the DTS 3003 less, 324896997. In the last row the DTS would be BASE + 100 -
// (BASE + 200) = -100, which becomes 2^33 - 100 in 33 bits.
TEST_F(TsCoreTest, PesHeaderCarriesPtsAndDtsOnTheOneHourBase)
{
    const TimestampCase cases[] = {
        {"offset 3003", 900000, 3003, true, true, 324900000, 324896997},
        {"offset 0", 900000, 0, true, false, 324900000, 0},
        {"offset unknown", 900000, NONE, true, false, 324900000, 0},
        {"no PTS", NONE, 3003, false, false, 0, 0},
        // a DTS before zero wraps as the 33-bit clock does
        {"DTS below zero", 100, int64_t(BASE) + 200, true, true, BASE + 100, (uint64_t(1) << 33) - 100},
    };
    TsProgram* program = tsmux_program_new(core, 0);
    guint16 pid = 0x100;
    for (const TimestampCase& c : cases) {
        // Each case gets a new stream on a PID of its own, so no state of the previous stream
        // reaches it, and clearing the packets leaves just this case's output.
        SCOPED_TRACE(c.name);
        written.clear();
        TsStream* stream = addStream(program, TSMUX_ST_VIDEO_H264, false, pid++);
        mux(stream, 1000, c.pts, c.offset);

        std::vector<PesPacket> pes = collectPes(packets(), tsmux_stream_get_pid(stream));
        ASSERT_EQ(pes.size(), 1u);
        const PesHeader& h = pes[0].header;
        EXPECT_EQ(h.streamId, 0xE0);
        EXPECT_EQ(h.packetLength, 0) << "video PES packets are unbounded";
        EXPECT_EQ(h.hasPts, c.hasPts);
        EXPECT_EQ(h.hasDts, c.hasDts);
        // Nine fixed bytes plus five per timestamp: 19 with PTS and DTS, 14 with PTS alone and 9
        // with neither.
        EXPECT_EQ(h.headerLength, 9u + (c.hasDts ? 10 : c.hasPts ? 5 : 0));
        if (c.hasPts) {
            EXPECT_EQ(h.pts, c.expectedPts);
        }
        if (c.hasDts) {
            EXPECT_EQ(h.dts, c.expectedDts);
        }
        EXPECT_EQ(pes[0].data, Bytes(1000, storage.back()[0]));
    }
}

// Compares raw bytes, so an error that the writer and readTimestamp() had in common would still
// show. The PTS bytes 31 4D 77 29 41 hold the groups 0, 9915 and 5280 between marker bits, and
// 9915 * 32768 + 5280 = 324900000. The DTS differs in its last group, 2277, which gives 324896997.
TEST_F(TsCoreTest, PtsAndDtsFieldsHaveTheStandardLayout)
{
    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* stream = addStream(program, TSMUX_ST_VIDEO_H264);
    mux(stream, 500, 900000, 3003);

    const Bytes p = packets()[0].payload;
    const Bytes expected = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x81, 0xC0, 0x0A, 0x31, 0x4D,
                            0x77, 0x29, 0x41, 0x11, 0x4D, 0x77, 0x11, 0xCB};
    EXPECT_EQ(Bytes(p.begin(), p.begin() + expected.size()), expected);
}

// All three chunks are queued before the first write, which is what lets them share a PES packet.
// It carries the PTS of the first chunk; those of the other two do not appear.
TEST_F(TsCoreTest, AudioChunksQueuedTogetherFormOneBoundedPesPacket)
{
    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* stream = addStream(program, TSMUX_ST_AUDIO_AAC);
    queue(stream, 400, 9000);
    queue(stream, 400, 10000);
    queue(stream, 400, 11000);
    drain(stream);

    std::vector<PesPacket> pes = collectPes(packets(), tsmux_stream_get_pid(stream));
    ASSERT_EQ(pes.size(), 1u);
    EXPECT_EQ(pes[0].header.streamId, 0xC0);
    // The length field does not count the six bytes up to and including itself: 1200 data bytes +
    // 14 header bytes - 6 = 1208.
    EXPECT_EQ(pes[0].header.packetLength, 1200 + 14 - 6);
    EXPECT_EQ(pes[0].header.pts, BASE + 9000);
    EXPECT_EQ(pes[0].data.size(), 1200u);
    // The chunks are already back after the drain, without waiting for tsmux_free().
    EXPECT_EQ(released, 3u);
}

// An unbounded packet has length 0 and ends only where the next one starts, so collectPes() has to
// separate the two by the unit start flag.
TEST_F(TsCoreTest, EveryVideoChunkStartsItsOwnUnboundedPesPacket)
{
    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* stream = addStream(program, TSMUX_ST_VIDEO_H264);
    mux(stream, 700, 3000);
    mux(stream, 300, 6000);

    std::vector<PesPacket> pes = collectPes(packets(), tsmux_stream_get_pid(stream));
    ASSERT_EQ(pes.size(), 2u);
    EXPECT_EQ(pes[0].header.packetLength, 0);
    EXPECT_EQ(pes[0].data.size(), 700u);
    EXPECT_EQ(pes[1].header.packetLength, 0);
    EXPECT_EQ(pes[1].header.pts, BASE + 6000);
    EXPECT_EQ(pes[1].data.size(), 300u);
}

// The three chunks have a PTS, a PTS with DTS, and no timestamp. The header stays at 45 bytes
// because 0xFF stuffing makes up the difference: 45 - 14 = 31 bytes, 45 - 19 = 26 and 45 - 9 = 36.
TEST_F(TsCoreTest, TeletextPesHeaderIsAlways45Bytes)
{
    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* stream = addStream(program, TSMUX_ST_PS_TELETEXT);
    mux(stream, 46, 9000);
    mux(stream, 46, 18000, 1500);
    mux(stream, 46, NONE);

    std::vector<PesPacket> pes = collectPes(packets(), tsmux_stream_get_pid(stream));
    ASSERT_EQ(pes.size(), 3u);
    for (const PesPacket& p : pes) {
        EXPECT_EQ(p.header.streamId, 0xBD);
        EXPECT_EQ(p.header.flags1, 0x85) << "data alignment is set";
        EXPECT_EQ(p.header.headerLength, 45u);
        EXPECT_EQ(p.data.size(), 46u);
        for (uint8_t b : p.header.afterTimestamps)
            EXPECT_EQ(b, 0xFF);
    }
    EXPECT_TRUE(pes[1].header.hasDts);
}

struct ExtendedIdCase
{
    TsStreamType type;
    uint8_t extendedId;
};

// Two chunks per type, because the extension has to be repeated in the second header as well.
// These types share the stream id 0xFD, so the last header byte is what tells them apart.
TEST_F(TsCoreTest, ExtendedStreamIdIsInEveryPesHeader)
{
    const ExtendedIdCase cases[] = {{TSMUX_ST_PS_AUDIO_AC3, 0x71},
                                    {TSMUX_ST_PS_AUDIO_DTS, 0x82},
                                    {TSMUX_ST_PS_AUDIO_LPCM, 0x80},
                                    {TSMUX_ST_VIDEO_DIRAC, 0x60}};
    TsProgram* program = tsmux_program_new(core, 0);
    for (const ExtendedIdCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "stream type 0x" << std::hex << int(c.type));
        written.clear();
        TsStream* stream = addStream(program, c.type);
        mux(stream, 600, 3000);
        mux(stream, 600, 6000);

        std::vector<PesPacket> pes = collectPes(packets(), tsmux_stream_get_pid(stream));
        ASSERT_EQ(pes.size(), 2u);
        for (const PesPacket& p : pes) {
            EXPECT_EQ(p.header.streamId, 0xFD);
            // The lowest bit of the second flags byte announces the PES extension that follows the
            // timestamps.
            EXPECT_EQ(p.header.flags2 & 0x01, 0x01);
            EXPECT_EQ(p.header.afterTimestamps, (Bytes{0x0F, 0x81, c.extendedId}));
            EXPECT_EQ(p.data.size(), 600u);
        }
    }
}

// The length field has 16 bits and ends at 65535, so 100000 bytes need two bounded packets. Only a
// packet that begins at the start of a chunk may carry its PTS.
TEST_F(TsCoreTest, LargeAudioChunkIsSplitToFitThePesLengthField)
{
    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* stream = addStream(program, TSMUX_ST_PS_AUDIO_LPCM);
    mux(stream, 100000, 9000);

    std::vector<PesPacket> pes = collectPes(packets(), tsmux_stream_get_pid(stream));
    ASSERT_EQ(pes.size(), 2u);
    size_t total = 0;
    for (const PesPacket& p : pes) {
        EXPECT_EQ(p.header.packetLength, p.header.headerLength + p.data.size() - 6);
        total += p.data.size();
    }
    EXPECT_EQ(total, 100000u);
    EXPECT_TRUE(pes[0].header.hasPts);
    EXPECT_FALSE(pes[1].header.hasPts) << "the continuation does not start with the chunk";
}

// The PCR runs 11250 ticks, or 125 ms, behind the timestamp to give the decoder time to buffer.
// For PTS 0 that is 300 * (324000000 - 11250) = 97196625000 in 27 MHz units. The write callback
// gets the same value for this packet and NONE for the PAT.
TEST_F(TsCoreTest, FirstPcrStreamPacketFollowsPatAndPmtWithTheOffsetPcr)
{
    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* stream = addStream(program, TSMUX_ST_VIDEO_H264, true);
    mux(stream, 1000, 0, NONE, true);

    std::vector<Packet> p = packets();
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ(p[0].pid, 0x0000);
    EXPECT_EQ(p[1].pid, 0x0020);
    EXPECT_EQ(p[2].pid, 0x0041);
    EXPECT_TRUE(p[2].hasPcr);
    EXPECT_EQ(p[2].pcr, 97196625000ull);
    EXPECT_EQ(reportedPcr[2], 97196625000ll);
    EXPECT_EQ(p[2].adaptationFlags & 0x40, 0x40) << "random access at the key unit";
    EXPECT_EQ(reportedPcr[0], NONE);
}

// Times are in 90 kHz ticks, so 1800 is 20 ms and too early for a new PCR, while 3600 is exactly
// 40 ms and due. The tables are not yet repeated at 7200 (80 ms) but are at 10800 (120 ms).
TEST_F(TsCoreTest, PatGoesOutAtItsIntervalAndPcrEveryFortyMilliseconds)
{
    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* stream = addStream(program, TSMUX_ST_VIDEO_H264, true);
    const int64_t times[] = {0, 1800, 3600, 7200, 10800};
    const bool patBefore[] = {true, false, false, false, true};
    const bool pcrIn[] = {true, false, true, true, true};

    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(times[i]);
        written.clear();
        mux(stream, 100, times[i]);
        std::vector<Packet> p = packets();
        EXPECT_EQ(p[0].pid == 0, patBefore[i]);
        // When the tables go out, PAT and PMT take the first two places and the video packet is
        // the third.
        const Packet& first = p[patBefore[i] ? 2 : 0];
        EXPECT_EQ(first.pid, 0x41);
        EXPECT_EQ(first.hasPcr, pcrIn[i]);
        if (pcrIn[i]) {
            EXPECT_EQ(first.pcr, 300 * (times[i] + BASE - 11250));
        }
    }
}

// Reordered pictures (B-frames) come in decoding order: their presentation times go back and
// forth, their decoding times only grow. The PCR follows the decoding time moved by the
// reordering delay, so it advances with every picture instead of standing still for several.
TEST_F(TsCoreTest, PcrAdvancesWithEveryReorderedPicture)
{
    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* stream = addStream(program, TSMUX_ST_VIDEO_H264, true);
    // I P B B P B B at 25 fps, shown in the frames 0 3 1 2 6 4 5, one frame of delay.
    const int64_t frame = 3600;
    const int presented[] = {0, 3, 1, 2, 6, 4, 5};
    std::vector<uint64_t> pcrs;
    for (int i = 0; i < 7; i++) {
        written.clear();
        // The extra frame keeps every PTS at or after its DTS. The second picture has PTS 3 * 3600
        // + 3600 = 14400 and DTS 3600, an offset of 10800; the third has 7200 for both, an offset
        // of 0.
        const int64_t pts = presented[i] * frame + frame;
        const int64_t dts = i * frame;
        mux(stream, 100, pts, pts - dts, i == 0);
        for (const Packet& p : packets())
            if (p.hasPcr)
                pcrs.push_back(p.pcr);
    }
    ASSERT_EQ(pcrs.size(), 7u) << "one PCR with every picture";
    for (size_t i = 0; i < pcrs.size(); i++)
        EXPECT_EQ(pcrs[i], uint64_t(300 * (int64_t(i) * frame + frame + int64_t(BASE) - 11250))) << i;
}

// Pictures a few times a second leave the clock without PCR for too long: the program's other
// streams bring one in an adaptation-only packet on the PCR stream's PID, at most 60 ms after
// the last, so that no two lie more than 100 ms apart.
TEST_F(TsCoreTest, OtherStreamsBringThePcrOfARarePcrStream)
{
    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* video = addStream(program, TSMUX_ST_VIDEO_H264, true);
    TsStream* audio = addStream(program, TSMUX_ST_AUDIO_AAC);
    // Two pictures a second; audio frames every 21.3 ms (1920 ticks).
    uint64_t lastPcr = 0;
    uint64_t largestGap = 0;
    int standIns = 0;
    int64_t audioTime = 0;
    for (int picture = 0; picture < 4; picture++) {
        mux(video, 300, picture * 45000, NONE, true);
        // Audio runs up to the time of the next picture, so the chunks reach the core roughly in
        // time order and the half second between two pictures is filled with audio alone.
        for (; audioTime < (picture + 1) * 45000; audioTime += 1920)
            mux(audio, 200, audioTime);
    }
    for (const Packet& p : packets()) {
        if (!p.hasPcr)
            continue;
        EXPECT_EQ(p.pid, 0x41) << "on the PCR stream's PID";
        if (!p.hasPayload) {
            ++standIns;
            // 188 bytes less the 4-byte header and the length byte itself leave 183.
            EXPECT_EQ(p.adaptationLength, 183) << "an adaptation field fills the packet";
        }
        // Zero means no PCR seen yet. A real one cannot be zero here, since the clock starts close
        // to the one-hour base.
        if (lastPcr)
            largestGap = std::max(largestGap, p.pcr - lastPcr);
        EXPECT_GT(p.pcr, lastPcr) << "the clock never goes back";
        lastPcr = p.pcr;
    }
    EXPECT_GT(standIns, 20);
    // The PCR counts at 27 MHz, 27000 ticks per millisecond, so the limit is 2700000.
    EXPECT_LE(largestGap, uint64_t(27000 * 100));
    // The stand-ins do not count as payload of the video PID: its counter runs on unbroken.
    int expected = -1;
    for (const Packet& p : packets()) {
        if (p.pid != 0x41)
            continue;
        if (expected >= 0) {
            EXPECT_EQ(p.continuity, p.hasPayload ? expected : (expected + 15) % 16);
        }
        if (p.hasPayload)
            expected = (p.continuity + 1) % 16;
    }
}

// Audio that comes before the first picture of the video (the PCR stream) still comes after a
// PAT and PMT: a reader drops packets of streams it does not know yet.
TEST_F(TsCoreTest, StreamsDeliveringBeforeThePcrStreamComeAfterTheTables)
{
    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* video = addStream(program, TSMUX_ST_VIDEO_H264, true);
    TsStream* audio = addStream(program, TSMUX_ST_AUDIO_AAC);
    mux(audio, 100, 0);
    mux(video, 100, 1890, NONE, true);
    mux(audio, 100, 1920);
    std::vector<uint16_t> pids;
    for (const Packet& p : packets())
        pids.push_back(p.pid);
    // The exact list also shows that the tables are not written again when the PCR stream delivers
    // its first picture 21 ms later. Each 100-byte chunk fits in one packet with its header.
    EXPECT_EQ(pids, (std::vector<uint16_t>{0x0000, 0x0020, 0x0042, 0x0041, 0x0042}));
}

// When the first chunk is written no timestamp is known at all, so its packets go out without a
// PCR. The first PCR seen must therefore be the one of the second chunk, at 900000.
TEST_F(TsCoreTest, PcrStreamWithoutTimestampWritesNoZeroPcr)
{
    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* stream = addStream(program, TSMUX_ST_VIDEO_H264, true);
    mux(stream, 300, NONE);
    mux(stream, 300, 900000);

    bool sawPcr = false;
    for (const Packet& p : packets()) {
        if (!p.hasPcr)
            continue;
        EXPECT_NE(p.pcr, 0u);
        if (!sawPcr) {
            EXPECT_EQ(p.pcr, 300 * (900000 + BASE - 11250));
        }
        sawPcr = true;
    }
    EXPECT_TRUE(sawPcr);
}

// Unlike the test before, both chunks are queued ahead of the first write. The packet carrying the
// untimed first chunk can therefore take its clock from the 450000 of the second.
TEST_F(TsCoreTest, FirstQueuedTimestampStandsForTheClockBeforeAnyWentOut)
{
    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* stream = addStream(program, TSMUX_ST_VIDEO_H264, true);
    queue(stream, 300, NONE);
    queue(stream, 300, 450000);
    ASSERT_TRUE(tsmux_write_stream_packet(core, stream));

    std::vector<Packet> p = packets();
    // The tables precede the stream packet in this single write, so the last packet is the one to
    // look at.
    ASSERT_EQ(p.back().pid, 0x41);
    ASSERT_TRUE(p.back().hasPcr);
    EXPECT_EQ(p.back().pcr, 300 * (450000 + BASE - 11250));
    drain(stream);
}

// A number already in use is replaced by the next free one, and 0 asks for a free one outright.
// The PMT PIDs count up from 0x20 in order of creation.
TEST_F(TsCoreTest, ProgramNumbersAndPmtPidsAreUnique)
{
    TsProgram* a = tsmux_program_new(core, 1);
    TsProgram* b = tsmux_program_new(core, 1);
    TsProgram* c = tsmux_program_new(core, 0);
    EXPECT_EQ(a->pgm_number, 1);
    EXPECT_EQ(b->pgm_number, 2);
    EXPECT_EQ(c->pgm_number, 3);
    EXPECT_EQ(a->pmt_pid, 0x20);
    EXPECT_EQ(b->pmt_pid, 0x21);
    EXPECT_EQ(c->pmt_pid, 0x22);

    // Three programs exist already, so the loop starts at 3 and fills the core exactly to its
    // limit; the next request has to fail.
    for (int i = 3; i < TSMUX_MAX_PROGRAMS; i++)
        ASSERT_NE(tsmux_program_new(core, 0), nullptr);
    EXPECT_EQ(tsmux_program_new(core, 0), nullptr) << "at most 253 programs";
}

TEST_F(TsCoreTest, AutomaticPidsStartAt0x41AndSkipTakenOnes)
{
    ASSERT_NE(tsmux_create_stream(core, TSMUX_ST_VIDEO_H264, 0x42, nullptr), nullptr);
    EXPECT_EQ(tsmux_create_stream(core, TSMUX_ST_AUDIO_AAC, 0x42, nullptr), nullptr);
    // Asking for a PID also uses it up. Although no stream was made with 0x41, the automatic
    // stream below passes over it and over the taken 0x42, and gets 0x43.
    EXPECT_EQ(tsmux_get_new_pid(core), 0x41);
    TsStream* automatic = tsmux_create_stream(core, TSMUX_ST_AUDIO_AAC, 0xFFFF, nullptr);
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(tsmux_stream_get_pid(automatic), 0x43);
}

struct LanguageCase
{
    const char* given;
    const char* stored;
};

TEST_F(TsCoreTest, StreamLanguageKeepsAtMostThreeCharacters)
{
    // The last two rows both give "eng" for different reasons: a null language falls back to it,
    // while "english" is cut to three characters.
    const LanguageCase cases[] = {{"de", "de"}, {"fre", "fre"}, {nullptr, "eng"}, {"english", "eng"}};
    guint16 pid = 0x100;
    for (const LanguageCase& c : cases) {
        TsStream* stream = tsmux_create_stream(core, TSMUX_ST_PS_DVB_SUBPICTURE, pid++, c.given);
        ASSERT_NE(stream, nullptr);
        EXPECT_STREQ(stream->language, c.stored);
    }
}

// The PMT of one program, read back from the packets.
struct PmtInfo
{
    uint16_t pcrPid = 0;
    Bytes programInfo;
    std::vector<std::pair<uint8_t, uint16_t>> streams;
    std::vector<Bytes> esInfo;
};

// Returns the first PMT found on the PID and ignores later repeats. If there is none the failure
// is recorded but does not stop the test, and the caller gets an empty result.
PmtInfo readPmt(const std::vector<Packet>& packets, uint16_t pid)
{
    for (size_t i = 0; i < packets.size(); i++) {
        if (packets[i].pid != pid || !packets[i].unitStart)
            continue;
        Bytes s = collectSection(packets, i);
        PmtInfo info;
        info.pcrPid = ((s[8] & 0x1F) << 8) | s[9];
        size_t infoLength = ((s[10] & 0x0F) << 8) | s[11];
        info.programInfo.assign(s.begin() + 12, s.begin() + 12 + infoLength);
        size_t pos = 12 + infoLength;
        // Each entry has five fixed bytes and then its descriptors. The last four bytes of the
        // section are the CRC, and the bound keeps them from being read as a stream.
        while (pos + 5 <= s.size() - 4) {
            uint16_t esPid = ((s[pos + 1] & 0x1F) << 8) | s[pos + 2];
            size_t esLength = ((s[pos + 3] & 0x0F) << 8) | s[pos + 4];
            info.streams.emplace_back(s[pos], esPid);
            info.esInfo.emplace_back(s.begin() + pos + 5, s.begin() + pos + 5 + esLength);
            pos += 5 + esLength;
        }
        return info;
    }
    ADD_FAILURE() << "no PMT on PID " << pid;
    return PmtInfo();
}

TEST_F(TsCoreTest, PmtNamesPcrPidDescriptorsAndStreams)
{
    TsProgram* withPcr = tsmux_program_new(core, 0);
    TsProgram* withoutPcr = tsmux_program_new(core, 0);
    TsStream* video = addStream(withPcr, TSMUX_ST_VIDEO_H264, true);
    TsStream* ac3 = addStream(withoutPcr, TSMUX_ST_PS_AUDIO_AC3);
    // These have to be set before the mux() call below, which writes the PMT that is read back.
    ac3->audio_sampling = 48000;
    ac3->audio_bitrate = 448;
    ac3->audio_channels = 5;
    // One video chunk is enough for both programs: the tables written ahead of it include the PMT
    // of the program that has delivered nothing.
    mux(video, 100, 0);

    std::vector<Packet> p = packets();
    PmtInfo first = readPmt(p, withPcr->pmt_pid);
    EXPECT_EQ(first.pcrPid, tsmux_stream_get_pid(video));
    EXPECT_EQ(first.programInfo,
              (Bytes{0x05, 0x04, 'H', 'D', 'M', 'V', 0x88, 0x04, 0x0F, 0xFF, 0xFC, 0xFC}));
    ASSERT_EQ(first.streams.size(), 1u);
    EXPECT_EQ(first.streams[0], std::make_pair(uint8_t(0x1B), tsmux_stream_get_pid(video)));
    EXPECT_EQ(first.esInfo[0], (Bytes{0x05, 0x08, 'H', 'D', 'M', 'V', 0xFF, 0x1B, 0x44, 0x3F}));

    PmtInfo second = readPmt(p, withoutPcr->pmt_pid);
    EXPECT_EQ(second.pcrPid, 0x1FFF) << "a program without PCR stream names the null PID";
    ASSERT_EQ(second.streams.size(), 1u);
    EXPECT_EQ(second.streams[0].first, 0x81);
    EXPECT_EQ(second.esInfo[0], (Bytes{0x05, 0x0A, 'A', 'C', '-', '3', 0x81, 0x04, 0x08, 0x3C, 0x18, 0x00}));
}

// 367 bytes fill one packet with 184 and leave 183, one too few for a full payload. A two-byte
// adaptation field is used, so the second packet takes 182 and the last byte needs a third packet
// of its own.
TEST_F(TsCoreTest, PacketOneByteShortOfFullPayloadIsStuffedOverTwoPackets)
{
    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* stream = addStream(program, TSMUX_ST_AUDIO_AAC);
    // 14-byte PES header + 353 bytes = one full packet and 183 bytes
    mux(stream, 353, 9000);

    std::vector<Packet> p = packets();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_FALSE(p[0].hasAdaptation);
    EXPECT_EQ(p[1].adaptationLength, 1) << "a two-byte adaptation field";
    EXPECT_EQ(p[1].payload.size(), 182u);
    EXPECT_EQ(p[2].adaptationLength, 182) << "length byte, flags byte and 181 stuffing bytes";
    EXPECT_EQ(p[2].payload.size(), 1u);
    // Byte 187 is the single payload byte, so the check of the stuffing ends at 186.
    for (int i = 7; i < 4 + 183; i++)
        EXPECT_EQ(p[2].raw[i], 0xFF);
    EXPECT_EQ(p[0].continuity, 0);
    EXPECT_EQ(p[1].continuity, 1);
    EXPECT_EQ(p[2].continuity, 2);
}

TEST_F(TsCoreTest, SiSectionOf300BytesSpansTwoPackets)
{
    Bytes section(300);
    section[0] = 0x42;
    // The length field counts what follows its own three bytes, 300 - 3 = 297, or 0x129. The low
    // four bits of this byte take the 1 and the next byte takes 0x29.
    section[1] = 0xF0 | ((297 >> 8) & 0x0F);
    section[2] = 297 & 0xFF;
    for (size_t i = 3; i < section.size(); i++)
        section[i] = static_cast<uint8_t>(i);
    // The section takes ownership of its data and frees it with GLib, so it needs a heap copy
    // instead of the vector's own memory.
    guint8* data = static_cast<guint8*>(g_memdup2(section.data(), section.size()));
    ASSERT_TRUE(tsmux_add_mpegts_si_section(core, gst_mpegts_section_new(0x11, data, section.size())));

    TsProgram* program = tsmux_program_new(core, 0);
    TsStream* stream = addStream(program, TSMUX_ST_VIDEO_H264, true);
    mux(stream, 100, 0);

    std::vector<Packet> si;
    for (const Packet& p : packets())
        if (p.pid == 0x11)
            si.push_back(p);
    ASSERT_EQ(si.size(), 2u);
    EXPECT_TRUE(si[0].unitStart);
    EXPECT_FALSE(si[0].hasAdaptation);
    EXPECT_EQ(si[0].payload[0], 0) << "pointer_field";
    // The pointer_field takes one of the 184 payload bytes, so 183 section bytes fit here and 300
    // - 183 = 117 remain. The second packet fills up with an adaptation field of 66 bytes after
    // its length byte.
    EXPECT_EQ(si[0].payload.size() - 1, 183u);
    EXPECT_FALSE(si[1].unitStart);
    EXPECT_EQ(si[1].payload.size(), 117u);
    EXPECT_EQ(si[1].adaptationLength, 184 - 117 - 1);
    EXPECT_EQ(collectSection(si, 0), section);
}

} // namespace
