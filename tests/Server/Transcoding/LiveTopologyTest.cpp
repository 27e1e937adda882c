/*
 * Checks a live topology as plain data, without running a media pipeline: how generate() turns
 * branches into muxers, groups and variants, how names and rates are worked out, and where
 * segments begin. The generation tests make labelled branches through Fixture, hand them to
 * generate() and mostly compare describe()'s lines with an expected list, so order counts as much
 * as content. The name and rate tests also put muxers, playlists and groups together by hand. The
 * boundary tests do without Fixture: they give key-frame times in nanoseconds to cutAtKeyFrames()
 * and then ask the topology, or the SegmentBoundaries taken from it, for starts, lengths and
 * indexes.
 */
#include "Server/Transcoding/AudioTranscodingProfile.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/SegmentBoundaries.h"
#include "Server/Transcoding/SubtitlePassthroughProfile.h"
#include "Server/Transcoding/VideoTranscodingProfile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

using Vantrell::Foundation::AutoPtr;
using Vantrell::Foundation::String;
using Vantrell::Halvern::Model::MediaInfo;
using namespace Vantrell::Halvern::Transcoding;

namespace {

typedef AutoPtr<Topology::Branch> BranchPtr;
typedef LiveTopology::BranchList BranchList;

// A live topology under construction with labelled branches, so that the generated structure
// can be printed and compared as text.
class Fixture
{
public:
    // The name becomes a prefix of muxer and playlist names: "iframe" gives "iframe-mx0", and the
    // default gives plain "mx0". The three streams are attached here, so a test has only branches
    // to add.
    explicit Fixture(const char* name = "")
        : topology(new LiveTopology(LiveTopology::Regular, 3.0, 60.0, name))
        , _video(new Topology::VideoStream("video0"))
        , _audio(new Topology::AudioStream("audio0"))
        , _subtitles(new Topology::SubtitleStream("subtitle0"))
        , _source(new MediaInfo::Stream(MediaInfo::Stream::Video, "video0"))
    {
        // The size is set before the first video() call, because forNameAndStream() is handed this
        // one stream for the profiles of all video branches.
        _source->setProperty("Width", Vantrell::Halvern::Model::Value(1280));
        _source->setProperty("Height", Vantrell::Halvern::Model::Value(720));
        topology->addStream(_video);
        topology->addStream(_audio);
        topology->addStream(_subtitles);
    }

    // The label serves describe() alone; the profile name decides codec and bitrate. "2500", for
    // example, is expected to announce 2500000 bit/s.
    BranchPtr video(const char* label, const char* profileName)
    {
        return add(_video, label,
                   VideoTranscodingProfile::forNameAndStream(profileName, _source));
    }

    BranchPtr audio(const char* label, const char* profileName)
    {
        return add(_audio, label, AudioTranscodingProfile::forName(profileName));
    }

    // A branch announcing any codec.
    BranchPtr codec(const char* label, const char* codecText, int bitrate)
    {
        // The branch goes on the audio stream whatever the codec text says, so a test can pass
        // "avc1.42001f" or an empty text and look just at the extension its muxer gets.
        return add(_audio, label, new SimpleProfile(codecText, bitrate, false));
    }

    // The subtitle branch carries a codec, "vtt", but adds nothing to a variant's announced rate.
    BranchPtr subtitles(const char* label)
    {
        return add(_subtitles, label, SubtitlePassthroughProfile::forLiveTranscoding());
    }

    // The profile pointer is null. The branch sits on the audio stream even when a test passes it
    // to generate() as the subtitle branch: there the argument position decides, not the stream.
    BranchPtr bare(const char* label) { return add(_audio, label, AutoPtr<Profile>()); }

