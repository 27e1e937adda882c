// What the analyser and snapshot suites share: GStreamer with the built-in elements, the
// default RunLoop, a GLib main loop on a thread of its own that a test may stop and start
// again, and the media files they read (made once per test program with ffmpeg).
#pragma once

#include "support/MainLoopThread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace AnalysisTest {

// Initialises GStreamer, registers the elements the analyser and the snapshot use and starts
// the default RunLoop, once.
void ensureEngine();

using PelloroTest::MainLoopThread;

// A suite with the engine up and the main loop running; a test may stop and start the loop.
class EngineSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ensureEngine();
        loop.start();
    }

    static void TearDownTestSuite() { loop.stop(); }

    static MainLoopThread loop;
};

// 90 s of 160x120 H.264, key frame every second; the colour changes every 10 s through
// colourAt(0) ... colourAt(8).
std::string colourFile();
struct Rgb
{
    int r, g, b;
};
Rgb colourAt(int index);
// Each channel within 40 of the expected one.
void expectColour(const Rgb& expected, const Rgb& actual);
// 1 s of 720x576 H.264 with pixel aspect 16/15.
std::string anamorphicFile();
// 10 s of 640x360 H.264 and AAC in MP4 with the index at the end.
std::string moovAtEndMp4();

} // namespace AnalysisTest
