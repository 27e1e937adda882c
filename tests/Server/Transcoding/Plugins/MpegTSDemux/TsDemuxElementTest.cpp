// The "tsdemux" element on transport streams the tests write: pads and caps from the PMT,
// program selection and changes, PES assembly and timing, subtitle gaps, statistics, the
// pull-mode scan and the source-pad queries.
#include "DemuxRun.h"
#include "Server/Transcoding/Plugins/MpegTSDemux/tsdemux.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace MpegTsTest;

namespace {

// Writes small transport streams packet by packet, plays them through the demuxer with DemuxRun,
// and compares what its pads recorded with times and counts worked out from the writing schedule.
// A Track says when a stream has PES packets, writeTables announces the streams and writeSpan lays
// out PCRs and PES packets on a 10 ms grid. Each payload starts with a number derived from its due
// time, so a buffer that comes out can be traced to the packet that went in. Tables must be
// written before the span they describe, and a later table or hand-written packet goes between two
// spans. Seek tests use a second generator that puts key frames at whole seconds.
const uint16_t PMT_PID = 0x1000;
const uint16_t VIDEO = 0x100;
const uint16_t AUDIO = 0x101;
const uint16_t EXTRA = 0x102;

// At t ms the PCR reads 1000 + t ms and a PES due at t carries the PTS 1500 + t ms, so a PES
// due at t comes out at t + 500 ms.
const int64_t PCR_START_MS = 1000;
const int64_t PTS_DELAY_MS = 500;

// Maps a due time to the timestamp expected on the buffer: the first PCR counts as time zero, so
// only the PTS lead over the PCR is added. A PES due at 1000 ms is expected at 1500 ms.
GstClockTime outputTime(int t)
{
    return GstClockTime(t + PTS_DELAY_MS) * GST_MSECOND;
}

// Schedule of one elementary stream. The PES packets fall at startMs, startMs + periodMs and so
// on. Both values must be multiples of 10, because writeSpan looks only at those times; size must
// be at least 2 to hold the payload number.
struct Track
{
    uint16_t pid;
    uint8_t streamId;
    int periodMs;
    int startMs = 0;
    size_t size = 400;
    // Adds a DTS 80 ms before the PTS; without it the PES carries a PTS alone.
    bool withDts = false;
};

Track video(int periodMs = 40)
{
    return Track{VIDEO, 0xE0, periodMs};
}

// Uses the same 40 ms period as the default video, so both tracks give equal buffer counts unless
// the audio starts later.
Track audio(int startMs = 0)
{
    return Track{AUDIO, 0xC0, 40, startMs};
}

const PmtStream H264{0x1B, VIDEO, {}};
const PmtStream AAC{0x0F, AUDIO, {}};

// The payload of the n-th PES of a track: its number in the first bytes.
Bytes payload(size_t size, int n)
{
    // The filler is non-zero, so it cannot form a start code with the number in front of it. A due
    // time of 2960 ms gives n = 296, stored as 0x01 0x28.
    Bytes p(size, 0x5A);
    p[0] = uint8_t(n >> 8);
    p[1] = uint8_t(n);
    return p;
}

// Reads back the number payload() stored, high byte first. Anything shorter than two bytes gives
// -1, which matches no written packet.
int payloadNumber(const Bytes& b)
{
    return b.size() >= 2 ? (b[0] << 8) | b[1] : -1;
}

// PES packets of the tracks due in [fromMs, toMs), in time order, with a PCR packet on pcrPid
// every pcrPeriodMs.
void writeSpan(TsWriter& w, const std::vector<Track>& tracks, uint16_t pcrPid, int fromMs, int toMs,
               int pcrPeriodMs = 40)
{
    // The 10 ms step is also the unit of the payload numbers (t / 10), so fromMs has to be a
    // multiple of 10 for numbers and schedules to line up.
    for (int t = fromMs; t < toMs; t += 10)
    {
        // The PCR goes in front of the PES packets due at the same time. It counts at 27 MHz, that
        // is 27000 per millisecond. A pcrPeriodMs of 0 writes no PCR at all and also keeps the
        // modulo from dividing by zero.
        if (pcrPeriodMs > 0 && t % pcrPeriodMs == 0)
            w.pcrOnly(pcrPid, (PCR_START_MS + t) * 27000);
        for (const Track& track : tracks)
        {
            // The phase is taken from the track's own start, not from fromMs, so consecutive spans
            // continue one rhythm. With a 40 ms period, a span from 210 ms has its first PES at
            // 240 ms.
            if (t < track.startMs || (t - track.startMs) % track.periodMs != 0)
                continue;
            // PTS and DTS count at 90 kHz, 90 per millisecond: t = 0 gives 1500 * 90 = 135000. The
            // optional DTS lies 7200 ticks lower, and -1 leaves it out.
            const int64_t pts = (PCR_START_MS + PTS_DELAY_MS + t) * 90;
            w.pes(track.pid, pesPacket(track.streamId, payload(track.size, t / 10), pts,
                                       track.withDts ? pts - 80 * 90 : -1));
        }
    }
}

void writeTables(TsWriter& w, const std::vector<PmtStream>& streams, uint16_t pcrPid = VIDEO, uint8_t version = 0,
                 const std::vector<Descriptor>& programDescriptors = {}, uint16_t program = 1)
{
    // The PAT comes first because it tells on which PID the program's PMT is found. The version
    // argument applies to the PMT only; tests that need a newer PAT write that section themselves.
    w.section(0, patSection({{program, PMT_PID}}));
    w.section(PMT_PID, pmtSection(program, pcrPid, streams, version, programDescriptors));
}

// With the default 2000 ms, each of the two tracks has 50 PES packets, due at 0, 40, ... 1960 ms.
Bytes simpleStream(int durationMs = 2000)
{
    TsWriter w;
    writeTables(w, {H264, AAC});
    writeSpan(w, {video(), audio()}, VIDEO, 0, durationMs);
    return w.bytes;
}

class TsDemuxElement : public ::testing::Test
{
};

} // namespace

