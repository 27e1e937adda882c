// The "mpegtsmux2" element through GstHarness: registration, input preparation (ADTS, teletext),
// decode-time offsets, stream time, output time stamps, key-unit requests, pads and errors.
#include "Server/Transcoding/Plugins/MpegTSMux/gstdtsoffsetmeta.h"

#include "MuxHarness.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <thread>

using namespace MpegTsTest;

namespace {

// Offset contained in the expected PES time stamps below, in 90 kHz ticks: 324000000 / 90000 =
// 3600 s. A buffer at 10 s is expected at 324000000 + 900000 = 324900000.
constexpr uint64_t BASE = 324000000;

std::vector<PesPacket> pesOf(const Bytes& ts, uint16_t pid = 0x41)
{
    return collectPes(parsePackets(ts), pid);
}

TEST(MpegTsMuxElement, IsRegisteredAsPrimaryMuxer)
{
    registerMux();
    GstElementFactory* factory = gst_element_factory_find("mpegtsmux2");
    ASSERT_NE(factory, nullptr);
    // 256 is GST_RANK_PRIMARY, so an automatic choice by rank prefers this element to muxers of
    // lower rank.
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), 256u);
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS), "Codec/Muxer");
    GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory));
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(gst_plugin_get_license(plugin), "Proprietary");
    EXPECT_STREQ(gst_plugin_get_package(plugin), "Morvale");
    gst_object_unref(plugin);
    gst_object_unref(factory);

    GstElement* element = gst_element_factory_make("mpegtsmux2", nullptr);
    ASSERT_NE(element, nullptr);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(element), "MpegTsMux2");
    // None of the start values equals the expected default, so a property that is not read into
    // its variable fails the test. The types have to match the properties, since g_object_get
    // writes through untyped pointers.
    gint alignment = 0;
    guint pat = 0, pmt = 0, si = 0;
    gboolean m2ts = TRUE;
    g_object_get(element, "alignment", &alignment, "pat-interval", &pat, "pmt-interval", &pmt, "si-interval", &si,
                 "m2ts-mode", &m2ts, nullptr);
    EXPECT_EQ(alignment, -1);
    EXPECT_EQ(pat, 9000u);
    EXPECT_EQ(pmt, 9000u);
    EXPECT_EQ(si, 9000u);
    EXPECT_FALSE(m2ts);
    gst_object_unref(element);
}

struct AacCase
{
    const char* name;
    const char* codecData;
    Bytes header; // empty: the caps are refused
};

TEST(MpegTsMuxElement, AacFramesGetTheAdtsHeaderOfTheirConfiguration)
{
    // The accepted cases push the same frame size, so their headers differ only in the third and
    // fourth bytes, which follow the configuration.
    const AacCase cases[] = {
        {"LC 44.1 kHz stereo", "1210", {0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC}},
        // HE-AAC is carried as its AAC-LC core at the core rate
        {"HE-AAC 24/48 kHz stereo", "2b1188", {0xFF, 0xF1, 0x58, 0x80, 0x2F, 0x5F, 0xFC}},
        {"HE-AACv2 24/48 kHz mono core", "eb0988", {0xFF, 0xF1, 0x58, 0x40, 0x2F, 0x5F, 0xFC}},
        {"one byte of codec data", "12", {}},
        {"ER AAC LD has no ADTS profile", "b988", {}},
        {"explicit sampling rate", "17805dc010", {}},
        {"escaped object type 42", "f94640", {}},
    };
    for (const AacCase& c : cases) {
        SCOPED_TRACE(c.name);
        MuxHarness mux(aacCaps(c.codecData));
        GstFlowReturn first = mux.push(371, 0);
        if (c.header.empty()) {
            EXPECT_EQ(first, GST_FLOW_NOT_NEGOTIATED);
            EXPECT_NE(mux.error().find("Could not create handler for stream"), std::string::npos);
            continue;
        }
        ASSERT_EQ(first, GST_FLOW_OK);
        ASSERT_EQ(mux.push(371, 23 * GST_MSECOND), GST_FLOW_OK);

        std::vector<PesPacket> pes = pesOf(mux.pullBytes());
        ASSERT_EQ(pes.size(), 2u);
        for (const PesPacket& p : pes) {
            // 371 bytes of frame plus 7 of header. Byte 7 is then the first byte of the frame
            // itself.
            ASSERT_EQ(p.data.size(), 378u);
            EXPECT_EQ(Bytes(p.data.begin(), p.data.begin() + 7), c.header);
            EXPECT_EQ(p.data[7], 0xAB);
        }
        EXPECT_EQ(mux.error(), "");
    }
}

