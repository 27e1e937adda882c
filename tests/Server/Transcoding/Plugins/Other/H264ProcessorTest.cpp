/*
 * Drives the "H264Processor" element with crafted AVC access units and checks which buffers, tags
 * and events leave it, and in what order. newProcessor puts the stream's parameter sets into
 * codec_data, unit stamps the buffers, and OutputLog watches the source pad for tests where the
 * order of events and buffers counts. The element holds back the newest buffer, so a test pushes a
 * further buffer or EOS before it expects the last one. The final test decodes a real file behind
 * the element and compares frame hashes with those from ffmpeg.
 */
#include "H264TestStreams.h"
#include "RepairElements.h"

#include "support/MediaFixtures.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace PelloroTest;

namespace {

// Parameter sets that newProcessor announces in codec_data. A test that needs others changes them
// before it makes the harness.
struct ProcessorStream
{
    Bytes sps = craftSps({});
    Bytes pps = craftPps();
};

// Records, in order, what leaves the element: "buffer <pts ms>", "tag <name>", "weak-keyframe".
class OutputLog
{
public:
    // The probe keeps a plain pointer to this object and is not removed, so the log must outlive
    // the streaming. The tests do this by tearing down the harness while the log is still in
    // scope. Attach it before the first push, or early entries are lost.
    explicit OutputLog(GstElement* element)
    {
        GstPad* pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, onData, this, nullptr);
        gst_object_unref(pad);
    }
    std::vector<std::string> entries;

private:
    // A static function, as the C callback needs; the log arrives through the user pointer. It
    // returns GST_PAD_PROBE_OK, so data is recorded and passes on untouched.
    static GstPadProbeReturn onData(GstPad*, GstPadProbeInfo* info, gpointer self)
    {
        auto* log = static_cast<OutputLog*>(self);
        // The probe type is a set of bits, hence the test with & instead of a comparison.
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
            log->entries.push_back("buffer " + (GST_BUFFER_PTS_IS_VALID(buf)
                                                     ? std::to_string(GST_BUFFER_PTS(buf) / GST_MSECOND)
                                                     : std::string("none")));
        } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
            GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(ev) == GST_EVENT_TAG) {
                // The tag list belongs to the event and is not freed here.
                GstTagList* tags;
                gst_event_parse_tag(ev, &tags);
                // A tag is logged when its value is true, so one set to false leaves no entry. A
                // single tag event can add two entries.
                for (const char* name : {"H264PAFF", "H264IDRFramePresent"}) {
                    gboolean value = FALSE;
                    if (gst_tag_list_get_boolean(tags, name, &value) && value)
                        log->entries.push_back(std::string("tag ") + name);
                }
            } else if (gst_event_has_name(ev, "weak-keyframe")) {
                log->entries.push_back("weak-keyframe");
            }
        }
        return GST_PAD_PROBE_OK;
    }
};

// Registers the elements before the lookup by name and sets the queue limit before the caps are
// pushed. With the default of 0, buffers are not held for a second IDR.
GstHarness* newProcessor(const ProcessorStream& s, int maxQueued = 0)
{
    registerRepairElements();
    GstHarness* h = gst_harness_new("H264Processor");
    g_object_set(h->element, "max-queued-frames", maxQueued, nullptr);
    std::string caps = "video/x-h264,stream-format=avc,alignment=au,parsed=true,codec_data=(buffer)" +
                       hexOf(avcC({s.sps}, {s.pps}));
    gst_harness_set_src_caps_str(h, caps.c_str());
    return h;
}

GstBuffer* unit(const std::vector<Bytes>& nals, GstClockTime pts, bool delta)
{
    GstBuffer* buf = bufferOf(avcAccessUnit(nals), pts, 40 * GST_MSECOND);
    // The DTS is set as well, so that a test can tell whether the element removed it.
    GST_BUFFER_DTS(buf) = pts;
    if (delta)
        GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
    return buf;
}

