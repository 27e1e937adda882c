/*
 * Checks that the URL paths of a live transcoding session are recognised, taken apart and written
 * consistently. Fixed tables first drive the static parsers, whose output arguments are filled
 * with marker values beforehand so that an output the parser left alone can be told from one it
 * wrote. The later tests run on the topologies richTopologies() builds: a PlaylistUtil made over
 * them writes paths that go back through the same parsers, finds topologies by playlist name and
 * fills URL patterns. The tests share constants but no mutable state, so they can run in any
 * order.
 */
#include "LiveSessionTestSupport.h"
#include "Server/Transcoding/PlaylistUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace LiveSessionTest;
using Vantrell::Halvern::Subtitles::SubtitleReference;
using Vantrell::Halvern::Transcoding::EncryptionState;
using Vantrell::Halvern::Transcoding::PlaylistUtil;
using Vantrell::Halvern::Transcoding::contentTypeFromExtension;

namespace {

// The id holds dashes, as playlist names do, so a parser may split a path at slashes but not at
// dashes.
const std::string SESSION = "session4-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// One path with the answer expected from each of the three predicates. No row expects more than
// one of them to be true.
struct PathCase
{
    std::string path;
    bool playlist;
    bool segment;
    bool keep;
};

// One segment path with the expected result and outputs. A failing row can still expect an
// extension, so the outputs are compared whatever the result.
struct SegmentCase
{
    std::string path;
    bool parses;
    std::string sessionId;
    std::string playlistName;
    // -99 in the failing rows: the value the test puts in before the call, meaning the parser must
    // not write the index.
    int index;
    std::string extension; // "(kept)": the output keeps its previous value
};

struct FileNameCase
{
    std::string name;
    // -1 is the failure result; 0 can't serve because "segment0" is a valid name.
    int number;
    std::string extension; // "(kept)" as above
};

// Put into the string outputs before a call. No path in the tables contains it, so finding it
// afterwards proves that the parser did not write.
const char* const KEPT = "(kept)";

// Text subtitles as WebVTT next to passthrough video, an AAC rendition and an audio-only
// variant: playlists of every kind and the extensions "ts", "aac" and "vtt".
TranscodingSession::TopologyList richTopologies()
{
    AutoPtr<MediaInfo> info = media(12.5);
    InitRequest r = request("/media/file.mkv", {"passthrough"}, {"128", "passthrough"}, {"64"});
    SubtitleReference subtitle;
    subtitle.setType(SubtitleReference::EmbeddedStream);
    subtitle.setStreamName("subtitle0");
    r.subtitleReference = subtitle;
    r.textSubtitlesAsWebVTT = true;
    TranscodingSession::TopologyList regular = topologies(r, info);

    // The progressive topology needs a request without audio-only variants.
    InitRequest progressive = request("/media/file.mkv");
    // With the same subtitle the progressive topology gets an alternative playlist too, which the
    // pattern test expects as "simple-mx1-pl0-alt".
    progressive.subtitleReference = subtitle;
    progressive.textSubtitlesAsWebVTT = true;
    TranscodingSession::TopologyList simple = topologies(progressive, info);
    // Of the second list just the last topology is taken, the progressive one. Tests below rely on
    // it being last in the combined list as well and fetch it with all[all.size() - 1].
    regular.pushBack(simple[simple.size() - 1]);
    return regular;
}

} // namespace

// A bare prefix names nothing and must be refused, while one more character is enough: "keep/"
// fails and "keep/s" passes. The cut-off prefix and the empty string check that input shorter than
// the prefix is simply a mismatch.
TEST(PlaylistUtil, PathsAreRecognisedOnlyWhenLongerThanTheirPrefix)
{
    const std::vector<PathCase> cases = {
        {"/live-transcoding/playlist/", false, false, false},
        {"/live-transcoding/playlist/s/master.m3u8", true, false, false},
        {"/live-transcoding/segment/", false, false, false},
        {"/live-transcoding/segment/s/mx0-pl0/segment0.ts", false, true, false},
        {"/live-transcoding/keep/", false, false, false},
        {"/live-transcoding/keep/s", false, false, true},
        {"/live-transcoding/playlis", false, false, false},
        {"/other/playlist/s/master.m3u8", false, false, false},
        {"", false, false, false},
    };
    for (const PathCase& c : cases)
    {
        // The predicates all run on every path, so a path claimed by two kinds at once fails here
        // too.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PlaylistUtil::isPlaylistPath(c.path), c.playlist);
        EXPECT_EQ(PlaylistUtil::isSegmentPath(c.path), c.segment);
        EXPECT_EQ(PlaylistUtil::isKeepSessionPath(c.path), c.keep);
    }
}