TEST(MpegTsMuxElement, AacWithoutUsableFramingIsRefusedAndAdtsPassesThrough)
{
    {
        // Raw frames need a header made from codec_data, and these caps have none.
        MuxHarness mux("audio/mpeg,mpegversion=4,framed=true,stream-format=raw,rate=48000,channels=2");
        EXPECT_EQ(mux.push(200, 0), GST_FLOW_NOT_NEGOTIATED);
        EXPECT_NE(mux.error().find("raw AAC without codec_data"), std::string::npos);
    }
    {
        // The codec_data here must not lead to a second header: 200 bytes go in and the same 200
        // come out, not 207.
        MuxHarness mux("audio/mpeg,mpegversion=4,framed=true,stream-format=adts,rate=48000,channels=2,"
                       "codec_data=(buffer)1190");
        ASSERT_EQ(mux.push(200, 0, GST_CLOCK_TIME_NONE, false, 0xFF), GST_FLOW_OK);
        std::vector<PesPacket> pes = pesOf(mux.pullBytes());
        ASSERT_EQ(pes.size(), 1u);
        EXPECT_EQ(pes[0].data, Bytes(200, 0xFF)) << "ADTS input keeps its own headers";
    }
}

TEST(MpegTsMuxElement, AacFrameTooLargeForAdtsIsAnError)
{
    MuxHarness mux(aacCaps("1210"));
    // 8184 + 7 = 8191, the largest number that 13 bits can hold.
    ASSERT_EQ(mux.push(8184, 0), GST_FLOW_OK);
    std::vector<PesPacket> pes = pesOf(mux.pullBytes());
    ASSERT_EQ(pes.size(), 1u);
    // The length lies in the low two bits of byte 3, the whole of byte 4 and the top three bits of
    // byte 5, all ones here. The upper bits of byte 3 are not part of it.
    EXPECT_EQ((Bytes{pes[0].data[3], pes[0].data[4], pes[0].data[5]}), (Bytes{0x83, 0xFF, 0xFF}))
        << "frame length 8191 fills the 13-bit field";

    // One byte more makes 8192, which needs a 14th bit. The caps are unchanged and the first frame
    // went through, so the size alone causes the error.
    EXPECT_EQ(mux.push(8185, 23 * GST_MSECOND), GST_FLOW_ERROR);
    EXPECT_NE(mux.error().find("too large"), std::string::npos);
}

// The output size counts the payload behind the PES header: the input, a data identifier where one
// has to be added, and the stuffing unit.
struct TeletextCase
{
    const char* name;
    size_t inputSize;
    uint8_t firstByte;
    size_t outputSize;
    int stuffingLength; // the stuffing unit's length byte, -1 without a unit
};