size_t count(const std::vector<std::string>& log, const std::string& entry)
{
    return (size_t)std::count(log.begin(), log.end(), entry);
}

} // namespace

TEST(H264Processor, FirstIdrGetsTheCodecDataParameterSetsAndLosesItsDts)
{
    ProcessorStream s;
    GstHarness* h = newProcessor(s);
    OutputLog log(h->element);
    Bytes idr = craftSlice(true), p = craftSlice(false);
    // Nothing may leave yet. The next push releases this buffer, and EOS releases the P frame
    // after it.
    gst_harness_push(h, unit({idr}, 0, false));
    EXPECT_EQ(gst_harness_buffers_in_queue(h), 0u) << "each buffer leaves one step late";
    gst_harness_push(h, unit({p}, 40 * GST_MSECOND, true));
    GstBuffer* out = gst_harness_pull(h);
    // The unit was pushed without parameter sets, so these must come from codec_data.
    EXPECT_EQ(hexOf(bytesOf(out)), hexOf(avcAccessUnit({s.sps, s.pps, idr})));
    EXPECT_EQ(GST_BUFFER_PTS(out), 0u);
    // unit stamped a DTS of 0, so an invalid one here means that the element cleared it.
    EXPECT_FALSE(GST_BUFFER_DTS_IS_VALID(out));
    EXPECT_EQ(GST_BUFFER_DURATION(out), 40 * GST_MSECOND);
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT));
    gst_buffer_unref(out);
    // An IDR is a full key frame and is not announced as a weak one.
    EXPECT_EQ(count(log.entries, "weak-keyframe"), 0u);

    // The P frame leaves at EOS with its key flag as it was, nothing prepended.
    gst_harness_push_event(h, gst_event_new_eos());
    out = gst_harness_pull(h);
    EXPECT_EQ(bytesOf(out), avcAccessUnit({p}));
    EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT));
    gst_buffer_unref(out);
    gst_harness_teardown(h);
}

TEST(H264Processor, StartWaitsForAKeyFrameForUpToTwoSeconds)
{
    struct Case
    {
        const char* name;
        int idrAtMs;
        std::vector<std::string> expected;
    };
    // The wait counts from the first buffer at 0 ms. With an IDR at 1500 ms, the buffers at 0, 500
    // and 1000 are dropped. With none before 3000 ms, the buffer at 2000 meets the two-second
    // limit and opens the start although it is no IDR, so a weak-keyframe event goes ahead of it.
    const Case cases[] = {
        {"IDR at 1.5 s", 1500, {"buffer 1500", "buffer 2000", "buffer 2500", "buffer 3000"}},
        {"IDR at 3 s", 3000, {"weak-keyframe", "buffer 2000", "buffer 2500", "buffer 3000"}},
    };
    for (const Case& c : cases) {
        ProcessorStream s;
        GstHarness* h = newProcessor(s);
        OutputLog log(h->element);
        for (int ms = 0; ms <= 3000; ms += 500) {
            if (ms == 1500 && c.idrAtMs == 3000)
                continue;
            bool idr = ms == c.idrAtMs;
            // parsers may mark frames wrongly: the element trusts the NAL units, not the flag
            gst_harness_push(h, unit({idr ? craftSlice(true) : craftSlice(false)}, ms * GST_MSECOND, false));
        }
        gst_harness_push_event(h, gst_event_new_eos());
        // Tags are left out, as this test is about which buffers survive and where the
        // weak-keyframe event stands.
        std::vector<std::string> seen;
        for (const std::string& e : log.entries)
            if (e.rfind("tag", 0) != 0)
                seen.push_back(e);
        EXPECT_EQ(seen, c.expected) << c.name;
        gst_harness_teardown(h);
    }
}

