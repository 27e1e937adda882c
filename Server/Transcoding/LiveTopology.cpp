/*
 * Builds the graph of a live HLS session and answers questions about it: names, codecs, rates,
 * picture sizes and segment times. generate() wraps branches in muxers, gives the muxers
 * playlists, collects renditions in groups and combines both into variants. Queries then run the
 * other way, from a variant through its playlist and groups to the muxer's branches and their
 * profiles. Owners hold their children strongly while children point back weakly, so a query first
 * checks that its owner still exists. Names come from list positions, so inserting or reordering
 * entries renames what follows. The segment methods all rest on segmentCount() and on either the
 * fixed grid or the key-frame starts.
 */
#include "Server/Transcoding/LiveTopology.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

using Foundation::AutoPtr;
using Foundation::String;

namespace {

// The container that carries one codec in a live session.
String getMuxerExtension(const String& codec)
{
    const String lower = codec.toLowerCaseASCII();
    // This exact match must precede the search for "mp4a", which the same string also contains and
    // which would turn it into "aac".
    if (lower == "mp4a.40.34")
        return "mp3";
    if (lower.find("mp4a") != String::npos)
        return "aac";
    if (lower.find("ac-3") != String::npos)
        return "ac3";
    if (lower.find("vtt") != String::npos)
        return "vtt";
    // Anything unmatched ends here, the empty codec included, because none of the searches above
    // finds its text in an empty string.
    return "ts";
}

// A branch without profile has no codec, and so lands in a transport stream.
String codecOf(const AutoPtr<Topology::Branch>& branch)
{
    return branch->profile ? branch->profile->codec() : String();
}

int clampedSum(long long sum)
{
    // Summing wide and narrowing last avoids int overflow: a total of 3000000000 is reported as
    // 2147483647 instead of wrapping to a negative rate.
    return static_cast<int>(std::min<long long>(std::max<long long>(sum, INT_MIN), INT_MAX));
}

// An absent entry delivers nothing; leaving it out keeps every later step free of checks.
LiveTopology::BranchList present(const LiveTopology::BranchList& branches)
{
    LiveTopology::BranchList result;
    for (const AutoPtr<Topology::Branch>& branch : branches)
    {
        if (branch)
            result.pushBack(branch);
    }
    return result;
}

// Finds an object by identity, not by content, and returns -1 when it is not listed. Null entries
// still take up a position, so the result is the true index in the list.
template <class T>
int positionOf(const Foundation::Vector<AutoPtr<T>>& list, const void* object)
{
    int position = 0;
    for (const AutoPtr<T>& entry : list)
    {
        if (static_cast<const void*>(entry.get()) == object)
            return position;
        ++position;
    }
    return -1;
}

} // namespace

// --- LiveMuxer

LiveTopology::LiveMuxer::LiveMuxer(const String& extension_)
    : extension(extension_)
{
}

LiveTopology::LiveMuxer::~LiveMuxer()
{
}

AutoPtr<LiveTopology> LiveTopology::LiveMuxer::topology() const
{
    // The weak reference is first turned into an owning one, so the topology cannot vanish while
    // the caller uses the result.
    return Muxer::topology.get().cast<LiveTopology>();
}

String LiveTopology::LiveMuxer::muxerName() const
{
    AutoPtr<LiveTopology> owner = topology();
    if (!owner)
        return "mx";
    // With the topology name "simple" and position 0 the result is "simple-mx0"; with an empty
    // name it is just "mx0".
    const int position = positionIn(*owner);
    if (position < 0)
        return "mx";
    String text = owner->name;
    if (!text.empty())
        text += "-";
    return text + "mx" + String::number(position);
}

void LiveTopology::LiveMuxer::addPlaylist(const AutoPtr<Playlist>& playlist)
{
    AutoPtr<Playlist> held = playlist;
    // The back reference is weak, so muxer and playlist do not keep each other alive. Without it
    // the playlist would report no codecs, a bit rate of 0 and the bare name "playlist".
    held->muxer = this;
    playlists.pushBack(held);
}

// --- Playlist

LiveTopology::Playlist::Playlist()
    : _measuredPeak(0)
{
}

