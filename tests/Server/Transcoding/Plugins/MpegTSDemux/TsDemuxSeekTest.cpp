// Seeking in "tsdemux" on files made with ffmpeg: the first decoded frame after an accurate
// seek is found by its hash in ffmpeg's framemd5 of the same file, the first demuxed buffer
// against the key frames ffprobe lists; the stock demuxer runs the same seeks as the reference.
// After a key-unit seek the demuxed pictures carry the times ffprobe lists for them. Both
// demuxers are created from their factories, so this program keeps them apart.
#include "DemuxRun.h"

#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace MpegTsTest;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

const GstClockTime FRAME = 40 * GST_MSECOND;

// Our demuxer and the stock one, found once: the stock plugin's factory takes the name over in
// the registry when it is loaded.
struct Demuxers
{
    GstElementFactory* ours = nullptr;
    GstElementFactory* stock = nullptr;
};

const Demuxers& demuxers()
{
    static Demuxers d = [] {
        registerDemux();
        Demuxers found;
        found.ours = gst_element_factory_find("tsdemux");
        GstPlugin* stockPlugin = gst_plugin_load_by_name("mpegtsdemux");
        if (stockPlugin)
            gst_object_unref(stockPlugin);
        found.stock = gst_element_factory_find("tsdemux");
        return found;
    }();
    return d;
}

// 60 s of H.264 with a key frame every 2 s, and AAC.
std::string h264Ts()
{
    return PelloroTest::mediaFixture(
        "seek-60s.ts", "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 60 "
                       "-c:v libx264 -g 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k");
}

std::string m2tsTwin()
{
    return PelloroTest::mediaFixture("seek-60s.m2ts",
                                     "-i " + shellQuote(h264Ts()) + " -map 0 -c copy -mpegts_m2ts_mode 1");
}

// The twin with 0x47 in the last two bytes of the arrival time stamp before every video PES
// start (bytes a demuxer skips), as any M2TS has now and then: a packet size found from the
// first 0x47 at a seek's offset would take that prefix byte for the sync byte.
std::string m2tsTwinWithSyncBytesInArrivalTimes()
{
    static const std::string path = [] {
        const std::string twin = m2tsTwin();
        std::ifstream in(twin, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t marked = 0;
        for (size_t at = 0; at + 192 <= bytes.size(); at += 192)
        {
            const unsigned char* packet = reinterpret_cast<const unsigned char*>(&bytes[at]) + 4;
            const bool unitStart = packet[1] & 0x40;
            size_t payload = 4;
            if (packet[3] & 0x20)
                payload += 1 + packet[4];
            if (!unitStart || !(packet[3] & 0x10) || payload + 4 > 188)
                continue;
            const unsigned char* pes = packet + payload;
            if (pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[3] & 0xF0) == 0xE0)
            {
                bytes[at + 2 + marked % 2] = 0x47;
                ++marked;
            }
        }
        const std::string marked47 = twin.substr(0, twin.rfind('/') + 1) + "seek-60s-ats47.m2ts";
        std::ofstream out(marked47, std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        return marked ? marked47 : std::string();
    }();
    return path;
}

std::string h265Ts()
{
    return PelloroTest::mediaFixture(
        "seek-20s-h265.ts", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 20 -c:v libx265 -preset ultrafast "
                            "-x265-params keyint=50:min-keyint=50:scenecut=0:log-level=error -pix_fmt yuv420p");
}

// The MD5 of every decoded frame, in presentation order.
std::vector<std::string> frameHashes(const std::string& path)
{
    const PelloroTest::CommandResult result = runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) +
                                                         " -map 0:v -fps_mode passthrough -pix_fmt yuv420p -f framemd5 -");
    std::vector<std::string> hashes;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#')
            hashes.push_back(line.substr(line.rfind(' ') + 1));
    return hashes;
}

// ffprobe's times of the video key frames, in seconds of the file's own time line.
std::vector<double> keyFrameTimes(const std::string& path)
{
    std::istringstream lines(PelloroTest::ffprobe("-select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 " +
                                                  shellQuote(path)));
    std::vector<double> times;
    std::string line;
    while (std::getline(lines, line))
        if (line.find(",K") != std::string::npos)
            times.push_back(std::stod(line.substr(0, line.find(','))));
    std::sort(times.begin(), times.end());
    return times;
}

