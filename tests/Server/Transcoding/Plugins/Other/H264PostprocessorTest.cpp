/*
 * Feeds hand-made H.264 access units to the "h264postprocessor" element in a GstHarness and
 * compares what leaves it with expected bytes, timestamps, flags and caps. A test fills a
 * PostprocessorSetup, newPostprocessor turns it into properties, output caps and input caps,
 * accessUnit wraps NAL units with length prefixes, and cat spells out the start-code form expected
 * in return. Setup values have to be final before the harness is made, because the SPS and PPS go
 * into codec_data there. In queue mode the tests send EOS before they pull, so that held pictures
 * come out. The last two tests run whole pipelines on an encoded file and let ffmpeg and ffprobe
 * judge the result.
 */
#include "H264TestStreams.h"
#include "RepairElements.h"

#include "Server/Transcoding/Plugins/Other/H264SpsRewrite.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

using namespace PelloroTest;

namespace {

// Access unit delimiter: NAL type 9, then 0xF0, whose top three bits (7) allow any slice type,
// followed by the stop bit. It is the delimiter the tests expect where the input brought none.
const Bytes AUD = {0x09, 0xF0};
// The expected outputs put the four-byte start code before delimiters, SEI and parameter sets, and
// before a slice that directly follows the delimiter.
const Bytes SC4 = {0, 0, 0, 1};
// The short start code is expected before a slice that comes after inserted parameter sets.
const Bytes SC3 = {0, 0, 1};

// Joins the parts with nothing between them, so start codes must be listed by the caller. That
// lets an expectation state which length of start code stands where.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct PostprocessorSetup
{
    // Goes into codec_data through newPostprocessor. A test that pushes slices alone still has
    // parameter sets for the element to insert.
    Bytes sps = craftSps({});
    Bytes pps = craftPps();
    bool noQueue = true;
    bool force = false;
    // What the harness accepts downstream. This picks the output form: start codes here, length
    // prefixes when a test asks for stream-format=avc.
    std::string sinkCaps = "video/x-h264,stream-format=byte-stream";
    std::string extraCaps; // appended to the input caps
    // When false, the avcC is built with an empty SPS list but still holds the PPS.
    bool codecDataWithSps = true;
};

// Builds a harness that is ready for buffers; the caller tears it down. The order matters: the
// elements are registered before one is looked up by name, and the properties and downstream caps
// are in place before the input caps are pushed, since that push already makes the element work
// with them.
GstHarness* newPostprocessor(const PostprocessorSetup& s)
{
    registerRepairElements();
    GstHarness* h = gst_harness_new("h264postprocessor");
    g_object_set(h->element, "no-queue", s.noQueue, "force", s.force, nullptr);
    gst_harness_set_sink_caps_str(h, s.sinkCaps.c_str());
    Bytes codecData = s.codecDataWithSps ? avcC({s.sps}, {s.pps}) : avcC({}, {s.pps});
    std::string caps = "video/x-h264,stream-format=avc,alignment=au,width=640,height=368,framerate=25/1,"
                       "codec_data=(buffer)" +
                       hexOf(codecData) + s.extraCaps;
    gst_harness_set_src_caps_str(h, caps.c_str());
    return h;
}

// One buffer with length-prefixed NAL units, lasting 40 ms to match the 25/1 frame rate in the
// caps. The delta flag is the caller's claim and need not fit the slices; some tests set it
// wrongly on purpose.
GstBuffer* accessUnit(const std::vector<Bytes>& nals, GstClockTime pts, bool delta = false)
{
    GstBuffer* buf = bufferOf(avcAccessUnit(nals), pts, 40 * GST_MSECOND);
    if (delta)
        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    return buf;
}

// Start and stream time are equal, so a buffer's stream time is the same as its timestamp.
GstSegment timeSegment(GstClockTime start)
{
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    segment.start = start;
    segment.time = start;
    segment.position = start;
    return segment;
}

// Takes the segment events that reached the output and returns the start of the newest, or
// GST_CLOCK_TIME_NONE if there was none. The segment belongs to the event, so its start is copied
// before the unref.
GstClockTime lastSegmentStart(GstHarness* h)
{
    GstClockTime start = GST_CLOCK_TIME_NONE;
    for (GstEvent* ev : pullEvents(h, GST_EVENT_SEGMENT)) {
        const GstSegment* segment;
        gst_event_parse_segment(ev, &segment);
        start = segment->start;
        gst_event_unref(ev);
    }
    return start;
}

// Tells three states apart: "none" when the caps lack the field, "null" when the field is there
// without a buffer, otherwise the bytes in hex. The output must have caps already, so push a
// buffer first.
std::string codecDataOf(GstHarness* h)
{
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    std::string result = "none";
    const GValue* v = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
    if (v && gst_value_get_buffer(v))
        result = hexOf(bytesOf(gst_value_get_buffer(v)));
    else if (v)
        result = "null";
    gst_caps_unref(caps);
    return result;
}

} // namespace

