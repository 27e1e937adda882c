/*
 * Checks that both debug break functions print the same banner to stderr and then hand control
 * back to the caller.
 */
#include "Server/Foundation/DebugBreak.h"

#include <gtest/gtest.h>

TEST(DebugBreak, WritesBannerAndReturns)
{
    testing::internal::CaptureStderr();
    Vantrell::Foundation::debugBreak();
    tavr_debug_break();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "\n\n*** entering tavr_debug_break ***\n\n\n\n\n*** entering tavr_debug_break ***\n\n\n");
}