TEST(MpegTsMuxElement, TeletextPayloadFillsWholePackets)
{
    // The PES header takes 45 bytes and a transport packet carries 184, so the payload has to be
    // 139, 323 and so on. 46 bytes need 93 more: 2 for the unit's identifier and length, 91 of
    // stuffing. With 138 bytes the one free byte cannot hold those 2, so the unit runs on through
    // the next packet: 138 + 2 + 183 = 323. 45 bytes plus the added identifier make 46 again.
    const TeletextCase cases[] = {
        {"46 bytes", 46, 0x10, 139, 91},
        {"exactly one packet", 139, 0x10, 139, -1},
        {"one byte short of a packet", 138, 0x10, 138 + 185, 183},
        {"data identifier added", 45, 0x02, 139, 91},
        {"more than a packet", 200, 0x10, 323, 121},
    };
    for (const TeletextCase& c : cases) {
        SCOPED_TRACE(c.name);
        MuxHarness mux("application/x-teletext");
        Bytes input(c.inputSize, 0x2C);
        // 0x10 counts as a data identifier already in place; with 0x02 the muxer has to put one in
        // front.
        input[0] = c.firstByte;
        GstBuffer* buf = makeBuffer(input);
        GST_BUFFER_PTS(buf) = 0;
        ASSERT_EQ(mux.push(buf), GST_FLOW_OK);

        std::vector<PesPacket> pes = pesOf(mux.pullBytes());
        ASSERT_EQ(pes.size(), 1u);
        const Bytes& data = pes[0].data;
        ASSERT_EQ(data.size(), c.outputSize);
        EXPECT_EQ((45 + data.size()) % 184, 0u) << "the PES packet ends with a transport packet";
        EXPECT_EQ(data[0], 0x10);
        // Index just behind the input in the output: 46 for the 45-byte case, where the added byte
        // moves the input to index 1.
        size_t end = c.firstByte == 0x10 ? c.inputSize : c.inputSize + 1;
        EXPECT_EQ(Bytes(data.begin() + (end - c.inputSize), data.begin() + end), input);
        if (c.stuffingLength < 0) {
            EXPECT_EQ(end, data.size());
            continue;
        }
        EXPECT_EQ(data[end], 0xFF) << "stuffing data unit";
        EXPECT_EQ(data[end + 1], c.stuffingLength);
        EXPECT_EQ(end + 2 + data[end + 1], data.size());
        for (size_t i = end + 2; i < data.size(); i++)
            ASSERT_EQ(data[i], 0xFF);
    }
}

struct OffsetCase
{
    const char* name;
    GstClockTime pts;
    GstClockTime dts;
    bool hasDts;
    uint64_t expectedDts;
};

TEST(MpegTsMuxElement, DecodeTimeTravelsAsOffsetIntoThePesHeader)
{
    // A DTS is written only when it lies before the PTS. 9900 ms * 90 = 891000 ticks against
    // 900000 for the PTS; in the other three cases the header carries the PTS alone.
    const OffsetCase cases[] = {
        {"DTS 100 ms before PTS", 10 * GST_SECOND, 9900 * GST_MSECOND, true, BASE + 891000},
        {"DTS after PTS", 10 * GST_SECOND, 10100 * GST_MSECOND, false, 0},
        {"no DTS", 10 * GST_SECOND, GST_CLOCK_TIME_NONE, false, 0},
        {"DTS equal to PTS", 10 * GST_SECOND, 10 * GST_SECOND, false, 0},
    };
    for (const OffsetCase& c : cases) {
        SCOPED_TRACE(c.name);
        MuxHarness mux(H264_CAPS);
        ASSERT_EQ(mux.push(2000, c.pts, c.dts), GST_FLOW_OK);
        std::vector<PesPacket> pes = pesOf(mux.pullBytes());
        ASSERT_EQ(pes.size(), 1u);
        EXPECT_TRUE(pes[0].header.hasPts);
        EXPECT_EQ(pes[0].header.pts, BASE + 900000);
        EXPECT_EQ(pes[0].header.hasDts, c.hasDts);
        if (c.hasDts) {
            EXPECT_EQ(pes[0].header.dts, c.expectedDts);
        }
    }
}

TEST(MpegTsMuxElement, DecodeOffsetMetaIsCopiedWithItsBuffer)
{
    PelloroTest::ensureGstInit();
    GstBuffer* buf = makeBuffer(16);
    EXPECT_EQ(gst_buffer_get_dts_offset_meta(buf), nullptr);
    GstDtsOffsetMeta* meta = gst_buffer_add_dts_offset_meta(buf, 100 * GST_MSECOND);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->meta.info->api, gst_dts_offset_meta_api_get_type());

    // Copying a buffer carries a custom meta along only through that meta's transform function;
    // without it the offset would be lost wherever a buffer is copied.
    GstBuffer* copy = gst_buffer_copy(buf);
    GstDtsOffsetMeta* copied = gst_buffer_get_dts_offset_meta(copy);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->offset, gint64(100 * GST_MSECOND));
    gst_buffer_unref(copy);

    GstBuffer* fresh = gst_buffer_new();
    // The offset is signed, so a negative one has to be stored as it is.
    EXPECT_EQ(gst_buffer_add_dts_offset_meta(fresh, -1)->offset, -1);
    gst_buffer_unref(fresh);
    gst_buffer_unref(buf);
}