double firstVideoTime(const std::string& path)
{
    const std::vector<double> times = PelloroTest::numbers(
        PelloroTest::ffprobe("-select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " + shellQuote(path)));
    return times.empty() ? 0 : *std::min_element(times.begin(), times.end());
}

// The times of a demuxed buffer.
struct Times
{
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClockTime dts = GST_CLOCK_TIME_NONE;
};

struct SeekOutcome
{
    bool ok = false;
    GstClockTime firstDemuxed = GST_CLOCK_TIME_NONE; // PTS of the first video buffer after the flush
    GstSegment segment;                                // the first segment after the flush
    std::string hash;                                  // of the first decoded frame, when decoding
    GstClockTime framePts = GST_CLOCK_TIME_NONE;
};

// source [! queue] ! demuxer, its video pad into [parser ! decoder !] appsink, held in PAUSED;
// every seek waits for the new preroll.
class SeekPipeline
{
public:
    // With buffered, a queue ahead of the sink lets the demuxer run that far ahead of it.
    SeekPipeline(GstElementFactory* demuxFactory, const std::string& path, bool push, const char* decoding,
                 GstClockTime buffered = 0)
    {
        pipeline = gst_pipeline_new(nullptr);
        GstElement* source = gst_element_factory_make("filesrc", nullptr);
        g_object_set(source, "location", path.c_str(), nullptr);
        GstElement* demux = gst_element_factory_create(demuxFactory, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), source, demux, nullptr);
        if (push)
        {
            GstElement* queue = gst_element_factory_make("queue", nullptr);
            gst_bin_add(GST_BIN(pipeline), queue);
            gst_element_link_many(source, queue, demux, nullptr);
        }
        else
        {
            gst_element_link(source, demux);
        }
        std::string tail = "appsink name=sink sync=false";
        if (buffered)
            tail = "queue name=buffer max-size-buffers=0 max-size-bytes=0 max-size-time=" + std::to_string(buffered) +
                   " ! " + tail;
        if (decoding)
            tail = std::string(decoding) + " ! video/x-raw,format=I420 ! " + tail;
        GError* error = nullptr;
        branch = gst_parse_bin_from_description(tail.c_str(), TRUE, &error);
        if (error)
            g_error_free(error);
        sink = gst_bin_get_by_name(GST_BIN(branch), "sink");
        g_signal_connect(demux, "pad-added", G_CALLBACK(&SeekPipeline::onPadAdded), this);
    }

    ~SeekPipeline()
    {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        if (sink)
            gst_object_unref(sink);
        if (!linked && branch)
            gst_object_unref(branch);
        gst_object_unref(pipeline);
    }

    SeekPipeline(const SeekPipeline&) = delete;
    SeekPipeline& operator=(const SeekPipeline&) = delete;

    bool start()
    {
        gst_element_set_state(pipeline, GST_STATE_PAUSED);
        if (!PelloroTest::waitUntil([this] { return linked.load(); }, 30000))
            return false;
        return gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS;
    }

    // Waits until the queue ahead of the sink holds at least this much.
    bool bufferedAtLeast(GstClockTime level)
    {
        GstElement* queue = gst_bin_get_by_name(GST_BIN(branch), "buffer");
        if (!queue)
            return false;
        const bool reached = PelloroTest::waitUntil(
            [&] {
                guint64 current = 0;
                g_object_get(queue, "current-level-time", &current, nullptr);
                return current >= level;
            },
            30000);
        gst_object_unref(queue);
        return reached;
    }

    SeekOutcome seek(GstClockTime target, GstSeekFlags flags = GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE))
    {
        SeekOutcome outcome;
        gst_segment_init(&outcome.segment, GST_FORMAT_UNDEFINED);
        {
            std::lock_guard<std::mutex> guard(mutex);
            afterFlush = false;
            firstBuffer = GST_CLOCK_TIME_NONE;
            gst_segment_init(&firstSegment, GST_FORMAT_UNDEFINED);
            demuxed.clear();
        }
        if (!gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, gint64(target),
                              GST_SEEK_TYPE_NONE, -1))
            return outcome;
        if (gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS)
            return outcome;
        GstSample* sample = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), 30 * GST_SECOND);
        if (!sample)
            return outcome;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        outcome.framePts = GST_BUFFER_PTS(buffer);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ))
        {
            gchar* md5 = g_compute_checksum_for_data(G_CHECKSUM_MD5, map.data, map.size);
            outcome.hash = md5;
            g_free(md5);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        std::lock_guard<std::mutex> guard(mutex);
        outcome.firstDemuxed = firstBuffer;
        outcome.segment = firstSegment;
        outcome.ok = afterFlush;
        return outcome;
    }

    // The times of the first count video buffers demuxed after the last seek's flush; fewer when
    // they do not come within 30 s.
    std::vector<Times> demuxedAfterSeek(size_t count)
    {
        PelloroTest::waitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(mutex);
                return demuxed.size() >= count;
            },
            30000);
        std::lock_guard<std::mutex> guard(mutex);
        return std::vector<Times>(demuxed.begin(), demuxed.begin() + long(std::min(count, demuxed.size())));
    }

    GstElement* pipeline = nullptr;