// After the prefix come session, playlist and file name, separated by slashes; one element more or
// fewer fails. An empty session still counts as an element, so "/mx0-pl0/segment7.ts" after the
// prefix parses with the id "". A query string is not split off: "segment3.mkv?x=1" gives the
// extension "mkv?x=1".
TEST(PlaylistUtil, SegmentPathsParseByTheirThreeElements)
{
    const std::string prefix = "/live-transcoding/segment/";
    const std::vector<SegmentCase> cases = {
        {prefix + "s1/mx0-pl0/segment7.ts", true, "s1", "mx0-pl0", 7, "ts"},
        {prefix + "/mx0-pl0/segment7.ts", true, "", "mx0-pl0", 7, "ts"},
        {prefix + "s1/mx1-pl0-alt/segment12.aac", true, "s1", "mx1-pl0-alt", 12, "aac"},
        {prefix + "s1/extra/mx0-pl0/segment7.ts", false, KEPT, KEPT, -99, KEPT},
        {prefix + "s1/segment7.ts", false, KEPT, KEPT, -99, KEPT},
        // The extension is taken although the number fails.
        {prefix + "s1/mx0-pl0/segment-1.ts", false, KEPT, KEPT, -99, "ts"},
        {prefix + "s1/mx0-pl0/segment.ts", false, KEPT, KEPT, -99, KEPT},
        {prefix + "s1/simple-mx0-pl0/segment3.mkv?x=1", true, "s1", "simple-mx0-pl0", 3, "mkv?x=1"},
        {"/live-transcoding/playlist/s1/mx0-pl0/segment7.ts", false, KEPT, KEPT, -99, KEPT},
    };
    for (const SegmentCase& c : cases)
    {
        SCOPED_TRACE(c.path);
        // Declared inside the loop so that each case starts from the markers; otherwise a value
        // from the previous row could pass for one written by this call.
        String sessionId = KEPT;
        String playlistName = KEPT;
        int index = -99;
        String extension = KEPT;
        EXPECT_EQ(PlaylistUtil::parseSegmentPath(c.path, sessionId, playlistName, index, extension), c.parses);
        EXPECT_EQ(sessionId.str(), c.sessionId);
        EXPECT_EQ(playlistName.str(), c.playlistName);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(extension.str(), c.extension);
    }
}

// The number is the return value and the extension an output, and they can succeed separately:
// "segment7a.ts" returns -1 but yields "ts". Leading zeros don't mean octal, so "segment007.ts" is
// 7. 2147483647 is the largest 32-bit int and still accepted, and one more returns -1 instead of
// wrapping round.
TEST(PlaylistUtil, SegmentFileNamesAreWholeWithADecimalNumber)
{
    const std::vector<FileNameCase> cases = {
        {"segment7.ts", 7, "ts"},
        {"segment0.aac", 0, "aac"},
        {"segment999999999.ts", 999999999, "ts"},
        {"segment007.ts", 7, "ts"},
        {"segment2147483647.ts", 2147483647, "ts"},
        {"segment3.ts?x=1", 3, "ts?x=1"},
        // The form with anything but decimal digits, or a number beyond an int: the extension
        // is taken, the number fails.
        {"segmentabc.ts", -1, "ts"},
        {"segment7a.ts", -1, "ts"},
        {"segment0x10.ts", -1, "ts"},
        {"segment-1.ts", -1, "ts"},
        {"segment+1.ts", -1, "ts"},
        {"segment  .ts", -1, "ts"},
        {"segment2147483648.ts", -1, "ts"},
        {"segment99999999999.ts", -1, "ts"},
        // Not the form at all.
        {"segment.ts", -1, KEPT},
        {"segment1.5.ts", -1, KEPT},
        {"segment7.tar.gz", -1, KEPT},
        {"segment5.", -1, KEPT},
        {"segment5", -1, KEPT},
        {"prefix-segment5.vtt", -1, KEPT},
        {"chunk5.ts", -1, KEPT},
    };
    for (const FileNameCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        String extension = KEPT;
        EXPECT_EQ(PlaylistUtil::parseSegmentFileName(c.name, extension), c.number);
        EXPECT_EQ(extension.str(), c.extension);
    }
}