TEST(MpegTsMuxElement, TimestampsAreStreamTimeAfterASeek)
{
    MuxHarness mux(H264_CAPS);
    mux.pushSegment(600 * GST_SECOND, 600 * GST_SECOND);
    ASSERT_EQ(mux.push(1000, 599 * GST_SECOND), GST_FLOW_OK) << "before the segment: dropped";
    ASSERT_EQ(mux.push(1000, 600500 * GST_MSECOND), GST_FLOW_OK);

    std::vector<PesPacket> pes = pesOf(mux.pullBytes());
    ASSERT_EQ(pes.size(), 1u);
    // Stream time 600.5 s gives 54045000 ticks; running time, which starts at 0 with the segment,
    // would give only 45000 for 0.5 s.
    EXPECT_EQ(pes[0].header.pts, BASE + 600500 * 90);
}

TEST(MpegTsMuxElement, TimestampsWithoutATimeSegmentAreTakenAsTheyAre)
{
    MuxHarness mux(H264_CAPS);
    GstSegment segment;
    // A byte segment offers no mapping from buffer times to stream time, so 1 s has to come out as
    // 90000 ticks above the base.
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    gst_harness_push_event(mux.harness(), gst_event_new_segment(&segment));
    ASSERT_EQ(mux.push(1000, GST_SECOND), GST_FLOW_OK);

    std::vector<PesPacket> pes = pesOf(mux.pullBytes());
    ASSERT_EQ(pes.size(), 1u);
    EXPECT_EQ(pes[0].header.pts, BASE + 90000);
}

TEST(MpegTsMuxElement, OutputTimesFollowPcrDecodeTimesAboveTheSmallestPts)
{
    MuxHarness mux(H264_CAPS);
    // Decode times of 0, 33 and 66 ms are added to the smallest PTS of 100 ms, giving 100, 133 and
    // 166 ms. The PTS themselves run 100, 200, 133, so taken as output times they would step
    // backwards.
    ASSERT_EQ(mux.push(1000, 100 * GST_MSECOND, 0), GST_FLOW_OK);
    ASSERT_EQ(mux.push(1000, 200 * GST_MSECOND, 33 * GST_MSECOND, true), GST_FLOW_OK);
    ASSERT_EQ(mux.push(1000, 133 * GST_MSECOND, 66 * GST_MSECOND, true), GST_FLOW_OK);

    std::vector<OutputBuffer> out = mux.pullAll();
    ASSERT_EQ(out.size(), 3u) << "one output buffer per input buffer";
    EXPECT_EQ(out[0].pts, 100 * GST_MSECOND);
    EXPECT_EQ(out[1].pts, 133 * GST_MSECOND);
    EXPECT_EQ(out[2].pts, 166 * GST_MSECOND);
}

