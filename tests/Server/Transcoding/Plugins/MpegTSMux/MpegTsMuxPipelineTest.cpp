// Whole pipelines through "mpegtsmux2", built in-process with gst_parse_launch, with ffprobe and
// ffmpeg as the judges of the transport streams written: programs and PIDs, the one-hour time
// base, clean decoding, and the same decoded frames as the stock muxer.
#include "MuxHarness.h"

#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

#include <gst/app/gstappsink.h>
#include <gst/tag/tag.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

using namespace MpegTsTest;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

// Runs a pipeline to its end; returns the first error (text and debug text), empty on success.
// `configure` may set properties before the pipeline starts.
std::string runPipeline(const std::string& description,
                        const std::function<void(GstElement*)>& configure = std::function<void(GstElement*)>())
{
    // Registration comes before parsing, which looks up "mpegtsmux2" by name.
    registerMux();
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // gst_parse_launch() can report an error and still return a partly built pipeline, so both are
    // released. The "parse: " prefix separates a bad description from a failure while running.
    if (error) {
        std::string text = error->message;
        g_error_free(error);
        if (pipeline)
            gst_object_unref(pipeline);
        return "parse: " + text;
    }
    if (configure)
        configure(pipeline);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::string result;
    // Waits for whichever comes first, an error or the end of the stream, for at most two minutes;
    // null means that neither came.
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (!msg) {
        result = "timed out";
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(msg, &err, &debug);
        result = std::string(err->message) + " | " + (debug ? debug : "");
        g_error_free(err);
        g_free(debug);
    }
    if (msg)
        gst_message_unref(msg);
    // Going to NULL also makes a filesink close its file, so callers can read the output as soon
    // as this function returns.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    return result;
}

bool needTools()
{
    for (const char* tool : {"ffprobe", "ffmpeg"})
        if (!PelloroTest::haveTool(tool))
            return false;
    return true;
}

// ffprobe's "flat" output as key=value pairs.
std::map<std::string, std::string> probe(const std::string& args, const std::string& file)
{
    // A line of this output looks like programs.program.0.program_num=1, with text values in
    // quotes. The line is split at its first '=' and the outer quotes are dropped. Tests read the
    // map with [], so a key that ffprobe did not print gives an empty string and a failed
    // expectation, not an exception.
    PelloroTest::CommandResult r = runCommand("ffprobe -v error " + args + " -of flat " + shellQuote(file));
    std::map<std::string, std::string> values;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"')
            value = value.substr(1, value.size() - 2);
        values[line.substr(0, eq)] = value;
    }
    return values;
}

std::string decodeErrors(const std::string& file)
{
    // Decodes the whole file and throws the frames away. At this log level ffmpeg prints errors
    // only, and it prints them to stderr, hence the redirection; an empty result means that
    // nothing was reported.
    return runCommand("ffmpeg -nostdin -v error -i " + shellQuote(file) + " -f null - 2>&1").output;
}

// The two %s take the muxer's properties and the output path. The video branch is linked to the
// muxer before the audio branch, which gives video PID 0x41 and audio PID 0x42, as the tests
// expect.
const char* const ENCODED_PIPELINE = "videotestsrc num-buffers=300 ! x264enc key-int-max=30 ! h264parse ! "
                                   "mpegtsmux2 name=m %s ! filesink location=%s "
                                   "audiotestsrc num-buffers=300 ! avenc_aac ! aacparse ! m.";

std::string encodedPipeline(const std::string& muxProperties, const std::string& out)
{
    // g_snprintf() stops at the buffer's size and would cut a longer description, so properties
    // and path have to stay short.
    char buf[1024];
    g_snprintf(buf, sizeof(buf), ENCODED_PIPELINE, muxProperties.c_str(), out.c_str());
    return buf;
}

struct ModeCase
{
    const char* name;
    // Inserted as is after the muxer's name in the pipeline text; empty keeps the defaults.
    const char* properties;
    const char* file;
};

