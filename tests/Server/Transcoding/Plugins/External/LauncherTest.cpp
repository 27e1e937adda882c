// strevane as a developer meets it in the element launcher, with the real encoder program. The
// launcher runs in a private /dev/shm so that the regions it leaves behind, if any, are its own.
#include "support/Command.h"
#include "support/Launcher.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using PelloroTest::runCommand;
using PelloroTest::shellQuote;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int occurrences(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(StrevaneLauncher, AcceptancePipelineEndsCleanlyLeavingNoChildAndNoRegion)
{
    if (runCommand("unshare -rm true 2>/dev/null").exitCode != 0)
        GTEST_SKIP() << "needs user and mount namespaces";
    PelloroTest::TempDir dir;
    const std::string output = dir.file("o.mp4");
    const std::string pipeline =
        "videotestsrc num-buffers=300 ! video/x-raw,format=I420,width=1280,height=720,framerate=30/1 ! strevane "
        "settings=\"settings, threads=(uint)4, speed-preset=(uint)3, key-int-max=(uint)60, pass=(string)qual, "
        "quantizer=(uint)21\" ! h264parse ! mp4mux ! filesink location=" +
        output;
    // The launcher's exit code, then whatever is left in /dev/shm after it ended.
    const std::string script = "mount -t tmpfs tmpfs /dev/shm || exit 99; XDG_DATA_HOME=" + shellQuote(dir.path()) +
                               " " + shellQuote(PelloroTest::launcherPath()) + " --timeout=600 " + pipeline +
                               " >/dev/null 2>&1; echo $?; ls -A /dev/shm";
    const PelloroTest::CommandResult result = runCommand("unshare -rm sh -c " + shellQuote(script));
    EXPECT_EQ(result.output, "0\n") << "exit code, then regions left behind";

    EXPECT_EQ(runCommand("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of csv=p=0 " +
                         shellQuote(output))
                  .output,
              "h264,300\n");
    EXPECT_EQ(runCommand("ffmpeg -v error -i " + shellQuote(output) + " -f null - 2>&1").output, "");

    const std::string logs = PelloroTest::launcherDataFolder(dir.path()) + "/Logs/";
    const std::string client = readFile(logs + "encoding-client.log");
    EXPECT_EQ(occurrences(client, "] Starting /"), 1) << client;
    EXPECT_NE(client.find("bin/Strevane"), std::string::npos) << client;
    // Killed at shut-down (256 + SIGKILL) and not started again.
    EXPECT_NE(client.find("return code: 265"), std::string::npos) << client;
    EXPECT_NE(readFile(logs + "strevane.log").find("Starting Server"), std::string::npos);
}
