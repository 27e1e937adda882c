// Whole pipelines with "tsdemux" on files made with ffmpeg: ours through pelloro-launch, the
// stock demuxer through gst-launch-1.0, compared byte for byte and timestamp for timestamp
// (GStreamer's log tracer prints every buffer a pad pushes); decodebin over "cachedfilesrc"
// judged by ffprobe.
#include "DemuxRun.h"

#include "Server/Transcoding/Plugins/Other/CachedFileSrc.h"
#include "support/Command.h"
#include "support/Launcher.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

using namespace MpegTsTest;
using PelloroTest::CommandResult;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

// 30 s of H.264, AAC and AC-3; system B puts the AC-3 stream in private data with its
// descriptor.
std::string thirtySecondTs()
{
    return PelloroTest::mediaFixture(
        "tsdemux-30s.ts",
        "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-f lavfi -i sine=frequency=880:sample_rate=48000 -map 0:v -map 1:a -map 2:a -t 30 -c:v libx264 "
        "-preset ultrafast -g 50 -pix_fmt yuv420p -c:a:0 aac -b:a:0 64k -c:a:1 ac3 -b:a:1 96k -mpegts_flags system_b");
}

// An unreadable file gives an empty vector, not an error; expectSameOutput's size check is what
// turns that into a failure.
Bytes readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so it is flushed and closed at the end of its own statement, before
// the path is returned. That lets a caller write the file and put its name into a command in one
// expression.
std::string writeBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

struct PadOutput
{
    std::string file;
    std::string caps;
    // Kept as text, so a missing time compares like a valid one, and the order is the order in
    // which the pad pushed its buffers.
    std::vector<std::pair<std::string, std::string>> timestamps; // PTS, DTS as printed
};

// One demuxer run: every named pad through a queue into a file, with the log tracer on when
// traced. source is the pipeline's start ("filesrc location=…"); prefix goes before the
// command (a pipe that feeds it).
class DemuxerRun
{
public:
    // Runs the whole command before returning: exitCode, the files and the parsed trace are then
    // all final. Without tracing, caps and timestamps stay empty.
    DemuxerRun(bool ours, const std::string& source, const std::vector<std::string>& pads, bool traced,
               const std::string& prefix = std::string())
    {
        std::string description = source + " ! tsdemux name=d";
        for (const std::string& pad : pads)
        {
            // This subscript also creates the map entry, and readTrace records only pads that have
            // one.
            outputs[pad].file = dir.file(pad + ".es");
            // A limit of 0 means no limit. With bounded queues, one branch could fill up and block
            // the demuxer while another sink still waits for its first buffer, and the pipeline
            // would never start.
            description += " d." + pad + " ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! filesink location=" +
                           shellQuote(outputs[pad].file);
        }
        // The tracer's lines are printed only at this high debug level. Colour codes would break
        // up the text that readTrace's patterns look for.
        const std::string environment =
            traced ? "GST_DEBUG_NO_COLOR=1 GST_TRACERS=log GST_DEBUG=GST_BUFFER:7,GST_EVENT:7 " : "";
        // One data folder for every run: the launcher's registry is built once.
        static PelloroTest::TempDir data;
        const std::string command =
            ours ? "XDG_DATA_HOME=" + shellQuote(data.path()) + " " + environment + shellQuote(PelloroTest::launcherPath()) +
                       " --timeout=120 " + description
                 : environment + "timeout 120 gst-launch-1.0 -q " + description;
        // The prefix stands before the environment settings, so in "cat file | VAR=… launcher" the
        // settings and the redirection apply to the demuxer's command and not to cat. The debug
        // log goes to stderr, which is why stderr becomes the trace file.
        CommandResult result = runCommand(prefix + command + " 2>" + shellQuote(dir.file("trace.log")));
        exitCode = result.exitCode;
        readTrace();
    }

