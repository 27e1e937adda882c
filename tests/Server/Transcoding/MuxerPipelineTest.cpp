// The byte-stream muxer stages on real pipelines over a file made with ffmpeg: transport-stream
// segments read as one HLS presentation, packed audio behind its timestamp tag, and a
// streamable Matroska stream started in the middle of the file. Outside tools judge the output.
#include "MuxerTestSupport.h"
#include "Server/Transcoding/AudioMuxerSegment.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/MatroskaMuxerSegment.h"
#include "Server/Transcoding/TsMuxerSegment.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <sstream>
#include <cstdlib>

using namespace Vantrell::Halvern::Transcoding;
using namespace MuxerTest;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using Vantrell::Foundation::WeakPtr;

namespace {

const GstClockTime SECOND = GST_SECOND;

// A file demuxed into parser chains that feed one muxer stage, optionally started at a
// position: the demuxer's first data is held until a flushing seek has been sent.
class FilePipeline
{
public:
    // A null videoCaps means the video is thrown away. Only the source and the demuxer exist at
    // first; the branches are built when the demuxer announces its pads, so segment must be set
    // before run().
    FilePipeline(const std::string& path, const char* videoCaps, bool audio)
        : _videoCaps(videoCaps ? videoCaps : ""), _audio(audio)
    {
        pipeline = gst_pipeline_new(nullptr);
        GstElement* source = gst_element_factory_make("filesrc", nullptr);
        g_object_set(source, "location", path.c_str(), nullptr);
        demux = gst_element_factory_make("matroskademux", nullptr);
        gst_bin_add_many(GST_BIN(pipeline), source, demux, nullptr);
        gst_element_link(source, demux);
        g_signal_connect(demux, "pad-added", G_CALLBACK(&FilePipeline::padAdded), this);
    }

    ~FilePipeline()
    {
        // Stopping comes first: it ends the streaming threads, which call back into this object
        // and into the stage. The stage is then dropped while the pipeline it was built in still
        // exists.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        segment = nullptr;
        gst_object_unref(pipeline);
    }

    // Runs to the muxer's end of stream; false on time-out or a pipeline error.
    bool run(RecordingDelegate& delegate, const std::string& name, GstClockTime start = 0)
    {
        // Set before the pipeline starts, because addBranch() reads it on the streaming thread as
        // soon as a pad appears.
        _hold = start > 0;
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        if (_hold)
        {
            // Waits up to 10 s for one blocked pad. One is enough, since the demuxer pushes its
            // streams from a single thread.
            for (int i = 0; i < 2000 && _blocked == 0; ++i)
                g_usleep(5000);
            if (_blocked == 0)
                return false;
            // Must be set before the seek. The flush frees the blocked pad, and the probe called
            // for the first buffer from the new position has to find the flag and remove itself;
            // otherwise the pad would block again for good.
            _released = true;
            gst_element_send_event(demux, gst_event_new_seek(1.0, GST_FORMAT_TIME,
                                                             GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                                                             GST_SEEK_TYPE_SET, start, GST_SEEK_TYPE_NONE, 0));
        }
        bool ended = delegate.waitForEos(name, 1, 60);
        GstBus* bus = gst_element_get_bus(pipeline);
        // Looked for even when the end of stream arrived, so a run that ended but posted an error
        // on the way still fails.
        GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
        gst_object_unref(bus);
        if (error)
        {
            GError* e = nullptr;
            gst_message_parse_error(error, &e, nullptr);
            ADD_FAILURE() << "pipeline error: " << e->message;
            g_error_free(e);
            gst_message_unref(error);
            return false;
        }
        return ended;
    }

    GstElement* pipeline = nullptr;
    GstElement* demux = nullptr;
    // Set by the test between the constructor and run(); addBranch() uses it without a check.
    AutoPtr<LiveMuxerSegment> segment;

private:
    static void padAdded(GstElement*, GstPad* pad, gpointer self)
    {
        static_cast<FilePipeline*>(self)->addBranch(pad);
    }