TEST(H264Postprocessor, ByteStreamAccessUnitCarriesDelimiterAndParameterSets)
{
    PostprocessorSetup s;
    GstHarness* h = newPostprocessor(s);
    Bytes sei = userDataSei(), idr = craftSlice(true);
    // The IDR is pushed with the delta flag set, so the check for a cleared flag below shows that
    // the element goes by the slice. The SEI is expected to stay ahead of the inserted SPS and
    // PPS.
    ASSERT_EQ(gst_harness_push(h, accessUnit({sei, idr}, 0, true)), GST_FLOW_OK);
    GstBuffer* out = gst_harness_pull(h);
    EXPECT_EQ(hexOf(bytesOf(out)), hexOf(cat({SC4, AUD, SC4, sei, SC4, s.sps, SC4, s.pps, SC3, idr})));
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT));
    EXPECT_EQ(GST_BUFFER_PTS(out), 0u);
    gst_buffer_unref(out);
    // With the parameter sets in the stream itself, the byte-stream caps must not carry codec_data
    // as well.
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    GstStructure* st = gst_caps_get_structure(caps, 0);
    EXPECT_STREQ(gst_structure_get_string(st, "stream-format"), "byte-stream");
    EXPECT_STREQ(gst_structure_get_string(st, "alignment"), "nal");
    EXPECT_FALSE(gst_structure_has_field(st, "codec_data"));
    gst_caps_unref(caps);
    gst_harness_teardown(h);
}

TEST(H264Postprocessor, InsertedSpsStatesTheCapsAspectRatio)
{
    PostprocessorSetup s;
    s.extraCaps = ",pixel-aspect-ratio=(fraction)40/33";
    GstHarness* h = newPostprocessor(s);
    Bytes idr = craftSlice(true);
    gst_harness_push(h, accessUnit({idr}, 0));
    GstBuffer* out = gst_harness_pull(h);
    // The expected SPS comes from the same rewrite function, called directly with the same ratio.
    // This test therefore proves that the element applies the rewrite, not that the rewritten bits
    // are right; the ffmpeg test below reads the ratio back.
    GByteArray* sps = g_byte_array_new();
    g_byte_array_append(sps, s.sps.data(), s.sps.size());
    GstCaps* caps = gst_caps_from_string("video/x-h264,pixel-aspect-ratio=(fraction)40/33");
    // The returned array takes the place of the one passed in, so the result is what gets
    // released.
    sps = postprocess_sps(caps, sps, nullptr);
    gst_caps_unref(caps);
    Bytes rewritten(sps->data, sps->data + sps->len);
    g_byte_array_unref(sps);
    // Guards the comparison below: if the rewrite changed nothing, an element that skipped it
    // would pass too.
    EXPECT_NE(rewritten, s.sps);
    EXPECT_EQ(hexOf(bytesOf(out)), hexOf(cat({SC4, AUD, SC4, rewritten, SC4, s.pps, SC3, idr})));
    gst_buffer_unref(out);
    gst_harness_teardown(h);
}