    // One line per muxer, group and variant.
    std::vector<std::string> describe() const
    {
        // Lines keep the order of the topology's own lists, muxers first, then groups, then
        // variants, so a changed order fails a comparison just as a missing entry does.
        std::vector<std::string> lines;
        for (const AutoPtr<Topology::Muxer>& muxer : topology->muxers)
        {
            // The list holds base muxers, while names, extension and playlists belong to the live
            // type. The result is used unchecked, so describe() is for topologies whose muxers are
            // all live ones.
            AutoPtr<LiveTopology::LiveMuxer> live = muxer.cast<LiveTopology::LiveMuxer>();
            std::string line = live->muxerName().str() + " " + live->extension.str() + " [";
            // at() throws for a branch that add() did not label, so a branch from elsewhere fails
            // the test instead of printing as a blank. It also works in this const method, where
            // operator[] would not compile.
            for (size_t i = 0; i < live->branches.size(); ++i)
                line += (i ? " " : "") + _labels.at(live->branches[i].get());
            line += "]:";
            for (const AutoPtr<LiveTopology::Playlist>& playlist : live->playlists)
                line += " " + playlist->playlistName().str();
            lines.push_back(line);
        }
        for (const AutoPtr<LiveTopology::Group>& group : topology->groups)
        {
            // Audio is the one type told apart; a group of any other type prints as "subtitles".
            std::string line = group->groupName().str() + (group->type == Topology::Stream::Audio ? " audio:" : " subtitles:");
            for (const AutoPtr<LiveTopology::Playlist>& playlist : group->playlists)
                line += " " + playlist->playlistName().str();
            lines.push_back(line);
        }
        for (const AutoPtr<LiveTopology::MainPlaylistDescription>& description : topology->mainPlaylistDescriptions)
        {
            // A group that is not set leaves no text behind, so an expected line such as "variant
            // mx1-pl0" also asserts that the variant has no audio, video or subtitle group.
            std::string line = "variant " + description->playlist->playlistName().str();
            if (description->audioGroup)
                line += " audio=" + description->audioGroup->groupName().str();
            if (description->videoGroup)
                line += " video=" + description->videoGroup->groupName().str();
            if (description->subtitleGroup)
                line += " subtitles=" + description->subtitleGroup->groupName().str();
            lines.push_back(line);
        }
        return lines;
    }

    // Public so that tests can call generate() and add muxers or groups directly, and can replace
    // the pointer with null to see what the objects do without their topology.
    AutoPtr<LiveTopology> topology;

private:
    // The common path of all branch makers: create the branch, attach it to its stream, remember
    // its label. The returned pointer is what a test passes on to generate().
    BranchPtr add(const AutoPtr<Topology::Stream>& stream, const char* label, const AutoPtr<Profile>& profile)
    {
        BranchPtr branch = new Topology::Branch(profile);
        // The parameter is const, so the call goes through a copy of the pointer. Both point at
        // the same stream, and the branch lands on the fixture's own.
        AutoPtr<Topology::Stream>(stream)->addBranch(branch);
        // The key is the bare address, which keeps nothing alive; two branches may share a label,
        // since the label is just the value.
        _labels[branch.get()] = label;
        return branch;
    }

    AutoPtr<Topology::Stream> _video;
    AutoPtr<Topology::Stream> _audio;
    AutoPtr<Topology::Stream> _subtitles;
    MediaInfo::Stream::Ptr _source;
    std::map<const void*, std::string> _labels;
};

// Joins in the set's own order, not in branch order. That is why a variant whose video branch
// comes first still reads "ac-3,avc1.64001f".
std::string codecText(const LiveTopology::CodecSet& codecs)
{
    std::string text;
    for (const String& codec : codecs)
        text += (text.empty() ? "" : ",") + codec.str();
    return text;
}

} // namespace