    // Runs on the demuxer's streaming thread inside the pad-added signal, so no buffer flows until
    // it returns. That leaves time to build, start and link the whole branch and to set the hold
    // probe.
    void addBranch(GstPad* pad)
    {
        GstCaps* caps = gst_pad_get_current_caps(pad);
        const bool video = GstUtils::isVideo(caps);
        const bool wanted = video ? !_videoCaps.empty() : _audio;
        std::vector<GstElement*> chain;
        if (!wanted)
        {
            // An unwanted stream still gets a sink to run into. Without async it does not keep the
            // pipeline waiting for a first buffer, and without sync it drops data as fast as it
            // comes.
            GstElement* sink = gst_element_factory_make("fakesink", nullptr);
            g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
            chain.push_back(sink);
        }
        else if (video)
        {
            // Parameter sets at every key frame, as the passthrough branches put them in.
            GstElement* parse = gst_element_factory_make("h264parse", nullptr);
            g_object_set(parse, "config-interval", -1, nullptr);
            chain.push_back(parse);
            GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
            // The parser converts to what this filter allows: byte-stream for transport streams,
            // avc for Matroska.
            GstCaps* wantedCaps = gst_caps_from_string(_videoCaps.c_str());
            g_object_set(filter, "caps", wantedCaps, nullptr);
            gst_caps_unref(wantedCaps);
            chain.push_back(filter);
        }
        else
        {
            chain.push_back(gst_element_factory_make("aacparse", nullptr));
        }
        GstElement* previous = nullptr;
        for (GstElement* element : chain)
        {
            gst_bin_add(GST_BIN(pipeline), element);
            if (previous)
                gst_element_link(previous, element);
            previous = element;
        }
        // Elements added to a running pipeline stay stopped until told otherwise. They are started
        // before the demuxer's pad is linked, so the first data doesn't meet inactive pads.
        for (GstElement* element : chain)
            gst_element_sync_state_with_parent(element);
        GstPad* head = gst_element_get_static_pad(chain.front(), "sink");
        gst_pad_link(pad, head);
        gst_object_unref(head);
        // Only buffers are blocked; the caps and segment events pass, so the elements behind can
        // already negotiate while the data is held.
        if (_hold)
            gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
                              &FilePipeline::hold, this, nullptr);
        if (wanted)
        {
            GstPad* tail = gst_element_get_static_pad(chain.back(), "src");
            // The stage gets the end of the parser chain as its input, but the caps are those of
            // the demuxer's pad, from before the parser.
            segment->connect(tail, caps);
            gst_object_unref(tail);
        }
        gst_caps_unref(caps);
    }

    // For a blocking probe, OK means the pad stays blocked and REMOVE lets the buffer through and
    // takes the probe off.
    static GstPadProbeReturn hold(GstPad*, GstPadProbeInfo*, gpointer self)
    {
        FilePipeline* pipeline = static_cast<FilePipeline*>(self);
        if (pipeline->_released)
            return GST_PAD_PROBE_REMOVE;
        ++pipeline->_blocked;
        return GST_PAD_PROBE_OK;
    }

    std::string _videoCaps;
    bool _audio;
    bool _hold = false;
    // Raised on the streaming thread and polled by run(), hence atomic. It counts calls of the
    // probe, not pads.
    std::atomic<int> _blocked{0};
    std::atomic<bool> _released{false};
};

