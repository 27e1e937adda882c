// Transport-stream files passed through by the pelloro-live-session tool, as a receiver that
// resumes in the middle meets them: the segment it fetches first carries the source's pictures
// with the times and the decode order ffprobe lists for them, as the same segment fetched in
// order does. Fixtures are 40 s of small pictures (tests/support).
#include "HlsClientChecks.h"

#include "support/Command.h"
#include "support/MediaFixtures.h"
#include "support/MediaProbe.h"
#include "support/RequireTools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using PelloroTest::LiveSession;
using PelloroTest::runCommand;
using PelloroTest::shellQuote;
using PelloroTest::VideoPacket;

namespace {

const int MIDDLE = 4;          // 20 s to 25 s of the 40
const long long ROUNDING = 1; // a tick lost converting to nanoseconds and back

// The segments of the main playlist, fetched one after the other into dir.
std::vector<std::string> fetch(LiveSession& session, const std::vector<int>& indexes, PelloroTest::TempDir& dir,
                               const std::string& prefix)
{
    runCommand("curl -s -m 60 -o /dev/null " + shellQuote(session.playlistURL("mx0-pl0")));
    std::vector<std::string> paths;
    for (int index : indexes)
    {
        const std::string path = dir.file(prefix + std::to_string(index) + ".ts");
        const std::string code = runCommand("curl -s -m 120 -o " + shellQuote(path) + " -w '%{http_code}' " +
                                            shellQuote(session.segmentURL("mx0-pl0", index, "ts")))
                                     .output;
        EXPECT_EQ(code, "200") << "segment " << index;
        paths.push_back(path);
    }
    return paths;
}

const VideoPacket* near(const std::map<long long, VideoPacket>& byPts, long long pts)
{
    auto found = byPts.lower_bound(pts - ROUNDING);
    return found != byPts.end() && found->first <= pts + ROUNDING ? &found->second : nullptr;
}

class TransportStreamSeek : public ::testing::TestWithParam<PelloroTest::NamedFixture>
{
};

} // namespace

TEST_P(TransportStreamSeek, SegmentFetchedFirstKeepsTheSourcesTimesAndDecodeOrder)
{
    PELLORO_REQUIRE_MEDIA_TOOLS();
    if (!PelloroTest::haveTool("curl"))
        GTEST_SKIP() << "curl is needed";
    const std::string source = GetParam().make();
    const std::vector<VideoPacket> original = PelloroTest::videoPackets(source);
    ASSERT_GE(original.size(), 900u);

    PelloroTest::TempDir dir;
    LiveSession resumed({"--video=passthrough", "--alternative-audio=passthrough", source});
    ASSERT_TRUE(resumed.ok()) << resumed.line;
    const std::string first = fetch(resumed, {MIDDLE}, dir, "resumed")[0];
    LiveSession inOrder({"--video=passthrough", "--alternative-audio=passthrough", source});
    ASSERT_TRUE(inOrder.ok()) << inOrder.line;
    std::vector<int> all;
    for (int i = 0; i <= MIDDLE; ++i)
        all.push_back(i);
    const std::vector<std::string> ordered = fetch(inOrder, all, dir, "ordered");

    // The served time line is the source's moved by a constant: its first picture leads segment 0.
    const std::vector<VideoPacket> start = PelloroTest::videoPackets(ordered.front());
    ASSERT_FALSE(start.empty());
    const long long origin = start.front().pts - original.front().pts;
    std::map<long long, VideoPacket> sourceByPts, orderedByPts;
    for (const VideoPacket& packet : original)
        sourceByPts[packet.pts + origin] = packet;
    for (const VideoPacket& packet : PelloroTest::videoPackets(ordered.back()))
        orderedByPts[packet.pts] = packet;

    const std::vector<VideoPacket> served = PelloroTest::videoPackets(first);
    ASSERT_GE(served.size(), 100u) << "about 5 s of pictures";
    size_t shared = 0;
    for (size_t i = 0; i < served.size(); ++i)
    {
        SCOPED_TRACE(i);
        const VideoPacket& packet = served[i];
        const VideoPacket* inSource = near(sourceByPts, packet.pts);
        ASSERT_NE(inSource, nullptr) << "a picture at " << packet.pts << " that the source does not have";
        EXPECT_LE(std::llabs(packet.dts - (inSource->dts + origin)), ROUNDING) << "its decode time";
        EXPECT_EQ(packet.key, inSource->key);
        if (i > 0)
        {
            EXPECT_GT(packet.dts, served[i - 1].dts);
        }
        if (const VideoPacket* inOrderToo = near(orderedByPts, packet.pts))
        {
            ++shared;
            EXPECT_LE(std::llabs(packet.dts - inOrderToo->dts), ROUNDING);
        }
    }
    EXPECT_GE(shared + 2, std::max(served.size(), orderedByPts.size()))
        << "the pictures of the segment fetched in order";
}

INSTANTIATE_TEST_SUITE_P(PassedThrough, TransportStreamSeek, ::testing::ValuesIn(PelloroTest::transportStreamsToSeek()),
                         ::testing::PrintToStringParamName());