TEST(LiveTopologyGeneration, WorkedExampleWithTwoAudioOutputsAndSubtitles)
{
    Fixture f;
    BranchPtr v = f.video("V", "2500");
    BranchPtr a1 = f.audio("A1", "128");
    BranchPtr a2 = f.audio("A2", "ac-3");
    BranchPtr s = f.subtitles("S");
    // The arguments are the video branches, the audio outputs that become variants of their own,
    // the audio outputs offered as alternatives, and the subtitle branch. Both audio branches are
    // listed twice, so their muxers get two playlists: pl0 for the variant and pl1-alt for the
    // group.
    f.topology->generate({v}, {a1, a2}, {a1, a2}, s);

    const std::vector<std::string> expected = {
        "mx0 ts [V]: mx0-pl0",
        "mx1 aac [A1]: mx1-pl0 mx1-pl1-alt",
        "mx2 ac3 [A2]: mx2-pl0 mx2-pl1-alt",
        "mx3 vtt [S]: mx3-pl0-alt",
        "group0 audio: mx1-pl1-alt",
        "group1 audio: mx2-pl1-alt",
        "group2 subtitles: mx3-pl0-alt",
        "variant mx0-pl0 audio=group0 subtitles=group2",
        "variant mx0-pl0 audio=group1 subtitles=group2",
        "variant mx1-pl0",
        "variant mx2-pl0",
    };
    EXPECT_EQ(f.describe(), expected);

    // Codecs and rates the master playlist announces for each variant; subtitles count for
    // neither.
    const auto& variants = f.topology->mainPlaylistDescriptions;
    // Stops the test here if the count is off, so that the indexed reads below stay within the
    // list.
    ASSERT_EQ(variants.size(), 4u);
    EXPECT_EQ(codecText(variants[0]->codecs()), "avc1.64001f,mp4a.40.2");
    // A variant adds up its own playlist and its audio group: 2500000 + 128000 = 2628000. The AC-3
    // group brings 640000 instead, which makes 3140000 for the next one.
    EXPECT_EQ(variants[0]->bitrate(), 2500000 + 128000);
    EXPECT_EQ(codecText(variants[1]->codecs()), "ac-3,avc1.64001f");
    EXPECT_EQ(variants[1]->bitrate(), 2500000 + 640000);
    EXPECT_EQ(codecText(variants[2]->codecs()), "mp4a.40.2");
    // An audio-only variant announces nothing but its own rate.
    EXPECT_EQ(variants[3]->bitrate(), 640000);
    EXPECT_EQ(codecText(f.topology->groups[2]->codecs()), "vtt");
    EXPECT_EQ(f.topology->groups[2]->bitrate(), 0);
    EXPECT_TRUE(f.topology->iFramePlaylistDescriptions.empty());
}

TEST(LiveTopologyGeneration, SingleVideoAndAlternativeAudioShareOneTransportStream)
{
    Fixture f;
    BranchPtr v = f.video("V", "variable-low");
    BranchPtr a = f.audio("A", "128");
    // With one video, one alternative and no audio variant there is nothing to choose between, so
    // both go into a single muxer and no group is made. A second alternative, or listing the audio
    // as a variant too, separates them.
    f.topology->generate({v}, {}, {a}, BranchPtr());

    EXPECT_EQ(f.describe(), (std::vector<std::string>{"mx0 ts [V A]: mx0-pl0", "variant mx0-pl0"}));
    EXPECT_EQ(codecText(f.topology->mainPlaylistDescriptions[0]->codecs()), "avc1.64001e,mp4a.40.2");
}

TEST(LiveTopologyGeneration, TwoAlternativeAudioOutputsMakeOneVariantPerGroup)
{
    Fixture f;
    BranchPtr v = f.video("V", "2000");
    BranchPtr a1 = f.audio("A1", "128");
    BranchPtr a2 = f.audio("A2", "ac-3");
    // Two alternatives give two groups of one playlist each, and the single video playlist is
    // announced once per group.
    f.topology->generate({v}, {}, {a1, a2}, BranchPtr());

    const std::vector<std::string> expected = {
        "mx0 ts [V]: mx0-pl0",
        "mx1 aac [A1]: mx1-pl0-alt",
        "mx2 ac3 [A2]: mx2-pl0-alt",
        "group0 audio: mx1-pl0-alt",
        "group1 audio: mx2-pl0-alt",
        "variant mx0-pl0 audio=group0",
        "variant mx0-pl0 audio=group1",
    };
    EXPECT_EQ(f.describe(), expected);
}

TEST(LiveTopologyGeneration, VariantsGoGroupByGroup)
{
    Fixture f;
    BranchPtr v1 = f.video("V1", "2000");
    BranchPtr v2 = f.video("V2", "800");
    BranchPtr a1 = f.audio("A1", "128");
    BranchPtr a2 = f.audio("A2", "64");
    BranchPtr s = f.subtitles("S");
    // Groups form the outer loop and videos the inner one: group0 is listed with mx0 and mx1
    // before group1 is. Two videos and two groups make four variants, all pointing at the one
    // subtitle group.
    f.topology->generate({v1, v2}, {}, {a1, a2}, s);

    const std::vector<std::string> expected = {
        "mx0 ts [V1]: mx0-pl0",
        "mx1 ts [V2]: mx1-pl0",
        "mx2 aac [A1]: mx2-pl0-alt",
        "mx3 aac [A2]: mx3-pl0-alt",
        "mx4 vtt [S]: mx4-pl0-alt",
        "group0 audio: mx2-pl0-alt",
        "group1 audio: mx3-pl0-alt",
        "group2 subtitles: mx4-pl0-alt",
        "variant mx0-pl0 audio=group0 subtitles=group2",
        "variant mx1-pl0 audio=group0 subtitles=group2",
        "variant mx0-pl0 audio=group1 subtitles=group2",
        "variant mx1-pl0 audio=group1 subtitles=group2",
    };
    EXPECT_EQ(f.describe(), expected);
}