LiveTopology::Playlist::~Playlist()
{
}

String LiveTopology::Playlist::playlistName() const
{
    AutoPtr<LiveMuxer> owner = muxer.get();
    if (!owner)
        return "playlist";
    const int position = positionOf(owner->playlists, this);
    if (position < 0)
        return "playlist";
    // The second playlist of muxer "mx1" is "mx1-pl1", or "mx1-pl1-alt" when it is an alternative
    // rendition. The position counts both kinds together, so the suffix never restarts the
    // numbering.
    String text = owner->muxerName() + "-pl" + String::number(position);
    if (alternative())
        text += "-alt";
    return text;
}

LiveTopology::CodecSet LiveTopology::Playlist::codecs() const
{
    CodecSet result;
    AutoPtr<LiveMuxer> owner = muxer.get();
    if (!owner)
        return result;
    for (const AutoPtr<Topology::Branch>& branch : owner->branches)
    {
        if (!branch || !branch->profile)
            continue;
        const String codec = branch->profile->codec();
        if (!codec.empty())
            result.insert(codec);
    }
    return result;
}

int LiveTopology::Playlist::bitrate() const
{
    AutoPtr<LiveMuxer> owner = muxer.get();
    if (!owner)
        return 0;
    // Branches without a profile add nothing, and the wide sum is clamped only once, at the end.
    long long sum = 0;
    for (const AutoPtr<Topology::Branch>& branch : owner->branches)
    {
        if (branch && branch->profile)
            sum += branch->profile->reportedBitrate();
    }
    return clampedSum(sum);
}

void LiveTopology::Playlist::notePeakBitrate(int bitsPerSecond)
{
    int peak = _measuredPeak.load();
    // A failed exchange reloads peak with the current value, so the comparison is repeated against
    // what another thread has just stored. If 5000000 loses to a concurrent 6000000, peak becomes
    // 6000000 and the loop ends without lowering it. Zero and negative rates are never stored, as
    // the peak starts at 0.
    while (bitsPerSecond > peak && !_measuredPeak.compare_exchange_weak(peak, bitsPerSecond))
    {
    }
}

int LiveTopology::Playlist::announcedBitrate() const
{
    // The value is loaded once, so the number tested is also the number returned even if a
    // streaming thread raises the peak in between.
    const int measured = _measuredPeak.load();
    return measured > 0 ? measured : bitrate();
}

bool LiveTopology::Playlist::resolution(int& width, int& height) const
{
    AutoPtr<LiveMuxer> owner = muxer.get();
    if (!owner)
        return false;
    // The first branch that knows its picture size decides; later branches are not compared.
    for (const AutoPtr<Topology::Branch>& branch : owner->branches)
    {
        if (branch && branch->profile && branch->profile->pictureSize(width, height))
            return true;
    }
    return false;
}

// --- Group

LiveTopology::Group::Group(Topology::Stream::Type type_)
    : type(type_)
{
}

LiveTopology::Group::~Group()
{
}

void LiveTopology::Group::addPlaylist(const AutoPtr<Playlist>& playlist)
{
    playlists.pushBack(playlist);
}

String LiveTopology::Group::groupName() const
{
    AutoPtr<LiveTopology> owner = topology.get();
    if (!owner)
        return "group";
    // The position runs over all groups of the topology, so audio and subtitle groups share one
    // numbering.
    const int position = positionOf(owner->groups, this);
    return position < 0 ? String("group") : "group" + String::number(position);
}

LiveTopology::CodecSet LiveTopology::Group::codecs() const
{
    CodecSet result;
    for (const AutoPtr<Playlist>& playlist : playlists)
    {
        if (!playlist)
            continue;
        const CodecSet codecs = playlist->codecs();
        result.insert(codecs.begin(), codecs.end());
    }
    return result;
}

int LiveTopology::Group::bitrate() const
{
    // Takes the maximum rather than the sum: playlists at 128000 and 192000 give 192000.
    int largest = 0;
    for (const AutoPtr<Playlist>& playlist : playlists)
    {
        if (playlist)
            largest = std::max(largest, playlist->announcedBitrate());
    }
    return largest;
}