TEST(MpegTsMuxPipeline, EncodedStreamsGiveTheProgramPidsAndOneHourTimestamps)
{
    if (!needTools())
        GTEST_SKIP() << "ffprobe and ffmpeg are needed";
    const ModeCase cases[] = {{"transport stream", "", "o.ts"}, {"M2TS", "m2ts-mode=true", "o.m2ts"}};
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        PelloroTest::TempDir dir;
        std::string out = dir.file(c.file);
        ASSERT_EQ(runPipeline(encodedPipeline(c.properties, out)), "");

        auto programs = probe("-show_programs", out);
        EXPECT_EQ(programs["programs.program.0.program_num"], "1");
        // ffprobe prints the PMT and PCR PIDs in decimal but stream ids in hex: 32 is 0x20, and 65
        // and 66 are 0x41 and 0x42.
        EXPECT_EQ(programs["programs.program.0.pmt_pid"], "32");
        std::string pcrPid = programs["programs.program.0.pcr_pid"];
        // Either stream may carry the PCR here; the test does not depend on which one.
        EXPECT_TRUE(pcrPid == "65" || pcrPid == "66") << pcrPid;
        EXPECT_EQ(programs["programs.program.0.streams.stream.0.id"], "0x41");
        EXPECT_EQ(programs["programs.program.0.streams.stream.0.codec_name"], "h264");
        EXPECT_EQ(programs["programs.program.0.streams.stream.1.id"], "0x42");
        EXPECT_EQ(programs["programs.program.0.streams.stream.1.codec_name"], "aac");

        PelloroTest::CommandResult packets = runCommand("ffprobe -v error -select_streams v -show_entries "
                                                        "packet=pts,dts -of csv=p=0 " +
                                                        shellQuote(out));
        std::istringstream lines(packets.output);
        std::string line;
        size_t count = 0;
        long long firstPts = -1;
        while (std::getline(lines, line)) {
            if (line.empty())
                continue;
            long long pts = 0, dts = 0;
            // Requires both numbers on the line, so a packet without a PTS or DTS, which does not
            // parse as a number, fails here.
            ASSERT_EQ(sscanf(line.c_str(), "%lld,%lld", &pts, &dts), 2) << line;
            if (count++ == 0)
                firstPts = pts;
            EXPECT_LE(dts, pts);
        }
        EXPECT_EQ(count, 300u);
        // One hour in 90 kHz ticks: 3600 * 90000 = 324000000.
        EXPECT_EQ(firstPts, 324000000) << "video starts on the one-hour base";

        EXPECT_EQ(decodeErrors(out), "");
    }
}

// Decoded frames as "stream,size,hash" lines, time stamps left out: the two muxers put the
// streams on different time bases.
std::vector<std::string> decodedFrames(const std::string& file)
{
    // A framemd5 line has six fields: stream, DTS, PTS, duration, size and hash. Fields 0, 4 and 5
    // are kept, so a 640x360 yuv420p frame becomes "0,345600," and its hash. Lines starting with
    // '#' are the format's header.
    PelloroTest::CommandResult r =
        runCommand("ffmpeg -nostdin -v error -i " + shellQuote(file) + " -map 0:v -map 0:a -f framemd5 -");
    std::vector<std::string> frames;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ','))
            fields.push_back(field.substr(field.find_first_not_of(' ')));
        if (fields.size() == 6)
            frames.push_back(fields[0] + "," + fields[4] + "," + fields[5]);
    }
    return frames;
}

// B-frames: decoding order differs from presentation order.
std::string bframesAacMp4()
{
    return PelloroTest::mediaFixture("h264-bframes-aac.mp4",
                                     "-f lavfi -i testsrc2=size=640x360:rate=25:duration=6 "
                                     "-f lavfi -i sine=frequency=300:sample_rate=44100:duration=6 "
                                     "-c:v libx264 -preset fast -bf 3 -g 50 -pix_fmt yuv420p -c:a aac -b:a 96k");
}