TEST(LiveTopologyGeneration, CellularCallReusesTheSubtitleRenditionAndAddsOneVariant)
{
    Fixture f;
    BranchPtr v = f.video("V", "variable-high-hd");
    BranchPtr a = f.audio("A", "128");
    BranchPtr vCell = f.video("Vc", "32");
    BranchPtr aCell = f.audio("Ac", "32");
    BranchPtr s = f.subtitles("S");
    f.topology->generate({v}, {}, {a}, s);
    // The second call adds to what the first one built. Passing the same subtitle branch finds its
    // group0 again, so muxer numbering goes on at mx2 with the new transport stream, and no second
    // vtt muxer appears.
    f.topology->generate({vCell}, {}, {aCell}, s);

    const std::vector<std::string> expected = {
        "mx0 ts [V A]: mx0-pl0",
        "mx1 vtt [S]: mx1-pl0-alt",
        "mx2 ts [Vc Ac]: mx2-pl0",
        "group0 subtitles: mx1-pl0-alt",
        "variant mx0-pl0 subtitles=group0",
        "variant mx2-pl0 subtitles=group0",
    };
    EXPECT_EQ(f.describe(), expected);
    // Video "32" and audio "32" share the muxer: 32000 + 32000 = 64000, with nothing added for the
    // subtitles.
    EXPECT_EQ(f.topology->mainPlaylistDescriptions[1]->bitrate(), 64000);
}

TEST(LiveTopologyGeneration, WithoutSubtitlesNoGroupAndNoVariantCarriesOne)
{
    Fixture f;
    BranchPtr v = f.video("V", "2000");
    BranchPtr a = f.audio("A", "128");
    // The same audio branch stands in both lists. Being a variant of its own, it needs its own
    // muxer, so it is not folded into the video's transport stream although it is the sole
    // alternative.
    f.topology->generate({v}, {a}, {a}, BranchPtr());

    const std::vector<std::string> expected = {
        "mx0 ts [V]: mx0-pl0",
        "mx1 aac [A]: mx1-pl0 mx1-pl1-alt",
        "group0 audio: mx1-pl1-alt",
        "variant mx0-pl0 audio=group0",
        "variant mx1-pl0",
    };
    EXPECT_EQ(f.describe(), expected);
}

TEST(LiveTopologyGeneration, MuxerExtensionsFollowTheLowerCasedCodec)
{
    Fixture f;
    // Passing the branches as audio variants yields one muxer per branch in list order, so the
    // extensions can be compared by position. "MP4A.40.34" becomes mp3 while "MP4A.40.5" becomes
    // aac, "ec-3,ac-3" becomes ac3, and an empty codec or a null profile ends up as ts.
    f.topology->generate({},
                         {f.codec("mp3", "MP4A.40.34", 1), f.codec("aac", "mp4a.40.2", 1),
                          f.codec("upper-aac", "MP4A.40.5", 1), f.codec("ac3", "ac-3", 1),
                          f.codec("eac3", "ec-3,ac-3", 1), f.codec("vtt", "vtt", 1), f.codec("h264", "avc1.42001f", 1),
                          f.codec("empty", "", 1), f.bare("no profile")},
                         {}, BranchPtr());

    std::vector<std::string> extensions;
    for (const AutoPtr<Topology::Muxer>& muxer : f.topology->muxers)
        extensions.push_back(muxer.cast<LiveTopology::LiveMuxer>()->extension.str());
    EXPECT_EQ(extensions, (std::vector<std::string>{"mp3", "aac", "aac", "ac3", "ac3", "vtt", "ts", "ts", "ts"}));
}