TEST(H264Postprocessor, RepeatedPpsDisappearsAndAChangedOneBringsAllParameterSets)
{
    PostprocessorSetup s;
    s.noQueue = false;
    GstHarness* h = newPostprocessor(s);
    Bytes idr = craftSlice(true), p = craftSlice(false), changed = craftPps(0, 0, true);
    // Five inputs must give five outputs. The third repeats the stored PPS and loses it; the
    // fourth brings a different PPS, which stays where it was and is followed by the full set, SPS
    // and new PPS, before the slice. The fifth is plain again because nothing changed since.
    gst_harness_push(h, accessUnit({idr}, 0));
    gst_harness_push(h, accessUnit({p}, 40 * GST_MSECOND, true));
    gst_harness_push(h, accessUnit({s.pps, p}, 80 * GST_MSECOND, true));
    gst_harness_push(h, accessUnit({changed, p}, 120 * GST_MSECOND, true));
    gst_harness_push(h, accessUnit({p}, 160 * GST_MSECOND, true));
    gst_harness_push_event(h, gst_event_new_eos());

    const Bytes expected[] = {
        cat({SC4, AUD, SC4, s.sps, SC4, s.pps, SC3, idr}),
        cat({SC4, AUD, SC4, p}),
        cat({SC4, AUD, SC4, p}),
        cat({SC4, AUD, SC4, changed, SC4, s.sps, SC4, changed, SC3, p}),
        cat({SC4, AUD, SC4, p}),
    };
    for (const Bytes& e : expected) {
        GstBuffer* out = gst_harness_pull(h);
        EXPECT_EQ(hexOf(bytesOf(out)), hexOf(e));
        gst_buffer_unref(out);
    }
    gst_harness_teardown(h);
}

TEST(H264Postprocessor, TwoPicturesInOneBufferLeaveAsTwo)
{
    PostprocessorSetup s;
    GstHarness* h = newPostprocessor(s);
    // The top three bits of 0x30 are 1 where AUD has 7, so the output shows whether a delimiter
    // came from the input or was inserted.
    Bytes idr = craftSlice(true), p = craftSlice(false), inbandAud = {0x09, 0x30};
    gst_harness_push(h, accessUnit({idr, inbandAud, p}, 2 * GST_SECOND));
    // Stops here if the buffer was not split; the second pull would otherwise wait for a buffer
    // that does not come.
    ASSERT_EQ(gst_harness_buffers_in_queue(h), 2u);
    GstBuffer* first = gst_harness_pull(h);
    GstBuffer* second = gst_harness_pull(h);
    // The input had one timestamp for two pictures. It stays with the first, and the second leaves
    // without PTS or DTS instead of repeating it.
    EXPECT_EQ(GST_BUFFER_PTS(first), 2 * GST_SECOND);
    EXPECT_FALSE(GST_BUFFER_PTS_IS_VALID(second));
    EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(second));
    EXPECT_EQ(hexOf(bytesOf(first)), hexOf(cat({SC4, AUD, SC4, s.sps, SC4, s.pps, SC3, idr})));
    // The second picture keeps its own delimiter and gets no other in front. In this run without a
    // queue, the P picture carries both parameter sets too.
    EXPECT_EQ(hexOf(bytesOf(second)), hexOf(cat({SC4, inbandAud, SC4, s.sps, SC4, s.pps, SC3, p})));
    gst_buffer_unref(first);
    gst_buffer_unref(second);
    gst_harness_teardown(h);
}

TEST(H264Postprocessor, NoQueueDropsAccessUnitsEndingBeforeTheSegment)
{
    struct Case
    {
        GstClockTime pts;
        bool pushed;
    };
    // The segment starts at 1020 ms and a unit lasts 40 ms. The one at 1000 ms ends at 1040 and
    // must pass although it begins too early; the one at 900 ms ends at 940 and is dropped. The
    // end decides, not the PTS.
    for (Case c : {Case{1000 * GST_MSECOND, true}, Case{900 * GST_MSECOND, false}}) {
        PostprocessorSetup s;
        GstHarness* h = newPostprocessor(s);
        GstSegment segment = timeSegment(1020 * GST_MSECOND);
        gst_harness_push_event(h, gst_event_new_segment(&segment));
        gst_harness_push(h, accessUnit({craftSlice(true)}, c.pts));
        EXPECT_EQ(gst_harness_buffers_in_queue(h), c.pushed ? 1u : 0u) << c.pts;
        gst_harness_teardown(h);
    }
}