TEST(MpegTsMuxElement, UpstreamKeyUnitRequestWaitsForKeyFrameAndRepeatsTables)
{
    MuxHarness mux(H264_CAPS);
    ASSERT_EQ(mux.push(500, 0), GST_FLOW_OK);
    ASSERT_EQ(mux.push(500, 10 * GST_MSECOND, GST_CLOCK_TIME_NONE, true), GST_FLOW_OK);
    // Output and events so far are thrown away, so that what is pulled later belongs to the
    // request.
    mux.pullAll();
    while (GstEvent* ev = gst_harness_try_pull_event(mux.harness()))
        gst_event_unref(ev);

    GstEvent* request = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 3);
    // Read before the push, which takes the event over. The number ties the forwarded request and
    // the later downstream event to this one.
    guint32 seqnum = gst_event_get_seqnum(request);
    EXPECT_TRUE(gst_harness_push_upstream_event(mux.harness(), request));
    bool forwarded = false;
    while (GstEvent* ev = gst_harness_try_pull_upstream_event(mux.harness())) {
        forwarded |= gst_video_event_is_force_key_unit(ev) && gst_event_get_seqnum(ev) == seqnum;
        gst_event_unref(ev);
    }
    EXPECT_TRUE(forwarded) << "the request goes on to the encoder";

    // Decoding cannot start at a delta unit, so the request stays open: neither tables nor an
    // event may come yet.
    ASSERT_EQ(mux.push(500, 20 * GST_MSECOND, GST_CLOCK_TIME_NONE, true), GST_FLOW_OK);
    std::vector<Packet> waiting = parsePackets(mux.pullBytes());
    EXPECT_EQ(waiting.front().pid, 0x41) << "no tables before a delta unit";
    EXPECT_EQ(gst_harness_try_pull_event(mux.harness()), nullptr);

    ASSERT_EQ(mux.push(500, 30 * GST_MSECOND), GST_FLOW_OK);
    std::vector<OutputBuffer> out = mux.pullAll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].delta);
    std::vector<Packet> keyed = parsePackets(out[0].bytes);
    EXPECT_EQ(keyed[0].pid, 0x00) << "PAT before the key unit although its interval has not passed";
    EXPECT_EQ(keyed[1].pid, 0x20);

    GstEvent* downstream = nullptr;
    while (GstEvent* ev = gst_harness_try_pull_event(mux.harness())) {
        // Keeps the first key-unit event and releases the others, since each pulled event is owned
        // here.
        if (gst_video_event_is_force_key_unit(ev) && !downstream)
            downstream = ev;
        else
            gst_event_unref(ev);
    }
    ASSERT_NE(downstream, nullptr);
    GstClockTime timestamp, streamTime, runningTime;
    gboolean allHeaders = FALSE;
    guint count = 0;
    gst_video_event_parse_downstream_force_key_unit(downstream, &timestamp, &streamTime, &runningTime,
                                                    &allHeaders, &count);
    // The event carries the time of the key frame that met the request, while the header flag and
    // the count 3 come from the request.
    EXPECT_EQ(timestamp, 30 * GST_MSECOND);
    EXPECT_EQ(runningTime, 30 * GST_MSECOND);
    EXPECT_TRUE(allHeaders);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(gst_event_get_seqnum(downstream), seqnum);
    gst_event_unref(downstream);
}

TEST(MpegTsMuxElement, DownstreamKeyUnitRequestIsConsumedAndHonoured)
{
    MuxHarness mux(H264_CAPS);
    ASSERT_EQ(mux.push(500, 0), GST_FLOW_OK);
    mux.pullAll();
    while (GstEvent* ev = gst_harness_try_pull_event(mux.harness()))
        gst_event_unref(ev);

    gst_harness_push_event(mux.harness(), gst_video_event_new_downstream_force_key_unit(
                                              50 * GST_MSECOND, 50 * GST_MSECOND, 50 * GST_MSECOND, TRUE, 1));
    // This buffer is too early and a delta unit as well; the next one meets both conditions.
    ASSERT_EQ(mux.push(500, 40 * GST_MSECOND, GST_CLOCK_TIME_NONE, true), GST_FLOW_OK) << "before the requested time";
    EXPECT_EQ(parsePackets(mux.pullBytes()).front().pid, 0x41);
    EXPECT_EQ(gst_harness_try_pull_event(mux.harness()), nullptr) << "the request is not forwarded";

    ASSERT_EQ(mux.push(500, 50 * GST_MSECOND), GST_FLOW_OK);
    EXPECT_EQ(parsePackets(mux.pullBytes()).front().pid, 0x00);
    // The queue was empty before the key frame, so this event belongs to the key unit and is not
    // the request passed through.
    GstEvent* ev = gst_harness_try_pull_event(mux.harness());
    ASSERT_NE(ev, nullptr);
    EXPECT_TRUE(gst_video_event_is_force_key_unit(ev));
    gst_event_unref(ev);
}