bool LiveTopology::Group::resolution(int& width, int& height) const
{
    long long largest = 0;
    for (const AutoPtr<Playlist>& playlist : playlists)
    {
        int w = 0, h = 0;
        // The product is widened before multiplying, since 65536 x 65536 no longer fits an int.
        // The strict comparison keeps the first of two equal sizes and ignores an empty picture,
        // so width and height stay untouched when the result is false.
        if (playlist && playlist->resolution(w, h) && (long long)w * h > largest)
        {
            largest = (long long)w * h;
            width = w;
            height = h;
        }
    }
    return largest > 0;
}

// --- Descriptions

LiveTopology::MainPlaylistDescription::MainPlaylistDescription(const AutoPtr<MainPlaylist>& playlist_,
                                                               const AutoPtr<Group>& audioGroup_,
                                                               const AutoPtr<Group>& videoGroup_,
                                                               const AutoPtr<Group>& subtitleGroup_)
    : playlist(playlist_)
    , audioGroup(audioGroup_)
    , videoGroup(videoGroup_)
    , subtitleGroup(subtitleGroup_)
{
}

LiveTopology::MainPlaylistDescription::~MainPlaylistDescription()
{
}

LiveTopology::CodecSet LiveTopology::MainPlaylistDescription::codecs() const
{
    CodecSet result;
    if (playlist)
        result = playlist->codecs();
    for (const AutoPtr<Group>& group : {videoGroup, audioGroup})
    {
        if (!group)
            continue;
        const CodecSet codecs = group->codecs();
        result.insert(codecs.begin(), codecs.end());
    }
    return result;
}

int LiveTopology::MainPlaylistDescription::bitrate() const
{
    // A playlist at 5000000 with an audio group whose largest rate is 192000 gives 5192000.
    // Measured peaks replace the profile rates as they arrive, so the result can change during a
    // session.
    long long sum = 0;
    if (playlist)
        sum += playlist->announcedBitrate();
    if (videoGroup)
        sum += videoGroup->bitrate();
    if (audioGroup)
        sum += audioGroup->bitrate();
    return clampedSum(sum);
}

bool LiveTopology::MainPlaylistDescription::resolution(int& width, int& height) const
{
    // The video group is asked only when the playlist has no size to offer.
    return (playlist && playlist->resolution(width, height)) || (videoGroup && videoGroup->resolution(width, height));
}

LiveTopology::SimplePlaylistDescription::SimplePlaylistDescription(const AutoPtr<Playlist>& playlist_)
    : playlist(playlist_)
{
}

LiveTopology::SimplePlaylistDescription::~SimplePlaylistDescription()
{
}

LiveTopology::IFramePlaylistDescription::IFramePlaylistDescription(const AutoPtr<Playlist>& playlist_)
    : playlist(playlist_)
{
}

LiveTopology::IFramePlaylistDescription::~IFramePlaylistDescription()
{
}

// --- LiveTopology

LiveTopology::LiveTopology(Type type_, double segmentDuration_, double duration_, const String& name_)
    : type(type_)
    , segmentDuration(segmentDuration_)
    , duration(duration_)
    , shortestSegment(0.001)
    , name(name_)
{
}

int LiveTopology::segmentCount() const
{
    // Once key-frame starts exist they alone decide the count; the grid arithmetic below no longer
    // applies.
    if (keyFrameStarts)
        return int(keyFrameStarts->size());
    // The negated comparisons also reject NaN, which would pass a plain "<= 0" test and reach the
    // conversion to int.
    if (!(segmentDuration > 0) || !std::isfinite(segmentDuration) || !std::isfinite(duration) || !(duration > 0))
        return 0;
    const double count = std::ceil(duration / segmentDuration);
    if (!(count < double(INT_MAX)))
        return 0;
    // With 6 s segments, 20 s gives 4, the last one 2 s long. For 18.0005 s the rounding up also
    // gives 4, but the remainder of 0.0005 s is below the shortest length of 0.001 s, so the count
    // drops to 3. The test for more than one segment keeps very short media from ending up with
    // none.
    int result = int(count);
    // A microsecond of allowance keeps binary rounding from shortening an exact frame.
    if (result > 1 && duration - (result - 1) * segmentDuration + 1e-6 < shortestSegment)
        --result;
    return result;
}