TEST(H264Postprocessor, QueueModeShiftsTimesAndMakesDecodeTimes)
{
    struct Case
    {
        const char* name;
        // In decode order, which is also the order in which the buffers leave, so index i means
        // the same picture in all three lists.
        std::vector<int> inputMs;
        std::vector<int> ptsMs, dtsMs;
        GstClockTime segmentStart;
        int segmentAgainBefore; // index of the input a second segment event precedes; -1: none
    };
    // A first PTS of 0 moves everything by 1 s: with one picture of reordering the first decode
    // time is 1000 - 40 = 960 ms, where unshifted it would fall below zero. In the last case
    // steady 40 ms steps would give buffer 11 a DTS of 1400 against its PTS of 1360. Putting 1260
    // between 1240 and 1280 at buffer 8 delays the rest by one step, so buffer 11 gets 1360.
    const Case cases[] = {
        {"reordered from 0 ms",
         {0, 80, 40, 160, 120, 240, 200},
         {1000, 1080, 1040, 1160, 1120, 1240, 1200},
         {960, 1000, 1040, 1080, 1120, 1160, 1200},
         GST_SECOND,
         -1},
        {"first PTS at 3 s keeps its times", {3000, 3040, 3080}, {3000, 3040, 3080}, {3000, 3040, 3080}, 0, -1},
        // A demuxer's segment followed by the start position's own, once the first picture waits:
        // the waiting and the later pictures keep one shift and one run of decode times.
        {"segment again while pictures wait",
         {0, 80, 40, 160, 120, 240, 200},
         {1000, 1080, 1040, 1160, 1120, 1240, 1200},
         {960, 1000, 1040, 1080, 1120, 1160, 1200},
         GST_SECOND,
         1},
        // Plain B-frames, then a pyramid, as x264 may choose per picture group: the decode time
        // made room for the deeper reordering falls halfway between its neighbours, none
        // repeats.
        {"reordering that deepens",
         {0, 120, 40, 80, 200, 160, 320, 240, 280, 480, 400, 360, 440},
         {1000, 1120, 1040, 1080, 1200, 1160, 1320, 1240, 1280, 1480, 1400, 1360, 1440},
         {960, 1000, 1040, 1080, 1120, 1160, 1200, 1240, 1260, 1280, 1320, 1360, 1400},
         GST_SECOND,
         -1},
    };
    for (const Case& c : cases) {
        PostprocessorSetup s;
        s.noQueue = false;
        // The changed SPS has to be set before newPostprocessor, which copies it into codec_data.
        SpsFields f;
        f.maxNumRefFrames = 1;
        s.sps = craftSps(f);
        GstHarness* h = newPostprocessor(s);
        for (size_t i = 0; i < c.inputMs.size(); i++) {
            // -1 equals no index, so those cases send no second segment. The repeated segment
            // starts at 0, yet the output segment must still start at 1 s.
            if (int(i) == c.segmentAgainBefore) {
                GstSegment again = timeSegment(0);
                gst_harness_push_event(h, gst_event_new_segment(&again));
            }
            ASSERT_EQ(gst_harness_push(h, accessUnit({craftSlice(i == 0)}, c.inputMs[i] * GST_MSECOND, i > 0)),
                      GST_FLOW_OK);
        }
        gst_harness_push_event(h, gst_event_new_eos());
        for (size_t i = 0; i < c.ptsMs.size(); i++) {
            GstBuffer* out = gst_harness_pull(h);
            // Ends the test on a missing buffer, as the timestamp macros below would read through
            // a null pointer.
            ASSERT_NE(out, nullptr) << c.name;
            EXPECT_EQ(GST_BUFFER_PTS(out), c.ptsMs[i] * GST_MSECOND) << c.name << " buffer " << i;
            EXPECT_EQ(GST_BUFFER_DTS(out), c.dtsMs[i] * GST_MSECOND) << c.name << " buffer " << i;
            gst_buffer_unref(out);
        }
        // Read after all buffers are out, and from the newest segment event, so the check covers
        // what downstream ends up with.
        EXPECT_EQ(lastSegmentStart(h), c.segmentStart) << c.name;
        gst_harness_teardown(h);
    }
}

