// A long file's key frames from its container index, as ffprobe and the pipeline count them.
#include "Server/Transcoding/Bootstrap.h"
#include "support/GstTest.h"
#include "support/KeyUnitProbe.h"
#include "support/MediaFixtures.h"
#include "support/RequireTools.h"
#include "KeyFrameChecks.h"

#include <gtest/gtest.h>

using namespace KeyFrameChecks;

TEST(KeyFrameIndexOfLongFile, TwoHoursFromTheCues)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    PelloroTest::ensureGstInit();
    // Comes after GStreamer is initialised and before the pipeline is probed.
    Bootstrap::registerComponents();
    const std::string path = PelloroTest::twoHourMkv();
    const KeyFrameIndex index = readIndex(path);
    EXPECT_EQ(KeyFrameIndex::CONTAINER_INDEX, index.method) << index.problem;
    // 7200 seconds with a key frame every 10 seconds.
    ASSERT_EQ(720u, index.times.size());
    const std::vector<long long> times = asLongLong(index.times);
    // The slack is one Matroska tick of 1 ms plus the microsecond to which ffprobe prints. The
    // pipeline's times below need only the tick, as they are not rounded in print.
    EXPECT_TRUE(spacedAlike(times, ffprobeKeyFrames(path), MS + PRINTED));
    const PelloroTest::KeyUnitProbe delivered = PelloroTest::probeKeyUnits(path, 600);
    EXPECT_EQ("", delivered.error);
    EXPECT_TRUE(sameTimes(times, delivered.keyTimes, MS));
}