TEST(MpegTsMuxElement, PadsGetAutomaticPidsAndBadRequestsFail)
{
    MuxHarness mux(H264_CAPS);
    GstPad* first = gst_element_get_static_pad(mux.element(), "sink_65");
    ASSERT_NE(first, nullptr) << "the first automatic PID is 0x41";
    gst_object_unref(first);

    GstPad* second = gst_element_request_pad_simple(mux.element(), "sink_%d");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(GST_PAD_NAME(second), "sink_66");

    // 0 is the PID of the PAT, 32 (0x20) the one the PMT uses here, 8191 (0x1FFF) that of null
    // packets, and 9000 does not fit in 13 bits.
    const char* invalid[] = {"sink_0", "sink_32", "sink_8191", "sink_9000"};
    for (const char* name : invalid) {
        SCOPED_TRACE(name);
        EXPECT_EQ(gst_element_request_pad_simple(mux.element(), name), nullptr);
        EXPECT_NE(mux.error().find("Invalid PID requested"), std::string::npos);
    }

    gst_element_release_request_pad(mux.element(), second);
    gst_object_unref(second);

    // a stream outlives its released pad, and keeps its PID
    GstHarness* other = gst_harness_new_with_element(mux.element(), "sink_%d", nullptr);
    gst_harness_set_src_caps_str(other, H264_CAPS);
    // Without the end of stream the muxer would wait for data on this pad before it handled the
    // buffer pushed next.
    gst_harness_push_event(other, gst_event_new_eos());
    ASSERT_EQ(mux.push(500, 0), GST_FLOW_OK);
    // 67, not 66: the number of the pad released above is not handed out again.
    GstPad* otherPad = gst_element_get_static_pad(mux.element(), "sink_67");
    ASSERT_NE(otherPad, nullptr);
    gst_element_release_request_pad(mux.element(), otherPad);
    gst_object_unref(otherPad);
    EXPECT_EQ(gst_element_request_pad_simple(mux.element(), "sink_67"), nullptr);
    EXPECT_NE(mux.error().find("Duplicate PID requested"), std::string::npos);
    gst_harness_teardown(other);
}

TEST(MpegTsMuxElement, PadRequestedAfterStreamsExistHasNoProgram)
{
    MuxHarness mux(H264_CAPS);
    // The first buffer creates the streams and their program; a pad that comes after it is left
    // out of the program.
    ASSERT_EQ(mux.push(500, 0), GST_FLOW_OK);

    GstHarness* late = gst_harness_new_with_element(mux.element(), "sink_%d", nullptr);
    gst_harness_set_src_caps_str(late, H264_CAPS);
    // Ends the first pad, so the late buffer is handled without waiting for more video.
    mux.eos();
    GstBuffer* buf = makeBuffer(500);
    GST_BUFFER_PTS(buf) = 10 * GST_MSECOND;
    EXPECT_EQ(gst_harness_push(late, buf), GST_FLOW_ERROR);
    EXPECT_NE(mux.error().find("is not associated with any program"), std::string::npos);
    gst_harness_teardown(late);
}

TEST(MpegTsMuxElement, BufferWithoutCapsFailsNegotiation)
{
    MuxHarness mux;
    // Stream start and segment are sent, so the missing caps alone cause the refusal.
    gst_harness_push_event(mux.harness(), gst_event_new_stream_start("no-caps"));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(mux.harness(), gst_event_new_segment(&segment));
    EXPECT_EQ(mux.push(100, 0), GST_FLOW_NOT_NEGOTIATED);
    EXPECT_NE(mux.error().find("Could not create handler for stream"), std::string::npos);
}

TEST(MpegTsMuxElement, SectionSentAsEventIsMuxedOnItsPid)
{
    MuxHarness mux(H264_CAPS);
    Bytes section(20, 0x33);
    section[0] = 0x42;
    section[1] = 0xF0;
    // The section length counts what follows the first three bytes: 20 - 3 = 17. It has to fit the
    // vector's size, or the section's end would be misplaced.
    section[2] = 17;
    // The section takes over the memory it is given, so it gets a copy and the vector stays for
    // the comparison.
    GstMpegtsSection* s =
        gst_mpegts_section_new(0x11, static_cast<guint8*>(g_memdup2(section.data(), section.size())), section.size());
    EXPECT_TRUE(gst_mpegts_section_send_event(s, mux.element()));
    gst_mpegts_section_unref(s);
    EXPECT_FALSE(gst_element_send_event(mux.element(), gst_event_new_flush_start()));

    ASSERT_EQ(mux.push(500, 0), GST_FLOW_OK);
    std::vector<Packet> packets = parsePackets(mux.pullBytes());
    auto it = std::find_if(packets.begin(), packets.end(), [](const Packet& p) { return p.pid == 0x11; });
    ASSERT_NE(it, packets.end());
    EXPECT_EQ(collectSection(packets, it - packets.begin()), section);
}