TEST(H264Postprocessor, RejectedSeiDropsEverySeiUntilTheNextSegment)
{
    PostprocessorSetup s;
    GstHarness* h = newPostprocessor(s);
    RbspWriter w;
    // The payload fills its stated size: payload type 0, size 2, then ue(31) takes 11 bits and the
    // five zero bits bring it to 16.
    w.u(0, 8).u(2, 8).ue(31).u(0, 5); // buffering period of an SPS that does not exist
    Bytes badSei = w.nal(0x06);
    Bytes goodSei = userDataSei(), idr = craftSlice(true), p = craftSlice(false);

    gst_harness_push(h, accessUnit({badSei, idr}, 0));
    // This SEI is valid and still must go, because the one before it was rejected. After the
    // segment event the same SEI bytes have to come through.
    gst_harness_push(h, accessUnit({goodSei, p}, 40 * GST_MSECOND, true));
    GstSegment segment = timeSegment(0);
    gst_harness_push_event(h, gst_event_new_segment(&segment));
    gst_harness_push(h, accessUnit({goodSei, idr}, 80 * GST_MSECOND));

    const Bytes expected[] = {
        cat({SC4, AUD, SC4, s.sps, SC4, s.pps, SC3, idr}),
        cat({SC4, AUD, SC4, s.sps, SC4, s.pps, SC3, p}),
        cat({SC4, AUD, SC4, goodSei, SC4, s.sps, SC4, s.pps, SC3, idr}),
    };
    for (const Bytes& e : expected) {
        GstBuffer* out = gst_harness_pull(h);
        EXPECT_EQ(hexOf(bytesOf(out)), hexOf(e));
        gst_buffer_unref(out);
    }
    gst_harness_teardown(h);
}

TEST(H264Postprocessor, ForcedAvcOutputRebuildsCodecData)
{
    PostprocessorSetup s;
    // With force set, AVC input for AVC output is still processed: a delimiter is added and
    // parameter sets are taken out. Without it the bytes pass unchanged, as
    // AvcPassThroughOnlyRecomputesTheKeyFlag shows.
    s.force = true;
    s.sinkCaps = "video/x-h264,stream-format=avc,alignment=au";
    s.extraCaps = ",pixel-aspect-ratio=(fraction)40/33";
    GstHarness* h = newPostprocessor(s);
    Bytes idr = craftSlice(true);
    gst_harness_push(h, accessUnit({s.sps, s.pps, idr}, 0));

    GByteArray* sps = g_byte_array_new();
    g_byte_array_append(sps, s.sps.data(), s.sps.size());
    GstCaps* caps = gst_caps_from_string("video/x-h264,pixel-aspect-ratio=(fraction)40/33");
    sps = postprocess_sps(caps, sps, nullptr);
    gst_caps_unref(caps);
    Bytes rewritten(sps->data, sps->data + sps->len);
    g_byte_array_unref(sps);
    // Caps travel ahead of the buffer, so they can be read before the pull. The SPS in codec_data
    // is the rewritten one, while the PPS is unchanged.
    EXPECT_EQ(codecDataOf(h), hexOf(avcC({rewritten}, {s.pps})));

    // The in-band SPS gives way to the stored one; the PPS repeats a stored one.
    GstBuffer* out = gst_harness_pull(h);
    EXPECT_EQ(hexOf(bytesOf(out)), hexOf(avcAccessUnit({AUD, idr})));
    gst_buffer_unref(out);
    gst_harness_teardown(h);
}

TEST(H264Postprocessor, ForcedAvcOutputWithoutSpsLeavesCodecDataOut)
{
    PostprocessorSetup s;
    s.force = true;
    // Neither codec_data nor the pushed unit holds an SPS, so no complete avcC can be built. The
    // field must then be absent, not present with an empty value, which codecDataOf would report
    // as "null".
    s.codecDataWithSps = false;
    s.sinkCaps = "video/x-h264,stream-format=avc,alignment=au";
    GstHarness* h = newPostprocessor(s);
    gst_harness_push(h, accessUnit({craftSlice(true)}, 0));
    EXPECT_EQ(codecDataOf(h), "none");
    gst_buffer_unref(gst_harness_pull(h));
    gst_harness_teardown(h);
}

