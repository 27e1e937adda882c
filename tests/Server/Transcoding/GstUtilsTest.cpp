// GstUtils: element and pad classification, the walk upstream to decoders and demuxer
// streams, caps texts, H.264 caps repair (ffprobe is the judge of profile, level and
// reference frames), codec descriptions (gst-discoverer-1.0 is the judge) and the pipeline
// logging tag.
#include "GstTestElements.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/GstUtils.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>
#include <vector>

using namespace Vantrell::Halvern;
using namespace Vantrell::Halvern::Transcoding;
using PelloroTest::CapsPtr;
using PelloroTest::capsFromString;
using PelloroTest::GstPtr;
using PelloroTest::makeElement;

namespace {

// GStreamer is initialised before anything is registered with it. The fake elements supply klasses
// that the tests cannot expect from the plugins of every machine, such as a hardware decoder.
class GstUtilsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        PelloroTest::ensureGstInit();
        Bootstrap::registerComponents();
        PelloroTest::registerFakeElement("pelloro_testdec_hw", "Codec/Decoder/Video/Hardware");
        PelloroTest::registerFakeElement("pelloro_testdec", "Codec/Decoder/Video");
        PelloroTest::registerFakeElement("pelloro_testparse_hw", "Codec/Parser/Video");
        PelloroTest::registerFakeElement("pelloro_testdemux", "Codec/Demuxer");
    }
};

// Returns null when no factory has the name. The pointer carries no reference of its own, so
// callers must not release it.
GstElementFactory* factory(const char* name)
{
    // Factories stay in the registry; the test's reference is dropped at once.
    GstElementFactory* found = gst_element_factory_find(name);
    if (found)
        gst_object_unref(found);
    return found;
}

} // namespace

// --- Classification

TEST_F(GstUtilsTest, FactoriesAreClassifiedByTheirKlass)
{
    struct Case
    {
        const char* factory;
        bool decoder;
        bool hardwareDecoder;
        bool parser;
    };
    // The klass decides, not the name: "pelloro_testparse_hw" is a parser and no hardware decoder.
    // A hardware decoder counts as a decoder as well, and a demuxer is none of the three.
    const Case cases[] = {
        {"avdec_h264", true, false, false},          {"h264parse", false, false, true},
        {"pelloro_testdec_hw", true, true, false},   {"pelloro_testdec", true, false, false},
        {"pelloro_testparse_hw", false, false, true}, {"qtdemux", false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.factory);
        GstElementFactory* f = factory(c.factory);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(GstUtils::isDecoder(f), c.decoder);
        EXPECT_EQ(GstUtils::isHardwareAcceleratedDecoder(f), c.hardwareDecoder);
        EXPECT_EQ(GstUtils::isParser(f), c.parser);
    }
}

// The element forms of the checks are asked here, with real elements first and then with objects
// that have no factory to ask.
TEST_F(GstUtilsTest, ElementsAreClassifiedThroughTheirFactory)
{
    GstPtr<GstElement> demuxer = makeElement("qtdemux");
    GstPtr<GstElement> decoder = makeElement("avdec_h264");
    EXPECT_TRUE(GstUtils::isDemuxer(demuxer.get()));
    EXPECT_FALSE(GstUtils::isDecoder(demuxer.get()));
    EXPECT_TRUE(GstUtils::isDecoder(decoder.get()));
    EXPECT_FALSE(GstUtils::isDemuxer(decoder.get()));

    // A bin has no factory: its klass counts as empty.
    GstPtr<GstElement> bin(GST_ELEMENT(gst_object_ref_sink(gst_bin_new(nullptr))));
    EXPECT_FALSE(GstUtils::isDemuxer(bin.get()));
    EXPECT_FALSE(GstUtils::isDecoder(bin.get()));

    EXPECT_FALSE(GstUtils::isDemuxer(nullptr));
    // The cast picks the overload for elements; a bare nullptr would fit the one for factories
    // just as well.
    EXPECT_FALSE(GstUtils::isDecoder(static_cast<GstElement*>(nullptr)));
    GstPtr<GstBus> bus(gst_bus_new());
    // A bus is a GStreamer object but not an element. The checks must find that out and answer
    // false instead of reading it as one.
    EXPECT_FALSE(GstUtils::isDemuxer(reinterpret_cast<GstElement*>(bus.get())));
    EXPECT_FALSE(GstUtils::isDecoder(reinterpret_cast<GstElement*>(bus.get())));
}

// --- Pads

TEST_F(GstUtilsTest, RealPadOfAGhostPadIsItsTarget)
{
    GstPtr<GstElement> identity = makeElement("identity");
    // gst_element_get_static_pad hands out a reference, which this test gives back by hand on its
    // last line.
    GstPad* src = gst_element_get_static_pad(identity.get(), "src");
    GstPtr<GstPad> ghost(GST_PAD(gst_object_ref_sink(gst_ghost_pad_new("ghost", src))));
    GstPtr<GstPad> untargeted(
        GST_PAD(gst_object_ref_sink(gst_ghost_pad_new_no_target("untargeted", GST_PAD_SRC))));

    // The pad returned is held in a GstPtr, so each successful call gives the caller a reference
    // to release, also when the answer is the very pad that was passed in.
    GstPtr<GstPad> real(GstUtils::getRealPad(ghost.get()));
    EXPECT_EQ(real.get(), src);
    GstPtr<GstPad> same(GstUtils::getRealPad(src));
    EXPECT_EQ(same.get(), src);
    // A ghost pad without a target has no real pad behind it, and null is the answer rather than
    // the ghost itself.
    EXPECT_EQ(GstUtils::getRealPad(untargeted.get()), nullptr);
    gst_object_unref(src);
}

TEST_F(GstUtilsTest, LinkedPadIsTheFirstInternalLink)
{
    GstPtr<GstElement> identity = makeElement("identity");
    GstPad* src = gst_element_get_static_pad(identity.get(), "src");
    GstPad* sink = gst_element_get_static_pad(identity.get(), "sink");
    GstPtr<GstPad> linked(GstUtils::getLinkedPad(src));
    // The link meant is the one through the element, from its src pad to its own sink pad, and not
    // the peer in a neighbouring element; nothing is linked outside here.
    EXPECT_EQ(linked.get(), sink);

    // A sink element passes nothing on.
    GstPtr<GstElement> fakesink = makeElement("fakesink");
    GstPtr<GstPad> sinkPad(gst_element_get_static_pad(fakesink.get(), "sink"));
    EXPECT_EQ(GstUtils::getLinkedPad(sinkPad.get()), nullptr);
    gst_object_unref(src);
    gst_object_unref(sink);
}

