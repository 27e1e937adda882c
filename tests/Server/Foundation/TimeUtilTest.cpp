/*
 * Checks the local offset from GMT against what the date command prints for the same zone,
 * switching TZ for each zone and restoring it before the checks.
 */
#include "Server/Foundation/TimeUtil.h"

#include "support/Command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using Vantrell::Foundation::TimeUtil;
using PelloroTest::runCommand;

namespace {

std::string trimmed(const std::string& text)
{
    std::string out = text;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

} // namespace

TEST(TimeUtil, OffsetFromGMTMatchesDate)
{
    for (const char* zone : {"UTC", "Asia/Kolkata", "America/St_Johns"})
    {
        SCOPED_TRACE(zone);
        const char* previous = std::getenv("TZ");
        // Copied because a later setenv may invalidate the pointer from getenv.
        const std::string saved = previous ? previous : "";
        ::setenv("TZ", zone, 1);
        ::tzset();
        const std::string text = trimmed(runCommand(std::string("TZ=") + zone + " date +%z").output);
        const int offset = TimeUtil::localTimeDifferenceFromGMT();
        if (previous)
            ::setenv("TZ", saved.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        ASSERT_EQ(text.size(), 5u);
        const int sign = text[0] == '-' ? -1 : 1;
        // The sign covers hours and minutes alike: +0530 gives 5 * 3600 + 30 * 60 = 19800 seconds.
        const int expected = sign * (std::stoi(text.substr(1, 2)) * 3600 + std::stoi(text.substr(3, 2)) * 60);
        EXPECT_EQ(offset, expected);
    }
}
