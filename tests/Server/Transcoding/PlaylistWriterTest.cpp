/*
 * Checks the text of the HLS playlists line by line. SessionBuilder puts topologies together by
 * hand and its util() wraps them in a PlaylistUtil, which writes into a string stream that the
 * tests split into lines and compare. UsualSession and FullSession are ready-made sessions for the
 * master playlist tests, while the media playlist tests build a small topology per case with its
 * own duration, shortest segment or key frames. The order of the builder calls matters, since
 * muxer and group positions appear in the expected names. A playlist needs its muxer first, and a
 * group or variant needs its playlists.
 */
#include "Server/Transcoding/EncryptionState.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/PlaylistUtil.h"
#include "Server/Transcoding/SimpleProfile.h"
#include "support/Text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using namespace Vantrell::Halvern::Transcoding;
using PelloroTest::lines;

namespace {

typedef AutoPtr<LiveTopology::Playlist> PlaylistPtr;

const char* const SESSION = "session7-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
// Spelled out here and not taken from PlaylistUtil, so the expected lines do not move along with a
// change to the paths it writes.
const std::string PLAYLIST_PREFIX = std::string("/live-transcoding/playlist/") + SESSION + "/";
const std::string SEGMENT_PREFIX = std::string("/live-transcoding/segment/") + SESSION + "/";

// Matches at the start of a line only. A line shorter than the prefix compares unequal, so it
// needs no length check.
bool containsLine(const std::vector<std::string>& all, const std::string& prefix)
{
    for (const std::string& line : all)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// Builds topologies by hand: muxers with branches announcing codecs and rates, playlists,
// groups and variants, so that every line of the playlists is known in advance.
class SessionBuilder
{
public:
    // The name goes in front of the playlist names: "iframe" gives "iframe-mx0-pl0", while an
    // empty name gives plain "mx0-pl0".
    AutoPtr<LiveTopology> topology(LiveTopology::Type type, double segmentDuration, double duration, const char* name)
    {
        AutoPtr<LiveTopology> made = new LiveTopology(type, segmentDuration, duration, name);
        // util() hands over this list, so a topology left out of it could not be found by playlist
        // name.
        topologies.pushBack(made);
        return made;
    }

    // A muxer with one branch per (codec, rate) pair.
    AutoPtr<LiveTopology::LiveMuxer> muxer(const AutoPtr<LiveTopology>& owner, const char* extension,
                                           std::vector<std::pair<const char*, int>> outputs)
    {
        AutoPtr<LiveTopology::LiveMuxer> made = new LiveTopology::LiveMuxer(extension);
        for (const auto& output : outputs)
            made->branches.pushBack(new Topology::Branch(new SimpleProfile(output.first, output.second, false)));
        // The temporary is a non-const copy of the pointer to the same object, so the caller's
        // topology is what changes. The muxer's position there becomes the number after "mx" in
        // playlist names: the second muxer's playlist is "mx1-...".
        AutoPtr<LiveTopology>(owner)->addMuxer(made);
        return made;
    }

    // A main playlist can be offered as a variant of its own; its name has no suffix, as in
    // "mx0-pl0".
    PlaylistPtr mainPlaylist(const AutoPtr<LiveTopology::LiveMuxer>& owner)
    {
        PlaylistPtr made = new LiveTopology::MainPlaylist();
        AutoPtr<LiveTopology::LiveMuxer>(owner)->addPlaylist(made);
        return made;
    }

    // An alternative playlist is reached through a group and not as a variant. Its name ends in
    // "-alt", as in "mx1-pl0-alt".
    PlaylistPtr alternativePlaylist(const AutoPtr<LiveTopology::LiveMuxer>& owner)
    {
        PlaylistPtr made = new LiveTopology::AlternativePlaylist();
        AutoPtr<LiveTopology::LiveMuxer>(owner)->addPlaylist(made);
        return made;
    }

    // The order of the calls numbers the groups, "group0" first, and the order of the playlists
    // numbers the renditions within a group, "stream0" first.
    AutoPtr<LiveTopology::Group> group(const AutoPtr<LiveTopology>& owner, Topology::Stream::Type type,
                                       std::vector<PlaylistPtr> playlists)
    {
        AutoPtr<LiveTopology::Group> made = new LiveTopology::Group(type);
        for (const PlaylistPtr& playlist : playlists)
            made->addPlaylist(playlist);
        AutoPtr<LiveTopology>(owner)->addGroup(made);
        return made;
    }

    // A null group means that the variant's line has no attribute for that kind.
    void variant(const AutoPtr<LiveTopology>& owner, const PlaylistPtr& playlist,
                 const AutoPtr<LiveTopology::Group>& audio, const AutoPtr<LiveTopology::Group>& video,
                 const AutoPtr<LiveTopology::Group>& subtitles)
    {
        // The description takes a MainPlaylist, so the playlist passed in must come from
        // mainPlaylist().
        AutoPtr<LiveTopology::MainPlaylist> main = playlist.cast<LiveTopology::MainPlaylist>();
        AutoPtr<LiveTopology>(owner)->addMainPlaylistDescription(
            new LiveTopology::MainPlaylistDescription(main, audio, video, subtitles));
    }

    // Made afresh on each call, so call it once the topologies are complete. Without an argument
    // the session is unencrypted.
    PlaylistUtil util(const AutoPtr<EncryptionState>& encryption = AutoPtr<EncryptionState>()) const
    {
        return PlaylistUtil(SESSION, topologies, encryption);
    }

    // Kept in the order of the topology() calls.
    PlaylistUtil::TopologyList topologies;
};

// The usual session: one transport stream with video and audio, a WebVTT subtitle rendition.
struct UsualSession
{
    UsualSession()
    {
        regular = b.topology(LiveTopology::Regular, 5, 12.5, "");
        // Video and audio share one muxer, so the variant's BANDWIDTH is the sum of its branches:
        // 2000000 + 128000 = 2128000.
        main = b.mainPlaylist(b.muxer(regular, "ts", {{"avc1.640028", 2000000}, {"mp4a.40.2", 128000}}));
        // The rate of 1000 does not enter the variant's BANDWIDTH, and "wvtt" does not appear
        // among its CODECS.
        subtitles = b.alternativePlaylist(b.muxer(regular, "vtt", {{"wvtt", 1000}}));
        b.variant(regular, main, nullptr, nullptr, b.group(regular, Topology::Stream::Subtitle, {subtitles}));
    }

    SessionBuilder b;
    AutoPtr<LiveTopology> regular;
    PlaylistPtr main;
    PlaylistPtr subtitles;
};

// Every kind of line: a subtitle group, an audio group of two renditions, a variant with groups,
// one without, and an I-frame stream in the master playlist.
struct FullSession
{
    FullSession()
    {
        regular = b.topology(LiveTopology::Regular, 5, 12.5, "");
        // From here the muxers are numbered in order: video mx0, subtitles mx1, stereo mx2,
        // surround mx3 and audio-only mx4. Inserting one in between would shift the names in the
        // expected lines.
        PlaylistPtr video = b.mainPlaylist(b.muxer(regular, "ts", {{"avc1.640028", 2000000}}));
        PlaylistPtr subtitles = b.alternativePlaylist(b.muxer(regular, "vtt", {{"wvtt", 1000}}));
        PlaylistPtr stereo = b.alternativePlaylist(b.muxer(regular, "aac", {{"mp4a.40.2", 128000}}));
        PlaylistPtr surround = b.alternativePlaylist(b.muxer(regular, "ac3", {{"ac-3", 384000}}));
        PlaylistPtr audioOnly = b.mainPlaylist(b.muxer(regular, "aac", {{"mp4a.40.2", 64000}}));
        // Made before the audio group, which makes it "group0" and puts its rendition line ahead
        // of the audio ones. The client table below reads both kinds of line by position.
        AutoPtr<LiveTopology::Group> subtitleGroup = b.group(regular, Topology::Stream::Subtitle, {subtitles});
        AutoPtr<LiveTopology::Group> audioGroup = b.group(regular, Topology::Stream::Audio, {stereo, surround});
        b.variant(regular, video, audioGroup, nullptr, subtitleGroup);
        b.variant(regular, audioOnly, nullptr, nullptr, nullptr);

        iframe = b.topology(LiveTopology::IFrame, 3, 12.5, "iframe");
        iframePlaylist = b.mainPlaylist(b.muxer(iframe, "ts", {{"avc1.640028", 300000}}));
        // The I-frame playlist lives in a topology of its own; this description ties it to the
        // regular one.
        regular->iFramePlaylistDescriptions.pushBack(new LiveTopology::IFramePlaylistDescription(iframePlaylist));
    }

    // Goes through writePlaylist() with the reserved name, so it covers the choice of the master
    // playlist as well as its text.
    std::vector<std::string> master(const char* userAgent, double clientVersion) const
    {
        std::ostringstream out;
        b.util().writePlaylist("master", out, userAgent, clientVersion);
        return lines(out.str());
    }

    SessionBuilder b;
    AutoPtr<LiveTopology> regular;
    AutoPtr<LiveTopology> iframe;
    PlaylistPtr iframePlaylist;
};

// What counts for the classification is "CPU OS 9_3": the client table below has a row with just
// that text, and it expects the same answers.
const char* const IOS9 = "AppleCoreMedia/1.0.0.13E238 (iPhone; U; CPU OS 9_3 like Mac OS X; en_us)";

} // namespace

// The media line and the variant line belong together through "group0": GROUP-ID defines it and
// SUBTITLES refers to it. The variant's own path follows on the next line.
TEST(PlaylistWriter, UsualSessionMasterPlaylistForAModernClient)
{
    UsualSession s;
    std::ostringstream out;
    s.b.util().writeMasterPlaylist(out, IOS9, 300);
    const std::vector<std::string> expected = {
        "#EXTM3U",
        "#EXT-X-VERSION:4",
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"group0\",NAME=\"stream0\",AUTOSELECT=YES,URI=\"" + PLAYLIST_PREFIX +
            "mx1-pl0-alt.m3u8\",CHARACTERISTICS=\"public.accessibility.transcribes-spoken-dialog\",DEFAULT=YES",
        "#EXT-X-STREAM-INF:BANDWIDTH=2128000,CODECS=\"avc1.640028,mp4a.40.2\",PROGRAM-ID=0,SUBTITLES=\"group0\"",
        PLAYLIST_PREFIX + "mx0-pl0.m3u8",
    };
    EXPECT_EQ(expected, lines(out.str()));
}

// For the first variant the audio group adds its largest rate and not the sum: 2000000 + 384000 =
// 2384000, although the group also holds a rendition of 128000. Codecs are joined from the
// playlist and the whole audio group and listed in alphabetical order, not in muxer order. The
// audio-only variant has no groups and shows just its own 64000.
TEST(PlaylistWriter, MasterPlaylistRenditionAndVariantLines)
{
    FullSession s;
    const std::vector<std::string> expected = {
        "#EXTM3U",
        "#EXT-X-VERSION:4",
        "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"group0\",NAME=\"stream0\",AUTOSELECT=YES,URI=\"" + PLAYLIST_PREFIX +
            "mx1-pl0-alt.m3u8\",CHARACTERISTICS=\"public.accessibility.transcribes-spoken-dialog\",DEFAULT=YES",
        // The counter starts again in every group.
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"group1\",NAME=\"stream0\",AUTOSELECT=YES,URI=\"" + PLAYLIST_PREFIX +
            "mx2-pl0-alt.m3u8\",LANGUAGE=\"ZXX\"",
        "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"group1\",NAME=\"stream1\",AUTOSELECT=YES,URI=\"" + PLAYLIST_PREFIX +
            "mx3-pl0-alt.m3u8\",LANGUAGE=\"ZXX\"",
        // Codecs of the playlist and the audio group; rate of the playlist plus the group's largest.
        "#EXT-X-STREAM-INF:BANDWIDTH=2384000,CODECS=\"ac-3,avc1.640028,mp4a.40.2\",PROGRAM-ID=0,AUDIO=\"group1\","
        "SUBTITLES=\"group0\"",
        PLAYLIST_PREFIX + "mx0-pl0.m3u8",
        "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\",PROGRAM-ID=0",
        PLAYLIST_PREFIX + "mx4-pl0.m3u8",
        "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=300000,CODECS=\"avc1.640028\",PROGRAM-ID=0,URI=\"" + PLAYLIST_PREFIX +
            "iframe-mx0-pl0.m3u8\"",
    };
    EXPECT_EQ(expected, s.master(IOS9, 300));
}

// The two answers are independent. Modern needs a system version of two parts, with 7_1 accepted
// and 6_1 refused, and a client version of at least 200 unless the agent names an Apple TV.
// I-frame lines are left out for 6_1 and 7_1 and written for 8_0, but also for agents without a
// readable version: "Lavf/59.27.100" is not modern and still gets them.
TEST(PlaylistWriter, ClientClassificationDecidesRenditionAttributesAndIFrameLines)
{
    struct Case
    {
        const char* userAgent;
        double clientVersion;
        // Expects DEFAULT=YES on subtitles and LANGUAGE="ZXX" on audio; otherwise subtitles carry
        // FORCED=YES and audio has no such language.
        bool modern;
        bool iframeLines;
    };
    const Case cases[] = {
        {IOS9, 300, true, true},
        {IOS9, 100, false, true},                           // old client version, not an Apple TV
        {"AppleTV/7.2 (Apple TV; CPU OS 9_3 like Mac OS X)", 100, true, true},
        {IOS9, 200, true, true},                            // exactly 200 keeps the flag
        {"Mozilla/5.0 (iPad; CPU OS 7_1 like Mac OS X)", 300, true, false},
        {"Mozilla/5.0 (iPad; CPU OS 7_1 like Mac OS X) Apple TV", 100, true, false},
        {"Mozilla/5.0 (iPad; CPU OS 6_1 like Mac OS X)", 300, false, false},
        {"Mozilla/5.0 (iPad; CPU OS 8_0 like Mac OS X)", 300, true, true},
        {"Mozilla/5.0 (iPad; CPU OS 9 like Mac OS X)", 300, false, true}, // one part only
        {"CPU OS 9_3", 300, true, true},                    // version at the very end
        {"Lavf/59.27.100", 300, false, true},
        {"", 300, false, true},
    };
    FullSession s;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.userAgent) + " / " + std::to_string(c.clientVersion));
        const std::vector<std::string> master = s.master(c.userAgent, c.clientVersion);
        // FullSession puts the subtitle rendition at index 2 and the first audio one at index 3,
        // after the two header lines. at() throws if the playlist is shorter, where [] would read
        // past the end.
        const std::string& subtitleLine = master.at(2);
        const std::string& audioLine = master.at(3);
        // Together with the next check this demands exactly one of the two attributes, so a line
        // with both or neither fails.
        EXPECT_EQ(c.modern, subtitleLine.find(",DEFAULT=YES") != std::string::npos);
        EXPECT_EQ(!c.modern, subtitleLine.find(",FORCED=YES") != std::string::npos);
        EXPECT_EQ(c.modern, audioLine.find(",LANGUAGE=\"ZXX\"") != std::string::npos);
        EXPECT_EQ(c.iframeLines, containsLine(master, "#EXT-X-I-FRAME-STREAM-INF:"));
    }
}

