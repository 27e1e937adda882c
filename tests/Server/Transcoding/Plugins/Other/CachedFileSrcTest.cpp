/*
 * Runs the cachedfilesrc element on temporary files and checks the copied bytes, the start errors,
 * the buffer offsets, the shared cache and the size of the disk reads. Most tests go through
 * runPipeline(), which starts a text pipeline and lets waitForEnd() turn its EOS or error into an
 * Outcome. A harness or a hand-built pipeline is used where single buffers, states or properties
 * matter. The read sizes are observed from outside: the last test starts the Child test under
 * strace and evaluates its trace.
 */
#include "Server/Transcoding/Plugins/Other/CachedFileSrc.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"
#include "support/SystemCallTrace.h"
#include "support/TempDir.h"

#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using PelloroTest::shellQuote;

// How a pipeline ended.
struct Outcome
{
    // Stays false after an error and also after a timeout; in the timeout case domain is 0 and
    // both texts are empty.
    bool eos = false;
    GQuark domain = 0;
    int code = 0;
    std::string message;
    std::string debug;
};

// Waits up to 30 s for EOS or an error on the pipeline's bus.
Outcome waitForEnd(GstElement* pipeline)
{
    Outcome outcome;
    GstBus* bus = gst_element_get_bus(pipeline);
    // Messages of other types are taken off the bus and dropped while waiting. Null comes back
    // when the 30 s run out.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                     (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS)
    {
        outcome.eos = true;
    }
    else if (message)
    {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        outcome.domain = error->domain;
        outcome.code = error->code;
        // The texts are copied before the error is freed, and a null text becomes an empty string.
        outcome.message = error->message ? error->message : "";
        outcome.debug = debug ? debug : "";
        g_error_free(error);
        g_free(debug);
    }
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    return outcome;
}

// Runs a pipeline description to its end in this process.
Outcome runPipeline(const std::string& description)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    // The parser can return a pipeline and an error together, so the two are checked separately.
    if (error)
        g_error_free(error);
    if (!pipeline)
        return Outcome();
    // The result is not looked at here; a failed start posts an error on the bus, where
    // waitForEnd() finds it.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    Outcome outcome = waitForEnd(pipeline);
    // An element must be back in the NULL state before its last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return outcome;
}

// A value quoted for a pipeline description.
std::string inQuotes(const std::string& value)
{
    // Keeps a path with spaces in one piece. Nothing is escaped, so the value must not contain a
    // double quote or a backslash.
    return "\"" + value + "\"";
}

std::string copyPipeline(const std::string& in, const std::string& out)
{
    return "cachedfilesrc location=" + inQuotes(in) + " ! filesink location=" + inQuotes(out);
}

