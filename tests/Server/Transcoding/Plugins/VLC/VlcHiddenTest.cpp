// The VLC elements when VLC can't be found: decoders decline every format so that automatic
// plugging takes another decoder, and the encoders can't be made, so AC-3 goes to "avenc_ac3".
// A program of its own: VLC once loaded stays loaded for ten minutes.
#include "Server/Transcoding/AudioSegment.h"
#include "Server/Transcoding/Bootstrap.h"
#include "Server/Transcoding/GstUtils.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/Plugins/VLC/LibraryLocator.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Vantrell::Halvern::Transcoding;
using Vantrell::Foundation::AutoPtr;
using Vantrell::VLC::LibraryLocator;

namespace {

// Runs the VLC elements with the library search pointed at an empty folder. The suite set-up swaps
// the folders first, then initialises GStreamer and registers the components, so both tests share
// one process-wide registry whose VLC elements have no library behind them. One test asks a
// decoder's sink pad about MP3 caps and then plays a file through decodebin; the other asks for
// the encoder directly and then lets an AudioSegment choose one. Factory names read back from the
// bins show which element was really taken.
class VlcHidden : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        // Static and never deleted, so the folder object outlives this function and later searches
        // still have an empty folder to look in.
        static PelloroTest::TempDir* nowhere = new PelloroTest::TempDir();
        LibraryLocator::SearchFolders folders;
        folders.multiarch = {nowhere->path()};
        // The locator is process-wide and has to be redirected before registerComponents(), so
        // that nothing done there can find an installed VLC.
        LibraryLocator::instance().setSearchFolders(folders);
        PelloroTest::ensureGstInit();
        Bootstrap::registerComponents();
    }
};

// Collects the criticals of GObject and GStreamer while alive instead of printing them: an
// element whose constructor gives no object raises one of each.
class GObjectCriticals
{
public:
    GObjectCriticals()
    {
        // GLib gets the address of _messages, so this object must stay where it was built. Only
        // criticals are taken; other levels of both domains keep their usual handler.
        _gobject = g_log_set_handler("GLib-GObject", GLogLevelFlags(G_LOG_LEVEL_CRITICAL), &GObjectCriticals::collect,
                                     &_messages);
        _gstreamer = g_log_set_handler("GStreamer", GLogLevelFlags(G_LOG_LEVEL_CRITICAL), &GObjectCriticals::collect,
                                       &_messages);
    }
    ~GObjectCriticals()
    {
        // Runs before the members are destroyed, so GLib never holds a pointer to a dead vector.
        // Each id is valid only with the domain it was made for.
        g_log_remove_handler("GLib-GObject", _gobject);
        g_log_remove_handler("GStreamer", _gstreamer);
    }
    const std::vector<std::string>& messages() const { return _messages; }

private:
    static void collect(const gchar*, GLogLevelFlags, const gchar* message, gpointer data)
    {
        static_cast<std::vector<std::string>*>(data)->push_back(message);
    }

    guint _gobject = 0;
    guint _gstreamer = 0;
    std::vector<std::string> _messages;
};

} // namespace