// Muxes each input twice through pipelines that differ only in the muxer's name, then compares the
// decoded frames. Any byte lost, repeated or reordered in a way that changes decoding shows up as
// a different size, hash or order.
TEST(MpegTsMuxPipeline, StockMuxerAndOursDecodeToTheSameFrames)
{
    if (!needTools())
        GTEST_SKIP() << "ffprobe and ffmpeg are needed";
    const std::string inputs[] = {
        PelloroTest::h264AacMp4(),
        bframesAacMp4(),
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        PelloroTest::TempDir dir;
        std::vector<std::string> frames[2];
        const char* muxers[] = {"mpegtsmux", "mpegtsmux2"};
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(muxers[i]);
            std::string out = dir.file(std::string(muxers[i]) + ".ts");
            // qtdemux feeds both branches from one thread, while a muxer may wait for data on its
            // other pad. The queues give each branch its own thread, so the pipeline cannot lock
            // up.
            std::string description = "filesrc location=" + input +
                                      " ! qtdemux name=d d.video_0 ! queue ! h264parse ! " + muxers[i] +
                                      " name=m ! filesink location=" + out + " d.audio_0 ! queue ! aacparse ! m.";
            ASSERT_EQ(runPipeline(description), "");
            frames[i] = decodedFrames(out);
            EXPECT_EQ(decodeErrors(out), "");
        }
        // Two empty lists would compare equal, so this makes sure that something was decoded. The
        // B-frame input has 6 * 25 = 150 video frames and about 260 AAC frames, so it passes 300
        // only with both streams present.
        ASSERT_GT(frames[0].size(), 300u) << "seconds of video and audio";
        EXPECT_EQ(frames[1], frames[0]);
    }
}

// One run of a file through "mpegtsmux2": its output buffers, and the buffers its sink pads took
// in (all inside their segment, and the video key units among them).
struct FileMux
{
    std::vector<OutputBuffer> out;
    std::atomic<size_t> inputs{0};
    std::atomic<size_t> videoKeyUnits{0};
};

// Pad probe that counts the buffers expected to reach the output, so that the test can require one
// output buffer for each. It lets every buffer pass.
GstPadProbeReturn countInput(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    FileMux* run = static_cast<FileMux*>(data);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    bool inSegment = true;
    if (GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        // The conversion gives no valid time for a time stamp outside the segment, such as data
        // that an MP4 edit list cuts off; those buffers are not counted. A buffer without a PTS
        // cannot be judged and counts as inside. The segment belongs to the event, so it is used
        // before the event is released.
        inSegment = !GST_BUFFER_PTS_IS_VALID(buf) ||
                    GST_CLOCK_TIME_IS_VALID(gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buf)));
        gst_event_unref(event);
    }
    if (inSegment && gst_buffer_get_size(buf) > 0) {
        run->inputs++;
        // Depends on muxFile() linking video to the pad named "sink_65".
        if (g_str_equal(GST_PAD_NAME(pad), "sink_65") && !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT))
            run->videoKeyUnits++;
    }
    return GST_PAD_PROBE_OK;
}

// Uses fatal assertions, which only leave this function; callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop as well. `run` has to outlive the pipeline because the probes
// write to it, which holds since the pipeline is taken down before returning.
void muxFile(const std::string& input, const std::string& properties, FileMux& run)
{
    registerMux();
    // Naming the pads fixes the PIDs, 65 for video and 66 for audio, whatever the order of
    // linking. The caps filter makes each video buffer one whole access unit, so a buffer count is
    // also a picture count.
    const std::string description =
        "filesrc location=" + input + " ! qtdemux name=d d.video_0 ! queue ! h264parse ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! m.sink_65 d.audio_0 ! queue ! aacparse ! "
        "m.sink_66 mpegtsmux2 name=m " + properties + " ! appsink name=out sync=false";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    ASSERT_EQ(error, nullptr) << error->message;
    GstElement* mux = gst_bin_get_by_name(GST_BIN(pipeline), "m");
    for (const char* name : {"sink_65", "sink_66"}) {
        GstPad* pad = gst_element_get_static_pad(mux, name);
        ASSERT_NE(pad, nullptr) << name;
        // The probes go in before the pipeline starts, so the first buffers are counted too.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countInput, &run, nullptr);
        gst_object_unref(pad);
    }
    gst_object_unref(mux);

    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // Null means end of stream or a minute without output; the check after the loop tells which.
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 60 * GST_SECOND)) {
        run.out.push_back(outputBuffer(gst_sample_get_buffer(sample)));
        gst_sample_unref(sample);
    }
    EXPECT_TRUE(gst_app_sink_is_eos(GST_APP_SINK(sink))) << "the run ends with the stream";
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
}