TEST_F(TsDemuxElement, IsOurElementWithItsProperties)
{
    registerDemux();
    GstElement* element = gst_element_factory_make("tsdemux", nullptr);
    ASSERT_NE(element, nullptr);
    // The factory returns a floating reference. Sinking it makes the test the owner, so that the
    // unref at the end releases the element.
    gst_object_ref_sink(element);
    // The type name tells this element from another one registered under the same factory name
    // "tsdemux".
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(element), "PelloroGstTSDemux");
    GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(gst_element_get_factory(element)));
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(gst_plugin_get_name(plugin), "mpegtsdemux2");
    gst_object_unref(plugin);
    // The variables start with the opposite of the expected defaults, so a property that is not
    // read back fails the test instead of passing by luck.
    gint program = 0;
    gboolean stats = TRUE, privateSections = FALSE;
    g_object_get(element, "program-number", &program, "emit-stats", &stats, "parse-private-sections",
                 &privateSections, nullptr);
    EXPECT_EQ(program, -1);
    EXPECT_FALSE(stats);
    EXPECT_TRUE(privateSections);
    gst_object_unref(element);
}

// Puts one stream of each kind on the EXTRA PID next to an H.264 stream and checks the pad name,
// caps, language and sparse flag that result. The H.264 stream gives the program a pad even where
// the case itself expects none, so those runs can still reach the end of the stream.
TEST_F(TsDemuxElement, StreamTypesAndDescriptorsGivePadsAndCaps)
{
    const Descriptor ac3{0x6A, {0x00}};
    const Descriptor eac3{0x7A, {0x00}};
    // The three-letter language code at the front is expected on the pad as the two-letter code:
    // "fra" becomes "fr", just as "deu" becomes "de" for the audio case below.
    const Descriptor dvbSubtitles{0x59, {'f', 'r', 'a', 0x10, 0x00, 0x01, 0x00, 0x01}};
    const Descriptor german{0x0A, {'d', 'e', 'u', 0x00}};
    struct Case
    {
        const char* name;
        PmtStream stream;
        std::vector<Descriptor> programDescriptors;
        const char* pad; // nullptr: no pad
        // Only the beginning of the caps string; further fields may follow it.
        const char* caps;
        const char* language;
        bool sparse;
    };
    // Several cases share a stream type and differ only in descriptors. Type 0x81 is AC-3 by
    // default and E-AC-3 with descriptor 0x7A; in a program registered as HDMV it is E-AC-3 unless
    // descriptor 0x81 is there, which makes it AC-3. A change to how one type is mapped therefore
    // has to keep the order in which the registrations and descriptors are looked at.
    const Case cases[] = {
        {"private data with an AC-3 descriptor", {0x06, EXTRA, {ac3}}, {}, "audio_0102", "audio/x-ac3", "", false},
        {"private data with an E-AC-3 descriptor", {0x06, EXTRA, {eac3}}, {}, "audio_0102", "audio/x-eac3", "", false},
        {"DVB subtitles", {0x06, EXTRA, {dvbSubtitles}}, {}, "private_0102", "subpicture/x-dvb", "fr", true},
        {"private DTS", {0x06, EXTRA, {registration("DTS2")}}, {}, "private_0102", "audio/x-dts", "", false},
        {"SMPTE 302M", {0x06, EXTRA, {registration("BSSD")}}, {}, "audio_0102", "audio/x-smpte-302m", "", false},
        {"private HEVC", {0x06, EXTRA, {registration("HEVC")}}, {}, "video_0102", "video/x-h265", "", false},
        {"private data without descriptor", {0x06, EXTRA, {}}, {}, nullptr, "", "", false},
        {"MPEG-1 video", {0x01, EXTRA, {}}, {}, "video_0102", "video/mpeg, mpegversion=(int)1", "", false},
        {"MPEG-2 video", {0x02, EXTRA, {}}, {}, "video_0102", "video/mpeg, mpegversion=(int)2", "", false},
        {"MPEG-4 video", {0x10, EXTRA, {}}, {}, "video_0102", "video/mpeg, mpegversion=(int)4", "", false},
        {"MPEG audio", {0x03, EXTRA, {}}, {}, "audio_0102", "audio/mpeg, mpegversion=(int)1", "", false},
        {"MPEG audio in a TSHV program", {0x04, EXTRA, {}}, {registration("TSHV")}, "audio_0102",
         "audio/mpeg, mpegversion=(int)1, layer=(int)2", "", false},
        {"ADTS with a language", {0x0F, EXTRA, {german}}, {}, "audio_0102",
         "audio/mpeg, mpegversion=(int)2, stream-format=(string)adts", "de", false},
        {"LOAS", {0x11, EXTRA, {}}, {}, "audio_0102", "audio/mpeg, mpegversion=(int)4, stream-format=(string)loas", "",
         false},
        {"H.265", {0x24, EXTRA, {}}, {}, "video_0102", "video/x-h265, stream-format=(string)byte-stream", "", false},
        {"ATSC AC-3", {0x81, EXTRA, {}}, {}, "audio_0102", "audio/x-ac3", "", false},
        {"ATSC E-AC-3", {0x81, EXTRA, {eac3}}, {}, "audio_0102", "audio/x-eac3", "", false},
        {"DTS", {0x8A, EXTRA, {}}, {}, "audio_0102", "audio/x-dts", "", false},
        {"LPCM", {0x8B, EXTRA, {}}, {}, "audio_0102", "audio/x-lpcm", "", false},
        {"VC-1", {0xEA, EXTRA, {}}, {}, "video_0102", "video/x-wmv, wmvversion=(int)3, format=(string)WVC1", "", false},
        {"Dirac", {0xD1, EXTRA, {registration("drac")}}, {}, "video_0102", "video/x-dirac", "", false},
        {"0xD1 without Dirac registration", {0xD1, EXTRA, {}}, {}, nullptr, "", "", false},
        {"0xA0", {0xA0, EXTRA, {}}, {}, nullptr, "", "", false},
        {"private sections", {0x05, EXTRA, {}}, {}, nullptr, "", "", false},
        {"HDMV LPCM", {0x80, EXTRA, {}}, {registration("HDMV")}, "audio_0102", "audio/x-private-ts-lpcm", "", false},
        {"HDMV AC-3", {0x81, EXTRA, {{0x81, {0x08, 0x00, 0x00}}}}, {registration("HDMV")}, "audio_0102", "audio/x-ac3",
         "", false},
        {"HDMV E-AC-3", {0x81, EXTRA, {}}, {registration("HDMV")}, "audio_0102", "audio/x-eac3", "", false},
        {"HDMV DTS-HD", {0x86, EXTRA, {}}, {registration("HDMV")}, "audio_0102", "audio/x-dts", "", false},
        {"HDMV TrueHD", {0x83, EXTRA, {}}, {registration("HDMV")}, "audio_0102", "audio/x-true-hd", "", false},
        {"HDMV E-AC-3 secondary", {0x87, EXTRA, {}}, {registration("HDMV")}, "audio_0102", "audio/x-eac3", "", false},
        {"HDMV PGS", {0x90, EXTRA, {}}, {registration("HDMV")}, "subpicture_0102", "subpicture/x-pgs", "", true},
        {"HDMV MPEG-2 video", {0x02, EXTRA, {}}, {registration("HDMV")}, "video_0102", "video/mpeg", "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TsWriter w;
        writeTables(w, {H264, c.stream}, VIDEO, 0, c.programDescriptors);
        // The PES stream id is 0xBD in every case, whatever the codec, so the pad kind has to come
        // from the PMT. A period of 200 ms within 600 ms gives packets at 0, 200 and 400 ms, the
        // three buffers expected below.
        writeSpan(w, {video(), Track{EXTRA, 0xBD, 200}}, VIDEO, 0, 600);
        DemuxRun run(w.bytes);
        ASSERT_TRUE(run.run());
        EXPECT_TRUE(run.hasPad("video_0100"));
        EXPECT_EQ(run.pad("video_0100").codec, "H.264");
        if (!c.pad)
        {
            // The single event is the adding of the video pad: the unsupported stream must not
            // show up under another name either.
            EXPECT_EQ(run.padEventList().size(), 1u);
            continue;
        }
        ASSERT_TRUE(run.hasPad(c.pad));
        const PadRecord pad = run.pad(c.pad);
        // rfind with position 0 matches only at the start of the string, so this is a prefix test.
        EXPECT_EQ(pad.caps.rfind(c.caps, 0), 0u) << pad.caps;
        EXPECT_EQ(pad.languageCode, c.language);
        EXPECT_EQ((pad.streamFlags & GST_STREAM_FLAG_SPARSE) != 0, c.sparse);
        // Pads of one program share a group id, which marks them as streams that play together.
        EXPECT_EQ(pad.groupId, run.pad("video_0100").groupId);
        EXPECT_EQ(pad.buffers.size(), 3u);
    }
}

// Type 0x06 without a descriptor normally gives no pad, as the case table above shows. This pair
// of program number and PID is the exception. PID 3401 is 0x0d49 in the pad name.
TEST_F(TsDemuxElement, BroadcasterH264WithoutDescriptorIsKnownByProgramAndPid)
{
    TsWriter w;
    w.section(0, patSection({{10510, PMT_PID}}));
    w.section(PMT_PID, pmtSection(10510, 3401, {{0x06, 3401, {}}}));
    writeSpan(w, {Track{3401, 0xE0, 40}}, 3401, 0, 400);
    DemuxRun run(w.bytes);
    ASSERT_TRUE(run.run());
    EXPECT_EQ(run.pad("video_0d49").caps.rfind("video/x-h264", 0), 0u);
}

// A sparse stream must not hold up the others: its pad appears without waiting for its own first
// data, and gap events stand in for the missing buffers.
TEST_F(TsDemuxElement, SubtitlePadJoinsTheLastMediaPadAndGetsGaps)
{
    const PmtStream subtitles{0x06, EXTRA, {{0x59, {'e', 'n', 'g', 0x10, 0x00, 0x01, 0x00, 0x01}}}};
    TsWriter w;
    writeTables(w, {H264, AAC, subtitles});
    // Audio starts 3 s after the video; the one subtitle comes at 5 s.
    writeSpan(w, {video(), audio(3000), Track{EXTRA, 0xBD, 10000, 5000, 100}}, VIDEO, 0, 8000);
    DemuxRun run(w.bytes);
    ASSERT_TRUE(run.run());

    EXPECT_EQ(run.padEventList(),
              (std::vector<std::string>{"added video_0100", "added audio_0101", "added private_0102"}));
    const PadRecord subtitle = run.pad("private_0102");
    ASSERT_EQ(subtitle.buffers.size(), 1u);
    EXPECT_EQ(subtitle.buffers[0].pts, outputTime(5000));
    ASSERT_FALSE(subtitle.gaps.empty());
    EXPECT_EQ(subtitle.sequence.front(), "segment");
    // The gaps reach back to the start of the video segment, although the first subtitle packet
    // comes only at 5 s.
    EXPECT_EQ(subtitle.gaps.front().first, run.pad("video_0100").segments.front().start);
    GstClockTime position = subtitle.gaps.front().first;
    // Walks the gaps as one chain: each must begin where the one before ended. The only break
    // allowed is at 5500 ms, the output time of the subtitle buffer, which advances the position
    // without a gap event.
    for (const auto& gap : subtitle.gaps)
    {
        if (gap.first != position)
        {
            // The buffer moved the position.
            EXPECT_EQ(gap.first, outputTime(5000));
        }
        EXPECT_GT(gap.second, 0u);
        EXPECT_LE(gap.second, GST_SECOND);
        position = gap.first + gap.second;
    }
    // The subtitle stream is kept within a second of the media.
    const GstClockTime lastVideo = run.pad("video_0100").buffers.back().pts;
    // The last video PES is due at 7960 ms and comes out at 8460 ms. The chain must therefore end
    // at 7420 ms or later, which is one second plus one frame period behind, but still before 8460
    // ms.
    EXPECT_GE(position + GST_SECOND, lastVideo - 40 * GST_MSECOND);
    EXPECT_LT(position, lastVideo);
}

// With two programs in the PAT, -1 leaves the choice to the demuxer, which takes the first one
// listed; a program number picks that program. The pads of the other program must not appear.
TEST_F(TsDemuxElement, OneProgramIsDemuxed)
{
    struct Case
    {
        int requested;
        std::vector<std::string> pads;
    };
    for (const Case& c : {Case{-1, {"added video_0100"}}, Case{2, {"added video_0200"}}})
    {
        SCOPED_TRACE(c.requested);
        TsWriter w;
        w.section(0, patSection({{1, PMT_PID}, {2, PMT_PID + 1}}));
        w.section(PMT_PID, pmtSection(1, VIDEO, {H264}));
        w.section(PMT_PID + 1, pmtSection(2, 0x200, {{0x1B, 0x200, {}}}));
        writeSpan(w, {video(), Track{0x200, 0xE0, 40}}, VIDEO, 0, 400);
        // An empty track list writes PCRs only. This gives program 2 its clock on its own PCR PID,
        // starting again at 1000 ms, after the PES packets of both programs.
        writeSpan(w, {}, 0x200, 0, 400);
        DemuxRun run(w.bytes);
        g_object_set(run.demux, "program-number", c.requested, nullptr);
        ASSERT_TRUE(run.run());
        EXPECT_EQ(run.padEventList(), c.pads);
    }
}

// Breaks the continuity counter inside one PES on both tracks. The video PES is still delivered
// while the audio PES is thrown away.
TEST_F(TsDemuxElement, ContinuityJumpDropsTheAudioPesButNotTheVideoPes)
{
    TsWriter w;
    writeTables(w, {H264, AAC});
    const std::vector<Track> tracks = {video(), audio()};
    writeSpan(w, tracks, VIDEO, 0, 200);
    // The PES packets due at 200 ms lose their second transport packet's counter.
    for (const Track& track : tracks)
    {
        const Bytes pes = pesPacket(track.streamId, payload(track.size, 20), (PCR_START_MS + PTS_DELAY_MS + 200) * 90);
        // 184 bytes is the most a 188-byte packet can carry after its 4-byte header. With a
        // 400-byte payload behind the PES header, the PES needs three packets, so the jump falls
        // in its middle.
        w.packet(track.pid, true, Bytes(pes.begin(), pes.begin() + 184));
        w.skipContinuity(track.pid, 3);
        w.packet(track.pid, false, Bytes(pes.begin() + 184, pes.begin() + 368));
        Bytes rest(pes.begin() + 368, pes.end());
        w.packet(track.pid, false, rest);
    }
    // Starts at 210 ms so that the PES due at 200 ms, written by hand above, is not written twice.
    // The next ones are due at 240 ms.
    writeSpan(w, tracks, VIDEO, 210, 400);
    DemuxRun run(w.bytes);
    ASSERT_TRUE(run.run());

    const PadRecord videoPad = run.pad("video_0100");
    const PadRecord audioPad = run.pad("audio_0101");
    // Five packets up to 160 ms, the damaged one and four from 240 ms make ten. The damaged one
    // has index 5 and number 20. No payload byte was left out, only the counter jumped, so its
    // size is still 400.
    ASSERT_EQ(videoPad.buffers.size(), 10u);
    EXPECT_EQ(payloadNumber(videoPad.buffers[5].bytes), 20);
    EXPECT_EQ(videoPad.buffers[5].bytes.size(), 400u);
    ASSERT_EQ(audioPad.buffers.size(), 9u);
    for (const BufferRecord& b : audioPad.buffers)
        EXPECT_NE(payloadNumber(b.bytes), 20);
}

TEST_F(TsDemuxElement, TimestampsOfPesPackets)
{
    TsWriter w;
    writeTables(w, {H264});
    // Only the first PES carries a PCR, which reads 1000 ms; for the others -1 means none.
    // Timestamps are therefore turned into output times against that one start.
    const auto pes = [&](int n, int64_t pts, int64_t dts) {
        w.pes(VIDEO, pesPacket(0xE0, payload(300, n), pts, dts), n == 0 ? PCR_START_MS * 27000 : -1);
    };
    const int64_t base = (PCR_START_MS + PTS_DELAY_MS) * 90;
    pes(0, -1, -1);                      // before any timestamp: dropped
    pes(1, base, -1);                    // PTS only: DTS = PTS
    pes(2, base + 3600, base);           // DTS before PTS: kept
    // The DTS lies 82800 ticks, or 920 ms, after the PTS, which cannot be a decoding order. The
    // buffer itself is kept and gets its PTS as DTS, as the expected values show.
    pes(3, base + 7200, base + 90000);   // DTS after PTS: dropped
    pes(4, -1, -1);                      // after a timestamp: pushed without one
    pes(5, base + 10800, base + 7200);
    writeSpan(w, {}, VIDEO, 0, 400);
    DemuxRun run(w.bytes);
    ASSERT_TRUE(run.run());

    const PadRecord pad = run.pad("video_0100");
    ASSERT_EQ(pad.buffers.size(), 5u);
    struct Expected
    {
        int n;
        GstClockTime pts;
        GstClockTime dts;
    };
    // In ticks of 90 kHz, 3600 is 40 ms, so the offsets 3600, 7200 and 10800 above become 40, 80
    // and 120 ms here.
    const GstClockTime t0 = outputTime(0);
    const Expected expected[] = {
        {1, t0, t0},
        {2, t0 + 40 * GST_MSECOND, t0},
        {3, t0 + 80 * GST_MSECOND, t0 + 80 * GST_MSECOND},
        {4, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE},
        {5, t0 + 120 * GST_MSECOND, t0 + 80 * GST_MSECOND},
    };
    for (size_t i = 0; i < 5; i++)
    {
        SCOPED_TRACE(expected[i].n);
        EXPECT_EQ(payloadNumber(pad.buffers[i].bytes), expected[i].n);
        EXPECT_EQ(pad.buffers[i].pts, expected[i].pts);
        EXPECT_EQ(pad.buffers[i].dts, expected[i].dts);
    }
    ASSERT_EQ(pad.segments.size(), 1u);
    EXPECT_EQ(pad.segments[0].format, GST_FORMAT_TIME);
    // The segment starts at the first timestamp pushed, 500 ms, and not at zero.
    EXPECT_EQ(pad.segments[0].start, t0);
}

// Without a length in its header, a PES can only be closed by the start of the next one on the
// same PID, or by the end of the stream for the last one. The sizes differ by one byte each, so a
// lost, merged or cut packet shows up in the comparison.
TEST_F(TsDemuxElement, UnboundedPesIsPushedAtTheNextStart)
{
    TsWriter w;
    writeTables(w, {H264});
    for (int n = 0; n < 5; n++)
        w.pes(VIDEO,
              pesPacket(0xE0, payload(10000 + n, n), (PCR_START_MS + PTS_DELAY_MS + 40 * n) * 90, -1, false),
              (PCR_START_MS + 40 * n) * 27000);
    writeSpan(w, {}, VIDEO, 200, 400);
    DemuxRun run(w.bytes);
    ASSERT_TRUE(run.run());
    const PadRecord pad = run.pad("video_0100");
    // The last one is pushed at the end of the stream.
    ASSERT_EQ(pad.buffers.size(), 5u);
    for (int n = 0; n < 5; n++)
        EXPECT_EQ(pad.buffers[n].bytes.size(), size_t(10000 + n));
}

TEST_F(TsDemuxElement, PmtUpdateAddsAPadAndRemovesNone)
{
    const PmtStream ac3{0x06, EXTRA, {{0x6A, {0x00}}}};
    TsWriter w;
    writeTables(w, {H264, AAC});
    writeSpan(w, {video(), audio()}, VIDEO, 0, 1000);
    // The higher version number marks this PMT as a new one. Its PCR PID is unchanged, so the
    // program is updated in place and the existing pads stay.
    w.section(PMT_PID, pmtSection(1, VIDEO, {H264, AAC, ac3}, 1));
    writeSpan(w, {video(), audio(), Track{EXTRA, 0xBD, 40, 1000}}, VIDEO, 1000, 2000);
    DemuxRun run(w.bytes);
    ASSERT_TRUE(run.run());

    EXPECT_EQ(run.padEventList(),
              (std::vector<std::string>{"added video_0100", "added audio_0101", "added audio_0102"}));
    EXPECT_EQ(run.pad("audio_0102").caps, "audio/x-ac3");
    // The added stream is due from 1000 to 1960 ms, 25 packets. The video runs through the update
    // without loss: 50 packets over 2000 ms.
    EXPECT_EQ(run.pad("audio_0102").buffers.size(), 25u);
    EXPECT_EQ(run.pad("video_0100").buffers.size(), 50u);
    EXPECT_TRUE(run.pad("audio_0102").eos);
}

// Unlike an added stream, a moved PCR PID makes the demuxer drop the program and build a new one,
// so pads with the same names are removed and added again. The later PAT lists the same program
// and must not cause another round.
TEST_F(TsDemuxElement, PcrPidChangeReplacesTheProgramAndALaterPatKeepsIt)
{
    TsWriter w;
    writeTables(w, {H264, AAC});
    writeSpan(w, {video(), audio()}, VIDEO, 0, 1000);
    w.section(PMT_PID, pmtSection(1, AUDIO, {H264, AAC}, 1));
    writeSpan(w, {video(), audio()}, AUDIO, 1000, 2000);
    // A new PAT version listing the same program.
    w.section(0, patSection({{1, PMT_PID}}, 1));
    writeSpan(w, {video(), audio()}, AUDIO, 2000, 3000);
    DemuxRun run(w.bytes);
    ASSERT_TRUE(run.run());

    EXPECT_EQ(run.padEventList(),
              (std::vector<std::string>{"added video_0100", "added audio_0101", "removed video_0100",
                                        "removed audio_0101", "added video_0100", "added audio_0101"}));
    // The pads of the new program carry the rest of the stream.
    const PadRecord videoPad = run.pad("video_0100");
    // The record covers the second pad of this name only: packets due from 1000 to 2960 ms, which
    // is 50 out of the 75 written, with numbers 100 to 296.
    ASSERT_EQ(videoPad.buffers.size(), 50u);
    EXPECT_EQ(payloadNumber(videoPad.buffers.front().bytes), 100);
    EXPECT_EQ(payloadNumber(videoPad.buffers.back().bytes), 296);
    EXPECT_TRUE(videoPad.eos);
}

TEST_F(TsDemuxElement, PatDroppingTheProgramRemovesItUntilItComesBack)
{
    TsWriter w;
    writeTables(w, {H264});
    writeSpan(w, {video()}, VIDEO, 0, 500);
    w.section(0, patSection({}, 1));
    // These packets belong to no listed program and must not be delivered later. That is why the
    // first buffer of the returning pad is the one due at 1000 ms, with the timestamp 1500 ms.
    writeSpan(w, {video()}, VIDEO, 500, 1000);
    // The program returns with the PMT it had: it is read again.
    w.section(0, patSection({{1, PMT_PID}}, 2));
    w.section(PMT_PID, pmtSection(1, VIDEO, {H264}, 0));
    writeSpan(w, {video()}, VIDEO, 1000, 1500);
    DemuxRun run(w.bytes);
    ASSERT_TRUE(run.run());

    EXPECT_EQ(run.padEventList(),
              (std::vector<std::string>{"added video_0100", "removed video_0100", "added video_0100"}));
    const PadRecord pad = run.pad("video_0100");
    ASSERT_FALSE(pad.buffers.empty());
    EXPECT_EQ(pad.buffers.front().pts, outputTime(1000));
}

// A stream that came with a PMT update has to be removed together with the streams the program
// started with. If it stayed behind, its pad name would still be taken when the program returns.
TEST_F(TsDemuxElement, StreamsAddedByAPmtUpdateLeaveWithTheirProgram)
{
    TsWriter w;
    writeTables(w, {H264});
    writeSpan(w, {video()}, VIDEO, 0, 500);
    w.section(PMT_PID, pmtSection(1, VIDEO, {H264, AAC}, 1));
    writeSpan(w, {video(), audio()}, VIDEO, 500, 1000);
    w.section(0, patSection({}, 1));
    w.section(0, patSection({{1, PMT_PID}}, 2));
    w.section(PMT_PID, pmtSection(1, VIDEO, {H264, AAC}, 1));
    writeSpan(w, {video(), audio()}, VIDEO, 1000, 1500);
    DemuxRun run(w.bytes);
    ASSERT_TRUE(run.run());

    EXPECT_EQ(run.padEventList(),
              (std::vector<std::string>{"added video_0100", "added audio_0101", "removed video_0100",
                                        "removed audio_0101", "added video_0100", "added audio_0101"}));
    // Audio due from 1000 to 1480 ms in steps of 40 gives 13 packets; the ones on the earlier pad
    // are not counted.
    EXPECT_EQ(run.pad("audio_0101").buffers.size(), 13u);
}

TEST_F(TsDemuxElement, StatisticsAndSectionsReachTheBus)
{
    TsWriter w;
    writeTables(w, {H264});
    Track timed = video(100);
    timed.withDts = true;
    writeSpan(w, {timed}, VIDEO, 0, 500);
    DemuxRun run(w.bytes);
    g_object_set(run.demux, "emit-stats", TRUE, nullptr);
    ASSERT_TRUE(run.run());

    // Statistics arrive as one structure per observation, holding a PTS or a DTS; those with
    // neither are passed over. Offsets must be multiples of 188 because they point at the start of
    // a packet.
    std::vector<guint64> pts, dts;
    for (GstStructure* s : run.statistics)
    {
        guint pid = 0;
        guint64 offset = 0, value = 0;
        EXPECT_TRUE(gst_structure_get_uint(s, "pid", &pid));
        EXPECT_EQ(pid, VIDEO);
        EXPECT_TRUE(gst_structure_get_uint64(s, "offset", &offset));
        EXPECT_EQ(offset % 188, 0u);
        if (gst_structure_get_uint64(s, "pts", &value))
            pts.push_back(value);
        else if (gst_structure_get_uint64(s, "dts", &value))
            dts.push_back(value);
    }
    ASSERT_EQ(pts.size(), 5u);
    ASSERT_EQ(dts.size(), 5u);
    // The values are the raw 90 kHz counts from the stream, not output times: 135000 for the first
    // PTS and 127800 for the DTS 80 ms before it.
    EXPECT_EQ(pts[0], guint64((PCR_START_MS + PTS_DELAY_MS) * 90));
    EXPECT_EQ(dts[0], pts[0] - 80 * 90);

    // Table id 0x00 is the PAT and 0x02 the PMT.
    EXPECT_NE(std::find(run.sectionTables.begin(), run.sectionTables.end(), 0x00), run.sectionTables.end());
    EXPECT_NE(std::find(run.sectionTables.begin(), run.sectionTables.end(), 0x02), run.sectionTables.end());
}

TEST_F(TsDemuxElement, PullModeScanEndsOnShortAndBrokenFiles)
{
    // Three PCRs in a few KB: fewer than the scan looks for, in one read.
    TsWriter small;
    writeTables(small, {H264});
    // One PCR every 200 ms over 600 ms gives the three PCRs, and the video period of 200 ms gives
    // the three buffers expected below.
    writeSpan(small, {video(200)}, VIDEO, 0, 600, 200);

    // About 100 KB whose PCRs all lie in its first 10 KB: the backward search for a later
    // PCR reaches the start of the file.
    TsWriter early;
    writeTables(early, {H264});
    writeSpan(early, {video(200)}, VIDEO, 0, 600, 200);
    // PID 0x1FFF carries null packets, which belong to no program. 500 of them add 94000 bytes
    // without a PCR.
    for (int i = 0; i < 500; i++)
        early.packet(0x1FFF, false, Bytes(184, 0xFF));

    TsWriter noPcr;
    writeTables(noPcr, {H264});
    writeSpan(noPcr, {video()}, VIDEO, 0, 400, 0);

    struct Case
    {
        const char* name;
        Bytes bytes;
        size_t buffers;
        const char* error; // nullptr: plays to the end
    };
    const Case cases[] = {
        {"a few KB with three PCRs", small.bytes, 3, nullptr},
        {"PCRs only at the start", early.bytes, 3, nullptr},
        {"no PCR at all", noPcr.bytes, 0, "stream stopped, reason error"},
        {"an empty file", Bytes(), 0, "No program activated before EOS"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DemuxRun run(c.bytes);
        const bool ended = run.run();
        if (!c.error)
        {
            EXPECT_TRUE(ended);
            EXPECT_TRUE(run.errors.empty()) << run.errors.front();
        }
        else
        {
            ASSERT_EQ(run.errors.size(), 1u);
            EXPECT_NE(run.errors[0].find("Internal data stream error."), std::string::npos);
            EXPECT_NE(run.errors[0].find(c.error), std::string::npos) << run.errors[0];
        }
        // Holds for the failing cases too: they must not have delivered any data before the error.
        // The stream without PCRs does contain ten video packets, and none comes out.
        EXPECT_EQ(run.pad("video_0100").buffers.size(), c.buffers);
    }
}

// Uses the pull run as the reference for the push run. Timestamps and bytes have to agree although
// push mode cannot look ahead in the file.
TEST_F(TsDemuxElement, PushModeGivesTheSameBuffersAndRemovesThePadsAtTheEnd)
{
    const Bytes stream = simpleStream();
    DemuxRun pull(stream, DemuxRun::Pull);
    ASSERT_TRUE(pull.run());
    DemuxRun push(stream, DemuxRun::Push);
    ASSERT_TRUE(push.run());

    for (const char* name : {"video_0100", "audio_0101"})
    {
        SCOPED_TRACE(name);
        const PadRecord a = pull.pad(name), b = push.pad(name);
        ASSERT_EQ(a.buffers.size(), 50u);
        ASSERT_EQ(b.buffers.size(), a.buffers.size());
        for (size_t i = 0; i < a.buffers.size(); i++)
        {
            EXPECT_EQ(b.buffers[i].pts, a.buffers[i].pts);
            EXPECT_EQ(b.buffers[i].dts, a.buffers[i].dts);
            EXPECT_EQ(b.buffers[i].bytes, a.buffers[i].bytes);
        }
        EXPECT_TRUE(b.eos);
    }
    // The programs end right after the end of stream is on its way.
    EXPECT_TRUE(PelloroTest::waitUntil([&] {
        const std::vector<std::string> events = push.padEventList();
        return std::find(events.begin(), events.end(), "removed video_0100") != events.end();
    }));
}

TEST_F(TsDemuxElement, SourcePadsAnswerQueries)
{
    DemuxRun run(simpleStream(4000));
    ASSERT_TRUE(run.run());
    // In this run the pads outlive the end of the stream, so they can still be queried. The call
    // returns a reference, released at the end of the test.
    GstPad* pad = gst_element_get_static_pad(run.demux, "video_0100");
    ASSERT_NE(pad, nullptr);

    // The PCRs span 3.96 s; the file's last bytes carry a little more.
    gint64 duration = -1;
    // The packets run from 0 to 3960 ms. The margin up to 4100 ms leaves room for an estimate that
    // includes the bytes after the last PCR.
    ASSERT_TRUE(gst_pad_query_duration(pad, GST_FORMAT_TIME, &duration));
    EXPECT_GE(duration, gint64(3960 * GST_MSECOND));
    EXPECT_LT(duration, gint64(4100 * GST_MSECOND));
    EXPECT_FALSE(gst_pad_query_duration(pad, GST_FORMAT_BYTES, &duration));

    GstQuery* seeking = gst_query_new_seeking(GST_FORMAT_TIME);
    ASSERT_TRUE(gst_pad_query(pad, seeking));
    gboolean seekable = FALSE;
    gst_query_parse_seeking(seeking, nullptr, &seekable, nullptr, nullptr);
    EXPECT_TRUE(seekable);
    gst_query_unref(seeking);
    seeking = gst_query_new_seeking(GST_FORMAT_BYTES);
    EXPECT_FALSE(gst_pad_query(pad, seeking));
    gst_query_unref(seeking);

    GstQuery* segment = gst_query_new_segment(GST_FORMAT_TIME);
    ASSERT_TRUE(gst_pad_query(pad, segment));
    GstFormat format = GST_FORMAT_UNDEFINED;
    gint64 start = -1;
    gst_query_parse_segment(segment, nullptr, &format, &start, nullptr);
    EXPECT_EQ(format, GST_FORMAT_TIME);
    EXPECT_EQ(start, gint64(outputTime(0)));
    gst_query_unref(segment);

    GstQuery* latency = gst_query_new_latency();
    ASSERT_TRUE(gst_pad_query(pad, latency));
    // Starts as TRUE so that a latency answer which leaves the value alone would fail the check.
    gboolean live = TRUE;
    gst_query_parse_latency(latency, &live, nullptr, nullptr);
    EXPECT_FALSE(live);
    gst_query_unref(latency);
    gst_object_unref(pad);
}

// A flushing seek that is turned down must not leave the pads downstream flushing, since they
// would refuse data from then on. Either no flush begins, or the one begun is ended.
TEST_F(TsDemuxElement, RefusedSeeksStillEndTheirFlush)
{
    DemuxRun run(simpleStream());
    ASSERT_TRUE(run.run());
    GstPad* pad = gst_element_get_static_pad(run.demux, "video_0100");
    ASSERT_NE(pad, nullptr);

    // A byte seek is not ours to handle: nothing is flushed.
    EXPECT_FALSE(gst_pad_send_event(pad, gst_event_new_seek(1.0, GST_FORMAT_BYTES, GST_SEEK_FLAG_FLUSH,
                                                            GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, -1)));
    std::vector<std::string> sequence = run.pad("video_0100").sequence;
    EXPECT_EQ(std::count(sequence.begin(), sequence.end(), "flush-start"), 0);

    // Segment seeks are refused after the flush has begun; it is ended all the same.
    EXPECT_FALSE(gst_pad_send_event(pad, gst_event_new_seek(1.0, GST_FORMAT_TIME,
                                                            GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SEGMENT),
                                                            GST_SEEK_TYPE_SET, 0, GST_SEEK_TYPE_NONE, -1)));
    sequence = run.pad("video_0100").sequence;
    const auto start = std::find(sequence.begin(), sequence.end(), "flush-start");
    ASSERT_NE(start, sequence.end());
    // The search begins at the flush-start, so a flush-stop recorded earlier would not satisfy it.
    EXPECT_NE(std::find(start, sequence.end(), "flush-stop"), sequence.end());
    gst_object_unref(pad);
}

TEST_F(TsDemuxElement, PlaysAgainAfterGoingBackToReady)
{
    DemuxRun run(simpleStream());
    ASSERT_TRUE(run.run());
    ASSERT_EQ(gst_element_set_state(run.pipeline, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    run.removeSinks();
    ASSERT_TRUE(run.run()) << (run.errors.empty() ? "" : run.errors[0]);
    // The pad list runs on over both plays. The removals in the middle belong to the step back to
    // READY, before the second play adds the pads anew.
    EXPECT_EQ(run.padEventList(),
              (std::vector<std::string>{"added video_0100", "added audio_0101", "removed video_0100",
                                        "removed audio_0101", "added video_0100", "added audio_0101"}));
}

TEST_F(TsDemuxElement, KeyFrameTestsFindIdrSpsAndSequenceHeaders)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        bool h264;
        bool mpeg2;
    };
    // For H.264 the low five bits of the byte after the start code give the NAL type: 0x65 is 5
    // (IDR), 0x67 and 0x07 are 7 (SPS), 0x41 is 1 (non-IDR). The upper bits must not influence the
    // result. A start code that ends the data has no type byte behind it, so both tests have to
    // answer no without reading past the end.
    const Case cases[] = {
        {"IDR slice", {0, 0, 0, 1, 0x65, 0x88}, true, false},
        {"SPS", {0, 0, 1, 0x67, 0x42, 0x00}, true, false},
        {"SPS with nal_ref_idc 0", {0, 0, 1, 0x07, 0x42}, true, false},
        {"non-IDR slice", {0, 0, 0, 1, 0x41, 0x9A}, false, false},
        {"PPS and SEI", {0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x06, 0x05}, false, false},
        {"IDR after an access unit delimiter", {0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x65, 0xB8}, true, false},
        {"start code in the last three bytes", {0x12, 0, 0, 1}, false, false},
        {"sequence header", {0, 0, 1, 0xB3, 0x14, 0x00}, false, true},
        {"picture start", {0, 0, 1, 0x00, 0x0F, 0xFF}, false, false},
        {"empty", {}, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bool(check_keyframe_h264(c.bytes.data(), c.bytes.size())), c.h264);
        EXPECT_EQ(bool(check_keyframe_mpeg2(c.bytes.data(), c.bytes.size())), c.mpeg2);
    }
}

namespace {

// 10 s of video PES every 40 ms; those due at whole seconds hold keyFrame, the others other,
// behind 00 00 00 01 at codeAt in the payload (from 167 on it spans the first two packets). Audio
// beside it, the PCR on the video PID.
Bytes keyFrameStream(uint8_t streamType, uint8_t keyFrame, uint8_t other, size_t codeAt = 2)
{
    TsWriter w;
    writeTables(w, {PmtStream{streamType, VIDEO, {}}, AAC});
    for (int t = 0; t < 10000; t += 10)
    {
        if (t % 40 == 0)
            w.pcrOnly(VIDEO, (PCR_START_MS + t) * 27000);
        const int64_t pts = (PCR_START_MS + PTS_DELAY_MS + t) * 90;
        if (t % 40 == 0)
        {
            Bytes p = payload(400, t / 10);
            // Whole seconds fall on the 40 ms grid (1000 / 40 = 25), so every 25th video PES is a
            // key frame. codeAt must be at least 2, or the code would overwrite the payload
            // number.
            const Bytes code = {0, 0, 0, 1, t % 1000 == 0 ? keyFrame : other};
            std::copy(code.begin(), code.end(), p.begin() + codeAt);
            w.pes(VIDEO, pesPacket(0xE0, p, pts));
        }
        // Audio lies 20 ms beside the video, so its packets come between two video packets.
        if (t % 40 == 20)
            w.pes(AUDIO, pesPacket(0xC0, payload(300, t / 10), pts));
    }
    return w.bytes;
}

// The stop position stays unset, so the seek plays to the end of the stream.
GstEvent* timeSeek(double rate, GstSeekFlags flags, GstClockTime start)
{
    return gst_event_new_seek(rate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, gint64(start), GST_SEEK_TYPE_NONE, -1);
}

const GstSeekFlags FLUSH_ACCURATE = GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);

} // namespace