namespace {

// Holds plain copies of the texts, so the records stay valid after the pipeline they describe is
// gone.
struct ExposedStream
{
    std::string capsName;
    std::string streamName;
    std::string decoderKlass;
};

// Runs decodebin over a file to preroll and records, for each pad it exposes, what GstUtils
// finds behind it.
std::vector<ExposedStream> exposedStreams(const std::string& file)
{
    GstPtr<GstElement> pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    GstElement* source = gst_element_factory_make("filesrc", nullptr);
    GstElement* decodebin = gst_element_factory_make("decodebin", nullptr);
    g_object_set(source, "location", file.c_str(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), source, decodebin, nullptr);
    gst_element_link(source, decodebin);

    // Shared between the test's thread and the streaming threads that emit "pad-added", hence the
    // mutex. The bin is set before the signal is connected, so the callback can read it without
    // the lock.
    struct Collected
    {
        std::mutex mutex;
        std::vector<ExposedStream> streams;
        GstBin* bin;
    } collected;
    collected.bin = GST_BIN(pipeline.get());
    // The lambda captures nothing, because it must convert to a plain C function pointer; its
    // state comes in through the data argument.
    g_signal_connect(decodebin, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                         Collected* c = static_cast<Collected*>(data);
                         ExposedStream stream;
                         // The caps may be null. getCapsName accepts that and answers an empty
                         // name, so only the release needs a check.
                         GstCaps* caps = gst_pad_get_current_caps(pad);
                         stream.capsName = GstUtils::getCapsName(caps).str();
                         if (caps)
                             gst_caps_unref(caps);
                         stream.streamName = GstUtils::getStreamName(pad).str();
                         GstElement* decoder = GstUtils::getDecoder(pad);
                         if (decoder)
                             stream.decoderKlass = gst_element_factory_get_metadata(
                                 gst_element_get_factory(decoder), GST_ELEMENT_METADATA_KLASS);
                         // Every exposed pad gets a sink, since data pushed into an unlinked pad
                         // would end in an error. With async off, the sink does not make the
                         // pipeline wait for its first buffer.
                         GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                         g_object_set(sink, "async", FALSE, nullptr);
                         gst_bin_add(c->bin, sink);
                         // The sink joins a pipeline that is already changing state and would stay
                         // in NULL, refusing data, if it were not brought to its parent's state.
                         gst_element_sync_state_with_parent(sink);
                         GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
                         gst_pad_link(pad, sinkPad);
                         gst_object_unref(sinkPad);
                         std::lock_guard<std::mutex> lock(c->mutex);
                         c->streams.push_back(stream);
                     }),
                     &collected);

    // PAUSED is enough: decodebin has to find and expose its pads to preroll, and nothing needs to
    // play.
    gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
    GstBus* bus = gst_element_get_bus(pipeline.get());
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR));
    // An expectation and not an assertion, because gtest's ASSERT macros return without a value
    // and cannot stand in a function that returns one. The message is null after 30 seconds
    // without an answer.
    EXPECT_NE(message, nullptr);
    if (message)
    {
        EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_ASYNC_DONE);
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    // Going to NULL stops the streaming threads, so no callback can touch `collected` after this
    // function has returned.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    std::lock_guard<std::mutex> lock(collected.mutex);
    return collected.streams;
}

} // namespace

TEST_F(GstUtilsTest, DecodebinPadsLeadBackToTheirDecoderAndDemuxerStream)
{
    std::vector<ExposedStream> streams = exposedStreams(PelloroTest::h264AacMp4());
    ASSERT_EQ(streams.size(), 2u);
    // Pads may appear in either order, so the records are looked up by caps name. Two streams of
    // one kind would fall onto one key, and the counts below would then fail.
    std::map<std::string, ExposedStream> byKind;
    for (const ExposedStream& s : streams)
        byKind[s.capsName] = s;
    ASSERT_EQ(byKind.count("video/x-raw"), 1u);
    ASSERT_EQ(byKind.count("audio/x-raw"), 1u);
    // "video_0" and "audio_0" are the names of qtdemux's pads, found by walking upstream through
    // the decoder and whatever decodebin placed between.
    EXPECT_EQ(byKind["video/x-raw"].streamName, "video_0");
    EXPECT_EQ(byKind["audio/x-raw"].streamName, "audio_0");
    // Only a part of the klass is compared, as a decoder may add more to it, for example
    // "Hardware".
    EXPECT_NE(byKind["video/x-raw"].decoderKlass.find("Decoder/Video"), std::string::npos);
    EXPECT_NE(byKind["audio/x-raw"].decoderKlass.find("Decoder/Audio"), std::string::npos);
}

