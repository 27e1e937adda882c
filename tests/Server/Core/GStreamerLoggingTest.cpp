/*
 * Tests the bridge that carries GStreamer's debug messages into the server's logging profiles. A
 * single sink, set up on first use, serves all the tests; each test writes profile files into its
 * own folder, makes the sink reload them, and then logs through GStreamer directly or by running a
 * small pipeline. The results are read from GStreamer's thresholds, from captured messages or from
 * the profile's log file. Since sink and thresholds are shared by the whole process, every test
 * ends by loading a folder without profiles.
 */
#include "Server/Core/GStreamerLogging.h"
#include "Server/Core/GstLoggingTag.h"
#include "Server/Core/LoggingCategoryManager.h"
#include "Server/Core/PathManager.h"
#include "Server/Core/PocoLoggingProfilesSink.h"
#include "Server/Foundation/AutoPtr.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"
#include "support/StderrCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <gst/gst.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Vantrell::Halvern;
using namespace Vantrell::Halvern::Logging;
using PelloroTest::CapturedMessage;
using PelloroTest::LogCapture;
using PelloroTest::StderrCapture;
using PelloroTest::TempDir;
using Vantrell::Foundation::AutoPtr;

namespace {

GST_DEBUG_CATEGORY_STATIC(videodecoderCategory);

// The engine's sink, set up as the engine host does: created, registered, handed to the
// bridge around GStreamer's initialisation.
PocoLoggingProfilesSink* engineSink()
{
    // The static initialiser runs the setup once per process, because GStreamer's initialisation
    // and its log functions are process-wide.
    static PocoLoggingProfilesSink* sink = [] {
        PocoLoggingProfilesSink* created = new PocoLoggingProfilesSink();
        CategoryManager::instance().registerSink(created);
        initGStreamerLoggingPre(created);
        PelloroTest::ensureGstInit();
        // Null stands for GStreamer's default log function, which would otherwise go on printing
        // messages to stderr as well.
        gst_debug_remove_log_function(nullptr);
        initGStreamerLoggingPost(created);
        // The category variable is null until this line, so it has to run before a test logs to
        // the category or asks for its threshold.
        GST_DEBUG_CATEGORY_INIT(videodecoderCategory, "videodecoder", 0, "test stand-in");
        // Gives up the creator's reference. The pointer returned is borrowed and stays valid only
        // while somebody else holds a reference to the sink.
        created->release();
        return created;
    }();
    return sink;
}

class GStreamerLogging : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sink = engineSink();
        std::filesystem::create_directories(temp.file("profiles"));
        // Sends the profiles' log files into this test's folder, where logFile() looks for them.
        PathManager::instance().setCustomPath(PathManager::LogsPath, temp.file("Logs"));
    }

    // Runs while temp still exists, since the fixture's members are destroyed only after it. The
    // folder named "empty" is never created here, so it has no profiles to offer.
    void TearDown() override
    {
        // Closes the log files and puts GStreamer's thresholds back to nothing.
        sink->reloadProfiles(temp.file("empty"), false);
    }

    // Takes pairs of file name and contents. Files from an earlier call stay in the folder and are
    // loaded again, unless the test removes them first.
    void loadProfiles(const std::vector<std::pair<std::string, std::string>>& files)
    {
        // Each stream is a temporary that is closed at the end of its statement, so the contents
        // are on disk before the reload reads them.
        for (const auto& file : files)
            std::ofstream(temp.file("profiles/" + file.first)) << file.second;
        sink->reloadProfiles(temp.file("profiles"), false);
    }

    // Gives an empty string when the file does not exist.
    std::string logFile(const std::string& name) const
    {
        std::ifstream in(temp.file("Logs/" + name + ".log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempDir temp;
    PocoLoggingProfilesSink* sink = nullptr;
};

// Runs a pipeline to its end; returns its elements.
std::vector<GstElement*> runPipeline(GstElement* pipeline)
{
    // The pointers collected here are borrowed: g_value_get_object() adds no reference and the
    // reset below drops the iterator's. They are valid only as long as the pipeline holds its
    // elements.
    std::vector<GstElement*> elements;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK)
    {
        elements.push_back(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);

    // A pipeline usually answers ASYNC here and reaches PLAYING later, so only an outright failure
    // counts as one.
    EXPECT_NE(GST_STATE_CHANGE_FAILURE, gst_element_set_state(pipeline, GST_STATE_PLAYING));
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waits for the end of the stream or an error, for ten seconds at most; on a timeout the
    // message is null.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_NE(nullptr, message);
    if (message)
    {
        EXPECT_EQ(GST_MESSAGE_EOS, GST_MESSAGE_TYPE(message));
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    // Going to NULL stops the streaming threads, so they log nothing more afterwards, and an
    // element has to be in this state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return elements;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    // A text shorter than the prefix compares unequal instead of failing, because compare() cuts
    // the length to what is there.
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(GStreamerLogging, ThresholdsFollowTheHighestProfileLevels)
{
    struct Case
    {
        const char* description;
        std::vector<std::pair<std::string, std::string>> files;
        GstDebugLevel defaultLevel;
        GstDebugLevel videodecoderLevel;
    };
    // The numbers are GStreamer's levels: 1 error, 2 warning, 4 info, 5 debug. In the first case 2
    // and 4 give INFO, and videodecoder follows it, having no level of its own. In the third, file
    // b names only the category, so its 5 does not count and a's ERROR holds for both.
    const std::vector<Case> cases = {
        {"the highest gst threshold wins", {{"a", "threshold.gst = 2\n"}, {"b", "threshold.gst = 4\n"}},
         GST_LEVEL_INFO, GST_LEVEL_INFO},
        {"a category of one profile", {{"a", "threshold.gst = 2\nthreshold.gst.videodecoder = 5\n"}},
         GST_LEVEL_WARNING, GST_LEVEL_DEBUG},
        {"a category level without its parent level is skipped",
         {{"a", "threshold.gst = 1\n"}, {"b", "threshold.gst.videodecoder = 5\n"}}, GST_LEVEL_ERROR,
         GST_LEVEL_ERROR},
        {"a profile's own default leaves GStreamer alone", {{"a", "threshold = 7\n"}}, GST_LEVEL_NONE,
         GST_LEVEL_NONE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.description);
        // loadProfiles() only adds files, so file b of the first case would still take part in the
        // second.
        std::filesystem::remove_all(temp.file("profiles"));
        std::filesystem::create_directories(temp.file("profiles"));
        StderrCapture quiet; // the skipped file is reported there
        loadProfiles(c.files);
        quiet.restore();
        EXPECT_EQ(c.defaultLevel, gst_debug_get_default_threshold());
        EXPECT_EQ(c.videodecoderLevel, gst_debug_category_get_threshold(videodecoderCategory));
    }
}

TEST_F(GStreamerLogging, MessagesAboutATaggedElementCarryItsTag)
{
    loadProfiles({{"a", "threshold.gst = 2\nthreshold.gst.videodecoder = 5\n"}});
    GstElement* element = gst_element_factory_make("identity", "decoder");
    ASSERT_NE(nullptr, element);
    // A new element has a floating reference; sinking it makes this test the owner, matched by the
    // unref after the last message.
    gst_object_ref_sink(element);
    setGstObjectLoggingTag(element, Tag("live", 3));

    LogCapture capture;
    // Holds the number of the line with the logging macro, so the two statements have to stay on
    // neighbouring lines.
    const int line = __LINE__ + 1;
    GST_CAT_LEVEL_LOG(videodecoderCategory, GST_LEVEL_DEBUG, element, "decoded %d frames", 12);
    // LOG is 6, above the category's threshold of 5, so this message is dropped and three remain
    // to be counted.
    GST_CAT_LEVEL_LOG(videodecoderCategory, GST_LEVEL_LOG, element, "too detailed");
    // The pad never gets a tag itself; its message is expected to carry the one of the element it
    // belongs to.
    GstPad* pad = gst_element_get_static_pad(element, "src");
    GST_CAT_LEVEL_LOG(videodecoderCategory, GST_LEVEL_INFO, pad, "about the pad");
    gst_object_unref(pad);
    GST_CAT_LEVEL_LOG(videodecoderCategory, GST_LEVEL_INFO, nullptr, "about nothing");
    gst_object_unref(element);

    const auto messages = capture.messages("gst.videodecoder");
    ASSERT_EQ(3u, messages.size());
    const Message& first = messages[0].message;
    EXPECT_EQ("decoded 12 frames", first.text().str());
    EXPECT_EQ(Message::PRIORITY_DEBUG, first.priority());
    EXPECT_EQ(Tag("live", 3), first.tag());
    EXPECT_EQ("GStreamerLoggingTest.cpp", first.file().str());
    EXPECT_EQ(line, first.line());
    EXPECT_EQ("", first.prettyFunction().str());
    EXPECT_EQ(Tag("live", 3), messages[1].message.tag());
    EXPECT_TRUE(messages[2].message.tag().isEmpty());
    EXPECT_EQ(nullptr, messages[2].message.object());
}

TEST_F(GStreamerLogging, APipelinesMessagesLandInTheProfilesWithItsTag)
{
    loadProfiles({{"gst", "threshold.gst = 5\n"}});
    GstElement* pipeline = gst_parse_launch("fakesrc num-buffers=1 ! fakesink", nullptr);
    ASSERT_NE(nullptr, pipeline);
    const Tag tag("live", 0x13C);
    // The recursive iterator below visits the children but not the pipeline itself, which is why
    // the pipeline is tagged separately.
    setGstObjectLoggingTag(pipeline, tag);
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK)
    {
        setGstObjectLoggingTag(g_value_get_object(&item), tag);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);

    LogCapture capture;
    runPipeline(pipeline);
    gst_object_unref(pipeline);

    size_t tagged = 0;
    for (const CapturedMessage& captured : capture.messages())
    {
        if (!startsWith(captured.category, "gst"))
            continue;
        EXPECT_TRUE(startsWith(captured.category, "gst.")) << captured.category;
        // The profile's threshold is 5, so nothing more detailed than that may come through.
        EXPECT_LE(captured.message.priority(), 5);
        if (captured.message.tag() == tag)
            ++tagged;
    }
    EXPECT_GT(tagged, 0u);

    // The log file shows the tag's low byte beside categories named after GStreamer's.
    std::istringstream lines(logFile("gst"));
    std::string line;
    size_t taggedLines = 0;
    while (std::getline(lines, line))
    {
        // The tag 0x13C has the low byte 0x3C, shown as "3C". The eight characters compared take
        // columns 14 to 21, so the line needs at least 22; a start beyond the end of a shorter
        // line would make compare() throw.
        if (line.size() > 21 && line.compare(14, 8, " 3C gst.") == 0)
            ++taggedLines;
    }
    EXPECT_GT(taggedLines, 0u);
}

TEST_F(GStreamerLogging, StreamingThreadsCarryTheirElementsTagOnlyWhileTheyWorkForIt)
{
    loadProfiles({{"gst", "threshold.gst = 6\n"}});
    const Tag tag("live", 9);

    GstElement* tagged = gst_parse_launch("fakesrc name=source num-buffers=3 ! identity name=middle ! fakesink", nullptr);
    ASSERT_NE(nullptr, tagged);
    GstElement* source = gst_bin_get_by_name(GST_BIN(tagged), "source");
    ASSERT_NE(nullptr, source);
    // Only the source is tagged. Its streaming thread pushes the buffers on through identity, so
    // what identity logs during that push can show the tag of the thread's element.
    setGstObjectLoggingTag(source, tag);
    GstElement* middle = gst_bin_get_by_name(GST_BIN(tagged), "middle");

    LogCapture first;
    runPipeline(tagged);
    // The untagged identity's messages from the streaming thread carry the source's tag.
    size_t middleTagged = 0;
    for (const CapturedMessage& captured : first.messages())
    {
        // The reference taken on middle keeps its address from being reused, so comparing pointers
        // is enough to recognise it.
        if (captured.message.object() == middle && captured.message.tag() == tag)
            ++middleTagged;
        EXPECT_TRUE(captured.message.tag().isEmpty() || captured.message.tag() == tag);
    }
    EXPECT_GT(middleTagged, 0u);
    gst_object_unref(source);
    gst_object_unref(middle);
    gst_object_unref(tagged);

    // A later job on the same pool threads starts without a tag.
    GstElement* plain = gst_parse_launch("fakesrc num-buffers=3 ! identity ! fakesink", nullptr);
    LogCapture second;
    runPipeline(plain);
    gst_object_unref(plain);
    size_t gstMessages = 0;
    for (const CapturedMessage& captured : second.messages())
    {
        if (!startsWith(captured.category, "gst."))
            continue;
        ++gstMessages;
        // A tag left behind on a reused thread by the first pipeline would show up here.
        EXPECT_TRUE(captured.message.tag().isEmpty()) << captured.message.text().str();
    }
    EXPECT_GT(gstMessages, 0u);
}

TEST_F(GStreamerLogging, CriticalMessagesArePrintedExceptThoseAboutSamples)
{
    StderrCapture capture;
    g_log("GLib", G_LOG_LEVEL_CRITICAL, "something is off");
    g_log("GStreamer", G_LOG_LEVEL_CRITICAL, "a GstSample went missing");
    g_log("GStreamer", G_LOG_LEVEL_CRITICAL, "another %s", "problem");
    capture.restore();
    // Two of the three messages appear, each after a line break of its own and with its format
    // arguments filled in; the one that mentions GstSample is left out.
    EXPECT_EQ("\nGLib-Critical: something is off\n\nGStreamer-Critical: another problem\n", capture.text());
}

} // namespace
