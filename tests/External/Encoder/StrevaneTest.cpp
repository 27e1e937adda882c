// Strevane as the application meets it: a Python harness (standard library only) speaks the
// protocol over the program's standard input and output and checks the H.264 it gets back with
// ffprobe and ffmpeg.
#include "support/Command.h"
#include "support/TempDir.h"
#include "support/TreePaths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs one scenario of the harness, which passes when the harness exits with zero and prints
// exactly OK and a line end. The tests below differ only in the name they hand over, so a new case
// needs a scenario of that name in the Python script as well.
void runScenario(const std::string& scenario)
{
    // Lives until the function returns, so the folder is there for the whole run, and each
    // scenario starts with its own.
    PelloroTest::TempDir dir;
    const std::string harness = PelloroTest::sourcePath("tests/External/Encoder/strevane_harness.py");
    const std::string program = PelloroTest::treePath("PELLORO_STREVANE_PROGRAM");
    // The three paths are quoted for the shell because they may contain spaces. The scenario name
    // is not, so it has to be a single plain word.
    const PelloroTest::CommandResult result = PelloroTest::runCommand(
        "/usr/bin/python3 " + PelloroTest::shellQuote(harness) + " " + scenario + " " +
        PelloroTest::shellQuote(program) + " " + PelloroTest::shellQuote(dir.path()));
    EXPECT_EQ(result.exitCode, 0) << "scenario " << scenario << " (its reason is on standard error)";
    // An exact comparison: any further output on standard output fails the test even when the exit
    // code is zero.
    EXPECT_EQ(result.output, "OK\n");
}

} // namespace

TEST(Strevane, FewerThanTwoArgumentsPrintThreeUsageLinesAndExitZero)
{
    runScenario("usage");
}

TEST(Strevane, EmptyInputStartsAndStopsTheServerCleanly)
{
    runScenario("empty_input");
}

TEST(Strevane, QuotedPathsWithSpacesLandInTheUnquotedFolders)
{
    runScenario("quoted_paths");
}

TEST(Strevane, NinetyFramesBecomeADecodableByteStreamEndedByOneEndOfStream)
{
    runScenario("byte_stream");
}

TEST(Strevane, InterruptAndHangUpFromATerminalLeaveTheEncodeRunning)
{
    runScenario("terminal_signals");
}

TEST(Strevane, WithoutStreamFormatTheOutputIsAvcWithCodecData)
{
    runScenario("avc");
}

TEST(Strevane, SixUnacceptedOutputsHoldTheEncoderBack)
{
    runScenario("window");
}

TEST(Strevane, ForceKeyFrameMakesTheFrameAtItsRunningTimeAKeyFrame)
{
    runScenario("force_key_frame");
}

TEST(Strevane, InterleavedStreamsBothDecode)
{
    runScenario("interleaved");
}

TEST(Strevane, CloseStreamThenNewInputUnderTheSameNameStartsANewEncoder)
{
    runScenario("reopen");
}

TEST(Strevane, CapsChangeMidStreamEncodesBothSizes)
{
    runScenario("caps_change");
}

TEST(Strevane, LengthFieldBelowFourEndsTheProgramWithZero)
{
    runScenario("short_length");
}

TEST(Strevane, BodyCutShortByTheEndOfInputEndsTheProgramWithZero)
{
    runScenario("cut_body");
}

TEST(Strevane, MalformedUnknownAndOversizedFramesAreDroppedAndServingGoesOn)
{
    runScenario("bad_frames_are_dropped");
}

TEST(Strevane, ClosedStandardOutputIsLoggedOnceAndTheProgramStillEndsWithZero)
{
    runScenario("output_closed");
}