TEST(LiveTopologyGeneration, BranchesWithoutProfileNeverStopGeneration)
{
    // A subtitle or alternative branch without profile has no codec: it lands in a transport
    // stream instead of stopping the build half-way.
    Fixture f;
    BranchPtr v = f.video("V", "2000");
    BranchPtr alt1 = f.bare("X1");
    BranchPtr alt2 = f.audio("A", "128");
    BranchPtr s = f.bare("S");
    // The null entry among the videos is skipped without using up a number: X1 gets mx1. S was
    // attached to the audio stream, yet it forms the subtitle group because it is passed as the
    // last argument.
    EXPECT_NO_THROW(f.topology->generate({v, BranchPtr()}, {}, {alt1, alt2}, s));

    const std::vector<std::string> expected = {
        "mx0 ts [V]: mx0-pl0",
        "mx1 ts [X1]: mx1-pl0-alt",
        "mx2 aac [A]: mx2-pl0-alt",
        "mx3 ts [S]: mx3-pl0-alt",
        "group0 audio: mx1-pl0-alt",
        "group1 audio: mx2-pl0-alt",
        "group2 subtitles: mx3-pl0-alt",
        "variant mx0-pl0 audio=group0 subtitles=group2",
        "variant mx0-pl0 audio=group1 subtitles=group2",
    };
    EXPECT_EQ(f.describe(), expected);
}

TEST(LiveTopologyNames, NamesCarryTheTopologyNameAndFallBackWhenOwnersAreGone)
{
    Fixture f("iframe");
    BranchPtr v = f.video("V", "1000");
    f.topology->generate({v}, {}, {}, BranchPtr());
    EXPECT_EQ(f.describe(), (std::vector<std::string>{"iframe-mx0 ts [V]: iframe-mx0-pl0", "variant iframe-mx0-pl0"}));

    // Muxer and playlist are held in pointers of their own, so that they outlive the topology when
    // it is released further down.
    AutoPtr<LiveTopology::LiveMuxer> muxer = f.topology->muxers[0].cast<LiveTopology::LiveMuxer>();
    AutoPtr<LiveTopology::Playlist> playlist = muxer->playlists[0];
    // A group outside a topology has no index and is called plain "group". Once added it becomes
    // "group0", without the "iframe" prefix that muxers and playlists carry.
    AutoPtr<LiveTopology::Group> group = new LiveTopology::Group(Topology::Stream::Audio);
    EXPECT_EQ(group->groupName().str(), "group");
    f.topology->addGroup(group);
    EXPECT_EQ(group->groupName().str(), "group0");
    EXPECT_EQ(muxer->topology(), f.topology);

    // The base muxer of a plain topology is not a live one.
    AutoPtr<Topology> plain = new Topology;
    // A stray live muxer in a base topology finds no live topology, so its name has neither prefix
    // nor index.
    AutoPtr<LiveTopology::LiveMuxer> stray = new LiveTopology::LiveMuxer("ts");
    plain->addMuxer(stray);
    EXPECT_TRUE(stray->topology().isNull());
    EXPECT_EQ(stray->muxerName().str(), "mx");

    // Releases the topology, after which the muxer can no longer tell its index. The playlist
    // still finds its place within the muxer, hence "mx-pl0".
    f.topology = AutoPtr<LiveTopology>();
    EXPECT_EQ(muxer->muxerName().str(), "mx");
    EXPECT_EQ(playlist->playlistName().str(), "mx-pl0");
    EXPECT_EQ(group->groupName().str(), "group");
    // With the topology gone this was the last reference to the muxer. A playlist reads codecs and
    // rate through its muxer, so without one it reports an empty set and 0.
    muxer = AutoPtr<LiveTopology::LiveMuxer>();
    EXPECT_EQ(playlist->playlistName().str(), "playlist");
    EXPECT_TRUE(playlist->codecs().empty());
    EXPECT_EQ(playlist->bitrate(), 0);
}