// An open GOP's key frame: an I picture that is no IDR, with a recovery point among its SEI
// messages. A seek of the container lands there; it opens the start like an IDR would, only
// announced as a weak key frame.
TEST(H264Processor, RecoveryPointPictureOpensTheStart)
{
    Bytes sei = userDataSei();
    sei.pop_back(); // the trailing bits follow the second message
    // Payload type 6, size 1, then 0xC4 as bits 1 1 0 00 1 00: a frame count of 0, exact match
    // set, no broken link, slice group field 0 and the padding. 0x80 puts back the trailing bits
    // removed above.
    for (uint8_t byte : {0x06, 0x01, 0xC4, 0x80}) // recovery point: 0 frames, exact match
        sei.push_back(byte);
    ProcessorStream s;
    GstHarness* h = newProcessor(s);
    OutputLog log(h->element);
    gst_harness_push(h, unit({craftSlice(false)}, 0, false));
    // Sent as a delta unit, yet it has to leave as a key frame. It comes 1000 ms after the first
    // picture, inside the two-second wait, so the recovery point is what opens the start.
    gst_harness_push(h, unit({sei, craftSlice(false)}, 1000 * GST_MSECOND, true));
    gst_harness_push(h, unit({craftSlice(false)}, 1040 * GST_MSECOND, true));
    gst_harness_push_event(h, gst_event_new_eos());
    EXPECT_EQ(log.entries, (std::vector<std::string>{"weak-keyframe", "buffer 1000", "buffer 1040"}));
    GstBuffer* out = gst_harness_pull(h);
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(out, GST_BUFFER_FLAG_DELTA_UNIT));
    gst_buffer_unref(out);
    gst_harness_teardown(h);
}