class MuxerPipeline : public ::testing::Test
{
protected:
    // Runs once for the suite; the tests share the one source file and only read it.
    static void SetUpTestSuite()
    {
        PelloroTest::ensureGstInit();
        Bootstrap::registerComponents();
        // One minute, a key frame every second, B-frames, AAC. The audio goes through an ADTS
        // file first: the stock aacparse writes wrong ADTS headers from the longer
        // AudioSpecificConfig ffmpeg's encoder puts straight into Matroska.
        const std::string audio = PelloroTest::mediaFixture(
            "muxer-a60.aac", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 60 -c:a aac -b:a 32k");
        // Ten pictures a second with a key frame interval of 10 give one key frame a second, 600
        // pictures in all. The tests' boundaries and picture counts rest on these figures.
        file = PelloroTest::mediaFixture("muxer-av60.mkv", "-f lavfi -i testsrc=size=160x120:rate=10 -i " +
                                                               PelloroTest::shellQuote(audio) +
                                                               " -t 60 -map 0:v -map 1:a -c:v libx264 -g 10 "
                                                               "-pix_fmt yuv420p -c:a copy");
    }

    void TearDown() override
    {
        // Gives back the reference that came with new. The test's FilePipeline is a local of the
        // test body, so its streaming threads have already stopped by now.
        if (delegate)
            delegate->release();
    }

    RecordingDelegate* makeDelegate(double segmentDuration)
    {
        // Overwrites the pointer without releasing the old delegate, so a test that makes a second
        // one has to release the first itself.
        delegate = new RecordingDelegate(segmentDuration);
        return delegate;
    }

    static std::string file;
    RecordingDelegate* delegate = nullptr;
    TranscodingMutex mutex;
    PelloroTest::TempDir folder;
};

std::string MuxerPipeline::file;

// Text that is nothing but white space gives an empty string.
std::string trimmed(const std::string& text)
{
    size_t end = text.find_last_not_of(" \n\r\t");
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

} // namespace

TEST_F(MuxerPipeline, TransportStreamSegmentsPlayAsOnePresentationOnTheOneHourBase)
{
    // 60 s cut into 5 s segments gives the twelve segments expected below.
    LiveSetup live = makeLive(LiveTopology::Regular, 5, 60, "ts", 2);
    RecordingDelegate* target = makeDelegate(5);
    FilePipeline run(file, "video/x-h264,stream-format=byte-stream,alignment=au", true);
    run.segment = new TsMuxerSegment(GST_BIN(run.pipeline), live.muxer, WeakPtr<Transcoder::Delegate>(target), mutex, 0);
    ASSERT_TRUE(run.run(*target, "mx0-pl0"));
    target->writePlaylists(folder.path(), "ts");

    Poco::UInt64 firstTime = 0;
    {
        // The delegate is filled from streaming threads, so its records are read under its mutex;
        // the first time is copied out for use after the lock.
        std::lock_guard<std::mutex> guard(target->mutex);
        ASSERT_FALSE(target->sampleTimes.empty());
        firstTime = target->sampleTimes.front();
        EXPECT_EQ(target->segments["mx0-pl0"].size(), 12u);
        EXPECT_EQ(target->eosCount["mx0-pl0"], 1);
    }
    const std::string playlist = shellQuote(folder.file("mx0-pl0.m3u8"));
    // With "-v error" ffmpeg prints nothing but errors, and the null output makes it decode
    // everything, so empty output means that the whole playlist decoded.
    EXPECT_EQ(runCommand("ffmpeg -nostdin -v error -i " + playlist + " -f null - 2>&1").output, "");
    // Cut at the video's key units, each segment is a stream of its own: it starts with the tables
    // and decodes alone.
    for (int index = 0; index < 12; ++index)
    {
        const std::string segment = folder.file("mx0-pl0-" + std::to_string(index) + ".ts");
        const std::string bytes = readFile(segment);
        // Two transport packets of 188 bytes, room for the two tables a segment has to open with.
        ASSERT_GE(bytes.size(), 376u) << index;
        // The sync byte that starts a transport packet.
        EXPECT_EQ(0x47, bytes[0]);
        // The packet identifier has 13 bits: the low five of byte 1 and all of byte 2. Identifier
        // 0 is the program association table.
        EXPECT_EQ(0, ((bytes[1] & 0x1F) << 8) | (unsigned char)bytes[2]) << "segment " << index << " opens with a PAT";
        EXPECT_EQ(runCommand("ffmpeg -nostdin -v error -i " + shellQuote(segment) + " -f null - 2>&1").output, "")
            << "segment " << index;
    }
    double start = std::atof(
        runCommand("ffprobe -v error -show_entries format=start_time -of csv=p=0 " + playlist).output.c_str());
    // The muxer's clock starts at one hour, so a first sample at 0 s shows up at 3600 s in the
    // output.
    EXPECT_NEAR(start, 3600.0 + double(firstTime) / 1e9, 0.2);
    // ffprobe can list a stream more than once, under its program and by itself, and may print
    // blank lines; grep and sort reduce that to one line per codec.
    std::string streams =
        runCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + playlist + " | grep . | sort -u").output;
    EXPECT_EQ(trimmed(streams), "aac\nh264");
}