// A seek's flush can reach the output while a buffer with new caps to announce is inside the
// element: caps refused by a flushing output are a flush, not a broken stream (taken for an
// error, the demuxer would stop the whole pipeline), and they go out with the next buffer.
TEST(H264Postprocessor, CapsRefusedByAFlushingOutputAreAFlushNotAnError)
{
    PostprocessorSetup s;
    s.sinkCaps = "video/x-h264,stream-format=avc,alignment=au";
    GstHarness* h = newPostprocessor(s);
    GstPad* output = gst_element_get_static_pad(h->element, "src");
    // Sets the pad flag directly, under the object lock that guards it. No flush event is sent, so
    // the element learns of the flush solely from the refused push.
    GST_OBJECT_LOCK(output);
    GST_PAD_SET_FLUSHING(output);
    GST_OBJECT_UNLOCK(output);
    EXPECT_EQ(GST_FLOW_FLUSHING, gst_harness_push(h, accessUnit({s.sps, s.pps, craftSlice(true)}, 0)));
    // Confirms that the caps really were refused; otherwise the second half would prove nothing.
    EXPECT_EQ(nullptr, gst_pad_get_current_caps(h->sinkpad));

    GST_OBJECT_LOCK(output);
    GST_PAD_UNSET_FLUSHING(output);
    GST_OBJECT_UNLOCK(output);
    gst_object_unref(output);
    // The same parameter sets arrive again. Caps that were refused must not count as announced, or
    // this buffer would go out without any.
    EXPECT_EQ(GST_FLOW_OK, gst_harness_push(h, accessUnit({s.sps, s.pps, craftSlice(true)}, 40 * GST_MSECOND)));
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    ASSERT_TRUE(caps);
    EXPECT_STREQ("avc", gst_structure_get_string(gst_caps_get_structure(caps, 0), "stream-format"));
    gst_caps_unref(caps);
    gst_buffer_unref(gst_harness_pull(h));
    gst_harness_teardown(h);
}

TEST(H264Postprocessor, AvcPassThroughOnlyRecomputesTheKeyFlag)
{
    PostprocessorSetup s;
    s.sinkCaps = "video/x-h264,stream-format=avc,alignment=au";
    GstHarness* h = newPostprocessor(s);
    Bytes idr = avcAccessUnit({craftSlice(true)}), p = avcAccessUnit({craftSlice(false)});
    GstBuffer* in = bufferOf(idr, 0);
    // Both flags are wrong on input: the IDR is marked as a delta unit and the P picture is not.
    // On output both are corrected while the bytes stay the same.
    GST_BUFFER_FLAG_SET(in, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_harness_push(h, in);
    gst_harness_push(h, bufferOf(p, 40 * GST_MSECOND));
    GstBuffer* out = gst_harness_pull(h);
    EXPECT_EQ(bytesOf(out), idr);
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT));
    gst_buffer_unref(out);
    out = gst_harness_pull(h);
    EXPECT_EQ(bytesOf(out), p);
    EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT));
    gst_buffer_unref(out);
    gst_harness_teardown(h);
}

// ---- Real streams, read back by ffmpeg -------------------------------------------------------

