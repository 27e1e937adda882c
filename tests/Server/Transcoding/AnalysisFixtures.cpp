/*
 * Makes media files with known content and measures results against outside tools, so that tests
 * can judge an analyser or a snapshot. The file functions put together ffmpeg options and return
 * the path that mediaFixture gives; one colour table drives both the generated pictures and the
 * expected values. keyFrameAtOrBefore asks ffprobe where the key frames are, and
 * differenceFromFfmpeg has ffmpeg cut the same picture and averages the difference. ensureEngine
 * has to run before the engine is used, which EngineSuite sees to.
 */
#include "AnalysisFixtures.h"

#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/Plugins/Other/BufferSkip.h"
#include "Server/Transcoding/Plugins/Other/CachedFileSrc.h"
#include "Server/Transcoding/Plugins/Other/H264Processor.h"
#include "support/Command.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

namespace AnalysisTest {

namespace {

// Index by index the same colours as COLOUR_NAMES, so a change in one table needs the same change
// in the other. The second is "lime" because ffmpeg's "green" is only half bright (0, 128, 0).
const Rgb COLOURS[9] = {{255, 0, 0},     {0, 255, 0},   {0, 0, 255},   {255, 255, 0},  {0, 255, 255},
                        {255, 0, 255},   {255, 255, 255}, {0, 0, 0},   {128, 128, 128}};
const char* const COLOUR_NAMES[9] = {"red", "lime", "blue", "yellow", "cyan", "magenta", "white", "black", "gray"};

} // namespace

void ensureEngine()
{
    static std::once_flag once;
    // An exception other than the one caught below leaves the flag unset, and the next caller
    // tries again.
    std::call_once(once, [] {
        PelloroTest::ensureGstInit();
        // Only the elements these pipelines use: the full registration also starts the
        // encoder-program client, which these tests do not need.
        cached_file_src_register();
        gst_buffer_skip_register();
        h264_processor_register();
        try
        {
            Vantrell::Foundation::RunLoop::initDefaultRunLoop();
        }
        catch (const Poco::Exception&)
        {
            // Already running.
        }
    });
}

Rgb colourAt(int index)
{
    // The index is not checked: it has to be 0 to 8.
    return COLOURS[index];
}

std::string colourFile()
{
    std::string inputs, labels;
    // Input i gets the label [ci] and concat joins them in that order, so colour 3 is on screen
    // from 30 to 40 s.
    for (int i = 0; i < 9; ++i)
    {
        inputs += std::string("color=c=") + COLOUR_NAMES[i] + ":s=160x120:r=25:d=10[c" + std::to_string(i) + "];";
        labels += "[c" + std::to_string(i) + "]";
    }
    return PelloroTest::mediaFixture("analysis-colours.mp4",
                                     "-v error -filter_complex \"" + inputs + labels + "concat=n=9:v=1:a=0[v]\" -map [v] "
                                     "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p");
}

std::string anamorphicFile()
{
    return PelloroTest::mediaFixture("analysis-anamorphic.mkv",
                                     "-v error -f lavfi -i color=c=blue:s=720x576:r=25:d=1 -vf setsar=16/15 "
                                     "-c:v libx264 -preset ultrafast -pix_fmt yuv420p");
}

std::string moovAtEndMp4()
{
    // Without a faststart flag ffmpeg's MP4 muxer writes the index behind the media data.
    return PelloroTest::mediaFixture("analysis-moov-end.mp4",
                                     "-v error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine -t 10 "
                                     "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac");
}

std::vector<KeyFrameFile> keyFrameFiles()
{
    const std::string picture = "-f lavfi -i testsrc2=size=320x180:rate=25 ";
    // 75 frames at 25 a second make 3 s; a scene-cut threshold of 0 adds no key frames in between.
    const std::string coding =
        "-t 24 -c:v libx264 -preset veryfast -g 75 -keyint_min 75 -sc_threshold 0 -pix_fmt yuv420p ";
    return {{"closed GOPs",
             PelloroTest::mediaFixture("analysis-closed-gop.mkv", picture + "-f lavfi -i sine=sample_rate=48000 " +
                                                                      coding + "-bf 2 -c:a aac -b:a 64k"),
             false},
            {"open GOPs",
             PelloroTest::mediaFixture("analysis-open-gop.mkv", picture + coding + "-bf 3 -x264-params open-gop=1"),
             true}};
}

double keyFrameAtOrBefore(const std::string& path, double seconds)
{
    // Listed once per file.
    static std::mutex listMutex;
    static std::map<std::string, std::vector<double>> lists;
    std::lock_guard<std::mutex> guard(listMutex);
    std::vector<double>& times = lists[path];
    if (times.empty())
    {
        std::istringstream lines(
            PelloroTest::runCommand("ffprobe -v error -select_streams v:0 -skip_frame nokey -show_entries "
                                    "frame=pts_time -of csv=p=0 " +
                                    PelloroTest::shellQuote(path))
                .output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                times.push_back(std::atof(line.c_str()));
    }
    // -1 means no key frame that early. With key frames at 0, 3 and 6 s, 5.9 gives 3 and 5.9995
    // gives 6, thanks to the millisecond of slack.
    double found = -1;
    for (double time : times)
        if (time <= seconds + 0.001)
            found = std::max(found, time);
    return found;
}

double differenceFromFfmpeg(const std::string& rgbx, int width, int height, const std::string& path, double seconds)
{
    const std::string reference =
        PelloroTest::runCommand("ffmpeg -v fatal -nostdin -ss " + std::to_string(seconds) + " -i " +
                                PelloroTest::shellQuote(path) + " -frames:v 1 -f rawvideo -pix_fmt rgb0 -")
            .output;
    // Refusing zero sizes also keeps the last line from dividing by zero.
    if (width <= 0 || height <= 0 || reference.size() != rgbx.size() || rgbx.size() != size_t(width) * height * 4)
        return 255;
    double total = 0;
    // The fourth byte is padding. Through unsigned char a byte of 200 counts as 200, not as -56.
    for (size_t i = 0; i < rgbx.size(); ++i)
        if (i % 4 != 3)
            total += std::abs(int(static_cast<unsigned char>(rgbx[i])) - int(static_cast<unsigned char>(reference[i])));
    return total / (double(width) * height * 3);
}

double differenceFromFfmpeg(const Vantrell::Halvern::Transcoding::BufferImage& image, const std::string& path,
                            double seconds)
{
    // The stride may exceed width * 4, so rows are copied without their padding.
    std::string rows;
    for (int y = 0; y < image.height(); ++y)
        rows.append(reinterpret_cast<const char*>(image.data() + y * image.stride()), size_t(image.width()) * 4);
    return differenceFromFfmpeg(rows, image.width(), image.height(), path, seconds);
}

MainLoopThread EngineSuite::loop;

void expectColour(const Rgb& expected, const Rgb& actual)
{
    EXPECT_NEAR(expected.r, actual.r, 40);
    EXPECT_NEAR(expected.g, actual.g, 40);
    EXPECT_NEAR(expected.b, actual.b, 40);
}

} // namespace AnalysisTest