// Beside a video passed through, the muxer cuts at the topology's key-frame boundaries (here
// 0, 7, 13, 21, 30, 44 and 52 s of a file with a key frame every second), not on the grid: each
// segment opens with the tables and the boundary's key frame, and holds the time up to the next.
TEST_F(MuxerPipeline, TransportStreamIsCutAtTheKeyFramesTheTopologyLists)
{
    LiveSetup live = makeLive(LiveTopology::Regular, 5, 60, "ts", 2);
    // The gaps run from 6 to 14 s, so a muxer cutting on the 5 s grid would fail both the count
    // and the times.
    const std::vector<double> boundaries = {0, 7, 13, 21, 30, 44, 52};
    std::vector<Poco::Int64> keyFrames;
    // The topology takes nanoseconds: 7 s becomes 7000000000.
    for (double seconds : boundaries)
        keyFrames.push_back(Poco::Int64(seconds * 1e9));
    live.topology->cutAtKeyFrames(keyFrames, 0);
    ASSERT_EQ(int(boundaries.size()), live.topology->segmentCount());
    // Gives the muxer's two branches their kinds: the first carries the video, the second the
    // audio.
    AutoPtr<Topology::Stream> video(new Topology::VideoStream("video0"));
    AutoPtr<Topology::Stream> audio(new Topology::AudioStream("audio0"));
    live.topology->addStream(video);
    live.topology->addStream(audio);
    video->addBranch(live.muxer->branches[0]);
    audio->addBranch(live.muxer->branches[1]);
    RecordingDelegate* target = makeDelegate(5);
    FilePipeline run(file, "video/x-h264,stream-format=byte-stream,alignment=au", true);
    run.segment = new TsMuxerSegment(GST_BIN(run.pipeline), live.muxer, WeakPtr<Transcoder::Delegate>(target), mutex, 0);
    ASSERT_TRUE(run.run(*target, "mx0-pl0"));
    target->writePlaylists(folder.path(), "ts");
    {
        std::lock_guard<std::mutex> guard(target->mutex);
        // Checked first, because the loop below opens one file per boundary.
        ASSERT_EQ(boundaries.size(), target->segments["mx0-pl0"].size());
    }
    double first = 0;
    for (size_t index = 0; index < boundaries.size(); ++index)
    {
        SCOPED_TRACE("segment " + std::to_string(index));
        const std::string segment = shellQuote(folder.file("mx0-pl0-" + std::to_string(index) + ".ts"));
        EXPECT_EQ(runCommand("ffmpeg -nostdin -v error -i " + segment + " -f null - 2>&1").output, "");
        // ffprobe prints the fields in its own order, not in that of the request: a line reads
        // key_frame, comma, pts_time.
        const std::string frames =
            runCommand("ffprobe -v error -select_streams v -show_entries frame=pts_time,key_frame -of csv=p=0 " +
                       segment)
                .output;
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ("1", frames.substr(0, frames.find(','))) << "opens with a key frame";
        // atof stops at the first character that is no part of the number, so the lines that
        // follow don't matter.
        const double pts = std::atof(frames.c_str() + frames.find(',') + 1);
        // The other segments are measured from the first one's time, which takes the one-hour base
        // out of the comparison.
        if (index == 0)
            first = pts;
        EXPECT_NEAR(boundaries[index], pts - first, 0.001);
        // Ten pictures a second, up to the next boundary (side data adds lines of its own).
        const double end = index + 1 < boundaries.size() ? boundaries[index + 1] : 60;
        long pictures = 0;
        std::istringstream lines(frames);
        // A picture line has a one-character flag, a comma and a time; a line such as "1," without
        // a time isn't counted.
        for (std::string line; std::getline(lines, line);)
            pictures += line.size() > 2 && line[1] == ',';
        // Segment 4 runs from 30 to 44 s and so holds 140 pictures. Rounding keeps an inexact
        // product from losing one.
        EXPECT_EQ(long(std::lround((end - boundaries[index]) * 10)), pictures) << frames;
    }
}

