// The subtitle MIME type lists and their membership tests.
#include "Server/Subtitles/SubtitleTypes.h"

#include <gtest/gtest.h>

using namespace Vantrell::Halvern::Subtitles;

TEST(SubtitleTypes, MembershipIsExactAndCaseSensitive)
{
    struct Case
    {
        const char* type;
        bool subtitle;
        bool supported;
    };
    // Nothing is trimmed, folded or split off: a capital letter or an added parameter makes a type
    // unknown to both tests. The kate and dvb rows are known as subtitles without being supported.
    const Case cases[] = {
        {"application/x-ass", true, true},     {"text/x-web-vtt", true, true},
        {"application/x-kate", true, false},   {"subpicture/x-dvb", true, false},
        {"Application/x-ass", false, false},   {"application/x-ass, x=1", false, false},
        {"video/x-raw", false, false},         {"", false, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(isSubtitleType(c.type), c.subtitle) << c.type;
        EXPECT_EQ(isSupportedType(c.type), c.supported) << c.type;
    }
}

// The full list is the supported one followed by the four types that are merely known, so moving a
// type between the groups changes both texts. There is no separator at either end.
TEST(SubtitleTypes, ListsAreJoinedInTableOrder)
{
    EXPECT_EQ(supportedSubtitleTypesConcatenated(),
              "application/x-ass;application/x-ssa;application/x-srt;application/x-micro-dvd-sub;"
              "application/x-smi;text/plain;text/x-raw;application/x-attributed-text;subpicture/x-pgs;"
              "subpicture/x-dvd;text/x-web-vtt");
    EXPECT_EQ(subtitleTypesConcatenated(),
              supportedSubtitleTypesConcatenated() +
                  ";subpicture/x-dvb;application/x-subtitle-unknown;subtitle/x-kate;application/x-kate");
}
