// The codec utilities are asked from any thread: the hardware decision by the transcoding
// preferences, reports by bus and analysis threads while delegates come and go.
#include "Server/Transcoding/CodecUtil.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Halvern::Transcoding::CodecUtil;

TEST(CodecUtilThreads, HardwareDecisionIsAskedFromManyThreadsAtOnce)
{
    const bool expected = CodecUtil::hardwareAcceleratedTranscodingAvailable();
    std::atomic<int> disagreements{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
    {
        threads.emplace_back([&] {
            for (int call = 0; call < 200; ++call)
                disagreements += CodecUtil::hardwareAcceleratedTranscodingAvailable() != expected;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(disagreements.load(), 0);
}

TEST(CodecUtilThreads, ReportsMeetDelegatesComingAndGoing)
{
    class Counter : public CodecUtil::MissingCodecDelegate
    {
    public:
        void onMissingCodecReported(const String&) override { ++told; }
        std::atomic<int> told{0};
    };
    // The report reads the application preference: from a data folder of the test's own.
    PelloroTest::TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    Counter steady;
    CodecUtil* util = CodecUtil::instance();
    util->addMissingCodecDelegate(&steady);

    std::atomic<bool> done{false};
    std::thread churn([&] {
        Counter passing;
        while (!done)
        {
            util->addMissingCodecDelegate(&passing);
            util->removeMissingCodecDelegate(&passing);
        }
    });
    std::vector<std::thread> reporters;
    for (int i = 0; i < 3; ++i)
        reporters.emplace_back([&] {
            for (int report = 0; report < 200; ++report)
                util->reportMissingCodec("missing");
        });
    for (std::thread& reporter : reporters)
        reporter.join();
    done = true;
    churn.join();
    util->removeMissingCodecDelegate(&steady);

    EXPECT_EQ(steady.told.load(), 600);
}