TEST_F(MuxerPipeline, PackedAudioSegmentsOpenWithTheirTimestampTag)
{
    LiveSetup live = makeLive(LiveTopology::Regular, 5, 60, "aac", 1);
    RecordingDelegate* target = makeDelegate(5);
    // The null caps send the video to a fake sink; the packed audio stage accepts a single branch.
    FilePipeline run(file, nullptr, true);
    run.segment =
        new AudioMuxerSegment(GST_BIN(run.pipeline), live.muxer, WeakPtr<Transcoder::Delegate>(target), mutex, 0);
    ASSERT_TRUE(run.run(*target, "mx0-pl0"));
    target->writePlaylists(folder.path(), "aac");
    {
        std::lock_guard<std::mutex> guard(target->mutex);
        // Twelve segments, and a last frame ending past 60 s may open a thirteenth.
        EXPECT_GE(target->segments["mx0-pl0"].size(), 12u);
        EXPECT_LE(target->segments["mx0-pl0"].size(), 13u);
    }
    // The start, an early segment and the last full one: enough to show that the stamp advances
    // with the index.
    for (int index : {0, 2, 11})
    {
        const std::string path = folder.file("mx0-pl0-" + std::to_string(index) + ".aac");
        const std::string bytes = readFile(path);
        ASSERT_GT(bytes.size(), 74u);
        // The length is given because the literal holds zero bytes. The last byte, 0x40, is the
        // tag's size without its own 10-byte header: 74 - 10 = 64.
        EXPECT_EQ(bytes.substr(0, 10), std::string("ID3\x04\0\0\0\0\0\x40", 10));
        // The owner text follows the 10 bytes of tag header and 10 bytes of frame header, and is
        // 44 characters long.
        EXPECT_EQ(bytes.substr(20, 44), "com.apple.streaming.transportStreamTimestamp");
        // The first byte of an ADTS sync word, right behind the 74 bytes of tag. The cast is
        // needed as char may be signed.
        EXPECT_EQ(uint8_t(bytes[74]), 0xFF) << "ADTS follows the tag";

        // Reads the tag a second time with an independent parser, which prints the owner and the
        // eight data bytes as one big-endian number.
        const std::string script =
            "import sys\nfrom mutagen.id3 import ID3\nfor f in ID3(sys.argv[1]).getall('PRIV'):\n"
            "    print(f.owner, int.from_bytes(f.data, 'big'))\n";
        std::string read = runCommand("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(path)).output;
        const std::string owner = "com.apple.streaming.transportStreamTimestamp ";
        ASSERT_EQ(read.rfind(owner, 0), 0u) << read;
        const double ticks = std::atof(read.substr(owner.size()).c_str());
        // The first frame of segment n starts at n × 5 s, within one AAC frame.
        EXPECT_GE(ticks, 324000000.0 + index * 450000.0) << index;
        EXPECT_LT(ticks, 324000000.0 + index * 450000.0 + 2000.0) << index;

        // The first "aac" is the codec, the second the container format.
        EXPECT_EQ(trimmed(runCommand("ffprobe -v error -show_entries stream=codec_name:format=format_name -of "
                                     "default=nw=1:nk=1 " +
                                     shellQuote(path))
                              .output),
                  "aac\naac");
        EXPECT_EQ(runCommand("ffmpeg -nostdin -v error -i " + shellQuote(path) + " -f null - 2>&1").output, "");
    }
}

TEST_F(MuxerPipeline, MatroskaStartedAtTwentySecondsCarriesTheFullDurationAndStreamTimeWhenAsked)
{
    // Both modes run on the same file and the same seek, so only the time stamps may differ.
    for (bool useStreamTime : {true, false})
    {
        SCOPED_TRACE(useStreamTime ? "stream time" : "running time");
        LiveSetup live = makeLive(LiveTopology::Simple, 0, 60, "mkv", 2);
        RecordingDelegate* target = makeDelegate(0);
        TranscodingQuirks quirks;
        quirks.useStreamTime = useStreamTime;
        FilePipeline run(file, "video/x-h264,stream-format=avc,alignment=au", true);
        // The stage is told the same 20 s start that run() seeks to below; the two have to agree.
        AutoPtr<MatroskaMuxerSegment> segment(new MatroskaMuxerSegment(
            GST_BIN(run.pipeline), live.muxer, WeakPtr<Transcoder::Delegate>(target), mutex, 20 * SECOND, quirks));
        // The full length of the file, although only the 40 s behind the seek are written; the
        // header has to show 60 s.
        segment->setDuration(60 * SECOND);
        run.segment = segment;
        // Leaves run.segment as the test's only hold on the stage, so ~FilePipeline() lets go of
        // it at the right point in its order.
        segment = nullptr;
        ASSERT_TRUE(run.run(*target, "mx0-pl0", 20 * SECOND));
        const std::string name = useStreamTime ? "stream" : "running";
        PelloroTest::TempDir out;
        target->writePlaylists(out.path(), "mkv");
        // The whole stream is delivered as a single segment with index 0.
        const std::string path = shellQuote(out.file("mx0-pl0-0.mkv"));

        double duration = std::atof(
            runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + path).output.c_str());
        EXPECT_NEAR(duration, 60.0, 0.01);
        std::string info = runCommand("mkvinfo " + path).output;
        // The stream is written without seeking back, so the segment's size can't be known when
        // its header goes out.
        EXPECT_NE(info.find("Segment: size unknown"), std::string::npos) << info;
        double first = std::atof(runCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of "
                                            "csv=p=0 " +
                                            path + " | head -1")
                                     .output.c_str());
        // A flushing seek starts the running time again at 0, while the stream time goes on from
        // the position in the file. The tolerance covers one picture of 0.1 s.
        EXPECT_NEAR(first, useStreamTime ? 20.0 : 0.0, 0.15);
        EXPECT_EQ(runCommand("ffmpeg -nostdin -v error -i " + path + " -f null - 2>&1").output, "");
        // Released here because the loop makes a new delegate for each mode. The pointer is
        // cleared so that TearDown() does not release the last one twice.
        delegate->release();
        delegate = nullptr;
    }
}
