// The "tsparse" element: "src" passes the input through byte for byte; the program pads carry
// single programs that ffprobe and ffmpeg read; a failing program pad stops the packet and the
// input buffer (GstHarness).
#include "DemuxRun.h"

#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace MpegTsTest;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

// A file that cannot be opened reads as empty, without an exception, so an output that was never
// written shows up as a mismatch against the non-empty input.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Program 1: H.264 and AAC; program 2: a second AAC stream.
std::string twoProgramTs()
{
    // The st= numbers count the output streams in the order of the -map options: 0 is the video, 1
    // the first sine, 2 the 880 Hz sine. Reordering the maps would move streams between the
    // programs.
    return PelloroTest::mediaFixture(
        "tsparse-two-programs.ts",
        "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=sample_rate=48000 -f lavfi "
        "-i sine=frequency=880:sample_rate=48000 -t 3 -map 0:v -map 1:a -map 2:a -c:v libx264 -preset ultrafast "
        "-pix_fmt yuv420p -c:a aac -b:a 64k -program program_num=1:st=0:st=1 -program program_num=2:st=2");
}

// Returns a full reference that the caller must drop, or null when the element cannot be made.
// Without ref_sink a bin would take over the floating reference, and the caller's later unref
// would take the bin's.
GstElement* makeParse()
{
    registerDemux();
    GstElement* parse = gst_element_factory_make("tsparse", nullptr);
    if (parse)
        gst_object_ref_sink(parse);
    return parse;
}

// A program pad by name. GStreamer's own request refuses a name without a number, which only the
// element's request function takes.
GstPad* requestProgramPad(GstElement* parse, const char* name)
{
    GstPadTemplate* templ = gst_element_get_pad_template(parse, "program_%u");
    // The name must begin with "program_", since the character behind that prefix decides.
    // "program_1" has a digit there and takes the normal request; "program_" has its terminating
    // zero and "program_all" a letter, so both go to the class function.
    if (g_ascii_isdigit(name[strlen("program_")]))
        return gst_element_request_pad(parse, templ, name, nullptr);
    GstPad* pad = GST_ELEMENT_GET_CLASS(parse)->request_new_pad(parse, templ, name, nullptr);
    // The class function hands out the pad without a reference for the caller, unlike
    // gst_element_request_pad. The extra one makes both ways equal: the caller unrefs the pad.
    return pad ? GST_PAD(gst_object_ref(pad)) : nullptr;
}

// filesrc [! queue] ! tsparse, "src" and the named program pads each into a file.
class ParseRun
{
public:
    // Linked directly, filesrc can be read in pull mode; a queue in between only pushes, so the
    // parser has to run in push mode. The sinks are linked here, before the pipeline starts, so
    // that no output is missed.
    ParseRun(const std::string& input, bool push, const std::vector<std::string>& programs)
    {
        registerDemux();
        pipeline = gst_pipeline_new(nullptr);
        GstElement* source = gst_element_factory_make("filesrc", nullptr);
        g_object_set(source, "location", input.c_str(), nullptr);
        parse = makeParse();
        gst_bin_add_many(GST_BIN(pipeline), source, parse, nullptr);
        gst_object_unref(parse); // the bin holds it
        if (push)
        {
            GstElement* queue = gst_element_factory_make("queue", nullptr);
            gst_bin_add(GST_BIN(pipeline), queue);
            gst_element_link_many(source, queue, parse, nullptr);
        }
        else
        {
            gst_element_link(source, parse);
        }
        GstPad* src = gst_element_get_static_pad(parse, "src");
        linkToFile(src, "src");
        gst_object_unref(src);
        for (const std::string& name : programs)
        {
            GstPad* pad = requestProgramPad(parse, name.c_str());
            if (!pad)
                throw std::runtime_error("no pad " + name);
            linkToFile(pad, name);
            gst_object_unref(pad);
        }
    }

    ~ParseRun() { gst_object_unref(pipeline); }

    std::string file(const std::string& pad) const { return dir.file(pad + ".ts"); }