TEST(LiveTopologyRates, PlaylistsSumAnnouncedRatesAndGroupsTakeTheLargest)
{
    Fixture f;
    BranchPtr v = f.video("V", "2000");
    BranchPtr a = f.audio("A", "128");
    BranchPtr x = f.bare("X");
    // Built by hand because generate() would not put a profile-less branch between video and audio
    // in one muxer.
    AutoPtr<LiveTopology::LiveMuxer> muxer = new LiveTopology::LiveMuxer("ts");
    muxer->branches.pushBack(v);
    muxer->branches.pushBack(x);
    muxer->branches.pushBack(a);
    AutoPtr<LiveTopology::Playlist> playlist = new LiveTopology::MainPlaylist;
    // The playlist joins the muxer before the muxer joins the topology. Names are worked out when
    // asked for, so it still reads "mx0-pl0" afterwards.
    muxer->addPlaylist(playlist);
    f.topology->addMuxer(muxer);

    // A branch without profile contributes nothing and breaks nothing.
    EXPECT_EQ(playlist->playlistName().str(), "mx0-pl0");
    EXPECT_EQ(codecText(playlist->codecs()), "avc1.64001f,mp4a.40.2");
    EXPECT_EQ(playlist->bitrate(), 2128000);
    // The override shows at the next bitrate() call, because the sum is formed anew each time:
    // 448000 + 128000 = 576000 instead of 2128000.
    v->profile->bitrateOverride = 448000;
    EXPECT_EQ(playlist->bitrate(), 448000 + 128000);

    Fixture g;
    BranchPtr aac = g.audio("AAC", "128");
    BranchPtr ac3 = g.audio("AC3", "ac-3");
    // Alternatives alone, without video, still give one group per audio output. A second fixture
    // keeps them apart from the muxer built above.
    g.topology->generate({}, {}, {aac, ac3}, BranchPtr());
    AutoPtr<LiveTopology::Group> both = new LiveTopology::Group(Topology::Stream::Audio);
    for (const AutoPtr<LiveTopology::Group>& group : g.topology->groups)
        both->addPlaylist(group->playlists[0]);
    // A player picks one playlist of a group, so the rate is the larger of 128000 and 640000, not
    // their sum of 768000. The codecs, however, are those of both playlists.
    EXPECT_EQ(both->bitrate(), 640000);
    EXPECT_EQ(codecText(both->codecs()), "ac-3,mp4a.40.2");
    EXPECT_EQ(AutoPtr<LiveTopology::Group>(new LiveTopology::Group(Topology::Stream::Subtitle))->bitrate(), 0);
}

namespace {

// Gives times in nanoseconds from first up to, but not including, until: (0, 8, 23) yields 0, 8
// and 16 s. Rounding takes out the small errors that adding up the spacing leaves.
std::vector<Poco::Int64> keyFramesEvery(double first, double spacing, double until)
{
    std::vector<Poco::Int64> times;
    for (double time = first; time < until; time += spacing)
        times.push_back(Poco::Int64(std::llround(time * 1e9)));
    return times;
}

// The input is in nanoseconds and the result in seconds: 4999000000 becomes 4.999.
std::vector<double> milliseconds(const std::vector<Poco::Int64>& times)
{
    std::vector<double> result;
    for (Poco::Int64 time : times)
        result.push_back(double(time) / 1e9);
    return result;
}

} // namespace