    int exitCode = -1;
    std::map<std::string, PadOutput> outputs;

private:
    void readTrace()
    {
        std::ifstream in(dir.file("trace.log"));
        // Matches only pads of the element named "d", the name given in the description, so the
        // same buffers passing through the queues are not counted again. The groups are pad name,
        // PTS and DTS.
        static const std::regex buffer(R"re(do_push_buffer_pre:<d:(\w+)>.* pts ([^,]+), dts ([^,]+),)re");
        // The caps text ends at the first semicolon or quote. If a pad sends caps more than once,
        // the last ones stay.
        static const std::regex caps(R"re(do_push_event_pre:<[^:]*:(\w+)>.*GstEventCaps, caps=\(GstCaps\)"?([^;"]*))re");
        std::string line;
        std::smatch match;
        while (std::getline(in, line))
        {
            // A plain text search first, since running two regular expressions over every line of
            // a large trace is slow.
            if (line.find("do_push_") == std::string::npos)
                continue;
            if (std::regex_search(line, match, buffer) && outputs.count(match[1]))
                outputs[match[1]].timestamps.emplace_back(match[2], match[3]);
            else if (std::regex_search(line, match, caps) && outputs.count(match[1]))
                outputs[match[1]].caps = match[2];
        }
    }

    PelloroTest::TempDir dir;
};

// The stock demuxer names its pads after the program too.
std::string stockPad(const std::string& ours)
{
    // Puts program number 0 between the type and the PID: "video_0100" splits at index 5 into
    // "video" and "_0100" and becomes "video_0_0100".
    const size_t underscore = ours.find('_');
    return ours.substr(0, underscore) + "_0" + ours.substr(underscore);
}

void expectSameOutput(const PadOutput& ours, const PadOutput& reference, bool timestamps = true)
{
    const Bytes ourBytes = readBytes(ours.file), referenceBytes = readBytes(reference.file);
    // Two empty or missing files would compare equal, so the reference must hold real data first.
    EXPECT_GT(referenceBytes.size(), 10000u);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of dumping both
    // streams.
    EXPECT_TRUE(ourBytes == referenceBytes) << ourBytes.size() << " against " << referenceBytes.size() << " bytes";
    if (timestamps)
    {
        // Guards against a trace that matched nothing, where two empty lists would pass as equal.
        EXPECT_FALSE(reference.timestamps.empty());
        EXPECT_EQ(ours.timestamps, reference.timestamps);
    }
}

// The suffix is the PID in hexadecimal. ffmpeg numbers streams from 0x100 in the order of the -map
// options, so these are the H.264, AAC and AC-3 streams of thirtySecondTs.
const std::vector<std::string> PADS = {"video_0100", "audio_0101", "audio_0102"};

} // namespace

TEST(TsDemuxPipeline, LauncherNamesOurPlugin)
{
    CommandResult result = PelloroTest::runLauncher("--inspect=tsdemux");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("Name: tsdemux\n"), std::string::npos);
    // 256 is GStreamer's primary rank. The newline in the pattern keeps a longer number from
    // matching.
    EXPECT_NE(result.output.find("Rank: 256\n"), std::string::npos);
    // The plugin name tells the two apart, since both elements are called "tsdemux".
    EXPECT_NE(result.output.find("Name: mpegtsdemux2\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("License: LGPL\n"), std::string::npos);
}

TEST(TsDemuxPipeline, StreamsMatchTheStockDemuxerByteForByteAndTimestamp)
{
    const std::string source = "filesrc location=" + shellQuote(thirtySecondTs());
    DemuxerRun ours(true, source, PADS, true);
    ASSERT_EQ(ours.exitCode, 0);
    std::vector<std::string> stockPads;
    for (const std::string& pad : PADS)
        stockPads.push_back(stockPad(pad));
    DemuxerRun stock(false, source, stockPads, true);
    ASSERT_EQ(stock.exitCode, 0);

    for (const std::string& pad : PADS)
    {
        SCOPED_TRACE(pad);
        expectSameOutput(ours.outputs[pad], stock.outputs[stockPad(pad)]);
    }
    EXPECT_EQ(ours.outputs["audio_0102"].caps, "audio/x-ac3");
    // rfind with position 0 is a "starts with" test: H.264 caps carry further fields, while the
    // AC-3 caps above must match in full.
    EXPECT_EQ(ours.outputs["video_0100"].caps.rfind("video/x-h264", 0), 0u) << ours.outputs["video_0100"].caps;
}

TEST(TsDemuxPipeline, OtherPacketSizesGarbageAndPushModeGiveTheSameBytes)
{
    const std::string ts = thirtySecondTs();
    PelloroTest::TempDir dir;
    const Bytes bytes = readBytes(ts);
    // The reference here is our own demuxer on the plain file, which the test before compares with
    // the stock one.
    DemuxerRun reference(true, "filesrc location=" + shellQuote(ts), PADS, false);
    ASSERT_EQ(reference.exitCode, 0);

    // M2TS: ffmpeg writes the Blu-ray PIDs and keeps its AAC as private data without a
    // descriptor, which no demuxer exposes.
    const std::string m2ts = dir.file("t.m2ts");
    // Stream copy repackages the encoded data without encoding it again, so the demuxed bytes can
    // still be compared with those of the TS.
    ASSERT_EQ(runCommand("ffmpeg -nostdin -v error -y -i " + shellQuote(ts) +
                         " -map 0 -c copy -mpegts_flags system_b -mpegts_m2ts_mode 1 " + shellQuote(m2ts))
                  .exitCode,
              0);
    Bytes withTrailers;
    // Each 188-byte packet gets 16 zero bytes behind it, 204 in all; an incomplete packet at the
    // end of the file is dropped.
    for (size_t offset = 0; offset + 188 <= bytes.size(); offset += 188)
    {
        withTrailers.insert(withTrailers.end(), bytes.begin() + offset, bytes.begin() + offset + 188);
        withTrailers.insert(withTrailers.end(), 16, 0x00);
    }
    Bytes garbage(100);
    // The bytes follow a fixed pattern, so every run sees the same input: i = 7 gives 270, stored
    // as 14. The sync byte 0x47 is replaced, so no garbage byte can pass for the start of a
    // packet.
    for (size_t i = 0; i < garbage.size(); i++)
        garbage[i] = uint8_t(i * 37 + 11) == 0x47 ? 0x48 : uint8_t(i * 37 + 11);
    append(garbage, bytes);

    struct Case
    {
        const char* name;
        std::string source;
        std::string prefix;
        std::map<std::string, std::string> pads; // ours → the TS's
    };
    // In the M2TS case the AC-3 stream is the second audio stream, hence PID 0x1101 against
    // 0x0102. In push mode fdsrc reads the pipe that cat fills; a pipe cannot seek, so the demuxer
    // has to take data as it comes.
    const Case cases[] = {
        {"M2TS", "filesrc location=" + shellQuote(m2ts), "", {{"video_1011", "video_0100"}, {"audio_1101", "audio_0102"}}},
        {"204-byte packets", "filesrc location=" + shellQuote(writeBytes(dir.file("t204.ts"), withTrailers)), "",
         {{"video_0100", "video_0100"}, {"audio_0101", "audio_0101"}, {"audio_0102", "audio_0102"}}},
        {"garbage in front", "filesrc location=" + shellQuote(writeBytes(dir.file("garbage.ts"), garbage)), "",
         {{"video_0100", "video_0100"}, {"audio_0101", "audio_0101"}, {"audio_0102", "audio_0102"}}},
        {"push mode", "fdsrc fd=0", "cat " + shellQuote(ts) + " | ",
         {{"video_0100", "video_0100"}, {"audio_0101", "audio_0101"}, {"audio_0102", "audio_0102"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> pads;
        for (const auto& pad : c.pads)
            pads.push_back(pad.first);
        DemuxerRun run(true, c.source, pads, false, c.prefix);
        ASSERT_EQ(run.exitCode, 0);
        for (const auto& pad : c.pads)
        {
            SCOPED_TRACE(pad.first);
            // Neither run is traced, so there are no timestamps to compare, only bytes.
            expectSameOutput(run.outputs[pad.first], reference.outputs[pad.second], false);
        }
    }
}

TEST(TsDemuxPipeline, HdmvTrueHdGetsTrueHdCaps)
{
    // ffmpeg's TrueHD encoder counts as experimental and needs "-strict -2".
    const std::string m2ts = PelloroTest::mediaFixture(
        "tsdemux-truehd.m2ts", "-f lavfi -i sine=sample_rate=48000 -t 1 -c:a truehd -strict -2 -mpegts_m2ts_mode 1");
    DemuxRun run(readBytes(m2ts));
    ASSERT_TRUE(run.run());
    const PadRecord audio = run.pad("audio_1100");
    EXPECT_EQ(audio.caps, "audio/x-true-hd");
    EXPECT_FALSE(audio.buffers.empty());
}

namespace {

// cachedfilesrc ! decodebin with a fake sink behind every pad; plays until the end.
struct DecodebinRun
{
    // Only builds the pipeline; the test starts it. The signal handler keeps a pointer to this
    // object, which therefore has to stay in place while the pipeline runs.
    explicit DecodebinRun(const std::string& path)
    {
        registerDemux();
        static std::once_flag once;
        // Registration is needed once per process. If it throws, the flag stays unset and the next
        // run tries again.
        std::call_once(once, [] {
            if (!cached_file_src_register())
                throw std::runtime_error("cachedfilesrc could not be registered");
        });
        pipeline = gst_pipeline_new(nullptr);
        GstElement* source = gst_element_factory_make("cachedfilesrc", nullptr);
        g_object_set(source, "location", path.c_str(), nullptr);
        GstElement* decodebin = gst_element_factory_make("decodebin", nullptr);
        gst_bin_add_many(GST_BIN(pipeline), source, decodebin, nullptr);
        gst_element_link(source, decodebin);
        g_signal_connect(decodebin, "pad-added", G_CALLBACK(&DecodebinRun::onPadAdded), this);
    }

    ~DecodebinRun()
    {
        // Going to NULL stops the streaming threads, so no pad callback can reach this object
        // after it is gone; GStreamer also requires it before the last unref.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }

    static void onPadAdded(GstElement*, GstPad* pad, DecodebinRun* self)
    {
        linkFakeSink(GST_BIN(self->pipeline), pad);
        GstCaps* caps = gst_pad_get_current_caps(pad);
        std::lock_guard<std::mutex> guard(self->mutex);
        // Only the media type is kept. A pad without caps adds an empty string, so it still counts
        // and makes the comparison fail.
        self->kinds.push_back(caps ? gst_structure_get_name(gst_caps_get_structure(caps, 0)) : "");
        if (caps)
            gst_caps_unref(caps);
    }

    GstElement* pipeline = nullptr;
    std::mutex mutex; // guards kinds
    std::vector<std::string> kinds;
};

} // namespace

TEST(TsDemuxPipeline, DecodebinExposesWhatFfprobeListsWithItsDuration)
{
    const std::string ts = thirtySecondTs();
    DecodebinRun run(ts);
    GstClockTime duration = GST_CLOCK_TIME_NONE;
    // The duration is known once the stream plays; ask on the way.
    GstBus* bus = gst_element_get_bus(run.pipeline);
    gst_element_set_state(run.pipeline, GST_STATE_PLAYING);
    // Errors are waited for too, so a broken pipeline ends the wait at once; a null message means
    // the 120 s ran out.
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    gint64 queried = -1;
    // Asked after the end of stream with the pipeline still in PLAYING, as only the destructor
    // takes it down.
    ASSERT_TRUE(gst_element_query_duration(run.pipeline, GST_FORMAT_TIME, &queried));
    duration = GstClockTime(queried);

    const std::vector<double> ffprobeDuration =
        PelloroTest::numbers(PelloroTest::ffprobe("-show_entries format=duration -of csv=p=0 " + shellQuote(ts)));
    ASSERT_EQ(ffprobeDuration.size(), 1u);
    EXPECT_LT(std::fabs(double(duration) / GST_SECOND - ffprobeDuration[0]), 0.5) << duration;

    // ffprobe lists the streams under their program too: one line per index counts.
    const std::string types =
        PelloroTest::ffprobe("-show_entries stream=index,codec_type -of csv=p=0 " + shellQuote(ts));
    std::istringstream lines(types);
    std::string line;
    std::map<std::string, std::string> byIndex;
    while (std::getline(lines, line))
    {
        const size_t comma = line.find(',');
        // A repeated index overwrites its entry, so "0,video" listed twice still gives one
        // "video/x-raw". Every type other than video is expected as raw audio.
        if (comma != std::string::npos)
            byIndex[line.substr(0, comma)] = line.substr(comma + 1) == "video" ? "video/x-raw" : "audio/x-raw";
    }
    std::vector<std::string> expected;
    for (const auto& stream : byIndex)
        expected.push_back(stream.second);
    std::lock_guard<std::mutex> guard(run.mutex);
    std::vector<std::string> kinds = run.kinds;
    // Pads appear in no fixed order, so both lists are sorted and compared as multisets.
    std::sort(kinds.begin(), kinds.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kinds, expected);
}

TEST(TsDemuxPipeline, OneSecondOfAudioPlaysToTheEnd)
{
    const std::string ts =
        PelloroTest::mediaFixture("tsdemux-1s-audio.ts", "-f lavfi -i sine=sample_rate=48000 -t 1 -c:a aac -b:a 64k");
    // Keeps the fixture small: one second at 64 kbit/s is about 8000 bytes of AAC before the
    // packet overhead.
    EXPECT_LT(readBytes(ts).size(), 65536u);
    DecodebinRun run(ts);
    EXPECT_TRUE(PelloroTest::playToEnd(run.pipeline, 60));
    std::lock_guard<std::mutex> guard(run.mutex);
    // Exactly one pad is expected; a second one of any kind fails the test.
    EXPECT_EQ(run.kinds, std::vector<std::string>{"audio/x-raw"});
}