double LiveTopology::segmentLength(int index) const
{
    const int count = segmentCount();
    if (index < 0 || index >= count)
        return 0;
    // A key-frame segment ends where the next begins; the last has no successor and ends at the
    // duration.
    if (keyFrameStarts)
        return (index == count - 1 ? duration : segmentStart(index + 1)) - segmentStart(index);
    // The last segment takes whatever is left, including a remainder merged by segmentCount():
    // 18.0005 s in 3 segments of 6 s leaves 6.0005 s for index 2.
    return index == count - 1 ? duration - index * segmentDuration : segmentDuration;
}

double LiveTopology::segmentStart(int index) const
{
    const int count = segmentCount();
    // Without segments this returns 0 for every index, before the check below could answer with
    // the duration.
    if (index <= 0 || count == 0)
        return 0;
    if (index >= count)
        return duration;
    if (keyFrameStarts)
        return double((*keyFrameStarts)[std::size_t(index)]) / 1e9;
    return index * segmentDuration;
}

int LiveTopology::segmentIndexAt(double seconds) const
{
    const int count = segmentCount();
    // Negative times and NaN fall into the first segment too.
    if (count == 0 || !(seconds > 0))
        return 0;
    if (keyFrameStarts)
    {
        const double nanoseconds = seconds * 1e9;
        // The limit lies below the largest unsigned 64-bit value, about 18.4e18, so the conversion
        // below stays in range. Infinity also ends here, in the last segment.
        if (!(nanoseconds < 18e18))
            return count - 1;
        // Adding one half rounds to the nearest nanosecond; plain truncation could put a time that
        // is a hair below a key-frame start, through binary rounding, into the segment before.
        return int(std::min<Poco::Int64>(boundaries().segmentAt(Poco::UInt64(nanoseconds + 0.5)), count - 1));
    }
    const double quotient = std::floor(seconds / segmentDuration);
    // The comparison is made in double, so a huge quotient is never converted to int. It also
    // covers a merged remainder: at 18.0003 s of 18.0005 s the quotient is 3, but the last index
    // is 2.
    return quotient >= double(count - 1) ? count - 1 : int(quotient);
}

void LiveTopology::cutAtKeyFrames(const std::vector<Poco::Int64>& keyFrameTimes, Poco::Int64 offset)
{
    // On unusable input the present cut stays as it is, which is the fixed grid if none was made
    // before.
    if (!(segmentDuration > 0) || !(duration > 0) || !std::isfinite(duration) || keyFrameTimes.empty())
        return;
    const auto nanoseconds = [](double seconds) { return Poco::UInt64(std::max(seconds, 0.0) * 1e9 + 0.5); };
    // The starts are computed once from the current values. Set segmentDuration, duration and
    // shortestSegment before this call, because changing them later does not move the starts.
    keyFrameStarts = std::make_shared<const std::vector<Poco::UInt64>>(SegmentBoundaries::startsAtKeyFrames(
        keyFrameTimes, offset, nanoseconds(segmentDuration), nanoseconds(duration), nanoseconds(shortestSegment)));
}

SegmentBoundaries LiveTopology::boundaries() const
{
    // A topology without a usable segment length, such as a progressive one, gets default
    // boundaries.
    if (!(segmentDuration > 0) || !std::isfinite(segmentDuration))
        return SegmentBoundaries();
    // Seconds become whole nanoseconds, rounded to nearest: 6 s is 6000000000.
    const Poco::UInt64 length = Poco::UInt64(segmentDuration * 1e9 + 0.5);
    if (keyFrameStarts)
        return SegmentBoundaries(keyFrameStarts, length, Poco::UInt64(std::max(duration, 0.0) * 1e9 + 0.5));
    return SegmentBoundaries(length);
}

LiveTopology::~LiveTopology()
{
}