// The names decodebin's pads have while it plugs: the type finder's own pad carries the file
// (no stream); the stream of a file without a container is the type finder's "src"; and the pad
// decodebin moves from the type finder to the ID3 demuxer behind it takes the demuxer's name.
TEST_F(GstUtilsTest, StreamNamesWhileDecodebinPlugsFilesWithoutAContainer)
{
    if (!PelloroTest::haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    struct Case
    {
        const char* name;
        std::string file;
        std::vector<std::string> expected; // caps name = stream name, in the order asked
    };
    // For FLAC the first question comes from the type finder's pad and has no stream name, and the
    // second gives "src". The MP3 file is asked once more, because the ID3 demuxer stands before
    // the audio.
    const std::vector<Case> cases = {
        {"FLAC", PelloroTest::mediaFixture("gstutils-sine.flac", "-f lavfi -i sine -t 1 -c:a flac"),
         {"audio/x-flac=", "audio/x-flac=src"}},
        {"MP3 with an ID3 tag",
         PelloroTest::mediaFixture("gstutils-sine.mp3", "-f lavfi -i sine -t 1 -c:a libmp3lame -id3v2_version 3"),
         {"application/x-id3=", "audio/mpeg=src", "audio/mpeg=src"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        GstPtr<GstElement> pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
        GstElement* source = gst_element_factory_make("filesrc", nullptr);
        GstElement* decodebin = gst_element_factory_make("decodebin", nullptr);
        g_object_set(source, "location", c.file.c_str(), nullptr);
        gst_bin_add_many(GST_BIN(pipeline.get()), source, decodebin, nullptr);
        gst_element_link(source, decodebin);
        // Filled on streaming threads and read by the test, so both sides take the mutex.
        struct Seen
        {
            std::mutex mutex;
            std::vector<std::string> names;
        } seen;
        // The compressed stages only; decoded pads are another matter.
        g_signal_connect(decodebin, "autoplug-continue",
                         G_CALLBACK(+[](GstElement*, GstPad* pad, GstCaps* caps, gpointer data) -> gboolean {
                             Seen* s = static_cast<Seen*>(data);
                             const std::string capsName = GstUtils::getCapsName(caps).str();
                             // rfind with position 0 tests for a prefix: names that start with
                             // "audio/x-raw" are left out.
                             if (capsName.rfind("audio/x-raw", 0) != 0)
                             {
                                 std::lock_guard<std::mutex> lock(s->mutex);
                                 s->names.push_back(capsName + "=" + GstUtils::getStreamName(pad).str());
                             }
                             // TRUE tells decodebin to go on plugging; FALSE would expose the pad
                             // as it is, and the later stages would not be asked about.
                             return TRUE;
                         }),
                         &seen);
        gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
        // The result is not looked at, since the recorded names are what counts. The wait ends
        // when the state change does, or after ten seconds.
        gst_element_get_state(pipeline.get(), nullptr, nullptr, 10 * GST_SECOND);
        // The streaming threads are stopped before the names are compared and before `seen` leaves
        // its scope.
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_EQ(c.expected, seen.names);
    }
}

TEST_F(GstUtilsTest, StreamNameIsKeptForThePadsWholeLife)
{
    GstPtr<GstElement> demuxer = makeElement("pelloro_testdemux");
    // The fake demuxer never adds a source pad by itself, so the test makes one from the sometimes
    // template and picks the name that must be found later.
    GstPad* demuxerSrc = gst_pad_new_from_template(
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(demuxer.get()), "src_%s"), "src_video_9");
    gst_element_add_pad(demuxer.get(), demuxerSrc);

    GstPtr<GstElement> early = makeElement("identity");
    GstPtr<GstPad> earlySrc(gst_element_get_static_pad(early.get(), "src"));
    GstPtr<GstPad> earlySink(gst_element_get_static_pad(early.get(), "sink"));
    // This first question is what fixes the answer for the pad: there is nothing upstream, so the
    // empty name is stored.
    EXPECT_EQ(GstUtils::getStreamName(earlySrc.get()), "") << "no demuxer upstream yet";

    ASSERT_EQ(gst_pad_link(demuxerSrc, earlySink.get()), GST_PAD_LINK_OK);
    // The pad now has a demuxer upstream and still answers with the empty name, so an empty result
    // is kept just like a found one.
    EXPECT_EQ(GstUtils::getStreamName(earlySrc.get()), "") << "the first answer stays";
    // A source pad has one peer at most, so it must be free again before it can be linked to the
    // second element.
    gst_pad_unlink(demuxerSrc, earlySink.get());

    // A second element whose pad has not been asked before. Linked first and asked afterwards, it
    // gets the demuxer's pad name.
    GstPtr<GstElement> late = makeElement("identity");
    GstPtr<GstPad> lateSrc(gst_element_get_static_pad(late.get(), "src"));
    GstPtr<GstPad> lateSink(gst_element_get_static_pad(late.get(), "sink"));
    ASSERT_EQ(gst_pad_link(demuxerSrc, lateSink.get()), GST_PAD_LINK_OK);
    EXPECT_EQ(GstUtils::getStreamName(lateSrc.get()), "src_video_9");
    gst_pad_unlink(demuxerSrc, lateSink.get());
}

// --- Caps

TEST_F(GstUtilsTest, CapsNamesAndMediaKinds)
{
    EXPECT_EQ(GstUtils::getCapsName(nullptr), "");
    // Empty caps have no structure to take a name from, so they must be caught before the first
    // structure is read.
    CapsPtr empty(gst_caps_new_empty());
    EXPECT_EQ(GstUtils::getCapsName(empty.get()), "");
    CapsPtr h264 = capsFromString("video/x-h264, stream-format=avc");
    EXPECT_EQ(GstUtils::getCapsName(h264.get()), "video/x-h264");

    struct Case
    {
        const char* name;
        bool video;
        bool audio;
        bool subtitle;
    };
    // The kinds do not simply follow the part before the slash: image/jpeg is video but image/png
    // is not, and application/x-ass is a subtitle while application/x-id3 is nothing.
    const Case cases[] = {
        {"video/x-raw", true, false, false},       {"image/jpeg", true, false, false},
        {"image/png", false, false, false},        {"audio/x-raw", false, true, false},
        {"audio/mpeg", false, true, false},        {"subpicture/x-dvd", false, false, true},
        {"application/x-ass", false, false, true}, {"text/x-raw", false, false, true},
        {"application/x-id3", false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CapsPtr caps(gst_caps_new_empty_simple(c.name));
        // The text form and the caps form have to agree; for subtitles only the caps form is
        // asked.
        EXPECT_EQ(GstUtils::isVideo(c.name), c.video);
        EXPECT_EQ(GstUtils::isVideo(caps.get()), c.video);
        EXPECT_EQ(GstUtils::isAudio(c.name), c.audio);
        EXPECT_EQ(GstUtils::isAudio(caps.get()), c.audio);
        EXPECT_EQ(GstUtils::isSubtitle(caps.get()), c.subtitle);
    }
}

TEST_F(GstUtilsTest, FrameRateIsValidOnlyWithTwoPositiveTerms)
{
    // A rate of 0/1 is how GStreamer writes a variable rate and does not count as valid. An
    // integer 25 has the wrong type, and a missing field is no rate either.
    const std::pair<const char*, bool> cases[] = {
        {"video/x-raw, framerate=(fraction)30000/1001", true},
        {"video/x-raw, framerate=(fraction)0/1", false},
        {"video/x-raw, framerate=(int)25", false},
        {"video/x-raw", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        // The temporary caps live until the end of the whole statement, so the raw pointer stays
        // good during the call.
        EXPECT_EQ(GstUtils::capsHasValidFrameRate(capsFromString(c.first).get()), c.second);
    }
    EXPECT_FALSE(GstUtils::capsHasValidFrameRate(nullptr));
}

TEST_F(GstUtilsTest, CompactCapsTextForLogLines)
{
    // Type names are dropped and frequent fields shortened: width becomes w, height h, framerate
    // fps, pixel-aspect-ratio PAR and interlace-mode interlace. A buffer, or a list of them, is
    // replaced by the word "buffer", so its bytes do not fill the log line.
    const std::pair<const char*, const char*> cases[] = {
        {"video/x-raw, format=(string)I420, width=(int)640, height=(int)480, framerate=(fraction)30/1, "
         "pixel-aspect-ratio=(fraction)1/1, interlace-mode=(string)progressive",
         "video/x-raw,format=I420,w=640,h=480,fps=30/1,PAR=1/1,interlace=progressive"},
        {"audio/x-raw, layout=(string)interleaved, channel-mask=(bitmask)0x0000000000000003, parsed=(boolean)true",
         "audio/x-raw,layout=interleaved,channel-mask=0x0000000000000003,parsed=true"},
        {"video/x-h264, codec_data=(buffer)014d401fffe1, width=(int)320",
         "video/x-h264,codec_data=buffer,w=320"},
        {"audio/x-vorbis, streamheader=(buffer)< 01766f72, 03766f72 >, rate=(int)44100",
         "audio/x-vorbis,streamheader=buffer,rate=44100"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        CapsPtr caps = capsFromString(c.first);
        ASSERT_NE(caps, nullptr);
        EXPECT_EQ(GstUtils::capsToStringDebug(caps.get()), c.second);
    }
}

TEST_F(GstUtilsTest, CompactCapsTextOfAPad)
{
    // Current caps first.
    GstPtr<GstPad> withCaps(GST_PAD(gst_object_ref_sink(gst_pad_new("src", GST_PAD_SRC))));
    // An inactive pad is flushing and would refuse the events. Stream-start has to go before caps,
    // as sticky events have a fixed order.
    gst_pad_set_active(withCaps.get(), TRUE);
    gst_pad_push_event(withCaps.get(), gst_event_new_stream_start("s"));
    gst_pad_push_event(withCaps.get(), gst_event_new_caps(capsFromString("video/x-raw, width=(int)8").get()));
    EXPECT_EQ(GstUtils::capsToStringDebug(withCaps.get()), "video/x-raw,w=8");

    // Without them, what a caps query answers: here the template.
    GstPtr<GstElement> parser = makeElement("aacparse");
    GstPtr<GstPad> sink(gst_element_get_static_pad(parser.get(), "sink"));
    // Only the beginning is compared, because the rest of the template's caps belongs to the
    // installed parser.
    EXPECT_EQ(GstUtils::capsToStringDebug(sink.get()).str().rfind("audio/mpeg", 0), 0u);

    // A pad that answers no query.
    GstPtr<GstPad> mute(GST_PAD(gst_object_ref_sink(gst_pad_new("mute", GST_PAD_SRC))));
    // FALSE means the query was not answered. With no current caps either, the text "no caps" is
    // all that is left to give.
    gst_pad_set_query_function(mute.get(), +[](GstPad*, GstObject*, GstQuery*) -> gboolean { return FALSE; });
    EXPECT_EQ(GstUtils::capsToStringDebug(mute.get()), "no caps");
}

// --- H.264 caps repair

namespace {

// Caps carrying an avcC record; the buffer holds exactly these bytes, so a read past its end
// is caught by the address sanitizer.
CapsPtr h264CapsWithCodecData(const std::vector<guint8>& record)
{
    // The buffer gets its own copy of the bytes, and the caps take a reference of their own, so
    // the one held here is dropped after the caps are made.
    GstBuffer* buffer = gst_buffer_new_memdup(record.data(), record.size());
    CapsPtr caps(gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "avc", "codec_data",
                                     GST_TYPE_BUFFER, buffer, nullptr));
    gst_buffer_unref(buffer);
    return caps;
}

// An avcC record with one SPS entry per NAL unit given.
std::vector<guint8> avcC(const std::vector<std::vector<guint8>>& spsUnits)
{
    // The header names profile 0x4D and level 0x1F whatever the units hold, so a reader that took
    // them from the header would fail the cases below. The low five bits of the last byte are the
    // number of units: two of them give 0xE2, and more than 31 would not fit.
    std::vector<guint8> record = {1, 0x4D, 0x40, 0x1F, 0xFF, guint8(0xE0 | spsUnits.size())};
    for (const std::vector<guint8>& nal : spsUnits)
    {
        // Each unit follows its length in two bytes, high byte first: a unit of four bytes is
        // preceded by 0 and 4.
        record.push_back(guint8(nal.size() >> 8));
        record.push_back(guint8(nal.size() & 0xFF));
        record.insert(record.end(), nal.begin(), nal.end());
    }
    return record;
}

// Reads a text field of the first structure. A missing field, or one that is not a string, gives
// "(none)", so the tables below can list an absent field like any other value.
std::string field(const GstCaps* caps, const char* name)
{
    const gchar* value = gst_structure_get_string(gst_caps_get_structure(caps, 0), name);
    return value ? value : "(none)";
}

} // namespace

TEST_F(GstUtilsTest, FixH264CapsWithoutCodecDataGivesAnEqualCopy)
{
    CapsPtr caps = capsFromString("video/x-h264, stream-format=avc, width=(int)320");
    CapsPtr fixed(GstUtils::fixH264Caps(caps.get()));
    ASSERT_NE(fixed, nullptr);
    // The result must be a new object even when there is nothing to add, since caller and result
    // each release their own reference.
    EXPECT_NE(fixed.get(), caps.get());
    EXPECT_TRUE(gst_caps_is_equal(fixed.get(), caps.get()));
    EXPECT_EQ(GstUtils::fixH264Caps(nullptr), nullptr);
}

TEST_F(GstUtilsTest, FixH264CapsReadsLevelAndProfileFromTheParameterSetBytes)
{
    // NAL units of a header byte and profile_idc, constraint flags, level_idc: too short for a
    // whole parameter set, long enough for profile and level.
    struct Case
    {
        const char* name;
        std::vector<guint8> record;
        const char* level;
        const char* profile;
    };
    // Level is level_idc divided by ten, without a ".0": 30 gives "3" and 52 gives "5.2". The
    // value 9, or 11 with constraint_set3 (0x10) in the main profile, is "1b". For 61 and 100 the
    // level is left out, but the profile is still read. A unit that is too short is passed over
    // for the next one.
    const Case cases[] = {
        {"level_idc 9", avcC({{0x67, 66, 0xC0, 9}}), "1b", "constrained-baseline"},
        {"level_idc 11 with constraint_set3", avcC({{0x67, 77, 0x10, 11}}), "1b", "main"},
        {"level_idc 11", avcC({{0x67, 77, 0x00, 11}}), "1.1", "main"},
        {"level_idc 30", avcC({{0x67, 100, 0x00, 30}}), "3", "high"},
        {"level_idc 0", avcC({{0x67, 100, 0x00, 0}}), "0", "high"},
        {"level_idc 52", avcC({{0x67, 100, 0x00, 52}}), "5.2", "high"},
        {"level_idc 100", avcC({{0x67, 100, 0x00, 100}}), "(none)", "high"},
        {"level_idc 61", avcC({{0x67, 100, 0x00, 61}}), "(none)", "high"},
        {"first entry too short, second used", avcC({{0x67}, {0x67, 77, 0x00, 31}}), "3.1", "main"},
        {"no entries", avcC({}), "(none)", "(none)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The level and profile fields are absent from these caps, so what is read below was put
        // there by fixH264Caps.
        CapsPtr caps = h264CapsWithCodecData(c.record);
        CapsPtr fixed(GstUtils::fixH264Caps(caps.get()));
        EXPECT_EQ(field(fixed.get(), "level"), c.level);
        EXPECT_EQ(field(fixed.get(), "profile"), c.profile);
    }
}

// When the record cannot be read, the caps must come back unchanged: no field added, nothing
// guessed. Each buffer has the exact size of its record, which makes a read too far visible to the
// sanitizer.
TEST_F(GstUtilsTest, FixH264CapsNeverReadsPastABadCodecData)
{
    // Twelve bytes: six of header, two of length at positions 6 and 7, and the four-byte unit. The
    // broken records are made from it or written out by hand.
    const std::vector<guint8> valid = avcC({{0x67, 77, 0x00, 31}});
    std::vector<guint8> lengthPastEnd = valid;
    lengthPastEnd[7] = 0x40; // declares 64 bytes, holds 4
    std::vector<guint8> lengthCutOff(valid.begin(), valid.begin() + 7); // half a length field
    lengthCutOff.push_back(0);                                           // still 8 bytes
    std::vector<guint8> markerLast = {1, 2, 3, 4, 5, 6, 7, 0xFC};
    std::vector<guint8> noMarker = {1, 2, 3, 4, 5, 6, 7, 8, 9};

    const std::pair<const char*, std::vector<guint8>> cases[] = {
        {"entry length past the end", lengthPastEnd},
        {"length field cut off", lengthCutOff},
        {"marker is the last byte", markerLast},
        {"no marker byte", noMarker},
        {"shorter than 8 bytes", {1, 0x4D, 0x40, 0x1F, 0xFF, 0xE1, 0}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        CapsPtr caps = h264CapsWithCodecData(c.second);
        CapsPtr fixed(GstUtils::fixH264Caps(caps.get()));
        EXPECT_TRUE(gst_caps_is_equal(fixed.get(), caps.get()));
    }

    // Here codec_data exists under the right name but is a string, so its type has to be checked
    // before it is mapped as a buffer.
    CapsPtr notABuffer = capsFromString("video/x-h264, codec_data=(string)abc");
    CapsPtr fixed(GstUtils::fixH264Caps(notABuffer.get()));
    EXPECT_TRUE(gst_caps_is_equal(fixed.get(), notABuffer.get()));
}

namespace {

// The video caps qtdemux gives for a file, without the fields fixH264Caps fills in.
CapsPtr demuxedVideoCaps(const std::string& file)
{
    std::string description = "filesrc location=" + file + " ! qtdemux name=d d.video_0 ! fakesink name=s";
    GError* error = nullptr;
    GstPtr<GstElement> pipeline(gst_parse_launch(description.c_str(), &error));
    EXPECT_EQ(error, nullptr);
    if (error)
        g_error_free(error);
    gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
    // The sink pad has its caps once the pipeline has prerolled, so the state change is awaited,
    // for 30 seconds at most. If no caps came the function returns null, which the caller asserts
    // against.
    gst_element_get_state(pipeline.get(), nullptr, nullptr, 30 * GST_SECOND);
    GstPtr<GstElement> sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "s"));
    GstPtr<GstPad> pad(gst_element_get_static_pad(sink.get(), "sink"));
    // This reference keeps the caps alive after the pipeline has gone to NULL and its pads have
    // dropped theirs.
    CapsPtr caps(gst_pad_get_current_caps(pad.get()));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (caps)
    {
        // gst_caps_make_writable takes over the reference it is given and may return a copy, so
        // the pointer is released to it first and the result is stored in its place.
        caps.reset(gst_caps_make_writable(caps.release()));
        // Whatever the demuxer wrote into these fields is taken out; otherwise its values could
        // pass for those read from codec_data.
        gst_structure_remove_fields(gst_caps_get_structure(caps.get(), 0), "level", "profile", "num-ref-frames",
                                    nullptr);
    }
    return caps;
}

std::string ffprobeLevelText(int level)
{
    // ffprobe gives the level as a whole number: 31 becomes "3.1" and 40 becomes "4", the form
    // used in the caps.
    return level % 10 == 0 ? std::to_string(level / 10) : std::to_string(level / 10) + "." + std::to_string(level % 10);
}

} // namespace

TEST_F(GstUtilsTest, FixH264CapsAgreesWithFfprobeOnProfileLevelAndReferenceFrames)
{
    if (!PelloroTest::haveTool("ffmpeg") || !PelloroTest::haveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    // The name is also the file name of the fixture, and the arguments go to the x264 encoder that
    // makes it.
    struct Case
    {
        const char* name;
        const char* arguments;
    };
    const Case cases[] = {
        {"main-3.1.mp4", "-pix_fmt yuv420p -profile:v main -level 3.1"},
        {"high-4.0.mp4", "-pix_fmt yuv420p -profile:v high -level 4.0 -refs 4"},
        {"baseline-3.0.mp4", "-pix_fmt yuv420p -profile:v baseline -level 3.0 -refs 1"},
        {"high422-4.1.mp4", "-pix_fmt yuv422p -profile:v high422 -level 4.1 -refs 2"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = PelloroTest::mediaFixture(
            c.name, std::string("-f lavfi -i testsrc=d=1 -c:v libx264 ") + c.arguments);
        PelloroTest::CommandResult probe = PelloroTest::runCommand(
            "ffprobe -v error -select_streams v -show_entries stream=profile,level -of csv=p=0 " +
            PelloroTest::shellQuote(file));
        std::string profile, level;
        std::istringstream line(probe.output);
        // The output is one row such as "Main,31": the part before the comma is the profile and
        // the rest the level.
        std::getline(line, profile, ',');
        std::getline(line, level);
        // ffprobe's own "refs" is not the parameter set's count; ffmpeg's header trace is.
        const std::string trace = PelloroTest::runCommand(
            "ffmpeg -nostdin -i " + PelloroTest::shellQuote(file) +
            " -c copy -bsf:v trace_headers -f null - 2>&1 | grep -m1 max_num_ref_frames").output;
        ASSERT_NE(trace.find(" = "), std::string::npos) << trace;
        // The number stands behind the last " = " of the traced line; stoi stops at the line's
        // end. The assertion before it keeps a missing line from being parsed.
        const int refs = std::stoi(trace.substr(trace.rfind(" = ") + 3));
        std::string expectedProfile;
        // Turns ffprobe's spelling into that of the caps: "High 4:2:2" becomes "high-4:2:2" and
        // "Constrained Baseline" becomes "constrained-baseline".
        for (char ch : profile)
            expectedProfile += ch == ' ' ? '-' : char(g_ascii_tolower(ch));

        CapsPtr caps = demuxedVideoCaps(file);
        ASSERT_NE(caps, nullptr);
        CapsPtr fixed(GstUtils::fixH264Caps(caps.get()));
        EXPECT_EQ(field(fixed.get(), "profile"), expectedProfile);
        EXPECT_EQ(field(fixed.get(), "level"), ffprobeLevelText(std::stoi(level)));
        // Starts at -1, because gst_structure_get_int leaves it alone when the field is missing,
        // and the comparison then fails.
        gint refFrames = -1;
        gst_structure_get_int(gst_caps_get_structure(fixed.get(), 0), "num-ref-frames", &refFrames);
        EXPECT_EQ(refFrames, refs);
    }
}

// --- Codec descriptions

TEST_F(GstUtilsTest, LongDescriptionsMatchGstDiscoverer)
{
    if (!PelloroTest::haveTool("gst-discoverer-1.0") || !PelloroTest::haveTool("ffmpeg"))
        GTEST_SKIP() << "gst-discoverer-1.0 and ffmpeg are needed";
    // Together the files cover an MP4, a Matroska and an MPEG program stream, each with video and
    // audio, and a FLAC file without video.
    const std::string files[] = {
        PelloroTest::h264AacMp4(),
        PelloroTest::mediaFixture("mpeg4-ac3.mkv", "-f lavfi -i testsrc=d=1 -f lavfi -i sine=d=1 -c:v mpeg4 -c:a ac3"),
        PelloroTest::mediaFixture("mpeg2-mp2.mpg", "-f lavfi -i testsrc=d=1 -f lavfi -i sine=d=1 -c:v mpeg2video -c:a mp2"),
        PelloroTest::mediaFixture("flac.flac", "-f lavfi -i sine=d=1 -c:a flac"),
    };
    for (const std::string& file : files)
    {
        SCOPED_TRACE(file);
        // "kind #n: text" lines: descriptions without -v, caps with it.
        auto entries = [&](const std::string& options) {
            std::map<std::string, std::string> result;
            std::istringstream lines(
                // The tool's own 10 s limit is short for a busy machine.
                PelloroTest::runCommand("gst-discoverer-1.0 -t 120 " + options + PelloroTest::shellQuote(file)).output);
            std::string line;
            while (std::getline(lines, line))
            {
                const size_t hash = line.find(" #");
                // The search for the colon starts at the hash, so one earlier in the line is not
                // taken. When there is no hash it starts at 0, and the line is skipped just below.
                const size_t colon = line.find(": ", hash == std::string::npos ? 0 : hash);
                if (hash == std::string::npos || colon == std::string::npos || line.find_first_not_of(' ') >= hash)
                    continue;
                // A line "  video #1: MPEG-4 Video" is stored as "video #1" with the text "MPEG-4
                // Video"; leading spaces are cut from the key.
                result[line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '))] =
                    line.substr(colon + 2);
            }
            return result;
        };
        // Two runs of the tool are joined by key: the plain one gives the description to expect,
        // the verbose one the caps it belongs to.
        const std::map<std::string, std::string> descriptions = entries("");
        const std::map<std::string, std::string> capsTexts = entries("-v ");
        // If the tool printed nothing that can be read, the loop below would check nothing and
        // pass; this makes the test fail instead.
        ASSERT_FALSE(descriptions.empty());
        for (const auto& entry : descriptions)
        {
            SCOPED_TRACE(entry.first);
            ASSERT_EQ(capsTexts.count(entry.first), 1u);
            CapsPtr caps = capsFromString(capsTexts.at(entry.first));
            ASSERT_NE(caps, nullptr) << capsTexts.at(entry.first);
            // The caps went through text and were parsed again, so the description is made from
            // the same fields the tool printed.
            EXPECT_EQ(GstUtils::getLongCodecDescription(caps.get()), entry.second);
        }
    }
    EXPECT_EQ(GstUtils::getLongCodecDescription(nullptr), "");
}

TEST_F(GstUtilsTest, ShortDescriptions)
{
    // Known names are replaced as a whole and by exact case: "Quicktime" gives "MP4" but
    // "quicktime" stays. Otherwise a final " video" or " audio" is cut in either case. The space
    // belongs to it, so "Audio" stays and " video" becomes empty. "MPEG Audio" gives "AAC" and not
    // "MPEG", so the replacement goes before the cutting.
    const std::pair<const char*, const char*> cases[] = {
        {"MPEG Audio", "AAC"},
        {"MPEG-4 AAC", "AAC"},
        {"Quicktime", "MP4"},
        {"DVD AC-3 (ATSC A/52)", "AC3"},
        {"audio/x-private-ts-lpcm", "BD LPCM"},
        {"video/x-apple-intermediate-codec", "Apple Intermediate"},
        {"Windows Media Video 9 Screen", "WMV 9 Screen"},
        {"quicktime", "quicktime"},
        {"H.264 Video", "H.264"},
        {"Theora VIDEO", "Theora"},
        {"Opus Audio", "Opus"},
        {"MPEG-4 Video (Simple Profile)", "MPEG-4 Video (Simple Profile)"},
        {" video", ""},
        {"Audio", "Audio"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GstUtils::getShortCodecDescription(c.first), c.second) << c.first;
}

// --- Buffers, objects and request pads

TEST_F(GstUtilsTest, ExtractBufferCopiesEveryMemory)
{
    const guint8 first[] = {1, 2, 3};
    const guint8 second[] = {4, 5};
    GstBuffer* buffer = gst_buffer_new_memdup(first, sizeof(first));
    // gst_buffer_append takes over both buffers and returns one that holds two memories. Reading
    // the first memory alone would give 1, 2, 3 and lose the rest.
    buffer = gst_buffer_append(buffer, gst_buffer_new_memdup(second, sizeof(second)));
    Vantrell::Foundation::Buffer bytes = GstUtils::extractBuffer(buffer);
    gst_buffer_unref(buffer);
    EXPECT_EQ(bytes.data().get(), (std::vector<unsigned char>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(GstUtils::extractBuffer(nullptr).empty());
}

TEST_F(GstUtilsTest, ApplyStructureParsesTextIntoThePropertysType)
{
    GstPtr<GstElement> encoder = makeElement("x264enc");
    if (!PelloroTest::toolFound(bool(encoder), "x264enc"))
        GTEST_SKIP() << "x264enc is needed";
    // Bitrate and speed-preset are given as text although the properties are a number and an enum,
    // and tune is a flag given by name. The last two fields have types of their own, where no text
    // needs parsing.
    GstStructure* settings = gst_structure_from_string(
        "settings, bitrate=(string)2000, tune=(string)zerolatency, speed-preset=(string)1, key-int-max=(int)30, "
        "cabac=(boolean)false",
        nullptr);
    ASSERT_NE(settings, nullptr);
    // The structure stays with the caller, who frees it after the call.
    GstUtils::applyStructure(settings, GST_OBJECT(encoder.get()));
    gst_structure_free(settings);

    guint bitrate = 0, keyIntMax = 0;
    gint speed = 0;
    guint tune = 0;
    // Starts as TRUE, so the check for false at the end shows that the value was really read from
    // the encoder.
    gboolean cabac = TRUE;
    // g_object_get cannot check the types of these pointers: an enum needs a gint, a flags
    // property a guint, and the list must end in a null.
    g_object_get(encoder.get(), "bitrate", &bitrate, "key-int-max", &keyIntMax, "speed-preset", &speed, "tune",
                 &tune, "cabac", &cabac, nullptr);
    EXPECT_EQ(bitrate, 2000u);
    EXPECT_EQ(keyIntMax, 30u);
    EXPECT_EQ(speed, 1) << "an enum given by number";
    EXPECT_EQ(tune, 4u) << "a flag given by name";
    EXPECT_FALSE(cabac);
}

TEST_F(GstUtilsTest, MultiQueuePadsComeAsAMatchingPair)
{
    GstPtr<GstElement> queue = makeElement("multiqueue");
    GstPad* sink = nullptr;
    GstPad* src = nullptr;
    // Both pointers are filled in by the call, and both come with a reference for the caller to
    // release.
    GstUtils::requestMultiQueuePads(queue.get(), sink, src);
    ASSERT_NE(sink, nullptr);
    ASSERT_NE(src, nullptr);
    // The first request gets index 0, and the source pad must carry the same index, since
    // multiqueue passes data from sink_N to src_N.
    EXPECT_STREQ(GST_PAD_NAME(sink), "sink_0");
    EXPECT_STREQ(GST_PAD_NAME(src), "src_0");
    // Only the sink pad was requested, so only it is released; the queue drops the matching source
    // pad along with it. The references held here keep both objects valid until they are given
    // back.
    gst_element_release_request_pad(queue.get(), sink);
    gst_object_unref(sink);
    gst_object_unref(src);
}

TEST_F(GstUtilsTest, SharedElementsAreMadeByName)
{
    GstPtr<GstElement> source(GstUtils::createSource());
    ASSERT_NE(source, nullptr);
    // The factory pointer is borrowed from the element, so there is nothing to release.
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(source.get())), "cachedfilesrc");

    // Debian's VLC is installed, so its AC-3 encoder comes first; without VLC it is "avenc_ac3".
    GstPtr<GstElement> encoder(GstUtils::createEncoder(GstUtils::AC3));
    ASSERT_NE(encoder, nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(encoder.get())), "vlcaudioencoder_ac3");
    // Availability and creation have to agree: an encoder that was just made must also be reported
    // as available.
    EXPECT_TRUE(GstUtils::encoderAvailable(GstUtils::AC3));
}

// --- Pipeline logging tag

namespace {

// Asks through the src pad and not the element, so the lookup has to climb from the pad to its
// owner. `found` may be null, and the element must have a pad named "src".
Logging::Tag tagOf(GstElement* element, bool* found)
{
    GstPtr<GstPad> pad(gst_element_get_static_pad(element, "src"));
    return GstUtils::getLoggingTag(GST_OBJECT(pad.get()), found);
}

} // namespace

TEST_F(GstUtilsTest, LoggingTagReachesElementsAtAnyDepthNowAndLater)
{
    GstPtr<GstElement> pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    // This element is in the pipeline before the tag is set, while the others arrive afterwards.
    // The tag must reach both kinds.
    GstElement* before = gst_element_factory_make("identity", "before");
    gst_bin_add(GST_BIN(pipeline.get()), before);

    GstUtils::setLoggingTag(GST_PIPELINE(pipeline.get()), Logging::Tag("live", 3));

    GstElement* outer = gst_bin_new("outer");
    GstElement* inner = gst_bin_new("inner");
    GstElement* deep = gst_element_factory_make("identity", "deep");
    // The bins are filled from the inside out, so "deep" is already two levels down when the
    // pipeline first sees "outer".
    gst_bin_add(GST_BIN(inner), deep);
    gst_bin_add(GST_BIN(outer), inner);
    gst_bin_add(GST_BIN(pipeline.get()), outer);
    GstElement* later = gst_element_factory_make("identity", "later");
    // Added to a nested bin that is already part of the pipeline, so watching the top level alone
    // would miss this one.
    gst_bin_add(GST_BIN(inner), later);

    for (GstElement* element : {before, deep, later})
    {
        SCOPED_TRACE(GST_OBJECT_NAME(element));
        // Starts as false, so true afterwards can only come from the lookup.
        bool found = false;
        EXPECT_EQ(tagOf(element, &found), Logging::Tag("live", 3));
        EXPECT_TRUE(found);
        EXPECT_EQ(GstUtils::getLoggingTag(GST_OBJECT(element)), Logging::Tag("live", 3));
    }
    // The pipeline itself answers with the tag too, not just what is inside it.
    EXPECT_EQ(GstUtils::getLoggingTag(GST_OBJECT(pipeline.get())), Logging::Tag("live", 3));

    // A second call changes what every element carries.
    GstUtils::setLoggingTag(GST_PIPELINE(pipeline.get()), Logging::Tag("analyze", 7));
    for (GstElement* element : {before, deep, later})
        EXPECT_EQ(tagOf(element, nullptr), Logging::Tag("analyze", 7));
}

TEST_F(GstUtilsTest, RemovedElementsLoseTheTag)
{
    GstPtr<GstElement> pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    GstUtils::setLoggingTag(GST_PIPELINE(pipeline.get()), Logging::Tag("live", 1));
    GstElement* outer = gst_bin_new("outer");
    GstElement* child = gst_element_factory_make("identity", "child");
    GstElement* sibling = gst_element_factory_make("identity", "sibling");
    gst_bin_add_many(GST_BIN(outer), child, sibling, nullptr);
    gst_bin_add(GST_BIN(pipeline.get()), outer);

    // Removing an element drops the bin's reference, which could be the last one; the extra
    // reference keeps the element usable for the question that follows.
    GstPtr<GstElement> heldChild(GST_ELEMENT(gst_object_ref(child)));
    gst_bin_remove(GST_BIN(outer), child);
    // Starts as true, so false shows that the lookup wrote its answer and did not merely leave the
    // variable alone.
    bool found = true;
    EXPECT_EQ(tagOf(heldChild.get(), &found), Logging::Tag());
    EXPECT_FALSE(found);

    // A removed bin takes its children out of the tag and stops watching for new ones.
    GstPtr<GstElement> heldOuter(GST_ELEMENT(gst_object_ref(outer)));
    gst_bin_remove(GST_BIN(pipeline.get()), outer);
    // "sibling" was not removed itself and still sits in "outer"; it loses the tag because its bin
    // has left the pipeline.
    EXPECT_EQ(tagOf(sibling, &found), Logging::Tag());
    EXPECT_FALSE(found);
    GstElement* afterRemoval = gst_element_factory_make("identity", "afterRemoval");
    // The bin lives on outside the pipeline. A watch left on it would still tag this new child.
    gst_bin_add(GST_BIN(heldOuter.get()), afterRemoval);
    EXPECT_EQ(tagOf(afterRemoval, &found), Logging::Tag());
    EXPECT_FALSE(found);
}

TEST_F(GstUtilsTest, ElementOutlivingItsPipelineHasNoTag)
{
    // A raw pointer and not a GstPtr, because the pipeline has to be destroyed in the middle of
    // the test.
    GstPipeline* pipeline = GST_PIPELINE(gst_object_ref_sink(gst_pipeline_new(nullptr)));
    GstUtils::setLoggingTag(pipeline, Logging::Tag("snapshot", 2));
    GstElement* element = gst_element_factory_make("identity", nullptr);
    gst_bin_add(GST_BIN(pipeline), element);
    GstPtr<GstElement> held(GST_ELEMENT(gst_object_ref(element)));
    // Drops the last reference: the pipeline goes away with its children, and only "held" keeps
    // the element alive.
    gst_object_unref(pipeline);

    bool found = true;
    // The element must not hold on to a tag, or to a pointer into the pipeline, once that pipeline
    // is destroyed.
    EXPECT_EQ(tagOf(held.get(), &found), Logging::Tag());
    EXPECT_FALSE(found);
}

TEST_F(GstUtilsTest, ObjectsOutsideATaggedPipelineHaveNoTag)
{
    bool found = true;
    // Null is a valid question: it gives the default tag and sets `found` to false.
    EXPECT_EQ(GstUtils::getLoggingTag(nullptr, &found), Logging::Tag());
    EXPECT_FALSE(found);

    GstPtr<GstPad> orphan(GST_PAD(gst_object_ref_sink(gst_pad_new("orphan", GST_PAD_SRC))));
    // Set back to true before each question, so every lookup has to write false by itself.
    found = true;
    EXPECT_EQ(GstUtils::getLoggingTag(GST_OBJECT(orphan.get()), &found), Logging::Tag());
    EXPECT_FALSE(found);

    // A bus is a GStreamer object with no element above it, so the climb has to end without an
    // answer.
    GstPtr<GstBus> bus(gst_bus_new());
    found = true;
    EXPECT_EQ(GstUtils::getLoggingTag(GST_OBJECT(bus.get()), &found), Logging::Tag());
    EXPECT_FALSE(found);

    GstPtr<GstElement> untagged = makeElement("identity");
    found = true;
    EXPECT_EQ(tagOf(untagged.get(), &found), Logging::Tag());
    EXPECT_FALSE(found);
}

namespace {

// Refuses its first way down from READY to NULL, as a decodebin whose type finding failed may.
GstStateChangeReturn refuseTheFirstStop(GstElement* element, GstStateChange transition)
{
    if (transition == GST_STATE_CHANGE_READY_TO_NULL && !g_object_get_data(G_OBJECT(element), "refused"))
    {
        g_object_set_data(G_OBJECT(element), "refused", GINT_TO_POINTER(1));
        return GST_STATE_CHANGE_FAILURE;
    }
    // The handler of GstElement is called directly, since this function took its place in the
    // derived class and calling the element's own class would lead back here. The parent class
    // exists as long as an instance of a derived type does.
    GstElementClass* parent = GST_ELEMENT_CLASS(g_type_class_peek(GST_TYPE_ELEMENT));
    return parent->change_state(element, transition);
}

// The type is registered on the first call and kept in a static, as GLib accepts a type name only
// once per process.
GType refusingElementType()
{
    static const GType type = [] {
        GTypeQuery query;
        g_type_query(GST_TYPE_ELEMENT, &query);
        GTypeInfo info = {};
        info.class_size = guint16(query.class_size);
        // A lambda without captures converts to the C function pointer GLib expects. It replaces
        // change_state for this class alone and leaves GstElement as it is.
        info.class_init = [](gpointer klass, gpointer) { GST_ELEMENT_CLASS(klass)->change_state = refuseTheFirstStop; };
        info.instance_size = guint16(query.instance_size);
        return g_type_register_static(GST_TYPE_ELEMENT, "PelloroRefusesTheFirstStop", &info, GTypeFlags(0));
    }();
    return type;
}

} // namespace

TEST_F(GstUtilsTest, StoppingAPipelineTriesAgainAfterARefusedWayDown)
{
    GstPtr<GstElement> pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    GstElement* source = gst_element_factory_make("fakesrc", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // Made straight from its type, because no factory is registered for it. It has no pads and
    // needs no link; being a child of the pipeline is enough to take part in its state changes.
    GstElement* refusing = GST_ELEMENT(g_object_new(refusingElementType(), nullptr));
    gst_bin_add_many(GST_BIN(pipeline.get()), source, sink, refusing, nullptr);
    ASSERT_TRUE(gst_element_link(source, sink));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    // The pipeline must really have arrived in PLAYING, so that the way down leads through READY
    // to NULL, the one step that is refused.
    ASSERT_EQ(gst_element_get_state(pipeline.get(), nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);

    // A single call has to be enough: the refusal makes the first attempt fail, and the second
    // must happen inside stopPipeline.
    GstUtils::stopPipeline(pipeline.get());
    // The children are checked as well as the pipeline, since one refusing child can leave others
    // above NULL. GST_STATE reads the current state without waiting, so everything must be down by
    // the time stopPipeline returns.
    for (GstElement* element : {pipeline.get(), source, sink, refusing})
        EXPECT_EQ(GST_STATE(element), GST_STATE_NULL) << GST_OBJECT_NAME(element);
}