TEST_F(TsDemuxElement, SeeksStartAtThePesOfTheKeyFrameBeforeTheTarget)
{
    // A seek to S reads from the PCR of S - 600 ms (100 ms early, less the first PTS's 500 ms),
    // where the PES of S - 100 ms is on its way, and goes back to its key frame.
    struct Case
    {
        const char* name;
        uint8_t streamType, keyFrame, other;
        double seek;
        int expectedDueMs; // of the first video PES after the seek; -1: the one at S - 600 ms
        size_t codeAt = 2;
    };
    // A seek to 5.53 s starts at the PES due at 4930 ms and goes back to the key frame due at 4000
    // ms. The one due at 5000 ms comes out at 5.5 s, within the 100 ms margin, and is not used.
    // The last two cases split the code: the first packet holds 170 payload bytes, so at 167 the
    // 01 is in the second packet, and at 166 only the type byte is.
    const Case cases[] = {
        {"H.264 IDR", 0x1B, 0x65, 0x41, 5.53, 4000},
        {"H.264 SPS", 0x1B, 0x67, 0x01, 8.93, 8000},
        {"MPEG-2 sequence header", 0x02, 0xB3, 0x00, 3.35, 2000},
        {"H.265 is not aligned", 0x24, 0x40, 0x02, 6.53, -1},
        {"H.264 IDR start code across two packets", 0x1B, 0x65, 0x41, 5.53, 4000, 167},
        {"MPEG-2 sequence header after its start code's packet", 0x02, 0xB3, 0x00, 3.35, 2000, 166},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DemuxRun run(keyFrameStream(c.streamType, c.keyFrame, c.other, c.codeAt));
        ASSERT_TRUE(run.run());
        const size_t before = run.pad("video_0100").buffers.size();
        const size_t segmentsBefore = run.pad("video_0100").segments.size();
        ASSERT_EQ(before, 250u);
        GstPad* pad = gst_element_get_static_pad(run.demux, "video_0100");
        const GstClockTime target = GstClockTime(c.seek * GST_SECOND);
        EXPECT_TRUE(gst_pad_send_event(pad, timeSeek(1.0, FLUSH_ACCURATE, target)));
        gst_object_unref(pad);
        ASSERT_TRUE(run.waitForEnd());

        const PadRecord video = run.pad("video_0100");
        ASSERT_GT(video.buffers.size(), before);
        // Records run on across the seek, so the old count is the index of the first buffer after
        // it.
        const BufferRecord& first = video.buffers[before];
        const int due = payloadNumber(first.bytes) * 10;
        if (c.expectedDueMs >= 0)
        {
            EXPECT_EQ(due, c.expectedDueMs);
        }
        else
        {
            // For H.265 no key frame is looked for, so the first PES is simply one near the read
            // position, about 5930 ms. The tolerance would also admit the key frame due at 6000
            // ms, which the next check rules out.
            EXPECT_NEAR(due, int(c.seek * 1000) - 600, 120);
            EXPECT_NE(due % 1000, 0);
        }
        EXPECT_EQ(first.pts, outputTime(due));
        ASSERT_GT(video.segments.size(), segmentsBefore);
        // The segment starts at the exact target while the first buffer is earlier, at 4.5 s for a
        // target of 5.53 s. The buffers in between are there for decoding and lie before the
        // segment.
        EXPECT_EQ(video.segments[segmentsBefore].start, target);
        EXPECT_EQ(video.segments[segmentsBefore].time, target);
    }
}