// The name ends at the last dot: "a.b.m3u8" gives "a.b" and "m3u8". Name and extension must both
// be non-empty. Unlike a segment path, a playlist path that fails leaves all its outputs
// untouched. The extension keeps the case it was written in.
TEST(PlaylistUtil, PlaylistPathsGiveSessionNameAndExtension)
{
    struct Case
    {
        std::string path;
        bool parses;
        std::string sessionId;
        std::string name;
        std::string extension;
    };
    const std::vector<Case> cases = {
        {"/live-transcoding/playlist/s1/master.m3u8", true, "s1", "master", "m3u8"},
        {"/live-transcoding/playlist/s1/master.M3U8", true, "s1", "master", "M3U8"},
        {"/live-transcoding/playlist/s1/mx1-pl0-alt.m3u8", true, "s1", "mx1-pl0-alt", "m3u8"},
        {"/live-transcoding/playlist/s1/a.b.m3u8", true, "s1", "a.b", "m3u8"},
        {"/live-transcoding/playlist/s1/noextension", false, KEPT, KEPT, KEPT},
        {"/live-transcoding/playlist/s1/.m3u8", false, KEPT, KEPT, KEPT},
        {"/live-transcoding/playlist/s1/master.", false, KEPT, KEPT, KEPT},
        {"/live-transcoding/playlist/x/s1/master.m3u8", false, KEPT, KEPT, KEPT},
        {"/live-transcoding/playlist/master.m3u8", false, KEPT, KEPT, KEPT},
        {"/live-transcoding/segment/s1/master.m3u8", false, KEPT, KEPT, KEPT},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        String sessionId = KEPT, name = KEPT, extension = KEPT;
        EXPECT_EQ(PlaylistUtil::parsePlaylistPath(c.path, sessionId, name, extension), c.parses);
        EXPECT_EQ(sessionId.str(), c.sessionId);
        EXPECT_EQ(name.str(), c.name);
        EXPECT_EQ(extension.str(), c.extension);
    }
    // No result is checked here, so the output alone shows whether the id came through whole,
    // dashes included.
    String keptId;
    PlaylistUtil::parseKeepSessionPath("/live-transcoding/keep/" + SESSION, keptId);
    EXPECT_EQ(keptId.str(), SESSION);
}

// The whole extension has to match once lower-cased. "ts?x=1" therefore does not count as "ts" and
// gets the general binary type, as the empty extension does.
TEST(PlaylistUtil, ContentTypesFollowTheLowerCasedExtension)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"m3u8", "application/x-mpegURL"}, {"M3U8", "application/x-mpegURL"}, {"ts", "video/MP2T"},
        {"TS", "video/MP2T"},              {"aac", "audio/x-aac"},           {"ac3", "audio/ac3"},
        {"vtt", "text/vtt"},               {"mp4", "video/mp4"},             {"mkv", "video/x-matroska"},
        {"mp3", "application/octet-stream"}, {"ts?x=1", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(contentTypeFromExtension(c.first).str(), c.second) << c.first;
}

// Ties the writing side to the parsing side: a change to the path format made on one side alone
// fails here.
TEST(PlaylistUtil, EveryPathWrittenForASessionParsesBackToTheSameParts)
{
    const TranscodingSession::TopologyList all = richTopologies();
    PlaylistUtil util(SESSION, all, AutoPtr<EncryptionState>());

    // Compared with literal text as well, because a format changed in the same way on both sides
    // would still survive the round trip.
    EXPECT_EQ(util.masterPlaylistPath().str(), "/live-transcoding/playlist/" + SESSION + "/master.m3u8");
    EXPECT_EQ(util.keepSessionPath().str(), "/live-transcoding/keep/" + SESSION);
    String keptId;
    ASSERT_TRUE(PlaylistUtil::isKeepSessionPath(util.keepSessionPath()));
    PlaylistUtil::parseKeepSessionPath(util.keepSessionPath(), keptId);
    EXPECT_EQ(keptId.str(), SESSION);

    std::vector<std::string> extensions;
    int playlists = 0;
    for (const AutoPtr<LiveTopology>& topology : all)
    {
        for (const AutoPtr<Vantrell::Halvern::Transcoding::Topology::Muxer>& muxer : topology->muxers)
        {
            // The topology lists its muxers by their base type, while the playlists and the
            // extension belong to LiveMuxer. The assertion ends the test before a null pointer
            // could be used.
            auto* live = dynamic_cast<const LiveTopology::LiveMuxer*>(muxer.get());
            ASSERT_NE(live, nullptr);
            for (const AutoPtr<LiveTopology::Playlist>& playlist : live->playlists)
            {
                ++playlists;
                const std::string name = playlist->playlistName().str();
                SCOPED_TRACE(name);
                extensions.push_back(live->extension.str());

                const String path = util.playlistPath(name);
                ASSERT_TRUE(PlaylistUtil::isPlaylistPath(path));
                String sessionId, parsedName, extension;
                ASSERT_TRUE(PlaylistUtil::parsePlaylistPath(path, sessionId, parsedName, extension));
                EXPECT_EQ(sessionId.str(), SESSION);
                EXPECT_EQ(parsedName.str(), name);
                EXPECT_EQ(extension.str(), "m3u8");
                // The lookup returns the first topology holding the name, so this also requires
                // names to differ between topologies: a repeated name would lead to the earlier
                // one and fail here.
                EXPECT_EQ(util.findTopologyForPlaylist(name), topology);

                // The initialization segment uses the same path form as the media segments, so its
                // number has to survive the round trip too.
                for (int number : {0, 1, 42, PlaylistUtil::INIT_SEGMENT_NUMBER})
                {
                    const String segment = util.segmentPath(playlist, number);
                    ASSERT_TRUE(PlaylistUtil::isSegmentPath(segment)) << segment.str();
                    String segmentSession, segmentPlaylist, segmentExtension;
                    int index = -1;
                    ASSERT_TRUE(PlaylistUtil::parseSegmentPath(segment, segmentSession, segmentPlaylist, index,
                                                               segmentExtension))
                        << segment.str();
                    EXPECT_EQ(segmentSession.str(), SESSION);
                    EXPECT_EQ(segmentPlaylist.str(), name);
                    EXPECT_EQ(index, number);
                    // Segment paths carry the muxer's extension, whereas playlist paths end in
                    // "m3u8" whatever the muxer produces.
                    EXPECT_EQ(segmentExtension, live->extension);
                }
            }
        }
    }
    // The fixture really holds every kind of playlist and extension.
    EXPECT_GE(playlists, 6);
    // Without this check the loops above would pass just as well if richTopologies() stopped
    // producing one of these kinds. "mkv" comes from the progressive topology.
    for (const char* extension : {"ts", "aac", "vtt", "mkv"})
        EXPECT_NE(std::find(extensions.begin(), extensions.end(), extension), extensions.end()) << extension;
}