TEST(H264Processor, TrailingZeroRunsAreCut)
{
    Bytes base = craftSlice(true, 0, 6);
    struct Case
    {
        const char* name;
        Bytes tail;
        // Bytes expected to disappear from the end of the NAL unit.
        size_t cut;
    };
    // A run of three or more zeros at the very end goes completely; two zeros stay, and so do
    // zeros with data behind them. In the last case a start code pattern inside the unit keeps
    // even three trailing zeros in place.
    const Case cases[] = {
        {"four trailing zeros", {0, 0, 0, 0}, 4},
        {"two trailing zeros", {0, 0}, 0},
        {"zeros followed by data", {0, 0, 0, 7, 9}, 0},
        {"three trailing zeros", {0, 0, 0}, 3},
        {"a start code before the trailing zeros", {0, 0, 1, 5, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        ProcessorStream s;
        GstHarness* h = newProcessor(s);
        Bytes nal = base;
        nal.insert(nal.end(), c.tail.begin(), c.tail.end());
        // The expected unit is built from the shortened bytes, so the length prefix has to shrink
        // along with the data.
        Bytes kept(nal.begin(), nal.end() - c.cut);
        // The parameter sets are sent in-band here, and the expected output holds them once: the
        // element must not add those from codec_data on top.
        gst_harness_push(h, unit({s.sps, s.pps, nal}, 0, false));
        gst_harness_push_event(h, gst_event_new_eos());
        GstBuffer* out = gst_harness_pull(h);
        EXPECT_EQ(hexOf(bytesOf(out)), hexOf(avcAccessUnit({s.sps, s.pps, kept}))) << c.name;
        gst_buffer_unref(out);
        gst_harness_teardown(h);
    }
}

TEST(H264Processor, FieldPairsLeaveAsOneBufferAndTheStreamIsTaggedOnce)
{
    ProcessorStream s;
    SpsFields fields;
    // An SPS that permits field pictures. It is set before newProcessor so that codec_data and the
    // in-band copy agree.
    fields.frameMbsOnly = false;
    s.sps = craftSps(fields);
    GstHarness* h = newProcessor(s);
    OutputLog log(h->element);
    // A delimiter in AVC form: four length bytes with the value 2, then the two-byte NAL unit. It
    // is expected between the two joined fields.
    const Bytes aud = {0, 0, 0, 2, 0x09, 0xF0};
    Bytes top = craftSlice(true, 1, 10, true), bottom = craftSlice(true, 2, 10, true);
    Bytes pTop = craftSlice(false, 1, 10, true), pBottom = craftSlice(false, 2, 10, true);

    // Joined because the second field has no timestamp …
    gst_harness_push(h, unit({s.sps, s.pps, top}, 0, false));
    // Made with bufferOf instead of unit, so it carries no timestamp.
    GstBuffer* second = bufferOf(avcAccessUnit({bottom}));
    gst_harness_push(h, second);
    // … and because the fields differ although both are stamped.
    gst_harness_push(h, unit({pTop}, 80 * GST_MSECOND, true));
    gst_harness_push(h, unit({pBottom}, 100 * GST_MSECOND, true));
    gst_harness_push_event(h, gst_event_new_eos());

    // Four fields make two buffers. The joined buffer has the PTS of its first field: 80 ms for
    // the pair stamped 80 and 100.
    ASSERT_EQ(gst_harness_buffers_in_queue(h), 2u);
    GstBuffer* out = gst_harness_pull(h);
    Bytes expected = avcAccessUnit({s.sps, s.pps, top});
    expected.insert(expected.end(), aud.begin(), aud.end());
    Bytes b = avcAccessUnit({bottom});
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(hexOf(bytesOf(out)), hexOf(expected));
    EXPECT_EQ(GST_BUFFER_PTS(out), 0u);
    gst_buffer_unref(out);
    out = gst_harness_pull(h);
    EXPECT_EQ(GST_BUFFER_PTS(out), 80 * GST_MSECOND);
    EXPECT_EQ(gst_buffer_get_size(out), avcAccessUnit({pTop}).size() + aud.size() + avcAccessUnit({pBottom}).size());
    gst_buffer_unref(out);
    // Two pairs were joined, but the stream is tagged a single time.
    EXPECT_EQ(count(log.entries, "tag H264PAFF"), 1u);
    gst_harness_teardown(h);
}

TEST(H264Processor, QueueWaitsForTheSecondIdr)
{
    struct Case
    {
        const char* name;
        int maxQueued;
        int frames;
        // The distance between IDRs in frames; 30 puts them at frames 0 and 30 of 40.
        int gop; // 0: one IDR only
        size_t outBeforeEos;
        // The value of max-queued-frames read back after the pushes, which shows whether the
        // element raised its own limit.
        int queuedAfterFirstIdr;
    };
    // With a limit of 50, frames are held until the second IDR at frame 30. After that they flow,
    // and 39 of 40 are out because the newest stays one step behind. With a single IDR, 200 frames
    // exceed 50 and are still held, as the limit has been raised to 1000. With a limit of 0
    // nothing waits for the second IDR and the property stays 0.
    const Case cases[] = {
        {"max 50, IDR every 30 frames", 50, 40, 30, 39, 1000},
        {"max 50, a single IDR", 50, 200, 0, 0, 1000},
        {"max 0, IDR every 30 frames", 0, 40, 30, 39, 0},
    };
    for (const Case& c : cases) {
        ProcessorStream s;
        GstHarness* h = newProcessor(s, c.maxQueued);
        OutputLog log(h->element);
        for (int i = 0; i < c.frames; i++) {
            bool idr = c.gop ? i % c.gop == 0 : i == 0;
            gst_harness_push(h, unit({idr ? craftSlice(true) : craftSlice(false)}, i * 40 * GST_MSECOND, !idr));
        }
        int queued = -1;
        g_object_get(h->element, "max-queued-frames", &queued, nullptr);
        EXPECT_EQ(queued, c.queuedAfterFirstIdr) << c.name;
        EXPECT_EQ(count(log.entries, "tag H264IDRFramePresent"), c.gop ? 1u : 0u) << c.name;
        // Counts the buffers logged ahead of the tag. In the case with a limit of 0 that is 30,
        // frames 0 to 29, since the second IDR is still held back when the tag goes out.
        size_t buffersBeforeTag = 0;
        for (const std::string& e : log.entries) {
            if (e == "tag H264IDRFramePresent")
                break;
            buffersBeforeTag += e.rfind("buffer", 0) == 0;
        }
        if (c.maxQueued > 0 && c.gop) {
            EXPECT_EQ(buffersBeforeTag, 0u) << c.name << ": the tag goes before all held buffers";
        } else if (c.gop) {
            EXPECT_EQ(buffersBeforeTag, (size_t)c.gop) << c.name << ": the tag follows the second IDR buffer";
        }
        EXPECT_EQ(gst_harness_buffers_in_queue(h), c.outBeforeEos) << c.name;
        gst_harness_push_event(h, gst_event_new_eos());
        // Nothing was pulled, so the harness still has all earlier output. The total after EOS
        // must equal the number of frames pushed: none lost, none added.
        EXPECT_EQ(gst_harness_buffers_in_queue(h), (guint)c.frames) << c.name;
        gst_harness_teardown(h);
    }
}

// ---- A real file decoded by the stock decoder --------------------------------------------------

namespace {

// Hashes each decoded frame in the order in which the sink receives it. The callback writes to a
// local vector through its address, so the pipeline has to be finished when runPipeline returns.
std::vector<std::string> decodedHashes(const std::string& mp4)
{
    std::vector<std::string> hashes;
    std::string error = runPipeline(
        "filesrc location=" + launchPath(mp4) +
            " ! qtdemux ! h264parse ! H264Processor ! avdec_h264 ! video/x-raw,format=I420 ! appsink name=sink "
            "sync=false emit-signals=false",
        [&](GstElement* pipeline) {
            GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
            // Zeroed, so that the callbacks not set here are null.
            GstAppSinkCallbacks callbacks = {};
            // The lambda captures nothing, which lets it convert to the C function pointer; the
            // vector comes in through data.
            callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
                GstSample* sample = gst_app_sink_pull_sample(appsink);
                GstVideoInfo info;
                gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
                GstVideoFrame frame;
                gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ);
                GChecksum* md5 = g_checksum_new(G_CHECKSUM_MD5);
                for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); p++) {
                    const guint8* row = (const guint8*)GST_VIDEO_FRAME_PLANE_DATA(&frame, p);
                    guint width = GST_VIDEO_FRAME_COMP_WIDTH(&frame, p);
                    // Row by row, with just the visible width. Stride padding in the hash would
                    // make it depend on the decoder's memory layout. The planes follow in Y, U, V
                    // order, so the digest covers the same bytes as ffmpeg's for a yuv420p frame.
                    for (guint y = 0; y < (guint)GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p); y++)
                        g_checksum_update(md5, row + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p), width);
                }
                // The string belongs to the checksum, so it is copied into the vector before the
                // checksum is freed.
                static_cast<std::vector<std::string>*>(data)->push_back(g_checksum_get_string(md5));
                g_checksum_free(md5);
                gst_video_frame_unmap(&frame);
                gst_sample_unref(sample);
                return GST_FLOW_OK;
            };
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &hashes, nullptr);
            gst_object_unref(sink);
        });
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(error, "");
    return hashes;
}

// Reference hashes for the first video stream, converted to yuv420p to match the I420 caps of
// decodedHashes. The + 2 skips the comma and the space after it, leaving the bare digest that GLib
// also prints.
std::vector<std::string> ffmpegHashes(const std::string& file)
{
    CommandResult r =
        runCommand("ffmpeg -nostdin -loglevel error -i " + shellQuote(file) + " -map 0:v:0 -pix_fmt yuv420p -f framemd5 -");
    std::vector<std::string> hashes;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            hashes.push_back(line.substr(line.rfind(',') + 2));
    return hashes;
}

} // namespace

TEST(H264Processor, DecoderGetsEveryFrameOfAFileWithParameterSetsOnlyInAvcC)
{
    registerRepairElements();
    const std::string mp4 = h264AacMp4();
    std::vector<std::string> reference = ffmpegHashes(mp4);
    // Checked first, so that two empty lists cannot pass as equal. The comparison after it then
    // covers count, order and content of the frames.
    ASSERT_EQ(reference.size(), 300u);
    EXPECT_EQ(decodedHashes(mp4), reference);
}