TEST_F(VlcHidden, DecodersDeclineAndDecodebinTakesAnother)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    GstElement* decoder = gst_element_factory_make("vlcaudiodecoder_mp3_mp2", nullptr);
    ASSERT_NE(decoder, nullptr);
    // The factory returns a floating reference. Sinking it makes the test the owner, so the unref
    // below frees the element.
    gst_object_ref_sink(decoder);
    GstPad* sink = gst_element_get_static_pad(decoder, "sink");
    GstCaps* mp3 = gst_caps_from_string("audio/mpeg,mpegversion=1,layer=3,rate=44100,channels=2,parsed=true");
    // The element exists even without VLC, so the refusal has to come from the pad's answer to the
    // query.
    EXPECT_FALSE(gst_pad_query_accept_caps(sink, mp3));
    gst_caps_unref(mp3);
    gst_object_unref(sink);
    gst_object_unref(decoder);

    // Ranked above the stock decoder, it is still passed over.
    PelloroTest::TempDir dir;
    const std::string path = dir.file("tone.mp3");
    ASSERT_EQ(PelloroTest::runCommand("ffmpeg -nostdin -v error -f lavfi -i sine=d=0.5 -c:a libmp3lame " +
                                      PelloroTest::shellQuote(path))
                  .exitCode,
              0);
    GstPluginFeature* feature = gst_registry_find_feature(gst_registry_get(), "vlcaudiodecoder_mp3_mp2",
                                                          GST_TYPE_ELEMENT_FACTORY);
    ASSERT_NE(feature, nullptr);
    // 256 + 10 = 266. Decodebin tries higher ranks first, so the VLC decoder is a candidate before
    // the stock ones at 256 or below.
    gst_plugin_feature_set_rank(feature, GST_RANK_PRIMARY + 10);
    GstElement* pipeline = gst_parse_launch(
        ("filesrc location=\"" + path + "\" ! decodebin name=d ! audioconvert ! fakesink").c_str(), nullptr);
    ASSERT_NE(pipeline, nullptr);
    // Looked at before the pipeline stops: decodebin empties itself then.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waits at most 60 s and gives null on a timeout. Errors are waited for too, so a broken
    // pipeline fails at once instead of using up the time.
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    gst_object_unref(bus);
    GstElement* bin = gst_bin_get_by_name(GST_BIN(pipeline), "d");
    std::vector<std::string> decoders;
    // Recursive, because decodebin may hold its decoder inside a nested bin.
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK)
    {
        GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
        // An element not made by a factory has none, hence the null check. The type filter leaves
        // out typefinders, parsers and other helpers.
        if (factory && gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_DECODER))
            decoders.push_back(GST_OBJECT_NAME(factory));
        // Drops the reference the iterator put into the value but keeps its type, ready for the
        // next round.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    gst_object_unref(bin);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    // 256 - 1 = 255, the rank of the VLC decoders. The registry is shared by the process, so the
    // rank goes back before the fatal check below can leave the test.
    gst_plugin_feature_set_rank(feature, GST_RANK_PRIMARY - 1);
    gst_object_unref(feature);
    ASSERT_EQ(decoders.size(), 1u);
    // Looks for a part of the name only, so more than one stock MP3 decoder would satisfy it.
    EXPECT_NE(decoders[0].find("mp3"), std::string::npos) << decoders[0];
    EXPECT_EQ(decoders[0].find("vlc"), std::string::npos) << decoders[0];
}

TEST_F(VlcHidden, Ac3BranchEncodesWithAvencAc3)
{
    {
        // Lives in a block of its own so that the collector further down starts from zero.
        GObjectCriticals criticals;
        EXPECT_EQ(gst_element_factory_make("vlcaudioencoder_ac3", nullptr), nullptr);
        // Fatal, because the first message is read next. GObject's complaint about the constructor
        // comes before GStreamer's.
        ASSERT_EQ(criticals.messages().size(), 2u);
        EXPECT_NE(criticals.messages()[0].find("vlcaudioencoder_ac3 returned NULL"), std::string::npos)
            << criticals.messages()[0];
    }

    GstElement* pipeline = gst_pipeline_new(nullptr);
    // A bare source pad plays the decoder's output. It must be active before it takes events, and
    // stream-start has to precede caps; both events are sticky, so they stay on the pad for
    // whatever is linked later. The mask 0x3f has six bits set, matching channels=6.
    GstPad* source = gst_pad_new("decoded", GST_PAD_SRC);
    gst_object_ref_sink(source);
    gst_pad_set_active(source, TRUE);
    gst_pad_push_event(source, gst_event_new_stream_start("s"));
    GstCaps* caps = gst_caps_from_string(
        "audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=6,channel-mask=(bitmask)0x3f");
    gst_pad_push_event(source, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    AutoPtr<LiveTopology> topology(new LiveTopology(LiveTopology::Regular, 5, 60, ""));
    AutoPtr<Topology::Stream> stream(new Topology::AudioStream("audio_0"));
    topology->addStream(stream);
    AutoPtr<Topology::Branch> branch(new Topology::Branch());
    stream->addBranch(branch);
    branch->profile = AudioTranscodingProfile::forName("ac-3");
    std::vector<std::string> factories;
    {
        GObjectCriticals criticals;
        AutoPtr<AudioSegment> segment(new AudioSegment(GST_BIN(pipeline), source, branch, TranscodingOptions()));
        // Two criticals are one failed creation, as counted above.
        EXPECT_EQ(criticals.messages().size(), 2u) << "the VLC encoder was asked for first";
        // Listed while the segment is alive, so the result doesn't depend on what its destructor
        // does with the elements.
        GstIterator* elements = gst_bin_iterate_elements(GST_BIN(pipeline));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK)
        {
            factories.push_back(GST_OBJECT_NAME(gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)))));
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(elements);
    }
    gst_pad_set_active(source, FALSE);
    gst_object_unref(source);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    EXPECT_NE(std::find(factories.begin(), factories.end(), "avenc_ac3"), factories.end());
    EXPECT_EQ(std::find(factories.begin(), factories.end(), "vlcaudioencoder_ac3"), factories.end());
}