AutoPtr<LiveTopology::Playlist> LiveTopology::findPlaylist(const String& playlistName) const
{
    for (const AutoPtr<Topology::Muxer>& muxer : muxers)
    {
        AutoPtr<LiveMuxer> liveMuxer = muxer.cast<LiveMuxer>();
        // The base class list may hold muxers of another kind, which have no playlists to search.
        if (liveMuxer.isNull())
            continue;
        for (const AutoPtr<Playlist>& playlist : liveMuxer->playlists)
        {
            // The name is computed afresh for each comparison, so a lookup matches the positions
            // as they are now.
            if (playlist->playlistName() == playlistName)
                return playlist;
        }
    }
    return AutoPtr<Playlist>();
}

void LiveTopology::addGroup(const AutoPtr<Group>& group)
{
    AutoPtr<Group> held = group;
    // groupName() needs this reference to find the group's position. It is weak, so the groups do
    // not keep their topology alive.
    held->topology = this;
    groups.pushBack(held);
}

void LiveTopology::addMainPlaylistDescription(const AutoPtr<MainPlaylistDescription>& description)
{
    AutoPtr<MainPlaylistDescription> held = description;
    held->topology = this;
    mainPlaylistDescriptions.pushBack(held);
}

void LiveTopology::addSimplePlaylistDescription(const AutoPtr<SimplePlaylistDescription>& description)
{
    AutoPtr<SimplePlaylistDescription> held = description;
    held->topology = this;
    simplePlaylistDescriptions.pushBack(held);
}