TEST_F(TsDemuxElement, SeekEdgesEndTheStreamRefuseOrSkip)
{
    DemuxRun run(keyFrameStream(0x1B, 0x65, 0x41));
    ASSERT_TRUE(run.run());
    GstPad* pad = gst_element_get_static_pad(run.demux, "video_0100");
    ASSERT_NE(pad, nullptr);
    // Counts over the whole recording, the first play included. That is why two "eos" are expected
    // after one seek.
    auto count = [&](const char* what) {
        const std::vector<std::string> sequence = run.pad("video_0100").sequence;
        return std::count(sequence.begin(), sequence.end(), what);
    };

    // Past the end: the stream ends at once.
    size_t before = run.pad("video_0100").buffers.size();
    EXPECT_TRUE(gst_pad_send_event(pad, timeSeek(1.0, FLUSH_ACCURATE, 100 * GST_SECOND)));
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(run.pad("video_0100").buffers.size(), before);
    EXPECT_EQ(count("eos"), 2);

    // Backwards and segment seeks are refused.
    EXPECT_FALSE(gst_pad_send_event(pad, timeSeek(-1.0, GST_SEEK_FLAG_FLUSH, 0)));
    EXPECT_FALSE(gst_pad_send_event(pad, timeSeek(1.0, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SEGMENT), 0)));

    // The same seek again (same seqnum) is answered without work.
    GstEvent* seek = timeSeek(1.0, FLUSH_ACCURATE, 2 * GST_SECOND);
    // Sending the event gives it away, so its seqnum has to be read first.
    const guint32 seqnum = gst_event_get_seqnum(seek);
    EXPECT_TRUE(gst_pad_send_event(pad, seek));
    ASSERT_TRUE(run.waitForEnd());
    // Taken after the first of the two seeks has finished, so any flush the repeated one causes
    // would raise the count.
    const long flushes = count("flush-start");
    before = run.pad("video_0100").buffers.size();
    GstEvent* again = timeSeek(1.0, FLUSH_ACCURATE, 2 * GST_SECOND);
    gst_event_set_seqnum(again, seqnum);
    EXPECT_TRUE(gst_pad_send_event(pad, again));
    EXPECT_EQ(count("flush-start"), flushes);
    EXPECT_EQ(run.pad("video_0100").buffers.size(), before);
    gst_object_unref(pad);
}

TEST_F(TsDemuxElement, PushedStreamWithoutAnyDataEndsInAnError)
{
    // A PAT whose PMT never comes, nothing but stuffing, or a program whose streams never
    // carry data: no pad is ever added, so the end of the stream has nowhere to go but an
    // error.
    TsWriter patOnly;
    patOnly.section(0, patSection({{1, PMT_PID}}));
    patOnly.packet(0x1FFF, false, Bytes(184, 0xFF));
    TsWriter stuffing;
    for (int i = 0; i < 3; i++)
        stuffing.packet(0x1FFF, false, Bytes(184, 0xFF));
    TsWriter tablesOnly;
    writeTables(tablesOnly, {H264, AAC});
    tablesOnly.packet(0x1FFF, false, Bytes(184, 0xFF));

    for (const Bytes& bytes : {patOnly.bytes, stuffing.bytes, tablesOnly.bytes})
    {
        DemuxRun run(bytes, DemuxRun::Push);
        EXPECT_FALSE(run.run(20));
        // Exactly one error is expected: the failure must be reported, and not a second time.
        ASSERT_EQ(run.errors.size(), 1u);
        EXPECT_NE(run.errors[0].find("No program activated before EOS"), std::string::npos) << run.errors[0];
    }
}
