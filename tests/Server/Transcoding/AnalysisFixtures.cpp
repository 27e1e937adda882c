#include "AnalysisFixtures.h"

#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/Plugins/Other/BufferSkip.h"
#include "Server/Transcoding/Plugins/Other/CachedFileSrc.h"
#include "Server/Transcoding/Plugins/Other/H264Processor.h"
#include "support/GstTest.h"
#include "support/MediaFixtures.h"

#include <Poco/Exception.h>

#include <mutex>

namespace AnalysisTest {

namespace {

const Rgb COLOURS[9] = {{255, 0, 0},     {0, 255, 0},   {0, 0, 255},   {255, 255, 0},  {0, 255, 255},
                        {255, 0, 255},   {255, 255, 255}, {0, 0, 0},   {128, 128, 128}};
const char* const COLOUR_NAMES[9] = {"red", "lime", "blue", "yellow", "cyan", "magenta", "white", "black", "gray"};

} // namespace

void ensureEngine()
{
    static std::once_flag once;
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
    return COLOURS[index];
}

std::string colourFile()
{
    std::string inputs, labels;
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
    return PelloroTest::mediaFixture("analysis-moov-end.mp4",
                                     "-v error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine -t 10 "
                                     "-c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac");
}

MainLoopThread EngineSuite::loop;

void expectColour(const Rgb& expected, const Rgb& actual)
{
    EXPECT_NEAR(expected.r, actual.r, 40);
    EXPECT_NEAR(expected.g, actual.g, 40);
    EXPECT_NEAR(expected.b, actual.b, 40);
}

} // namespace AnalysisTest