private:
    static void onPadAdded(GstElement*, GstPad* pad, SeekPipeline* self)
    {
        if (!g_str_has_prefix(GST_PAD_NAME(pad), "video") || self->linked)
            return;
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                               GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                          &SeekPipeline::onData, self, nullptr);
        gst_bin_add(GST_BIN(self->pipeline), self->branch);
        GstPad* sinkPad = gst_element_get_static_pad(self->branch, "sink");
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
        gst_element_sync_state_with_parent(self->branch);
        self->linked = true;
    }

    static GstPadProbeReturn onData(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        SeekPipeline* self = static_cast<SeekPipeline*>(data);
        std::lock_guard<std::mutex> guard(self->mutex);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)
        {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            if (self->afterFlush && !GST_CLOCK_TIME_IS_VALID(self->firstBuffer))
                self->firstBuffer = GST_BUFFER_PTS(buffer);
            if (self->afterFlush && self->demuxed.size() < MAX_RECORDED)
                self->demuxed.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DTS(buffer)});
            return GST_PAD_PROBE_OK;
        }
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP)
            self->afterFlush = true;
        else if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT && self->afterFlush &&
                 self->firstSegment.format == GST_FORMAT_UNDEFINED)
        {
            const GstSegment* segment = nullptr;
            gst_event_parse_segment(event, &segment);
            self->firstSegment = *segment;
        }
        return GST_PAD_PROBE_OK;
    }

    GstElement* branch = nullptr;
    GstElement* sink = nullptr;
    std::atomic<bool> linked{false};
    std::mutex mutex; // guards the records below
    bool afterFlush = false;
    GstClockTime firstBuffer = GST_CLOCK_TIME_NONE;
    GstSegment firstSegment;
    std::vector<Times> demuxed; // video buffers since the last flush, up to MAX_RECORDED
    static const size_t MAX_RECORDED = 500;
};

const char* H264_DECODING = "h264parse ! avdec_h264";

// Twenty targets between key frames, at least 0.5 s from each: the frames 0.6 s or 1.4 s after
// the key frames 0 to 27 of a key frame every 2 s. A target within a frame would get that
// frame, cut to start at the target.
std::vector<GstClockTime> targetsAfter(GstClockTime first)
{
    std::vector<GstClockTime> targets;
    for (int i = 0; i < 20; i++)
        targets.push_back(first + GstClockTime(i * 28 / 20) * 2 * GST_SECOND + (i % 2 ? 1400 : 600) * GST_MSECOND);
    return targets;
}

class TsDemuxSeek : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(demuxers().ours, nullptr);
        ASSERT_NE(demuxers().stock, nullptr);
        ASSERT_NE(demuxers().ours, demuxers().stock);
    }
};