// Writes a repeatable pattern: seed 1 gives 1, 8, 15 and so on, modulo 256. Two seeds that differ
// modulo 256 differ at every position. Appending starts the pattern again at index 0, and without
// `append` the existing file is emptied and rewritten in place.
void writeBytes(const std::string& path, size_t size, unsigned char seed, bool append = false)
{
    std::ofstream file(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    for (size_t i = 0; i < size; ++i)
        file.put(static_cast<char>((i * 7 + seed) & 0xFF));
}

bool sameFiles(const std::string& a, const std::string& b)
{
    // cmp exits with 0 for equal contents only, so a missing file also counts as different.
    return PelloroTest::runCommand("cmp -s " + shellQuote(a) + " " + shellQuote(b)).exitCode == 0;
}

class CachedFileSrcTest : public testing::Test
{
protected:
    void SetUp() override
    {
        PelloroTest::ensureGstInit();
        ASSERT_TRUE(cached_file_src_register());
    }

    // GoogleTest creates the fixture anew for each test, so files of one test do not meet those of
    // another.
    PelloroTest::TempDir dir;
};

TEST_F(CachedFileSrcTest, CopiesMediaFileByteForByte)
{
    std::string in = PelloroTest::h264AacMp4();
    std::string out = dir.file("o.mp4");
    Outcome outcome = runPipeline(copyPipeline(in, out));
    EXPECT_TRUE(outcome.eos) << outcome.debug;
    EXPECT_TRUE(sameFiles(in, out));

    // A size that ends inside a block and inside a 4 KiB buffer.
    std::string odd = dir.file("odd.bin");
    // 102401 bytes: three full blocks of 32768 and part of a fourth, or 25 buffers of 4096 and one
    // last byte.
    writeBytes(odd, 3 * 32768 + 4097, 5);
    outcome = runPipeline(copyPipeline(odd, dir.file("odd.out")));
    EXPECT_TRUE(outcome.eos) << outcome.debug;
    EXPECT_TRUE(sameFiles(odd, dir.file("odd.out")));
}

struct StartFailure
{
    const char* name;
    // A function, because the temporary directory does not exist yet when the table is built.
    std::string (*location)(const PelloroTest::TempDir& dir); // null: location left unset
    GstResourceError code;
    const char* message; // part of the error's text, or of its debug text
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class CachedFileSrcStart : public CachedFileSrcTest, public testing::WithParamInterface<StartFailure>
{
};

TEST_P(CachedFileSrcStart, FailsWithResourceError)
{
    const StartFailure& c = GetParam();
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("cachedfilesrc", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, sink, nullptr);
    gst_element_link(src, sink);
    std::string location;
    // Separates a location that was never set from one set to an empty string; both are expected
    // to give the same error.
    if (c.location)
    {
        location = c.location(dir);
        g_object_set(src, "location", location.c_str(), nullptr);
    }

    // The source fails while it is being started, so the state change reports it directly. The
    // error message is already on the bus when waitForEnd() looks.
    EXPECT_EQ(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    Outcome outcome = waitForEnd(pipeline);
    EXPECT_EQ(outcome.domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(outcome.code, c.code);
    // Joined, since the expected words may be in either text.
    std::string text = outcome.message + "\n" + outcome.debug;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CachedFileSrcStart,
    testing::Values(
        StartFailure{"NoLocation", nullptr, GST_RESOURCE_ERROR_NOT_FOUND, "No file name specified for reading."},
        StartFailure{"EmptyLocation", [](const PelloroTest::TempDir&) { return std::string(); },
                     GST_RESOURCE_ERROR_NOT_FOUND, "No file name specified for reading."},
        StartFailure{"MissingFile", [](const PelloroTest::TempDir& d) { return d.file("missing.mp4"); },
                     GST_RESOURCE_ERROR_NOT_FOUND, "No such file \""},
        StartFailure{"Directory", [](const PelloroTest::TempDir& d) { return d.path(); },
                     GST_RESOURCE_ERROR_OPEN_READ, "\" is a directory."},
        // Opening a named pipe waits for a writer that never comes: refused before.
        StartFailure{"NamedPipe",
                     [](const PelloroTest::TempDir& d) {
                         // The pipe is created when the test asks for the location, just before
                         // the element gets to see it.
                         const std::string path = d.file("pipe.mkv");
                         ::mkfifo(path.c_str(), 0600);
                         return path;
                     },
                     GST_RESOURCE_ERROR_OPEN_READ, "pipe.mkv\" is not a regular file."},
        StartFailure{"Device", [](const PelloroTest::TempDir&) { return std::string("/dev/zero"); },
                     GST_RESOURCE_ERROR_OPEN_READ, "\"/dev/zero\" is not a regular file."}),
    [](const testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

TEST_F(CachedFileSrcTest, LastBufferIsShortWithOffsetsThenEos)
{
    std::string path = dir.file("short.bin");
    // 10000 = 2 * 4096 + 1808, which gives two full buffers and a short one.
    writeBytes(path, 10000, 1);
    GstHarness* h = gst_harness_new_with_padnames("cachedfilesrc", nullptr, "src");
    g_object_set(h->element, "location", path.c_str(), nullptr);
    // The harness does not start a source element by itself, so the location is in place before
    // reading begins.
    gst_harness_play(h);

    std::vector<std::vector<guint64>> seen;
    for (int i = 0; i < 3; ++i)
    {
        GstBuffer* b = gst_harness_pull(h);
        ASSERT_NE(b, nullptr);
        seen.push_back({GST_BUFFER_OFFSET(b), GST_BUFFER_OFFSET_END(b), gst_buffer_get_size(b)});
        gst_buffer_unref(b);
    }
    EXPECT_EQ(seen, (std::vector<std::vector<guint64>>{{0, 4096, 4096}, {4096, 8192, 4096}, {8192, 10000, 1808}}));

    bool eos = false;
    // Stream-start, segment and similar events come first and are skipped. If no EOS arrives, the
    // pull gives up with null and the loop ends with `eos` false.
    while (GstEvent* e = gst_harness_pull_event(h))
    {
        eos = GST_EVENT_TYPE(e) == GST_EVENT_EOS;
        gst_event_unref(e);
        if (eos)
            break;
    }
    EXPECT_TRUE(eos);
    // EOS is the last thing sent, so an empty queue here proves that no further buffer, not even
    // an empty one, followed the short one.
    EXPECT_EQ(gst_harness_try_pull(h), nullptr);
    gst_harness_teardown(h);
}

TEST_F(CachedFileSrcTest, SymbolicLinkToAFileIsReadLikeTheFile)
{
    const std::string path = dir.file("target.bin");
    const std::string link = dir.file("link.bin");
    writeBytes(path, 100, 1);
    // The check for a regular file has to look at the target, not at the link.
    ASSERT_EQ(0, ::symlink(path.c_str(), link.c_str()));
    GstHarness* h = gst_harness_new_with_padnames("cachedfilesrc", nullptr, "src");
    g_object_set(h->element, "location", link.c_str(), nullptr);
    gst_harness_play(h);
    GstBuffer* b = gst_harness_pull(h);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(100u, gst_buffer_get_size(b));
    gst_buffer_unref(b);
    gst_harness_teardown(h);
}

TEST_F(CachedFileSrcTest, TwoSourcesOnOneFileShareTheCachedBlocks)
{
    // The first pipeline reads the whole file and keeps it open at its end. Bytes changed on
    // disk afterwards are not seen by a second pipeline, which is served from the cache; once
    // both have stopped, a third one reads the file anew.
    std::string path = dir.file("shared.bin");
    const size_t size = 2 * 1024 * 1024 + 123;
    writeBytes(path, size, 1);
    std::string original = dir.file("original.bin");
    // A second copy of the first contents, because `path` itself is overwritten below.
    writeBytes(original, size, 1);

    GstElement* first = gst_parse_launch(("cachedfilesrc location=" + inQuotes(path) + " ! fakesink").c_str(),
                                         nullptr);
    ASSERT_NE(first, nullptr);
    gst_element_set_state(first, GST_STATE_PLAYING);
    // EOS does not stop the pipeline: it stays in PLAYING with the file open, and that keeps the
    // cached blocks in use for the second reader.
    EXPECT_TRUE(waitForEnd(first).eos);

    // With seed 2 every byte differs from before, so a single block read from disk would make the
    // comparison with the original fail.
    writeBytes(path, size, 2); // same size, other bytes
    Outcome second = runPipeline(copyPipeline(path, dir.file("second.bin")));
    EXPECT_TRUE(second.eos) << second.debug;
    EXPECT_TRUE(sameFiles(dir.file("second.bin"), original));

    // The last user of the file has to be gone before the third run, or that run would get the old
    // bytes as well.
    gst_element_set_state(first, GST_STATE_NULL);
    gst_object_unref(first);
    Outcome third = runPipeline(copyPipeline(path, dir.file("third.bin")));
    EXPECT_TRUE(third.eos);
    EXPECT_TRUE(sameFiles(dir.file("third.bin"), path));
}

TEST_F(CachedFileSrcTest, LocationIsFixedWhileRunning)
{
    std::string path = dir.file("fixed.bin");
    writeBytes(path, 100000, 1);
    GstElement* src = gst_element_factory_make("cachedfilesrc", nullptr);
    g_object_set(src, "location", path.c_str(), nullptr);
    ASSERT_NE(gst_element_set_state(src, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);

    // Static, because a C callback cannot capture a local; set to 0 separately so that a repeated
    // run starts clean.
    static int warnings;
    warnings = 0;
    guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING,
                                      [](const gchar*, GLogLevelFlags, const gchar* text, gpointer) {
                                          // Counts only messages that begin with this text, so an
                                          // unrelated warning does not satisfy the test.
                                          if (std::string(text).find("Changing the `location' property") == 0)
                                              ++warnings;
                                      },
                                      nullptr);
    g_object_set(src, "location", "/elsewhere", nullptr);
    g_log_remove_handler(nullptr, handler);
    EXPECT_EQ(warnings, 1);

    gchar* location = nullptr;
    g_object_get(src, "location", &location, nullptr);
    EXPECT_EQ(std::string(location), path);
    g_free(location);

    // In READY the property can be changed again. The new path need not exist, since it is not
    // opened here.
    gst_element_set_state(src, GST_STATE_READY);
    g_object_set(src, "location", "/elsewhere", nullptr);
    g_object_get(src, "location", &location, nullptr);
    EXPECT_STREQ(location, "/elsewhere");
    g_free(location);
    gst_element_set_state(src, GST_STATE_NULL);
    gst_object_unref(src);
}

TEST_F(CachedFileSrcTest, GrowingFileSizeIsSeenAtMostTenSecondsLate)
{
    std::string path = dir.file("growing.bin");
    writeBytes(path, 50000, 1);
    GstElement* pipeline =
        gst_parse_launch(("cachedfilesrc name=src location=" + inQuotes(path) + " ! fakesink sync=false").c_str(),
                         nullptr);
    ASSERT_NE(pipeline, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    // Waits until the pipeline has prerolled, so the file is open and its size known before the
    // first query.
    gst_element_get_state(pipeline, nullptr, nullptr, GST_CLOCK_TIME_NONE);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    ASSERT_NE(src, nullptr);

    auto size = [&] {
        // Stays -1 if the query fails, which matches none of the expected sizes.
        gint64 duration = -1;
        gst_element_query_duration(src, GST_FORMAT_BYTES, &duration);
        return duration;
    };
    EXPECT_EQ(size(), 50000);
    writeBytes(path, 30000, 1, true);
    // The file now has 80000 bytes, but a query straight after the append still has to give the
    // remembered size.
    EXPECT_EQ(size(), 50000);

    auto start = std::chrono::steady_clock::now();
    gint64 seen = size();
    // Ends at the first change, whatever the value, so the next check also shows that the size
    // goes straight from 50000 to 80000. The 15 s only bound a run in which nothing changes.
    while (seen == 50000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(15))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        seen = size();
    }
    EXPECT_EQ(seen, 80000);
    // One second above the promised ten leaves room for the 250 ms polling step and a slow
    // machine.
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(11));

    gst_object_unref(src);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

TEST_F(CachedFileSrcTest, IsRegisteredAsStaticPluginWithoutRank)
{
    GstElementFactory* factory = gst_element_factory_find("cachedfilesrc");
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), (guint)GST_RANK_NONE);
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS), "Source/File");
    GType type = gst_element_factory_get_element_type(factory);
    // The type name is visible to code that tells elements apart by it, so it is checked apart
    // from the factory name.
    EXPECT_STREQ(g_type_name(type), "CachedFileSrc");
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "cachedfilesrc");
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(gst_plugin_get_description(plugin), "Cached FileSRC");
    gst_object_unref(plugin);
    gst_object_unref(factory);
}

// Run in a child under strace: copies CACHE_TRACE_IN to CACHE_TRACE_OUT through cachedfilesrc.
TEST(CachedFileSrcTraced, Child)
{
    // In an ordinary run the two environment variables are not set, so the test skips itself
    // before reading them.
    if (!PelloroTest::isTracedChild())
        GTEST_SKIP() << "runs only under strace";
    // This test has no fixture, so it does the initialisation and registration itself.
    PelloroTest::ensureGstInit();
    ASSERT_TRUE(cached_file_src_register());
    Outcome outcome = runPipeline(copyPipeline(std::getenv("CACHE_TRACE_IN"), std::getenv("CACHE_TRACE_OUT")));
    EXPECT_TRUE(outcome.eos) << outcome.debug;
}

TEST_F(CachedFileSrcTest, CopyReadsTheFileInGrowingRunsUpTo256KiB)
{
    if (!PelloroTest::haveTool("strace"))
        GTEST_SKIP() << "needs strace";
    std::string in = dir.file("in.bin");
    // 1311720 bytes: 40 full blocks of 32 KiB and 1000 bytes of a 41st.
    const long long size = 40 * 32768 + 1000;
    writeBytes(in, size, 3);
    PelloroTest::TraceResult trace = PelloroTest::traceReads(
        "CachedFileSrcTraced.Child", in, {{"CACHE_TRACE_IN", in}, {"CACHE_TRACE_OUT", dir.file("out.bin")}});
    EXPECT_EQ(trace.exitCode, 0);
    EXPECT_TRUE(sameFiles(in, dir.file("out.bin")));

    // Runs of 2 … 8 blocks (35 blocks), then 8 blocks a read; the last comes back short, and
    // the end is confirmed by reads that return nothing.
    std::vector<long long> requested;
    long long total = 0;
    for (const PelloroTest::TracedRead& read : trace.reads)
    {
        total += read.returned;
        // Sizes are compared in KiB as requested, not as returned. Reads at the end of the file
        // return 0 and are left out; a negative result, a failed read, fails the check in the else
        // branch.
        if (read.returned > 0)
            requested.push_back(read.requested / 1024);
        else
            EXPECT_EQ(read.returned, 0);
    }
    // Together with the identical copy this shows that no part of the file was read twice.
    EXPECT_EQ(total, size);
    // Blocks per read are 2 + 3 + 4 + 5 + 6 + 7 + 8 = 35. The eighth read asks for 8 more, but
    // only 5 blocks and 1000 bytes are left, so it returns 164840 bytes.
    EXPECT_EQ(requested, (std::vector<long long>{64, 96, 128, 160, 192, 224, 256, 256}));
}

} // namespace