// Transport-stream packets are written straight into their output buffer, M2TS packets one
// buffer each: both carry the same packets, and a transport-stream buffer holds one input
// buffer's packets, timed and flagged as its first packet.
TEST(MpegTsMuxPipeline, TransportStreamBuffersCarryTheM2tsPacketsOneInputBufferEach)
{
    if (!needTools())
        GTEST_SKIP() << "ffmpeg makes the input";
    const std::string input = bframesAacMp4();
    FileMux ts, m2ts;
    ASSERT_NO_FATAL_FAILURE(muxFile(input, "", ts));
    ASSERT_NO_FATAL_FAILURE(muxFile(input, "m2ts-mode=true", m2ts));

    ASSERT_GT(ts.inputs.load(), 300u) << "seconds of video and audio";
    // Holds for the default alignment, where no packet is carried over to a later buffer.
    EXPECT_EQ(ts.out.size(), ts.inputs.load());
    Bytes tsBytes;
    GstClockTime previous = 0;
    size_t keyUnits = 0;
    for (size_t i = 0; i < ts.out.size(); i++) {
        const OutputBuffer& o = ts.out[i];
        ASSERT_EQ(o.bytes.size() % 188, 0u) << "buffer " << i;
        ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(o.pts)) << "buffer " << i;
        // Presentation times of a video with B-frames jump back and forth in stream order, yet the
        // time stamps on the output buffers may not go back.
        EXPECT_GE(o.pts, previous) << "buffer " << i;
        previous = o.pts;
        if (!o.delta) {
            keyUnits++;
            std::vector<Packet> packets = parsePackets(o.bytes);
            ASSERT_GE(packets.size(), 3u);
            EXPECT_EQ(packets[0].pid, 0x00) << "a key unit starts with the PAT, buffer " << i;
            EXPECT_EQ(packets[1].pid, 0x20) << "and the PMT, buffer " << i;
        }
        tsBytes.insert(tsBytes.end(), o.bytes.begin(), o.bytes.end());
    }
    // The count matches the video key units alone, so an audio buffer sent without the delta flag
    // would break it. Both runs read the same file and have to see the same number.
    EXPECT_EQ(keyUnits, m2ts.videoKeyUnits.load());
    EXPECT_EQ(keyUnits, ts.videoKeyUnits.load());

    // the M2TS packets without their arrival times, then null packets up to a whole unit
    Bytes m2tsPackets;
    for (const OutputBuffer& o : m2ts.out)
        for (size_t off = 0; off + 192 <= o.bytes.size(); off += 192)
            m2tsPackets.insert(m2tsPackets.end(), o.bytes.begin() + off + 4, o.bytes.begin() + off + 192);
    // std::equal reads as many bytes from the second range as the first one has, so the length is
    // checked first. Equal bytes mean equal PCRs and continuity counters too, not just equal
    // payload.
    ASSERT_GE(m2tsPackets.size(), tsBytes.size());
    EXPECT_TRUE(std::equal(tsBytes.begin(), tsBytes.end(), m2tsPackets.begin()));
    for (const Packet& rest : parsePackets(Bytes(m2tsPackets.begin() + tsBytes.size(), m2tsPackets.end())))
        EXPECT_EQ(rest.pid, 0x1FFF);
}