TEST(MpegTsMuxElement, EndOfStreamWithoutDataOpensAndClosesTheStream)
{
    MuxHarness mux(H264_CAPS);
    mux.eos();
    EXPECT_EQ(mux.error(), "");
    bool sawCaps = false, sawEos = false;
    // Even without a buffer the output must get its caps and its end of stream, though no bytes.
    while (GstEvent* ev = gst_harness_try_pull_event(mux.harness())) {
        sawCaps |= GST_EVENT_TYPE(ev) == GST_EVENT_CAPS;
        sawEos |= GST_EVENT_TYPE(ev) == GST_EVENT_EOS;
        gst_event_unref(ev);
    }
    EXPECT_TRUE(sawCaps);
    EXPECT_TRUE(sawEos);
    EXPECT_TRUE(mux.pullBytes().empty());
}

// A seek flushes the streams one after the other: once the first one's flush has gone out, the
// output is flushing, and what another stream still brings (a sticky event, a buffer) is refused
// as flushing, not as an error that would end the session.
TEST(MpegTsMuxElement, StreamArrivingWhileAnotherFlushesIsToldFlushingNotAnError)
{
    MuxHarness mux(H264_CAPS);
    GstHarness* audio = gst_harness_new_with_element(mux.element(), "sink_%d", nullptr);
    gst_harness_set_src_caps_str(audio, "audio/mpeg,mpegversion=4,framed=true,stream-format=adts,rate=48000,channels=2");

    gst_harness_push_event(mux.harness(), gst_event_new_flush_start());
    // A global tag list is passed on to the output, which is flushing.
    GstTagList* tags = gst_tag_list_new(GST_TAG_AUDIO_CODEC, "AAC", nullptr);
    gst_tag_list_set_scope(tags, GST_TAG_SCOPE_GLOBAL);
    gst_harness_push_event(audio, gst_event_new_tag(tags));
    GstBuffer* buf = makeBuffer(100);
    GST_BUFFER_PTS(buf) = 10 * GST_MSECOND;
    EXPECT_EQ(gst_harness_push(audio, buf), GST_FLOW_FLUSHING);
    EXPECT_EQ(mux.error(), "");

    // Once both are flushed and started again, both are muxed (a pad waits for the other's data).
    gst_harness_push_event(audio, gst_event_new_flush_start());
    gst_harness_push_event(mux.harness(), gst_event_new_flush_stop(TRUE));
    gst_harness_push_event(audio, gst_event_new_flush_stop(TRUE));
    // Flush stop discards the old segments, so each pad needs a new one before its next buffer.
    mux.pushSegment(0, 0);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(audio, gst_event_new_segment(&segment));
    // Starts as an error, so only a push that really returned OK passes. It is read after the
    // join, which makes the thread's write visible.
    GstFlowReturn audioResult = GST_FLOW_ERROR;
    // Each pad waits for data on the other, so pushing to both from one thread could block for
    // good. The end of stream after the frame releases the other side.
    std::thread other([&] {
        GstBuffer* frame = makeBuffer(100);
        GST_BUFFER_PTS(frame) = 50 * GST_MSECOND;
        audioResult = gst_harness_push(audio, frame);
        gst_harness_push_event(audio, gst_event_new_eos());
    });
    EXPECT_EQ(mux.push(500, 40 * GST_MSECOND), GST_FLOW_OK);
    mux.eos();
    other.join();
    EXPECT_EQ(audioResult, GST_FLOW_OK);
    EXPECT_EQ(mux.error(), "");
    EXPECT_FALSE(mux.pullBytes().empty());
    gst_harness_teardown(audio);
}