// Runs the accurate seeks of the targets on path with the demuxer; expects the frames
// framemd5 lists and, for ours, segments from the targets and the key frames ffprobe lists as
// first demuxed buffers.
void expectAccurateSeeks(GstElementFactory* demuxer, const std::string& path, bool ours)
{
    const std::vector<std::string> hashes = frameHashes(path);
    ASSERT_GE(hashes.size(), 1500u);
    const std::vector<double> keyFrames = keyFrameTimes(path);
    ASSERT_GE(keyFrames.size(), 30u);

    SeekPipeline pipeline(demuxer, path, false, H264_DECODING);
    ASSERT_TRUE(pipeline.start());
    const SeekOutcome zero = pipeline.seek(0);
    ASSERT_TRUE(zero.ok);
    EXPECT_EQ(zero.hash, hashes[0]) << "a seek to 0 s gives the first frame";
    if (ours)
    {
        EXPECT_EQ(zero.segment.start, 0u);
    }
    const GstClockTime first = zero.framePts;
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(first));
    // ffprobe's time line runs from the first frame's time.
    const double shift = double(first) / GST_SECOND - firstVideoTime(path);

    for (GstClockTime target : targetsAfter(first))
    {
        SCOPED_TRACE(double(target) / GST_SECOND);
        const SeekOutcome outcome = pipeline.seek(target);
        ASSERT_TRUE(outcome.ok);
        const size_t index = size_t((target - first) / FRAME);
        ASSERT_LT(index, hashes.size());
        EXPECT_EQ(outcome.hash, hashes[index]) << "frame " << index;
        EXPECT_EQ(outcome.framePts, first + index * FRAME);
        if (ours)
        {
            EXPECT_EQ(outcome.segment.format, GST_FORMAT_TIME);
            EXPECT_EQ(outcome.segment.start, target);
            double expected = -1;
            for (double k : keyFrames)
                if (k + shift <= double(target) / GST_SECOND)
                    expected = k + shift;
            EXPECT_NEAR(double(outcome.firstDemuxed) / GST_SECOND, expected, 0.001);
        }
    }
}

} // namespace

TEST_F(TsDemuxSeek, AccurateSeeksLandOnTheFrameAtTheTargetFromTheKeyFrameBefore)
{
    expectAccurateSeeks(demuxers().ours, h264Ts(), true);
}

TEST_F(TsDemuxSeek, StockDemuxerShowsTheSameFrames)
{
    expectAccurateSeeks(demuxers().stock, h264Ts(), false);
}

TEST_F(TsDemuxSeek, M2tsTwinReachesTheSameFrames)
{
    expectAccurateSeeks(demuxers().ours, m2tsTwin(), true);
}

TEST_F(TsDemuxSeek, M2tsWithSyncBytesInItsArrivalTimesStillStartsAtTheKeyFrame)
{
    const std::string path = m2tsTwinWithSyncBytesInArrivalTimes();
    ASSERT_FALSE(path.empty());
    expectAccurateSeeks(demuxers().ours, path, true);
}

TEST_F(TsDemuxSeek, PushModeResumesNearTheTargetWithItsSegment)
{
    // Pushed input is seeked on the PCRs seen so far: let the demuxer read a few seconds.
    SeekPipeline pipeline(demuxers().ours, h264Ts(), true, nullptr, 6 * GST_SECOND);
    ASSERT_TRUE(pipeline.start());
    ASSERT_TRUE(pipeline.bufferedAtLeast(4 * GST_SECOND));
    for (double seconds : {30.0, 10.0, 45.5})
    {
        SCOPED_TRACE(seconds);
        const GstClockTime target = GstClockTime(seconds * GST_SECOND);
        const SeekOutcome outcome = pipeline.seek(target);
        ASSERT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.segment.start, target);
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(outcome.firstDemuxed));
        EXPECT_LT(std::fabs(double(outcome.firstDemuxed) / GST_SECOND - seconds), 1.5);
    }
}