    GstElement* pipeline = nullptr;
    GstElement* parse = nullptr;

private:
    void linkToFile(GstPad* pad, const std::string& name)
    {
        GstElement* sink = gst_element_factory_make("filesink", nullptr);
        // One streaming thread feeds every sink: none may wait for the others to preroll.
        g_object_set(sink, "location", file(name).c_str(), "sync", FALSE, "async", FALSE, nullptr);
        // The sink has to be in the pipeline before the pads are linked, because linking is
        // refused between elements that do not share a parent bin.
        gst_bin_add(GST_BIN(pipeline), sink);
        GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
        EXPECT_EQ(gst_pad_link(pad, sinkPad), GST_PAD_LINK_OK) << name;
        gst_object_unref(sinkPad);
    }

    PelloroTest::TempDir dir;
};

} // namespace

TEST(TsParse, IsOurElementWithItsPads)
{
    GstElement* parse = makeParse();
    ASSERT_NE(parse, nullptr);
    // GStreamer's own plugins also have a "tsparse"; the type name proves that the factory found
    // is the one registered here.
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(parse), "PelloroMpegTSParse2");
    GstElementFactory* factory = gst_element_get_factory(parse);
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), guint(GST_RANK_NONE));
    GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory));
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(gst_plugin_get_name(plugin), "mpegtsdemux2");
    gst_object_unref(plugin);
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS), "Codec/Parser");
    GstPadTemplate* program = gst_element_get_pad_template(parse, "program_%u");
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(GST_PAD_TEMPLATE_PRESENCE(program), GST_PAD_REQUEST);
    GstPad* src = gst_element_get_static_pad(parse, "src");
    ASSERT_NE(src, nullptr);
    gst_object_unref(src);
    gst_object_unref(parse);
}

TEST(TsParse, SourcePadPassesTheInputUnchanged)
{
    const std::string input = twoProgramTs();
    for (bool push : {false, true})
    {
        SCOPED_TRACE(push ? "push mode" : "pull mode");
        ParseRun run(input, push, {});
        ASSERT_TRUE(PelloroTest::playToEnd(run.pipeline, 60));
        const Bytes in = readFile(input), out = readFile(run.file("src"));
        // The sizes are compared first for a readable failure; the contents go through EXPECT_TRUE
        // so that a mismatch does not print both files.
        EXPECT_EQ(out.size(), in.size());
        EXPECT_TRUE(out == in);
    }
}

TEST(TsParse, ProgramPadsCarryTheirProgramAndAnUnnumberedPadEverything)
{
    const std::string input = twoProgramTs();
    ParseRun run(input, false, {"program_1", "program_2", "program_"});
    ASSERT_TRUE(PelloroTest::playToEnd(run.pipeline, 60));

    // program 1 with its two streams, as ffprobe sees it, and decodable without an error
    const std::string one = run.file("program_1");
    const std::string programs =
        PelloroTest::ffprobe("-show_entries program=program_num,nb_streams -of csv=p=0 " + shellQuote(one));
    EXPECT_NE(programs.find("1,2"), std::string::npos) << programs;
    const PelloroTest::CommandResult decoded =
        runCommand("ffmpeg -nostdin -v error -i " + shellQuote(one) + " -map 0 -f null - 2>&1");
    // With -v error ffmpeg prints nothing but errors, and 2>&1 brings them into the captured
    // output, so an empty string means that the mapped streams decoded without complaint.
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.output, "");
    // (ffprobe lists the streams once more under their program)
    const std::string streams = PelloroTest::ffprobe("-show_entries stream=codec_name -of csv=p=0 " + shellQuote(one));
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac"), std::string::npos) << streams;

    // program 2: its one audio stream, none of program 1's
    const std::string two = run.file("program_2");
    const std::string other = PelloroTest::ffprobe("-show_entries stream=codec_name -of csv=p=0 " + shellQuote(two));
    EXPECT_NE(other.find("aac"), std::string::npos) << other;
    EXPECT_EQ(other.find("h264"), std::string::npos) << other;
    // Program 2 has no video, so its file must be smaller; a pad that carried the whole input
    // would fail here.
    EXPECT_LT(readFile(two).size(), readFile(one).size());

    // every packet, in 188-byte buffers that add up to the input
    EXPECT_TRUE(readFile(run.file("program_")) == readFile(input));
}

