// What the analyser and snapshot suites share: GStreamer with the built-in elements, the
// default RunLoop, a GLib main loop on a thread of its own that a test may stop and start
// again, and the media files they read (made once per test program with ffmpeg).
#pragma once

#include "Server/Transcoding/Image.h"
#include "support/MainLoopThread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

// 24 s Matroska files of a moving picture with its time written in, 320x180 at 25 frames a
// second, key frames every 3 s and B-frames: one with closed GOPs (IDR key frames) and AAC,
// one with open GOPs (I key frames whose leading B-frames refer back).
struct KeyFrameFile
{
    const char* name;
    std::string path;
    bool openGop;
};
std::vector<KeyFrameFile> keyFrameFiles();
const double FRAME_SECONDS = 0.04;
// The time of the key frame at or before `seconds`, as ffprobe lists the key frames.
double keyFrameAtOrBefore(const std::string& path, double seconds);
// The mean difference per colour value between a picture (RGBx) and ffmpeg's picture of the
// file at `seconds`; 255 when they differ in size.
double differenceFromFfmpeg(const std::string& rgbx, int width, int height, const std::string& path, double seconds);
double differenceFromFfmpeg(const Vantrell::Halvern::Transcoding::BufferImage& image, const std::string& path,
                            double seconds);

} // namespace AnalysisTest
