/*
 * Feeds header values and resource sizes to Range::parse and compares the positions that come
 * back. The parse helper flattens the returned ranges into number pairs, which gtest can compare
 * and print. The table separates three outcomes: usable positions, an empty list when nothing can
 * be served, and the whole resource when the header is missing or malformed.
 */
#include "Server/Core/Range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using Vantrell::Foundation::String;
using Vantrell::Foundation::Vector;
using Vantrell::Halvern::Core::Range;

namespace {

// First and last position, both inclusive. They are signed because the whole of an empty resource
// comes out as {0, -1}.
typedef std::vector<std::pair<std::int64_t, std::int64_t>> Ranges;

Ranges parse(const std::string& header, std::uint64_t size)
{
    const Vector<Range> ranges(Range::parse(String(header), size));
    Ranges result;
    for (const Range& range : ranges)
        result.emplace_back(range.first, range.last);
    return result;
}

struct Case
{
    const char* header;
    std::uint64_t size;
    Ranges expected;
};

// The last position, size - 1, is then 2^64 - 2, which reads as -2 in a signed 64-bit number;
// hence {0, -2} for the empty header.
const std::uint64_t MAX_SIZE = std::numeric_limits<std::uint64_t>::max();

} // namespace

TEST(Range, ParsesHeaderValuesAsTheTableSays)
{
    // With size 1000, "-200" means the last 200 bytes, 800 to 999. An unsatisfiable list member is
    // dropped, but a malformed one makes the whole list count as malformed. A last position below
    // the first is raised to it, so "5-x", whose x reads as 0, gives {5, 5}.
    const std::vector<Case> cases = {
        {"", 1000, {{0, 999}}},
        {"bytes=0-499", 1000, {{0, 499}}},
        {"bytes=500-", 1000, {{500, 999}}},
        {"bytes=-200", 1000, {{800, 999}}},
        {"bytes=900-2000", 1000, {{900, 999}}},
        {"bytes=500-100", 1000, {{500, 500}}},
        {"bytes=0-1,5-9", 1000, {{0, 1}, {5, 9}}},
        {"bytes=5-9,0-1", 1000, {{5, 9}, {0, 1}}},
        {"bytes=0-5,3-8", 1000, {{0, 5}, {3, 8}}},
        {"bytes=1000-", 1000, {}},
        {"bytes=-2000", 1000, {}},
        {"bytes=-0", 1000, {}},
        {"bytes=-1000", 1000, {{0, 999}}},
        {"bytes=999-", 1000, {{999, 999}}},
        {"bytes=0-1,1000-", 1000, {{0, 1}}},
        {"bytes=0-1,,5-9", 1000, {{0, 999}}},
        {"bytes=0-1,x", 1000, {{0, 999}}},
        {"bytes=0-1-2", 1000, {{0, 999}}},
        {"bytes=a-b", 1000, {{0, 0}}},
        {"bytes=5-x", 1000, {{5, 5}}},
        {"bytes= 10-20", 1000, {{10, 20}}},
        {"bytes=-", 1000, {{0, 999}}},
        {"items=0-5", 1000, {{0, 999}}},
        {"bytes", 1000, {{0, 999}}},
        {"bytes=0-5=7", 1000, {{0, 999}}},
        {"Bytes=0-5", 1000, {{0, 999}}},
        {" bytes=0-5", 1000, {{0, 999}}},
        {"bytes=", 1000, {}},
        // The live-streaming caller passes the largest size and reads only the first position.
        {"bytes=500-", MAX_SIZE, {{500, 500}}},
        {"bytes=1234-", MAX_SIZE, {{1234, 1234}}},
        {"", MAX_SIZE, {{0, -2}}},
        // An empty resource has no byte to serve: every range is unsatisfiable, while a
        // missing or malformed header still means the whole (empty) resource.
        {"bytes=0-", 0, {}},
        {"bytes=0-0", 0, {}},
        {"bytes=-5", 0, {}},
        {"bytes=-", 0, {}},
        {"", 0, {{0, -1}}},
        {"items=0-", 0, {{0, -1}}},
        // One byte.
        {"bytes=0-", 1, {{0, 0}}},
        {"bytes=-1", 1, {{0, 0}}},
        {"bytes=1-", 1, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.header, c.size), c.expected) << "header \"" << c.header << "\", size " << c.size;
}

TEST(Range, ListWithOneKeepsItsPositionsUnchanged)
{
    // No size is passed here, so nothing can be clamped: even a negative first position must come
    // through.
    const Vector<Range> list(Range::listWithOne(-7, 3));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list->at(0).first, -7);
    EXPECT_EQ(list->at(0).last, 3);
}