// The lists are taken by value because they are filtered and, in step 1, emptied here. The order
// of the steps matters: muxers, playlists and groups are named by position, and steps 3 and 4
// search the muxers added so far. Repeated calls always add new muxers for video and audio-only
// branches.
void LiveTopology::generate(BranchList videoBranches, BranchList audioBranches, BranchList alternativeAudioBranches,
                            AutoPtr<Topology::Branch> subtitleBranch)
{
    videoBranches = present(videoBranches);
    audioBranches = present(audioBranches);
    alternativeAudioBranches = present(alternativeAudioBranches);

    // 1. One transport stream per video variant. A single video and a single alternative
    // audio with no audio-only variant travel together, and then no audio group is made.
    Foundation::Vector<AutoPtr<MainPlaylist>> videoPlaylists;
    for (const AutoPtr<Topology::Branch>& branch : videoBranches)
    {
        AutoPtr<MainPlaylist> playlist = new MainPlaylist;
        AutoPtr<LiveMuxer> muxer = new LiveMuxer("ts");
        muxer->addPlaylist(playlist);
        muxer->branches.pushBack(branch);
        if (videoBranches.size() == 1 && alternativeAudioBranches.size() == 1 && audioBranches.empty())
        {
            muxer->branches.pushBack(alternativeAudioBranches[0]);
            // Emptying the list makes steps 3 and 5 do nothing, so step 7 takes the path without
            // audio groups. Otherwise the same audio would also be offered as a separate
            // rendition.
            alternativeAudioBranches.clear();
        }
        addMuxer(muxer);
        videoPlaylists.pushBack(playlist);
    }

    // 2. Audio-only variants.
    Foundation::Vector<AutoPtr<MainPlaylist>> audioPlaylists;
    for (const AutoPtr<Topology::Branch>& branch : audioBranches)
    {
        AutoPtr<MainPlaylist> playlist = new MainPlaylist;
        AutoPtr<LiveMuxer> muxer = new LiveMuxer(getMuxerExtension(codecOf(branch)));
        muxer->addPlaylist(playlist);
        muxer->branches.pushBack(branch);
        addMuxer(muxer);
        audioPlaylists.pushBack(playlist);
    }

    // 3. Alternative audio renditions; a branch that is also an audio-only variant shares
    // that variant's muxer.
    Foundation::Vector<AutoPtr<AlternativePlaylist>> alternativePlaylists;
    for (const AutoPtr<Topology::Branch>& branch : alternativeAudioBranches)
    {
        AutoPtr<AlternativePlaylist> playlist = new AlternativePlaylist;
        AutoPtr<LiveMuxer> muxer;
        // The search also covers muxers from step 1 and from earlier calls. If the match is not a
        // live muxer, the cast yields null and a new muxer is made below.
        for (const AutoPtr<Topology::Muxer>& candidate : muxers)
        {
            if (candidate && candidate->branches.contains(branch))
            {
                muxer = candidate.cast<LiveMuxer>();
                break;
            }
        }
        if (!muxer)
        {
            muxer = new LiveMuxer(getMuxerExtension(codecOf(branch)));
            muxer->branches.pushBack(branch);
            addMuxer(muxer);
        }
        // With one video variant and one audio branch that is both variant and rendition, a first
        // call on an unnamed topology gives "mx0-pl0" for the video, "mx1-pl0" for the audio
        // variant and "mx1-pl1-alt" for the rendition.
        muxer->addPlaylist(playlist);
        alternativePlaylists.pushBack(playlist);
    }

    // 4. The subtitle rendition: the playlist an earlier call made for this branch, else a
    // new one.
    AutoPtr<Playlist> subtitlePlaylist;
    if (subtitleBranch)
    {
        for (const AutoPtr<Topology::Muxer>& candidate : muxers)
        {
            AutoPtr<LiveMuxer> muxer = candidate ? candidate.cast<LiveMuxer>() : AutoPtr<LiveMuxer>();
            // The check for an empty playlist list protects the access to the first element below.
            if (muxer && muxer->branches.contains(subtitleBranch) && !muxer->playlists.empty())
            {
                subtitlePlaylist = muxer->playlists[0];
                break;
            }
        }
        if (!subtitlePlaylist)
        {
            AutoPtr<LiveMuxer> muxer = new LiveMuxer(getMuxerExtension(codecOf(subtitleBranch)));
            muxer->branches.pushBack(subtitleBranch);
            addMuxer(muxer);
            AutoPtr<AlternativePlaylist> playlist = new AlternativePlaylist;
            muxer->addPlaylist(playlist);
            subtitlePlaylist = playlist;
        }
    }

    // 5. One audio group per alternative rendition of this call.
    Foundation::Vector<AutoPtr<Group>> audioGroups;
    for (const AutoPtr<AlternativePlaylist>& playlist : alternativePlaylists)
    {
        // Each rendition gets a group of its own, which is what multiplies the variants in step 7.
        AutoPtr<Group> group = new Group(Topology::Stream::Audio);
        group->addPlaylist(playlist);
        addGroup(group);
        audioGroups.pushBack(group);
    }

    // 6. The subtitle group: the one already holding the rendition, else a new one.
    AutoPtr<Group> subtitleGroup;
    if (subtitlePlaylist)
    {
        for (const AutoPtr<Group>& group : groups)
        {
            // Finding the group by its playlist lets variants of several calls refer to one
            // subtitle group instead of adding a duplicate each time.
            if (group && group->playlists.contains(subtitlePlaylist))
            {
                subtitleGroup = group;
                break;
            }
        }
        if (!subtitleGroup)
        {
            subtitleGroup = new Group(Topology::Stream::Subtitle);
            subtitleGroup->addPlaylist(subtitlePlaylist);
            addGroup(subtitleGroup);
        }
    }

    // 7. Video variants, group by group.
    if (audioGroups.empty())
    {
        // The video group stays null because the playlist itself carries the video. The subtitle
        // group may be null as well.
        for (const AutoPtr<MainPlaylist>& playlist : videoPlaylists)
            addMainPlaylistDescription(new MainPlaylistDescription(playlist, nullptr, nullptr, subtitleGroup));
    }
    else
    {
        // Every audio group is paired with every video: 3 videos and 2 groups give 6 variants,
        // first all 3 with the first group, then all 3 with the second. Without video playlists no
        // variant is made here.
        for (const AutoPtr<Group>& group : audioGroups)
        {
            for (const AutoPtr<MainPlaylist>& playlist : videoPlaylists)
                addMainPlaylistDescription(new MainPlaylistDescription(playlist, group, nullptr, subtitleGroup));
        }
    }

    // 8. Audio-only variants carry no groups.
    for (const AutoPtr<MainPlaylist>& playlist : audioPlaylists)
        addMainPlaylistDescription(new MainPlaylistDescription(playlist, nullptr, nullptr, nullptr));
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