// Sound that runs on after the picture: while a video stream runs, a key-unit request waits for
// a video key frame; once every video stream has ended, the first buffer of any stream from the
// requested time on is the key unit, with PAT and PMT in front, and the PMT names that stream's
// PID as the clock's.
TEST(MpegTsMuxElement, OnceTheVideoHasEndedAKeyUnitBeginsAtTheStreamThatRunsOn)
{
    MuxHarness mux(H264_CAPS);
    GstHarness* audio = gst_harness_new_with_element(mux.element(), "sink_%d", nullptr);
    gst_harness_set_src_caps_str(audio, "audio/mpeg,mpegversion=4,framed=true,stream-format=adts,rate=48000,channels=2");
    mux.pushSegment(0, 0);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(audio, gst_event_new_segment(&segment));

    // The sound needs its own thread, as the pads wait for each other. Its times interleave with
    // the pictures at 0 and 40 ms; from 60 ms on there is only sound.
    std::thread sound([&] {
        for (GstClockTime ms : {20, 60, 100, 140})
        {
            GstBuffer* frame = makeBuffer(100, 0xCD);
            GST_BUFFER_PTS(frame) = ms * GST_MSECOND;
            EXPECT_EQ(gst_harness_push(audio, frame), GST_FLOW_OK) << ms;
        }
        gst_harness_push_event(audio, gst_event_new_eos());
    });
    ASSERT_EQ(mux.push(500, 0), GST_FLOW_OK);
    ASSERT_EQ(mux.push(500, 40 * GST_MSECOND, GST_CLOCK_TIME_NONE, true), GST_FLOW_OK);
    // Asked for at 100 ms, where no picture comes any more.
    gst_harness_push_event(mux.harness(), gst_video_event_new_downstream_force_key_unit(
                                              GST_CLOCK_TIME_NONE, 100 * GST_MSECOND, 100 * GST_MSECOND, TRUE, 7));
    // The request goes in ahead of the end of stream on the same pad, so the muxer knows of it
    // before the video is over.
    mux.eos();
    sound.join();
    EXPECT_EQ(mux.error(), "");

    // The output buffer that carries the sound of each time (ms), as it starts.
    const auto bufferWithSoundAt = [](const std::vector<OutputBuffer>& out, uint64_t ms) -> std::vector<Packet> {
        // The buffer is found by its PES time stamp: 60 ms is expected at 324000000 + 5400 =
        // 324005400. An empty list means not found, which the callers check before they use an
        // element.
        for (const OutputBuffer& o : out)
            for (const PesPacket& pes : pesOf(o.bytes, 0x42))
                if (pes.header.pts == BASE + ms * 90)
                    return parsePackets(o.bytes);
        ADD_FAILURE() << "no sound at " << ms << " ms";
        return {};
    };
    const std::vector<OutputBuffer> out = mux.pullAll();
    // 60 ms lies after the last picture at 40 ms but before the requested 100 ms, so the end of
    // the video alone must not bring tables.
    const std::vector<Packet> before = bufferWithSoundAt(out, 60);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.front().pid, 0x42) << "no tables before the requested time";
    const std::vector<Packet> keyed = bufferWithSoundAt(out, 100);
    ASSERT_GE(keyed.size(), 3u);
    EXPECT_EQ(keyed[0].pid, 0x00);
    EXPECT_EQ(keyed[1].pid, 0x20);
    const Bytes pmt = collectSection(keyed, 1);
    ASSERT_GE(pmt.size(), 10u);
    // The clock's PID is 13 bits wide: the low five bits of byte 8 and all of byte 9. The mask
    // removes the three reserved bits; the size check before covers both bytes.
    EXPECT_EQ(((pmt[8] & 0x1F) << 8) | pmt[9], 0x42) << "the clock goes with the sound";

    int marks = 0;
    while (GstEvent* ev = gst_harness_try_pull_event(mux.harness()))
    {
        GstClockTime timestamp = 0;
        guint count = 0;
        if (gst_video_event_is_force_key_unit(ev) &&
            gst_video_event_parse_downstream_force_key_unit(ev, &timestamp, nullptr, nullptr, nullptr, &count))
        {
            // Counted, because the sound at 140 ms also lies after the requested time and must not
            // be marked a second time.
            ++marks;
            EXPECT_EQ(timestamp, 100 * GST_MSECOND);
            EXPECT_EQ(count, 7u);
        }
        gst_event_unref(ev);
    }
    EXPECT_EQ(marks, 1);
    gst_harness_teardown(audio);
}

} // namespace