namespace {

// 25 frames/s for 4 s gives 100 frames. A key frame at least every 30 frames puts them at 0, 30,
// 60 and 90, so there are four or more. Up to three B-frames in a row make decode and display
// order differ.
std::string hdMp4()
{
    return mediaFixture("repair-1080p-bf3.mp4", "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=4 "
                                                "-c:v libx264 -preset ultrafast -bf 3 -g 30 -pix_fmt yuv420p");
}

// One hash per decoded frame of the first video stream, in output order. The hash is the last
// comma-separated column; its leading space is kept, which does no harm as both sides of the
// comparison come from here.
std::vector<std::string> frameHashes(const std::string& inputArgs)
{
    CommandResult r = runCommand("ffmpeg -nostdin -loglevel error " + inputArgs + " -map 0:v:0 -f framemd5 -");
    std::vector<std::string> hashes;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

} // namespace

TEST(H264Postprocessor, PassthroughByteStreamDecodesAsTheInputWithDelimitersAndParameterSets)
{
    registerRepairElements();
    const std::string mp4 = hdMp4();
    TempDir dir;
    const std::string out = dir.file("out.h264");
    // capssetter puts the aspect ratio into the caps after parsing, so the file's own SPS does not
    // state it and the element has to. An empty string from runPipeline means that no error was
    // reported.
    ASSERT_EQ(runPipeline("filesrc location=" + launchPath(mp4) +
                          " ! qtdemux ! h264parse ! capssetter caps=\"video/x-h264,pixel-aspect-ratio=(fraction)40/33\""
                          " ! h264postprocessor ! video/x-h264,stream-format=byte-stream ! filesink location=" +
                          launchPath(out)),
              "");

    std::vector<TraceLine> trace = traceHeaders("-f h264 -i " + shellQuote(out), "trace_headers");
    // A small state machine over the traced headers. While packets is 0 the lines belong to
    // headers traced ahead of the first packet, which the delimiter and gap checks leave out.
    int packets = 0, idrPackets = 0, sinceParameterSets = 0, longestGap = 0, spsCount = 0;
    bool firstUnit = false, sawSps = false, sawPps = false, inSps = false, inSlice = false;
    for (const TraceLine& l : trace) {
        if (l.section.rfind("Packet:", 0) == 0) {
            packets++;
            firstUnit = true;
            sawSps = sawPps = false;
            sinceParameterSets++;
            continue;
        }
        // A line with a section name opens a new unit; the field lines after it have none and
        // belong to the unit that inSps or inSlice remembers.
        if (!l.section.empty()) {
            if (firstUnit && packets > 0) {
                EXPECT_EQ(l.section, "Access Unit Delimiter") << "packet " << packets;
            }
            firstUnit = false;
            inSps = l.section == "Sequence Parameter Set";
            inSlice = l.section == "Slice Header";
            if (inSps) {
                sawSps = true;
                spsCount++;
            }
            if (l.section == "Picture Parameter Set")
                sawPps = true;
            // The gap ends when both sets were seen in the same packet. With sets in packets 1 and
            // 27 the counter reaches 26, the longest gap allowed below. Later units of that packet
            // find the counter at 0 and change nothing.
            if (sawSps && sawPps && packets > 0) {
                longestGap = std::max(longestGap, sinceParameterSets);
                sinceParameterSets = 0;
            }
            continue;
        }
        if (inSps && l.name == "aspect_ratio_idc") {
            // 5 is the H.264 table entry for a sample aspect ratio of 40:33.
            EXPECT_EQ(l.value, 5);
        }
        // Slice type 5 is an IDR. The flags cover the units read so far in this packet, so the
        // parameter sets must come before the slice.
        if (inSlice && l.name == "nal_unit_type" && l.value == 5) {
            idrPackets++;
            EXPECT_TRUE(sawSps && sawPps) << "IDR in packet " << packets;
        }
    }
    EXPECT_EQ(packets, 100);
    EXPECT_GE(idrPackets, 4);
    EXPECT_GT(spsCount, idrPackets);
    EXPECT_LE(longestGap, 26) << "parameter sets at least once a second at 25 frames/s";

    CommandResult sar = runCommand("ffprobe -v error -select_streams v:0 -show_entries stream=sample_aspect_ratio "
                                   "-of csv=p=0 " +
                                   shellQuote(out));
    EXPECT_EQ(sar.output.substr(0, 5), "40:33");
    std::vector<std::string> original = frameHashes("-i " + shellQuote(mp4));
    EXPECT_EQ(original.size(), 100u);
    // Equal hashes in equal order show that the changed headers left the decoded pictures as they
    // were.
    EXPECT_EQ(frameHashes("-f h264 -i " + shellQuote(out)), original);
}

TEST(H264Postprocessor, QueueModeGivesStockMpegTsMuxIncreasingDecodeTimes)
{
    registerRepairElements();
    const std::string mp4 = hdMp4();
    TempDir dir;
    const std::string out = dir.file("out.ts");
    ASSERT_EQ(runPipeline("filesrc location=" + launchPath(mp4) +
                          " ! qtdemux ! h264parse ! h264postprocessor ! mpegtsmux ! filesink location=" +
                          launchPath(out)),
              "");
    CommandResult r = runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts -of csv=p=0 " +
                                 shellQuote(out));
    std::istringstream in(r.output);
    std::string line;
    // Below any decode time that the muxer should write, so a first DTS of 0 passes the strict
    // comparison.
    long long lastDts = -1;
    int packets = 0;
    while (std::getline(in, line)) {
        long long pts, dts;
        // Lines without two numbers are skipped. A packet that lacks a timestamp is therefore
        // missing from the count, and the check for 100 packets fails.
        if (sscanf(line.c_str(), "%lld,%lld", &pts, &dts) != 2)
            continue;
        EXPECT_GT(dts, lastDts) << "packet " << packets;
        EXPECT_LE(dts, pts) << "packet " << packets;
        lastDts = dts;
        packets++;
    }
    EXPECT_EQ(packets, 100);
}