namespace {

// A chain function owns the buffer it is given, also when it fails, so the buffer is released
// before the error goes back.
GstFlowReturn refuse(GstPad*, GstObject*, GstBuffer* buffer)
{
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
}

std::atomic<int> accepted{0};

GstFlowReturn accept(GstPad*, GstObject*, GstBuffer* buffer)
{
    gst_buffer_unref(buffer);
    ++accepted;
    return GST_FLOW_OK;
}

// The pad belongs to no element, so the test drops its reference itself. It must be active before
// data comes, as an inactive pad answers a push with flushing.
GstPad* sinkPad(const char* name, GstPadChainFunction chain)
{
    GstPad* pad = gst_pad_new(name, GST_PAD_SINK);
    gst_pad_set_chain_function(pad, chain);
    gst_pad_set_active(pad, TRUE);
    return pad;
}

} // namespace

TEST(TsParse, PushErrorOnAProgramPadStopsThePacketAndTheInputBuffer)
{
    registerDemux();
    GstHarness* h = gst_harness_new_with_padnames("tsparse", "sink", "src");
    ASSERT_NE(h, nullptr);
    gst_harness_set_src_caps_str(h, "video/mpegts, systemstream=(boolean)true");
    // The zero count below needs the refusing pad to be served before the counting one; it is
    // requested first.
    GstPad* failing = requestProgramPad(h->element, "program_");
    GstPad* second = requestProgramPad(h->element, "program_all");
    ASSERT_NE(failing, nullptr);
    ASSERT_NE(second, nullptr);
    GstPad* refusing = sinkPad("refusing", refuse);
    GstPad* counting = sinkPad("counting", accept);
    ASSERT_EQ(gst_pad_link(failing, refusing), GST_PAD_LINK_OK);
    ASSERT_EQ(gst_pad_link(second, counting), GST_PAD_LINK_OK);

    TsWriter w;
    w.section(0, patSection({{1, 0x1000}}));
    w.section(0x1000, pmtSection(1, 0x100, {PmtStream{0x1B, 0x100, {}}}));
    w.pes(0x100, pesPacket(0xE0, Bytes(400, 0x11), 90000), 27000000);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, w.bytes.size(), nullptr);
    gst_buffer_fill(buffer, 0, w.bytes.data(), w.bytes.size());
    accepted = 0;
    // The push takes the buffer over, which is why the second push builds a new one from the same
    // bytes.
    EXPECT_EQ(gst_harness_push(h, buffer), GST_FLOW_ERROR);
    EXPECT_EQ(gst_harness_buffers_received(h), 0u) << "the input is not passed on";
    EXPECT_EQ(accepted.load(), 0) << "the packet stops at the failing pad";

    // Without the failing pad the packets after the failed one go out, and the next input.
    gst_pad_unlink(failing, refusing);
    gst_element_release_request_pad(h->element, failing);
    buffer = gst_buffer_new_allocate(nullptr, w.bytes.size(), nullptr);
    gst_buffer_fill(buffer, 0, w.bytes.data(), w.bytes.size());
    EXPECT_EQ(gst_harness_push(h, buffer), GST_FLOW_OK);
    EXPECT_EQ(gst_harness_buffers_received(h), 1u);
    // The first input still has all its packets but the refused one to deliver, the second all of
    // its own. With five packets per input that would be 4 + 5 = 2 * 5 - 1 = 9.
    EXPECT_EQ(accepted.load(), int(2 * w.bytes.size() / 188 - 1));

    gst_pad_unlink(second, counting);
    gst_object_unref(refusing);
    gst_object_unref(counting);
    gst_object_unref(failing);
    gst_object_unref(second);
    gst_harness_teardown(h);
}