TEST_F(TsDemuxSeek, H265ResumesAtTheTargetWithoutKeyFrameAlignment)
{
    const std::string path = h265Ts();
    const std::vector<double> keyFrames = keyFrameTimes(path);
    SeekPipeline pipeline(demuxers().ours, path, false, nullptr);
    ASSERT_TRUE(pipeline.start());
    const double shift = double(pipeline.seek(0).framePts) / GST_SECOND - firstVideoTime(path);
    for (double seconds : {5.7, 13.3})
    {
        SCOPED_TRACE(seconds);
        const GstClockTime target = GstClockTime(seconds * GST_SECOND);
        const SeekOutcome outcome = pipeline.seek(target);
        ASSERT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.segment.start, target);
        const double first = double(outcome.firstDemuxed) / GST_SECOND;
        EXPECT_LT(std::fabs(first - seconds), 0.5);
        for (double k : keyFrames)
            EXPECT_GT(std::fabs(k + shift - first), 0.1) << "not at the key frame " << k + shift;
    }
}

namespace {

// A PES timestamp in nanoseconds, as the demuxer converts it.
GstClockTime nanoseconds(long long ticks)
{
    return GstClockTime(ticks) * 100000 / 9;
}

class TsDemuxKeyUnitSeek : public ::testing::TestWithParam<PelloroTest::NamedFixture>
{
protected:
    void SetUp() override { ASSERT_NE(demuxers().ours, nullptr); }
};

} // namespace

// A key-unit seek, as the live pipelines send it, starts its segment with the key frame it reads
// from, so that no picture lies before the segment; the pictures keep the times and the decode
// order ffprobe lists.
TEST_P(TsDemuxKeyUnitSeek, SegmentStartsAtTheKeyFrameAndPicturesKeepTheirTimes)
{
    const std::string path = GetParam().make();
    const std::vector<PelloroTest::VideoPacket> packets = PelloroTest::videoPackets(path);
    ASSERT_GE(packets.size(), 900u);
    const GstSeekFlags keyUnit = GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE);

    SeekPipeline pipeline(demuxers().ours, path, false, nullptr, 4 * GST_SECOND);
    ASSERT_TRUE(pipeline.start());
    ASSERT_TRUE(pipeline.seek(0, keyUnit).ok);
    const std::vector<Times> first = pipeline.demuxedAfterSeek(1);
    ASSERT_EQ(first.size(), 1u);
    // The demuxer's time line is ffprobe's less a constant.
    const GstClockTime origin = nanoseconds(packets[0].dts) - first[0].dts;

    const size_t count = 60;
    for (double seconds : {10.6, 20.3, 31.1})
    {
        SCOPED_TRACE(seconds);
        const GstClockTime target = GstClockTime(seconds * GST_SECOND);
        const SeekOutcome outcome = pipeline.seek(target, keyUnit);
        ASSERT_TRUE(outcome.ok);
        const std::vector<Times> times = pipeline.demuxedAfterSeek(count);
        ASSERT_EQ(times.size(), count);

        EXPECT_EQ(outcome.segment.start, times[0].dts) << "the segment starts with its key frame";
        EXPECT_EQ(outcome.segment.time, outcome.segment.start);
        EXPECT_LE(outcome.segment.start, target);
        EXPECT_GT(outcome.segment.start + 3 * GST_SECOND, target);
        size_t k = 0;
        while (k < packets.size() && nanoseconds(packets[k].dts) - origin != times[0].dts)
            ++k;
        ASSERT_LE(k + count, packets.size()) << "no packet of ffprobe's at the first DTS";
        EXPECT_TRUE(packets[k].key);
        for (size_t i = 0; i < count; ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_EQ(times[i].pts, nanoseconds(packets[k + i].pts) - origin);
            EXPECT_EQ(times[i].dts, nanoseconds(packets[k + i].dts) - origin);
            EXPECT_GE(times[i].pts, outcome.segment.start);
            if (i > 0)
            {
                EXPECT_GT(times[i].dts, times[i - 1].dts);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, TsDemuxKeyUnitSeek, ::testing::ValuesIn(PelloroTest::transportStreamsToSeek()),
                         ::testing::PrintToStringParamName());