// A passed-through video is cut at whole picture groups: each segment begins at the first key
// frame at or after the one before plus the segment duration, the last takes the rest, and the
// lengths add up to the duration.
TEST(LiveTopologyBoundaries, SegmentsBeginAtTheFirstKeyFrameAfterEachSegmentDuration)
{
    struct Case
    {
        const char* what;
        double duration;
        std::vector<double> keyFrames; // seconds, the file's own times
        // The file's own time of its first picture. Above 0.1 it leads to an offset that moves the
        // key frames.
        double initialTime;
        // Segments shorter than this are not made; the rows use the length of one picture, 0.04 s
        // at 25 fps.
        double shortest;
        // Expected starts in session time, after the offset has been applied.
        std::vector<double> starts;
    };
    const auto every = [](double first, double spacing, double until) {
        return milliseconds(keyFramesEvery(first, spacing, until));
    };
    // With a segment duration of 5 s and a key frame every 2 s, 0 + 5 is first reached at 6 and 6
    // + 5 at 12, which gives 0, 6, 12, 18, 24. In the irregular row 13 + 5 = 18 passes over 17.9
    // and takes 18.1. A key frame at 19.98 of 20 s would leave 0.02 s, less than 0.04, so it joins
    // the segment from 15.
    const Case cases[] = {
        {"10-s picture groups: every segment 10 s", 60, every(0, 10, 60), 0, 0.04, {0, 10, 20, 30, 40, 50}},
        {"2-s groups: 6-s segments, the tail 6 s too", 30, every(0, 2, 30), 0, 0.04, {0, 6, 12, 18, 24}},
        {"a key frame a second: the grid", 12.5, every(0, 1, 12.5), 0, 0.04, {0, 5, 10}},
        {"30 fps, 8.3-s groups", 40, every(0, 250.0 / 30, 40), 0, 1.0 / 30,
         {0, 250.0 / 30, 500.0 / 30, 750.0 / 30, 1000.0 / 30}},
        {"scene cuts: irregular groups", 40, {0, 3, 4.5, 7, 13, 14, 17.9, 18.1, 30}, 0, 0.04, {0, 7, 13, 18.1, 30}},
        {"a millisecond clock: 4.999 s is at 5 s", 20, {0, 4.999, 9.998, 15.001}, 0, 0.04, {0, 4.999, 9.998, 15.001}},
        {"a key frame too close to the end joins the last", 20, {0, 5, 10, 15, 19.98}, 0, 0.04, {0, 5, 10, 15}},
        {"one key frame: one segment", 20, {0}, 0, 0.04, {0}},
        // Past the pictures the nominal length, not one segment to the end.
        {"sound that runs on 7 s past the pictures", 17, every(0, 1, 10), 0, 0.04, {0, 5, 10, 15}},
        {"a file cut short: key frames to its middle", 30, every(0, 1, 15), 0, 0.04, {0, 5, 10, 15, 20, 25}},
        // The session moves a file whose pictures start at 1.4 s to start at 0.1 s.
        {"a transport stream starting at 1.4 s", 28.6, every(1.4, 2, 30), 1.4, 0.04, {0, 6.1, 12.1, 18.1, 24.1}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        AutoPtr<LiveTopology> topology = new LiveTopology(LiveTopology::Regular, 5, c.duration, "");
        // Set before the cut, since it bears on which key frames may begin a segment.
        topology->shortestSegment = c.shortest;
        std::vector<Poco::Int64> times;
        for (double time : c.keyFrames)
            times.push_back(Poco::Int64(std::llround(time * 1e9)));
        // For 1.4 s the offset is -1300000000 ns, so key frames at 1.4, 3.4, 5.4 and 7.4 count as
        // 0.1, 2.1, 4.1 and 6.1. The first segment still begins at 0, and the next at 6.1.
        const Poco::Int64 offset = c.initialTime > 0.1 ? -Poco::Int64(std::llround((c.initialTime - 0.1) * 1e9)) : 0;
        topology->cutAtKeyFrames(times, offset);
        ASSERT_TRUE(topology->isCutAtKeyFrames());

        // An assertion rather than an expectation, because the loop below indexes the expected
        // starts by segment number.
        ASSERT_EQ(int(c.starts.size()), topology->segmentCount());
        double sum = 0;
        for (int i = 0; i < topology->segmentCount(); ++i)
        {
            EXPECT_NEAR(c.starts[size_t(i)], topology->segmentStart(i), 1e-9) << "segment " << i;
            const double end = i + 1 < topology->segmentCount() ? c.starts[size_t(i) + 1] : c.duration;
            EXPECT_NEAR(end - c.starts[size_t(i)], topology->segmentLength(i), 1e-9) << "segment " << i;
            sum += topology->segmentLength(i);
            // Times map to the segment that holds them, its first instant included.
            EXPECT_EQ(i, topology->segmentIndexAt(c.starts[size_t(i)])) << "segment " << i;
            if (i > 0)
            {
                // 10 ms before a start is still the segment before.
                EXPECT_EQ(i - 1, topology->segmentIndexAt(c.starts[size_t(i)] - 0.01)) << "segment " << i;
            }
        }
        EXPECT_NEAR(c.duration, sum, 1e-9);
        // Times outside the media are held to the nearest segment, past the end as well as below
        // zero, and the start one past the last segment is the duration itself.
        EXPECT_EQ(topology->segmentCount() - 1, topology->segmentIndexAt(c.duration + 100));
        EXPECT_EQ(0, topology->segmentIndexAt(-1));
        EXPECT_EQ(c.duration, topology->segmentStart(topology->segmentCount()));
    }
}

// Topologies without key frames (transcoded variants, whose encoder makes a key frame at each
// boundary) keep the fixed grid; so does a topology given none.
TEST(LiveTopologyBoundaries, WithoutKeyFramesTheGridStays)
{
    // 12.5 s on a 5 s grid makes segments of 5, 5 and 2.5 s.
    AutoPtr<LiveTopology> topology = new LiveTopology(LiveTopology::Regular, 5, 12.5, "");
    topology->cutAtKeyFrames({}, 0);
    EXPECT_FALSE(topology->isCutAtKeyFrames());
    EXPECT_EQ(3, topology->segmentCount());
    EXPECT_EQ(10.0, topology->segmentStart(2));
    EXPECT_EQ(2.5, topology->segmentLength(2));
    const SegmentBoundaries grid = topology->boundaries();
    EXPECT_FALSE(grid.atKeyFrames());
    // The grid knows nothing of the 12.5 s duration and goes on at 15 s.
    EXPECT_EQ(Poco::UInt64(15000000000), grid.start(3));
    // On the grid a key unit 1 ms ahead of the 10 s boundary stays in segment 1; key-frame cuts
    // allow for such a rounding.
    EXPECT_EQ(1, grid.segmentOfKeyUnit(9999000000));
    EXPECT_EQ(7, grid.segmentAt(35000000000)); // past the end: the caller bounds it

    // A topology of this type, with no segment duration, ignores the key frames it is given and
    // has empty boundaries.
    AutoPtr<LiveTopology> progressive = new LiveTopology(LiveTopology::Simple, 0, 60, "simple");
    progressive->cutAtKeyFrames(keyFramesEvery(0, 2, 60), 0);
    EXPECT_FALSE(progressive->isCutAtKeyFrames());
    EXPECT_TRUE(progressive->boundaries().empty());
}

// What the pipeline's stages read: a key unit stamped a rounding before a boundary begins that
// segment, a sample (audio, a cue) goes by its own time, and past the media the segment
// duration goes on, as on the grid.
TEST(LiveTopologyBoundaries, PipelineStagesFindTheSegmentOfAKeyUnitAndOfATime)
{
    AutoPtr<LiveTopology> topology = new LiveTopology(LiveTopology::Regular, 5, 25, "");
    // Key frames at 0, 8 and 16 s: 16 + 5 = 21 finds no later one, so the third segment runs from
    // 16 to 25 s.
    topology->cutAtKeyFrames(keyFramesEvery(0, 8, 23), 0);
    const SegmentBoundaries cuts = topology->boundaries();
    ASSERT_TRUE(cuts.atKeyFrames());
    ASSERT_EQ(3, topology->segmentCount());
    struct Case
    {
        double seconds;
        Poco::Int64 keyUnit, sample;
    };
    // 7.997 s lies 3 ms before the boundary at 8 and stays in segment 0. 7.9985 s lies 1.5 ms
    // before it, so as a key unit it begins segment 1, while a sample at that time still belongs
    // to 0.
    const Case cases[] = {{0, 0, 0},          {7.997, 0, 0},       {7.9985, 1, 0},     {8, 1, 1},
                          {15.999, 2, 1},      {16, 2, 2},          {24.9, 2, 2},       {25, 3, 3},
                          {29.999, 4, 3},      {30, 4, 4}};
    for (const Case& c : cases)
    {
        const Poco::UInt64 t = Poco::UInt64(std::llround(c.seconds * 1e9));
        EXPECT_EQ(c.keyUnit, cuts.segmentOfKeyUnit(t)) << c.seconds;
        EXPECT_EQ(c.sample, cuts.segmentAt(t)) << c.seconds;
    }
    // Past the last cut come the end of the media at 25 s and then steps of 5 s, so index 4 begins
    // at 30 s. A negative index gives 0.
    const Poco::UInt64 expected[] = {0, 8000000000, 16000000000, 25000000000, 30000000000};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(expected[i], cuts.start(i)) << i;
    EXPECT_EQ(0u, cuts.start(-1));
}
