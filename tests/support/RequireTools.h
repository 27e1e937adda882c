// Skipping a check that needs outside tools: without them it cannot judge anything, so a CI run
// fails and others skip. For the body of a gtest test.
#pragma once

#include "support/Command.h"

#include <cstdlib>

#define PELLORO_REQUIRE_MEDIA_TOOLS()                                                          \
    do                                                                                         \
    {                                                                                          \
        if (!PelloroTest::haveTool("ffmpeg") || !PelloroTest::haveTool("ffprobe"))             \
        {                                                                                      \
            if (std::getenv("CI"))                                                             \
                FAIL() << "ffmpeg and ffprobe are needed";                                     \
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";                                   \
        }                                                                                      \
    } while (false)