// Splits the two streams over two programs through the "prog-map" property, whose fields are pad
// names and whose values are program numbers. Each program needs its own PMT PID and its own PCR.
TEST(MpegTsMuxPipeline, ProgramMapPutsPadsIntoPrograms)
{
    if (!needTools())
        GTEST_SKIP() << "ffprobe and ffmpeg are needed";
    PelloroTest::TempDir dir;
    std::string out = dir.file("programs.ts");
    // Runs between parsing and start, when the muxer exists but has not yet written any tables.
    auto setMap = [](GstElement* pipeline) {
        GstElement* mux = gst_bin_get_by_name(GST_BIN(pipeline), "m");
        // 40 is out of range and means the default program
        GstStructure* map =
            gst_structure_new("map", "sink_65", G_TYPE_INT, 40, "sink_66", G_TYPE_INT, 2, nullptr);
        g_object_set(mux, "prog-map", map, nullptr);
        gst_structure_free(map);
        gst_object_unref(mux);
    };
    ASSERT_EQ(runPipeline(encodedPipeline("", out), setMap), "");

    auto programs = probe("-show_programs", out);
    // Keyed by program number, so the test does not rely on the order in which ffprobe lists the
    // programs.
    std::map<std::string, std::pair<std::string, std::string>> byNumber; // number -> PMT PID, stream PID
    for (int i = 0; i < 2; i++) {
        std::string prefix = "programs.program." + std::to_string(i) + ".";
        byNumber[programs[prefix + "program_num"]] = {programs[prefix + "pmt_pid"],
                                                      programs[prefix + "streams.stream.0.id"]};
        // With one stream per program, that stream has to carry the PCR. The stream id is in hex
        // and the PCR PID in decimal, hence the translation from 0x41 to 65 and otherwise to 66.
        EXPECT_EQ(programs[prefix + "pcr_pid"], programs[prefix + "streams.stream.0.id"] == "0x41" ? "65" : "66");
    }
    EXPECT_EQ(byNumber["1"], std::make_pair(std::string("32"), std::string("0x41")));
    // PMT PIDs count up from 32 as programs are added, so the second program has 33.
    EXPECT_EQ(byNumber["2"], std::make_pair(std::string("33"), std::string("0x42")));
    EXPECT_EQ(decodeErrors(out), "");
}

TEST(MpegTsMuxPipeline, LanguageTagReachesTheSubtitleDescriptor)
{
    if (!needTools())
        GTEST_SKIP() << "ffprobe and ffmpeg are needed";
    PelloroTest::TempDir dir;
    std::string out = dir.file("subtitles.ts");
    {
        MuxHarness mux("subpicture/x-dvb");
        // The tag goes in ahead of the first buffer, so the language is known when the first PMT
        // is written.
        gst_harness_push_event(mux.harness(),
                               gst_event_new_tag(gst_tag_list_new(GST_TAG_LANGUAGE_CODE, "de", nullptr)));
        // an end-of-display-set segment: a complete, empty DVB subtitle
        Bytes segment = {0x20, 0x00, 0x0F, 0x80, 0x00, 0x01, 0x00, 0x00, 0xFF};
        for (int i = 0; i < 3; i++) {
            GstBuffer* buf = makeBuffer(segment);
            GST_BUFFER_PTS(buf) = i * GST_SECOND;
            ASSERT_EQ(mux.push(buf), GST_FLOW_OK);
        }
        mux.eos();
        Bytes ts = mux.pullBytes();
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete when ffprobe opens it.
        std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(ts.data()), ts.size());
    }
    auto streams = probe("-show_streams", out);
    EXPECT_EQ(streams["streams.stream.0.codec_name"], "dvb_subtitle");
    // The tag holds the two-letter code "de", while the descriptor has a three-letter one; the
    // muxer has to convert it to "ger", not to the other form "deu".
    EXPECT_EQ(streams["streams.stream.0.tags.language"], "ger");
    EXPECT_EQ(streams["streams.stream.0.id"], "0x41");
}

} // namespace
