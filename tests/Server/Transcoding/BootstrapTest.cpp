// GStreamer start-up as the element launcher does it, checked from outside: the registry
// cache in the data folder and its version file (gst-inspect-1.0 reads the registry), the
// bundle plug-in paths, the launcher's exit codes and messages, and the registered elements.
#include "Server/Core/ResourceHash.h"
#include "support/Command.h"
#include "support/Launcher.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using PelloroTest::CommandResult;
using PelloroTest::runCommand;
using PelloroTest::runLauncher;
using PelloroTest::shellQuote;
using PelloroTest::toolFound;

namespace {

// Ends by itself after ten buffers, so a working launcher reaches end of stream and exits with 0.
const char* const SHORT_PIPELINE = "videotestsrc num-buffers=10 ! fakesink";

// A file that cannot be opened reads as an empty string, so comparing it with a hash fails instead
// of stopping the test.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders first. The path needs a slash: without one, rfind finds nothing and the
// whole name would become a folder.
void writeFile(const std::string& path, const std::string& text)
{
    runCommand("mkdir -p " + shellQuote(path.substr(0, path.rfind('/'))));
    std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// What tells a rewritten file from an untouched one.
struct FileIdentity
{
    // The defaults stand for a file that stat cannot find. Two absent files therefore compare
    // equal, which is why the test that expects a rebuilt registry also asks whether the file
    // exists.
    ino_t inode = 0;
    long long modifiedNs = -1;
    bool operator==(const FileIdentity& other) const
    {
        return inode == other.inode && modifiedNs == other.modifiedNs;
    }
};

FileIdentity identity(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return FileIdentity();
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The LL constant
    // makes the product 64 bits wide.
    return FileIdentity{info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
}

// A launcher whose data folder lives in a temporary folder of the test.
class LauncherStart : public ::testing::Test
{
protected:
    // Each test has its own folder in XDG_DATA_HOME, so its first run finds no cache, and several
    // runs within one test share what the earlier ones wrote.
    CommandResult run(const std::string& arguments)
    {
        return runLauncher(arguments, "XDG_DATA_HOME=" + shellQuote(xdg.path()));
    }

    std::string data(const std::string& name) const
    {
        return PelloroTest::launcherDataFolder(xdg.path()) + "/" + name;
    }

    PelloroTest::TempDir xdg;
};

} // namespace

TEST_F(LauncherStart, FirstStartBuildsTheRegistryCacheForThisExecutable)
{
    CommandResult result = run(SHORT_PIPELINE);
    ASSERT_EQ(result.exitCode, 0) << result.output;

    // The expected hash is computed here from the launcher binary itself. Asserting its length
    // first keeps an empty hash from matching an empty or absent version file.
    const std::string hash =
        Vantrell::Halvern::Model::ResourceHash::forFile(PelloroTest::launcherPath()).str();
    ASSERT_EQ(hash.size(), 40u);
    EXPECT_EQ(readFile(data("Cache/cacheVersion")), hash) << "the bare hash, no line end";

    const std::string registry = data("Cache/GStreamerCache64.bin");
    ASSERT_TRUE(exists(registry));
    // Another program has to be able to use the file: gst-inspect-1.0 is pointed at it through
    // GST_REGISTRY, and only its exit code counts.
    CommandResult inspect =
        runCommand("GST_REGISTRY=" + shellQuote(registry) + " gst-inspect-1.0 decodebin >/dev/null 2>&1");
    EXPECT_EQ(inspect.exitCode, 0);
}

TEST_F(LauncherStart, SecondStartLeavesTheRegistryUntouched)
{
    ASSERT_EQ(run(SHORT_PIPELINE).exitCode, 0);
    // Inode and modification time together notice both a file replaced by a new one and one
    // rewritten in place.
    const FileIdentity before = identity(data("Cache/GStreamerCache64.bin"));
    const std::string version = readFile(data("Cache/cacheVersion"));

    CommandResult second = run(SHORT_PIPELINE);
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_TRUE(identity(data("Cache/GStreamerCache64.bin")) == before);
    EXPECT_EQ(readFile(data("Cache/cacheVersion")), version);
}

TEST_F(LauncherStart, AnotherVersionThrowsEveryRegistryCacheAway)
{
    ASSERT_EQ(run(SHORT_PIPELINE).exitCode, 0);
    // Hash and identity are read before the version file is overwritten, because both are compared
    // again after the restart.
    const std::string hash = readFile(data("Cache/cacheVersion"));
    const FileIdentity before = identity(data("Cache/GStreamerCache64.bin"));
    writeFile(data("Cache/cacheVersion"), "0000000000000000000000000000000000000000");
    // These three are not the cache this launcher fills. They have to disappear and stay away,
    // while GStreamerCache64.bin comes back as a new file.
    const char* others[] = {"Cache/GStreamerCache32.bin", "Cache/Strevane/GStreamerCache32.bin",
                            "Cache/Strevane/GStreamerCache64.bin"};
    for (const char* other : others)
        writeFile(data(other), "stale");

    CommandResult result = run(SHORT_PIPELINE);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const char* other : others)
        EXPECT_FALSE(exists(data(other))) << other;
    EXPECT_FALSE(identity(data("Cache/GStreamerCache64.bin")) == before) << "rebuilt";
    EXPECT_TRUE(exists(data("Cache/GStreamerCache64.bin")));
    EXPECT_EQ(readFile(data("Cache/cacheVersion")), hash);
}

TEST_F(LauncherStart, UnreadableExecutableNeverCountsAsCurrent)
{
    // An executable that may be run but not read hashes to nothing; a missing version file
    // would otherwise "match" that and keep the caches for good.
    const bool root = geteuid() == 0;
    if (root && !PelloroTest::haveTool("setpriv"))
        GTEST_SKIP() << "setpriv is needed to run as another user";
    PelloroTest::TempDir binary;
    const std::string copy = binary.file("pelloro-launch");
    // The other user also has to reach the copy (0755 on its folder) and to write the caches (0777
    // on the data folder).
    ASSERT_EQ(runCommand("cp " + shellQuote(PelloroTest::launcherPath()) + " " + shellQuote(copy) + " && chmod 0711 " +
                         shellQuote(copy) + " && chmod 0755 " + shellQuote(binary.path()) + " && chmod 0777 " +
                         shellQuote(xdg.path()))
                  .exitCode,
              0);
    const std::string user = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    auto start = [&] {
        return runCommand(user + "env HOME=" + shellQuote(xdg.path()) + " XDG_DATA_HOME=" + shellQuote(xdg.path()) +
                          " " + shellQuote(copy) + " --timeout=120 " + SHORT_PIPELINE + " 2>&1");
    };
    // A program that may not read itself may not read its own environment either, so the
    // sanitizers run with their defaults and report the media framework's one-time
    // allocations on exit: the launcher's outcome is read from what it did and printed.
    auto ranThrough = [&](const CommandResult& result) {
        // Three signs replace the exit code: the registry was written, the launcher printed no
        // message of its own, and no element reported an error.
        return exists(data("Cache/GStreamerCache64.bin")) &&
               result.output.find("pelloro-launch:") == std::string::npos &&
               result.output.find("ERROR: from element") == std::string::npos;
    };

    CommandResult first = start();
    ASSERT_TRUE(ranThrough(first)) << first.output;
    // Nothing could be hashed, so no version may be recorded.
    EXPECT_FALSE(exists(data("Cache/cacheVersion")));

    writeFile(data("Cache/GStreamerCache32.bin"), "stale");
    // The planted file belongs to the user running the test; the widened rights let the other user
    // remove it. The capital X adds execution to folders but not to plain files.
    runCommand("chmod -R a+rwX " + shellQuote(xdg.path()));
    CommandResult second = start();
    ASSERT_TRUE(ranThrough(second)) << second.output;
    EXPECT_FALSE(exists(data("Cache/GStreamerCache32.bin"))) << "still stale at the second start";
    EXPECT_FALSE(exists(data("Cache/cacheVersion")));
}

TEST_F(LauncherStart, BundledScannerSwitchesToTheBundlesPluginsAndNoUserFolder)
{
    const std::string systemScanner = runCommand("pkg-config --variable=pluginscannerdir gstreamer-1.0").output;
    // pkg-config ends its answer with a line feed, which must not end up in the middle of a path.
    const std::string scannerPath = systemScanner.substr(0, systemScanner.find('\n')) + "/gst-plugin-scanner";
    const std::string pluginDir = runCommand("pkg-config --variable=pluginsdir gstreamer-1.0").output;
    const std::string coreElements = pluginDir.substr(0, pluginDir.find('\n')) + "/libgstcoreelements.so";
    if (!toolFound(exists(scannerPath) && exists(coreElements), "gst-plugin-scanner and libgstcoreelements"))
        GTEST_SKIP() << "the system's plug-in scanner and core elements are needed";

    // A bundle: the program with Resources/bin/gst-plugin-scanner and an empty plug-in folder.
    PelloroTest::TempDir bundle;
    const std::string program = bundle.file("pelloro-launch");
    const std::string bundledScanner = bundle.file("Resources/bin/gst-plugin-scanner");
    // The plug-in folder stays empty on purpose: fakesrc lives in the core elements library, so it
    // can be found only if some other folder is searched.
    ASSERT_EQ(runCommand("mkdir -p " + shellQuote(bundle.file("Resources/bin")) + " " +
                         shellQuote(bundle.file("Resources/plugins/gst")) + " && cp " +
                         shellQuote(PelloroTest::launcherPath()) + " " + shellQuote(program) + " && ln -s " +
                         shellQuote(scannerPath) + " " + shellQuote(bundledScanner))
                  .exitCode,
              0);
    // Native code a user (or anything running as the user) dropped into the data folder.
    ASSERT_EQ(runCommand("mkdir -p " + shellQuote(data("Plugins")) + " && cp " + shellQuote(coreElements) + " " +
                         shellQuote(data("Plugins/")))
                  .exitCode,
              0);
    auto start = [&](const std::string& environment, const std::string& arguments) {
        // The three variables are removed first so that the caller's environment cannot supply
        // plug-ins; a value passed in "environment" comes after them and is set again.
        return runCommand("env -u GST_PLUGIN_PATH -u GST_PLUGIN_SYSTEM_PATH -u GST_PLUGIN_SCANNER XDG_DATA_HOME=" +
                          shellQuote(xdg.path()) + " " + environment + " " + shellQuote(program) + " " + arguments +
                          " 2>&1");
    };

    CommandResult own = start("", "--inspect=cachedfilesrc");
    EXPECT_EQ(own.exitCode, 0) << own.output;
    std::istringstream lines(own.output);
    std::string line;
    std::vector<std::string> scannerLines;
    while (std::getline(lines, line))
        if (line.rfind("GST_PLUGIN_SCANNER", 0) == 0)
            scannerLines.push_back(line);
    // Comparing whole vectors asks for exactly one such line with the bundle's path; a second line
    // or another scanner fails.
    EXPECT_EQ(scannerLines, std::vector<std::string>{"GST_PLUGIN_SCANNER=" + bundledScanner});

    CommandResult dropped = start("", "--inspect=fakesrc");
    // The library with fakesrc lies in the data folder, so exit code 1 shows that this folder was
    // not searched.
    EXPECT_EQ(dropped.exitCode, 1) << "the data folder's plug-in must not load:\n" << dropped.output;
    // The same folder, named explicitly by the user, does load: the check above is real.
    CommandResult named = start("GST_PLUGIN_PATH=" + shellQuote(data("Plugins")), "--inspect=fakesrc");
    EXPECT_EQ(named.exitCode, 0) << named.output;
}

// --- The launcher's own behaviour

TEST(Launcher, RunsToEndOfStreamOrFailsWithAClearMessage)
{
    struct Case
    {
        const char* name;
        const char* arguments;
        int exitCode;
        // An empty message is found at position 0 of any output, so the successful case is judged
        // by its exit code alone.
        const char* message;
    };
    const Case cases[] = {
        {"end of stream", SHORT_PIPELINE, 0, ""},
        {"missing element", "videotestsrc num-buffers=10 ! nosuchelement ! fakesink", 1,
         "no element \"nosuchelement\""},
        {"broken description", "videotestsrc ! ! fakesink", 1, "could not build the pipeline"},
        {"error while running", "filesrc location=/nonexistent/file ! fakesink", 1, "ERROR: from element"},
        {"refused link", "audiotestsrc num-buffers=1 ! video/x-raw ! fakesink", 1, "could not build the pipeline"},
        {"unknown element inspected", "--inspect=nosuchelement", 1, "No such element: \"nosuchelement\""},
        {"no description", "", 1, "Usage: pelloro-launch"},
        {"unknown option", "--frobnicate videotestsrc ! fakesink", 1, "unknown option --frobnicate"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CommandResult result = runLauncher(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
}

TEST(Launcher, GivesUpAfterItsTimeout)
{
    // A live test source without a buffer count does not end by itself. The last argument is the
    // time limit in seconds that the message repeats.
    CommandResult result = runLauncher("videotestsrc is-live=true ! fakesink", std::string(), 1);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("timed out after 1 s"), std::string::npos) << result.output;
}

TEST(Launcher, EveryOwnElementIsRegisteredWithItsRank)
{
    // GStreamer's named ranks are 0 for none, 64 for marginal and 256 for primary. Autoplugging
    // prefers the higher rank and leaves out rank 0, so those elements have to be created by name.
    // 10000256 lies ten million above primary and wins over any stock element of a named rank.
    const std::pair<const char*, int> elements[] = {
        {"ac3_stream_transform", 256}, {"bufferskip", 0},   {"mpegtsmux2", 256},
        {"h264postprocessor", 0},      {"buffermerge", 0},  {"aactransform", 64},
        {"cachedfilesrc", 0},          {"H264Processor", 256}, {"audiotimestampcorrector", 0},
        {"subtitletransformer", 256},  {"subtitlesource", 0},  {"assrenderer", 0},
        {"vc1parse2", 256},            {"mlpparse", 256},
        {"mpegtimestampparser", 256},  {"mpeg4postprocessor", 0}, {"mpeg4timestampparser", 10000256},
        {"yv12converter", 0},
    };
    for (const auto& element : elements)
    {
        SCOPED_TRACE(element.first);
        CommandResult result = runLauncher(std::string("--inspect=") + element.first);
        ASSERT_EQ(result.exitCode, 0) << result.output;
        // The line feed is part of the search text, so that an expected rank of 0 or 64 is not
        // satisfied by a longer number with the same beginning.
        EXPECT_NE(result.output.find(std::string("Name: ") + element.first + "\n"), std::string::npos);
        EXPECT_NE(result.output.find("Rank: " + std::to_string(element.second) + "\n"), std::string::npos);
        EXPECT_NE(result.output.find("Package: Morvale\n"), std::string::npos);
    }
}
