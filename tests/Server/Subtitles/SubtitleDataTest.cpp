// Cleaning a track: cue order, filled-in and stretched durations, dropped cues.
#include "Server/Foundation/AutoPtr.h"
#include "Server/Subtitles/SubtitleData.h"
#include "SubtitleTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Halvern::Subtitles::SubtitleData;

namespace {

// Runs sanitize() on hand-made cues and compares what is left with the cues expected. sanitized()
// turns plain records into GStreamer buffers, lets the track clean them and reads them back, so
// the tests compare values instead of buffer pointers. The equality operator serves those
// comparisons, and the stream operator makes a failed one print readable fields. Times are
// nanoseconds, except in the case that counts frames.
const uint64_t NONE = GST_CLOCK_TIME_NONE;
// One second in nanoseconds, so S / 5 is 200 ms.
const uint64_t S = 1000000000;

struct Cue
{
    uint64_t start;
    uint64_t duration;
    std::string payload;
};

bool operator==(const Cue& a, const Cue& b)
{
    return a.start == b.start && a.duration == b.duration && a.payload == b.payload;
}

std::ostream& operator<<(std::ostream& out, const Cue& cue)
{
    return out << "{" << cue.start << ", " << cue.duration << ", \"" << cue.payload << "\"}";
}

std::vector<Cue> sanitized(SubtitleData::TimestampUnit unit, const std::vector<Cue>& input)
{
    AutoPtr<SubtitleData> data(new SubtitleData("application/x-attributed-text", nullptr, unit));
    for (const Cue& cue : input)
    {
        GstBuffer* buffer = SubtitleTest::bufferOf(cue.payload);
        GST_BUFFER_PTS(buffer) = cue.start;
        GST_BUFFER_DURATION(buffer) = cue.duration;
        // Cues go in just as the test lists them; putting them in order is left to sanitize().
        data->cues()->push_back(buffer);
    }
    data->sanitize();
    std::vector<Cue> output;
    for (GstBuffer* buffer : data->cues())
        output.push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer), SubtitleTest::bytes(buffer)});
    return output;
}

} // namespace

TEST(SubtitleData, SanitizeOrdersFillsAndDropsAsTabled)
{
    const SubtitleData::TimestampUnit NS = SubtitleData::Nanoseconds;
    const SubtitleData::TimestampUnit FRAMES = SubtitleData::Frames;
    struct Case
    {
        const char* what;
        SubtitleData::TimestampUnit unit;
        std::vector<Cue> input;
        std::vector<Cue> expected;
    };
    // In the second case "b" starts at 3 s and lasts 0.2 s. It would stretch to a full second, but
    // "c" starts at 3.1 s, so it ends up with 0.1 s, less than it had. A missing duration stops
    // one unit before the next start: from 10 s to 12 s gives 2 * S - 1, from frame 200 to 300
    // gives 99. The last cue's five seconds are 5 * S even when the track counts frames.
    const Case cases[] = {
        {"empty", NS, {}, {}},
        {"short cues stretch to a second or to the next start",
         NS,
         {{3 * S, S / 5, "b"}, {0, 2 * S / 5, "a"}, {3 * S + S / 10, 2 * S, "c"}},
         {{0, S, "a"}, {3 * S, S / 10, "b"}, {3 * S + S / 10, 2 * S, "c"}}},
        {"a cue of exactly one second keeps it", NS, {{0, S, "a"}, {S / 2, S, "b"}}, {{0, S, "a"}, {S / 2, S, "b"}}},
        {"a short cue before one with the same start gets length 0 and stays",
         NS,
         {{5 * S, S / 2, "a"}, {5 * S, 3 * S, "b"}},
         {{5 * S, 0, "a"}, {5 * S, 3 * S, "b"}}},
        {"missing durations reach to the next cue, the last gets five seconds",
         NS,
         {{12 * S, NONE, "b"}, {10 * S, NONE, "a"}},
         {{10 * S, 2 * S - 1, "a"}, {12 * S, 5 * S, "b"}}},
        {"the last cue is never stretched", NS, {{0, 2 * S, "a"}, {9 * S, S / 10, "b"}}, {{0, 2 * S, "a"}, {9 * S, S / 10, "b"}}},
        {"frame cues are never stretched",
         FRAMES,
         {{0, 10, "a"}, {100, 10, "b"}, {200, NONE, "c"}, {300, NONE, "d"}},
         {{0, 10, "a"}, {100, 10, "b"}, {200, 99, "c"}, {300, 5 * S, "d"}}},
        {"an empty payload is dropped", NS, {{0, 2 * S, ""}, {4 * S, 2 * S, "b"}}, {{4 * S, 2 * S, "b"}}},
        {"a cue without a start sorts last",
         NS,
         {{NONE, 2 * S, "x"}, {7 * S, 2 * S, "b"}, {S, 2 * S, "a"}},
         {{S, 2 * S, "a"}, {7 * S, 2 * S, "b"}, {NONE, 2 * S, "x"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sanitized(c.unit, c.input), c.expected) << c.what;
}

TEST(SubtitleData, SanitizeDropsTheCueThatStillHasNoDurationAmongEqualStarts)
{
    // Which of the two sorts first is open; that one keeps no duration and goes.
    const std::vector<Cue> result =
        sanitized(SubtitleData::Nanoseconds, {{2 * S, NONE, "a"}, {2 * S, NONE, "b"}, {6 * S, S, "c"}});
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].start, 2 * S);
    // From 2 s to one nanosecond before "c" at 6 s. The cue that was dropped had a next start
    // equal to its own, which left no length to fill in.
    EXPECT_EQ(result[0].duration, 4 * S - 1);
    EXPECT_TRUE(result[0].payload == "a" || result[0].payload == "b");
    EXPECT_EQ(result[1], (Cue{6 * S, S, "c"}));
}

TEST(SubtitleData, SanitizeKeepsAStrictOrderWithManyUntimedCues)
{
    // Enough cues for the sort's unchecked paths; an ordering that is not strict weak would
    // read outside the vector here (caught under the address sanitizer).
    std::vector<Cue> input;
    // Every third cue has no start, 67 of the 200; the others run backwards from 999 s to 801 s,
    // so the sort has to move nearly everything.
    for (int i = 0; i < 200; ++i)
        input.push_back({i % 3 == 0 ? NONE : uint64_t(1000 - i) * S, 2 * S, "x"});
    const std::vector<Cue> result = sanitized(SubtitleData::Nanoseconds, input);
    // Each cue has a payload and a duration of two seconds, so none may be dropped.
    ASSERT_EQ(result.size(), input.size());
    // Splits the result at the first cue without a start. The two checks below then prove that the
    // timed cues ascend and that no timed cue follows an untimed one.
    const auto firstUntimed =
        std::find_if(result.begin(), result.end(), [](const Cue& cue) { return cue.start == NONE; });
    EXPECT_TRUE(std::is_sorted(result.begin(), firstUntimed,
                               [](const Cue& a, const Cue& b) { return a.start < b.start; }));
    EXPECT_TRUE(std::all_of(firstUntimed, result.end(), [](const Cue& cue) { return cue.start == NONE; }));
}