// The regular topology comes first, the I-frame one second and the progressive one last, and the
// names of the latter two carry the topology's name in front. Matching is case-sensitive. "master"
// belongs to no topology, so it gives null just as an unknown or empty name does.
TEST(PlaylistUtil, PlaylistsAreFoundInTheFirstTopologyHoldingThem)
{
    const TranscodingSession::TopologyList all = richTopologies();
    PlaylistUtil util(SESSION, all, AutoPtr<EncryptionState>());
    EXPECT_EQ(util.findTopologyForPlaylist("mx0-pl0"), all[0]);
    EXPECT_EQ(util.findTopologyForPlaylist("iframe-mx0-pl0"), all[1]);
    EXPECT_EQ(util.findTopologyForPlaylist("simple-mx0-pl0"), all[all.size() - 1]);
    EXPECT_TRUE(util.findTopologyForPlaylist("MX0-PL0").isNull());
    EXPECT_TRUE(util.findTopologyForPlaylist("master").isNull());
    EXPECT_TRUE(util.findTopologyForPlaylist("").isNull());
}

// The placeholder stands where a segment path has its number. The main pattern comes from the main
// playlist and ends in "mkv"; the alternative one comes from the subtitle playlist and ends in
// "vtt".
TEST(PlaylistUtil, ProgressivePatternsCarryTheTimePlaceholder)
{
    const TranscodingSession::TopologyList all = richTopologies();
    const AutoPtr<LiveTopology> simple = all[all.size() - 1];
    // The rest of the test is meaningful only if the last topology really is the progressive one.
    ASSERT_EQ(simple->type, LiveTopology::Simple);
    PlaylistUtil util(SESSION, all, AutoPtr<EncryptionState>());

    String mainPattern = "before";
    String alternativePattern = "before";
    util.getURLPatternsForSimplePlayback(simple, mainPattern, alternativePattern);
    EXPECT_EQ(mainPattern.str(), "/live-transcoding/segment/" + SESSION + "/simple-mx0-pl0/segment${TIME}.mkv");
    EXPECT_EQ(alternativePattern.str(), "/live-transcoding/segment/" + SESSION + "/simple-mx1-pl0-alt/segment${TIME}.vtt");

    // Without subtitles nothing fills the alternative pattern: it keeps its value.
    AutoPtr<MediaInfo> info = media(12.5);
    TranscodingSession::TopologyList plain = topologies(request("/media/file.mkv"), info);
    // Guards the plain[2] below, which is the progressive topology of this shorter list.
    ASSERT_EQ(plain.size(), 3u);
    String plainMain = "before";
    String plainAlternative = "before";
    // The topology passed in is not from the list util was made with: the patterns depend on the
    // argument and on the session id.
    util.getURLPatternsForSimplePlayback(plain[2], plainMain, plainAlternative);
    EXPECT_EQ(plainMain.str(), "/live-transcoding/segment/" + SESSION + "/simple-mx0-pl0/segment${TIME}.mkv");
    EXPECT_EQ(plainAlternative.str(), "before");
}