// Version 4 marks the master playlist, as the media playlists below say 3 or 6. An empty user
// agent and client version 0 must not prevent it from being written.
TEST(PlaylistWriter, MasterNameIsReservedForTheMasterPlaylist)
{
    FullSession s;
    std::ostringstream out;
    s.b.util().writePlaylist("master", out, "", 0);
    EXPECT_EQ("#EXT-X-VERSION:4", lines(out.str()).at(1));
}

// Covers the media playlist of each topology type. A regular playlist counts in milliseconds and
// states a target duration, while an I-frame playlist counts in whole seconds and has a map line
// instead.
TEST(PlaylistWriter, MediaPlaylistTable)
{
    struct Case
    {
        const char* name;
        LiveTopology::Type type;
        double segmentDuration;
        double duration;
        bool encrypted;
        std::vector<std::string> expected; // "$S" stands for the segment prefix plus the playlist name
    };
    const std::string seg = "$S/segment";
    // The duration is used up segment by segment: 12.5 s in steps of 5 gives 5, 5 and 2.5. Lengths
    // are cut, so 4.9999 - 3 is listed as 1.999. In doubles 10.1 - 10 lies just below 0.1, yet the
    // entry has to read 0.100 and not 0.099. A zero or endless duration, or a segment length of
    // zero, lists no segments but still closes with the end line. For I-frames 12.5 s gives four
    // entries of 3 and drops the rest.
    const std::vector<Case> cases = {
        {"regular 12.5 s in 5-s segments", LiveTopology::Regular, 5, 12.5, false,
         {"#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:5", "#EXT-X-ALLOW-CACHE:NO", "#EXTINF:5.000,",
          seg + "0.ts", "#EXTINF:5.000,", seg + "1.ts", "#EXTINF:2.500,", seg + "2.ts", "#EXT-X-ENDLIST"}},
        {"regular, lengths cut not rounded", LiveTopology::Regular, 3, 4.9999, false,
         {"#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:3", "#EXT-X-ALLOW-CACHE:NO", "#EXTINF:3.000,",
          seg + "0.ts", "#EXTINF:1.999,", seg + "1.ts", "#EXT-X-ENDLIST"}},
        {"regular, a tenth of a second left", LiveTopology::Regular, 5, 10.1, false,
         {"#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:5", "#EXT-X-ALLOW-CACHE:NO", "#EXTINF:5.000,",
          seg + "0.ts", "#EXTINF:5.000,", seg + "1.ts", "#EXTINF:0.100,", seg + "2.ts", "#EXT-X-ENDLIST"}},
        {"regular, fractional target", LiveTopology::Regular, 2.5, 5, false,
         {"#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:2.5", "#EXT-X-ALLOW-CACHE:NO", "#EXTINF:2.500,",
          seg + "0.ts", "#EXTINF:2.500,", seg + "1.ts", "#EXT-X-ENDLIST"}},
        {"regular, no duration", LiveTopology::Regular, 5, 0, false,
         {"#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:5", "#EXT-X-ALLOW-CACHE:NO", "#EXT-X-ENDLIST"}},
        {"progressive: no segment length, still ends", LiveTopology::Simple, 0, 60, false,
         {"#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:0", "#EXT-X-ALLOW-CACHE:NO", "#EXT-X-ENDLIST"}},
        {"endless duration ends too", LiveTopology::Regular, 5, std::numeric_limits<double>::infinity(), false,
         {"#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:5", "#EXT-X-ALLOW-CACHE:NO", "#EXT-X-ENDLIST"}},
        {"I-frame: whole seconds, the half-second remainder left out", LiveTopology::IFrame, 3, 12.5, false,
         {"#EXTM3U", "#EXT-X-VERSION:6", "#EXT-X-I-FRAMES-ONLY", "#EXT-X-ALLOW-CACHE:NO",
          "#EXT-X-MAP:URI=\"" + seg + "999999999.ts\"", "#EXTINF:3,", seg + "0.ts", "#EXTINF:3,", seg + "1.ts",
          "#EXTINF:3,", seg + "2.ts", "#EXTINF:3,", seg + "3.ts", "#EXT-X-ENDLIST"}},
        {"I-frame of an encrypted session has no key", LiveTopology::IFrame, 5, 7, true,
         {"#EXTM3U", "#EXT-X-VERSION:6", "#EXT-X-I-FRAMES-ONLY", "#EXT-X-ALLOW-CACHE:NO",
          "#EXT-X-MAP:URI=\"" + seg + "999999999.ts\"", "#EXTINF:5,", seg + "0.ts", "#EXTINF:2,", seg + "1.ts",
          "#EXT-X-ENDLIST"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SessionBuilder b;
        // The name shows up only in the playlist name and so in the paths; the form of the
        // playlist follows from the type.
        const char* topologyName = c.type == LiveTopology::IFrame ? "iframe" : c.type == LiveTopology::Simple ? "simple" : "";
        AutoPtr<LiveTopology> topology = b.topology(c.type, c.segmentDuration, c.duration, topologyName);
        PlaylistPtr playlist = b.mainPlaylist(b.muxer(topology, "ts", {{"avc1.640028", 1000}}));
        // The encrypted case of this table is an I-frame playlist and expects no key line. The key
        // line of a regular playlist has its own test below.
        AutoPtr<EncryptionState> encryption = c.encrypted ? new EncryptionState() : nullptr;
        std::ostringstream out;
        b.util(encryption).writePlaylist(playlist->playlistName(), out, IOS9, 300);

        std::vector<std::string> expected;
        // Taken by value because the marker is replaced in the copy. "$S/segment0.ts" becomes the
        // segment prefix, the playlist name and "/segment0.ts"; lines without a marker stay as
        // they are.
        for (std::string line : c.expected)
        {
            const size_t marker = line.find("$S");
            if (marker != std::string::npos)
                line.replace(marker, 2, SEGMENT_PREFIX + playlist->playlistName().str());
            expected.push_back(line);
        }
        EXPECT_EQ(expected, lines(out.str()));
    }
}

// Key path and vector are read from the same state object the writer gets, so the test needs no
// fixed values.
TEST(PlaylistWriter, EncryptedRegularPlaylistNamesTheKeyAndInitializationVector)
{
    UsualSession s;
    AutoPtr<EncryptionState> encryption = new EncryptionState();
    std::ostringstream out;
    s.b.util(encryption).writePlaylist("mx0-pl0", out, IOS9, 300);
    const std::vector<std::string> all = lines(out.str());
    ASSERT_GE(all.size(), 5u);
    const std::string iv = encryption->inititalizationVector().hex().str();
    // An AES block has 16 bytes, which makes 32 hexadecimal digits. They are expected in upper
    // case.
    EXPECT_EQ(32u, iv.size());
    EXPECT_EQ(std::string::npos, iv.find_first_not_of("0123456789ABCDEF"));
    // Index 4 comes right after the four header lines. In HLS a key line applies to the segments
    // that follow it, so it has to stand before the first entry.
    EXPECT_EQ("#EXT-X-KEY:METHOD=AES-128,URI=\"key://" + encryption->keyPath().str() + "\",IV=0x" + iv, all[4]);
    EXPECT_EQ("#EXTINF:5.000,", all[5]);
}

// An unknown name gives no output at all, not even the header. Names are matched with their case
// and without the extension, so "mx0-pl0.m3u8" is unknown although "mx0-pl0" exists.
TEST(PlaylistWriter, NamesNoTopologyHoldsWriteNothing)
{
    UsualSession s;
    for (const char* name : {"mx9-pl0", "MX0-PL0", "", "mx0-pl0.m3u8"})
    {
        std::ostringstream out;
        s.b.util().writePlaylist(name, out, IOS9, 300);
        EXPECT_EQ("", out.str()) << name;
    }
}

// Looks at the raw text, because splitting it into lines would hide a carriage return, a blank
// line or a missing line feed at the end.
TEST(PlaylistWriter, LinesEndInASingleLineFeed)
{
    FullSession s;
    std::ostringstream out;
    s.b.util().writePlaylist("master", out, IOS9, 300);
    const std::string text = out.str();
    EXPECT_EQ(std::string::npos, text.find('\r'));
    EXPECT_EQ(std::string::npos, text.find("\n\n"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back());
}

namespace {

// A tail of the media shorter than the topology's shortest segment is listed with the segment
// before it; the state puts its data there too.
TEST(PlaylistWriter, ShortTailJoinsTheLastSegment)
{
    struct Case
    {
        const char* what;
        double duration, shortest;
        std::vector<std::string> entries; // "#EXTINF" lengths
    };
    // 30.021 s leaves 0.021 after ten segments, less than 0.04, so the tenth entry becomes 3.021.
    // 30.04 s leaves exactly one frame, which is enough for an eleventh entry; in doubles 30.04 -
    // 30 comes out slightly below 0.04, and the decision must not tip over because of that. With
    // 0.02 s there is no earlier segment to join, so the short one is listed by itself.
    const Case cases[] = {
        {"21 ms after 30 s, frames of 40 ms", 30.021, 0.04, {"3.000", "3.000", "3.000", "3.000", "3.000", "3.000",
                                                           "3.000", "3.000", "3.000", "3.021"}},
        {"a whole frame after 30 s is a segment", 30.04, 0.04, {"3.000", "3.000", "3.000", "3.000", "3.000", "3.000",
                                                               "3.000", "3.000", "3.000", "3.000", "0.040"}},
        {"a rounding remainder is never listed", 30.0000004, 0.001, {"3.000", "3.000", "3.000", "3.000", "3.000",
                                                                     "3.000", "3.000", "3.000", "3.000", "3.000"}},
        {"a single short segment stays", 0.02, 0.04, {"0.020"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SessionBuilder b;
        AutoPtr<LiveTopology> topology = b.topology(LiveTopology::Regular, 3, c.duration, "");
        // Has to be set before the playlist is written and the segments are counted, as both
        // depend on it.
        topology->shortestSegment = c.shortest;
        PlaylistPtr playlist = b.mainPlaylist(b.muxer(topology, "ts", {{"avc1.640028", 1000}}));
        std::ostringstream out;
        b.util().writePlaylist(playlist->playlistName(), out, "", 300);
        std::vector<std::string> entries;
        std::vector<std::string> numbers;
        for (const std::string& line : lines(out.str()))
        {
            // Removes the 8 characters of the tag and the comma at the end: "#EXTINF:3.021,"
            // leaves "3.021".
            if (line.compare(0, 8, "#EXTINF:") == 0)
                entries.push_back(line.substr(8, line.size() - 9));
            // Searched from the end because the path also has "/segment/" near its start. What
            // follows the last match is the number with the extension, such as "9.ts".
            if (line.find("/segment") != std::string::npos)
                numbers.push_back(line.substr(line.rfind("/segment") + 8));
        }
        EXPECT_EQ(c.entries, entries);
        // Calling back() on an empty vector would be undefined, so the test ends here if no
        // segment was listed.
        ASSERT_FALSE(numbers.empty());
        // Numbers start at 0: ten entries end with "9.ts".
        EXPECT_EQ(std::to_string(c.entries.size() - 1) + ".ts", numbers.back());
        // The topology's own count has to agree with the listing; here the joined tail must not
        // count as a segment.
        EXPECT_EQ(int(c.entries.size()), topology->segmentCount());
    }
}

// Segments cut at a passed-through video's key frames are listed with their true lengths (to the
// millisecond); the target duration is the longest of them rounded up, so that none exceeds it,
// and the lengths add up to the duration, also over a film's hundreds of segments.
TEST(PlaylistWriter, SegmentsCutAtKeyFramesListTheirTrueLengths)
{
    struct Case
    {
        const char* what;
        double duration;
        // In seconds. An empty list stands for the 500 generated groups.
        std::vector<double> keyFrames;
        std::string target;
        // Empty where the lengths are not compared one by one.
        std::vector<std::string> entries;
    };
    // Boundaries are rounded to the millisecond and the lengths taken between them. Groups of
    // 8.3333 s end at 8.333, 16.667 and 25.000, which gives 8.333, 8.334 and 8.333 with a target
    // of 9. A group longer than the wished 5 s stays whole: from 5 to 21.28 is 16.280, so the
    // target is 17. With a key frame each second the cuts fall at 5 and 10, as without key frames.
    // Cutting 10.0006 to 10.000 in 500 entries would lose 0.3 s.
    const Case cases[] = {
        {"10-s picture groups", 30, {0, 10, 20}, "10", {"10.000", "10.000", "10.000"}},
        {"8.3-s groups at 30 fps", 25, {0, 250.0 / 30, 500.0 / 30}, "9", {"8.333", "8.334", "8.333"}},
        {"a long group in the middle", 30.5, {0, 5, 21.28, 26.5}, "17", {"5.000", "16.280", "5.220", "4.000"}},
        {"a key frame a second: the grid", 12.5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "5",
         {"5.000", "5.000", "2.500"}},
        {"no millisecond lost over 500 groups of 10.0006 s", 5000.3, {}, "11", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SessionBuilder b;
        AutoPtr<LiveTopology> topology = b.topology(LiveTopology::Regular, 5, c.duration, "");
        std::vector<Poco::Int64> keyFrames;
        // The cut takes whole nanoseconds. Rounding, not truncating, keeps a time that doubles
        // hold slightly too low from losing one.
        for (double time : c.keyFrames)
            keyFrames.push_back(Poco::Int64(std::llround(time * 1e9)));
        // Runs only for the case without listed key frames and sets one every 10.0006 s, the last
        // at 499 times that.
        for (int group = 0; c.keyFrames.empty() && group < 500; ++group)
            keyFrames.push_back(Poco::Int64(group) * 10000600000);
        // Must happen before the playlist is written, since the listing follows the segments set
        // up here.
        topology->cutAtKeyFrames(keyFrames, 0);
        PlaylistPtr playlist = b.mainPlaylist(b.muxer(topology, "ts", {{"avc1.640028", 1000}}));
        std::ostringstream out;
        b.util().writePlaylist(playlist->playlistName(), out, "", 300);
        std::vector<std::string> entries;
        std::string target;
        double sum = 0;
        for (const std::string& line : lines(out.str()))
        {
            if (line.compare(0, 8, "#EXTINF:") == 0)
            {
                entries.push_back(line.substr(8, line.size() - 9));
                // Adds up the printed lengths and not the exact ones, so a loss through rounding
                // shows in the sum.
                sum += std::atof(entries.back().c_str());
            }
            if (line.compare(0, 22, "#EXT-X-TARGETDURATION:") == 0)
                target = line.substr(22);
        }
        // The 500-group case has no list; it is covered by the target, the sum and the comparison
        // of the single lengths below.
        if (!c.entries.empty())
        {
            EXPECT_EQ(c.entries, entries);
        }
        EXPECT_EQ(c.target, target);
        // Only the end of the media may be off by its rounding, half a millisecond. The 1e-9
        // allows for the error of adding doubles.
        EXPECT_NEAR(c.duration, sum, 0.0005 + 1e-9);
        // Each listed within a millisecond of the boundaries it lies between.
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_NEAR(topology->segmentLength(int(i)), std::atof(entries[i].c_str()), 0.001 + 1e-9) << i;
    }
}

// A profile that knows the picture it delivers.
AutoPtr<SimpleProfile> sizedProfile(const char* codec, int bitrate, int width, int height)
{
    AutoPtr<SimpleProfile> profile = new SimpleProfile(codec, bitrate, false);
    // The audio profiles made without a size belong to variants that are expected to have no
    // RESOLUTION.
    profile->width = width;
    profile->height = height;
    return profile;
}

// Video variants say their picture size; BANDWIDTH is the peak rate measured over the segments
// made so far, or the profiles' rates before any was measured.
TEST(PlaylistWriter, VariantsAnnounceResolutionAndTheMeasuredPeakRate)
{
    SessionBuilder b;
    AutoPtr<LiveTopology> regular = b.topology(LiveTopology::Regular, 3, 30, "");
    // Built by hand because the builder's muxer() makes profiles without a picture size.
    AutoPtr<LiveTopology::LiveMuxer> video = new LiveTopology::LiveMuxer("ts");
    video->branches.pushBack(new Topology::Branch(sizedProfile("avc1.64001f", 10000000, 1280, 720)));
    video->branches.pushBack(new Topology::Branch(new SimpleProfile("mp4a.40.2", 128000, false)));
    // The builder's muxer() would have done this step. It comes before the other muxers are added,
    // so this one is mx0.
    regular->addMuxer(video);
    PlaylistPtr main = b.mainPlaylist(video);
    PlaylistPtr audioOnly = b.mainPlaylist(b.muxer(regular, "aac", {{"mp4a.40.2", 128000}}));
    PlaylistPtr rendition = b.alternativePlaylist(b.muxer(regular, "aac", {{"mp4a.40.2", 64000}}));
    AutoPtr<LiveTopology::Group> audio = b.group(regular, Topology::Stream::Audio, {rendition});
    b.variant(regular, main, audio, nullptr, nullptr);
    b.variant(regular, audioOnly, nullptr, nullptr, nullptr);

    // Writes the master playlist anew on each call, so the rates noted between two calls show in
    // the second result.
    const auto variantLines = [&b]() {
        std::ostringstream out;
        b.util().writePlaylist("master", out, "", 300);
        std::vector<std::string> found;
        for (const std::string& line : lines(out.str()))
            if (line.compare(0, 18, "#EXT-X-STREAM-INF:") == 0)
                found.push_back(line);
        return found;
    };
    // Nothing is measured yet, so the rates of the profiles count: 10000000 + 128000 for the main
    // playlist and 64000 for the audio group make 10192000.
    EXPECT_EQ(variantLines(), (std::vector<std::string>{
                                  "#EXT-X-STREAM-INF:BANDWIDTH=10192000,CODECS=\"avc1.64001f,mp4a.40.2\","
                                  "RESOLUTION=1280x720,PROGRAM-ID=0,AUDIO=\"group0\"",
                                  "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\",PROGRAM-ID=0"}));

    main->notePeakBitrate(3400000);
    main->notePeakBitrate(2900000); // a peak only grows
    // The rendition's peak replaces its profile's 64000 and enters the variant through the audio
    // group.
    rendition->notePeakBitrate(70000);
    // 3400000 + 70000 = 3470000. The measured peaks replace the profile rates even though the main
    // one is far lower than the announced 10128000. The audio-only playlist has no peak noted and
    // keeps 128000, so measured and announced rates can stand side by side in one master playlist.
    EXPECT_EQ(variantLines(), (std::vector<std::string>{
                                  "#EXT-X-STREAM-INF:BANDWIDTH=3470000,CODECS=\"avc1.64001f,mp4a.40.2\","
                                  "RESOLUTION=1280x720,PROGRAM-ID=0,AUDIO=\"group0\"",
                                  "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\",PROGRAM-ID=0"}));
}

} // namespace
