// One shape of a live session (regular HLS, I-frame or progressive): its transcoding graph
// plus the playlist structure the HTTP side publishes (live muxers with their playlists,
// groups of alternative renditions, the variants of the master playlist). Names, codecs and
// bit rates are computed on demand from positions in the lists. Built completely by one
// builder on one thread, then only read (HTTP threads, the transcoder); no locks.
#pragma once

#include "Server/Foundation/Set.h"
#include "Server/Transcoding/SegmentBoundaries.h"
#include "Server/Transcoding/Topology.h"

#include <Poco/Types.h>

#include <atomic>
#include <memory>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class LiveTopology : public Topology
{
public:
    // Stored and compared as numbers; the values are fixed.
    enum Type
    {
        Regular = 0,
        IFrame = 1,
        Simple = 2 // progressive
    };

    typedef Foundation::Set<Foundation::String> CodecSet;

    class Playlist;

    // A muxer of a live topology; its extension picks the container and names its segments.
    class LiveMuxer : public Topology::Muxer
    {
    public:
        explicit LiveMuxer(const Foundation::String& extension);
        ~LiveMuxer() override;

        // The topology's name and "-" (when it has one), "mx" and the position; "mx" alone
        // once the topology is gone.
        Foundation::String muxerName() const override;

        // Points the playlist's muxer here, then appends it.
        void addPlaylist(const Foundation::AutoPtr<Playlist>& playlist);

        // The owning topology; empty when it is gone or not a live one.
        Foundation::AutoPtr<LiveTopology> topology() const;

        // "ts", "aac", "mp3", "ac3", "vtt" or "mkv".
        Foundation::String extension;
        Foundation::Vector<Foundation::AutoPtr<Playlist>> playlists;
    };

    // A media playlist fed by one live muxer.
    class Playlist : public virtual Foundation::RefCountedObjectWithDeleteEvent
    {
    public:
        Playlist();
        ~Playlist() override;

        virtual bool alternative() const = 0;
        // The muxer's name, "-pl", the position in the muxer, "-alt" for an alternative
        // rendition; "playlist" once the muxer is gone.
        virtual Foundation::String playlistName() const;

        // The non-empty codecs of the muxer's branches, in byte order.
        CodecSet codecs() const;
        // The sum of the announced rates of the muxer's branches; 0 once the muxer is gone.
        int bitrate() const;

        // Raises the peak rate measured over the segments produced so far (bits per second).
        // Called by the transcoding state from streaming threads.
        void notePeakBitrate(int bitsPerSecond);
        // The measured peak; 0 until one segment has been measured.
        int measuredPeakBitrate() const { return _measuredPeak.load(); }
        // What the master playlist announces: the measured peak once there is one, else
        // bitrate().
        int announcedBitrate() const;
        // The picture size of the muxer's video branch, when its profile knows it.
        bool resolution(int& width, int& height) const;

        Foundation::WeakPtr<LiveMuxer> muxer;

    private:
        Playlist(const Playlist&) = delete;
        Playlist& operator=(const Playlist&) = delete;

        std::atomic<int> _measuredPeak;
    };

    // A variant stream (or the single stream of an I-frame or progressive topology).
    class MainPlaylist : public Playlist
    {
    public:
        bool alternative() const override { return false; }
    };

    // A rendition inside a group: an audio rendition or the subtitle track.
    class AlternativePlaylist : public Playlist
    {
    public:
        bool alternative() const override { return true; }
    };

    // Alternative renditions offered together.
    class Group : public virtual Foundation::RefCountedObjectWithDeleteEvent
    {
    public:
        explicit Group(Topology::Stream::Type type);
        ~Group() override;

        // Appends; no back reference.
        void addPlaylist(const Foundation::AutoPtr<Playlist>& playlist);

        // "group" and the position in the topology's groups; "group" once it is gone.
        Foundation::String groupName() const;
        // The union of the playlists' codecs.
        CodecSet codecs() const;
        // The largest announced rate of the playlists; 0 without playlists.
        int bitrate() const;
        // The largest picture size of the playlists.
        bool resolution(int& width, int& height) const;

        Topology::Stream::Type type;
        Foundation::Vector<Foundation::AutoPtr<Playlist>> playlists;
        Foundation::WeakPtr<LiveTopology> topology;

    private:
        Group(const Group&) = delete;
        Group& operator=(const Group&) = delete;
    };

    // One variant of the master playlist; any group may be empty.
    class MainPlaylistDescription : public virtual Foundation::RefCountedObjectWithDeleteEvent
    {
    public:
        MainPlaylistDescription(const Foundation::AutoPtr<MainPlaylist>& playlist,
                                const Foundation::AutoPtr<Group>& audioGroup,
                                const Foundation::AutoPtr<Group>& videoGroup,
                                const Foundation::AutoPtr<Group>& subtitleGroup);
        ~MainPlaylistDescription() override;

        // The union of the playlist's, the video group's and the audio group's codecs; the
        // subtitle group counts for neither codecs nor rate.
        CodecSet codecs() const;
        // The sum of the same three announced rates.
        int bitrate() const;
        // The picture size of the playlist's video, else of the video group's.
        bool resolution(int& width, int& height) const;

        Foundation::AutoPtr<MainPlaylist> playlist;
        Foundation::AutoPtr<Group> audioGroup;
        Foundation::AutoPtr<Group> videoGroup;
        Foundation::AutoPtr<Group> subtitleGroup;
        Foundation::WeakPtr<LiveTopology> topology;

    private:
        MainPlaylistDescription(const MainPlaylistDescription&) = delete;
        MainPlaylistDescription& operator=(const MainPlaylistDescription&) = delete;
    };

    // The stream of a progressive topology.
    class SimplePlaylistDescription : public virtual Foundation::RefCountedObjectWithDeleteEvent
    {
    public:
        explicit SimplePlaylistDescription(const Foundation::AutoPtr<Playlist>& playlist);
        ~SimplePlaylistDescription() override;

        Foundation::AutoPtr<Playlist> playlist;
        Foundation::WeakPtr<LiveTopology> topology;
    };

    // An I-frame playlist of the master playlist; no builder makes one, so the list stays
    // empty.
    class IFramePlaylistDescription : public virtual Foundation::RefCountedObjectWithDeleteEvent
    {
    public:
        explicit IFramePlaylistDescription(const Foundation::AutoPtr<Playlist>& playlist);
        ~IFramePlaylistDescription() override;

        // Those of its playlist.
        CodecSet codecs() const { return playlist ? playlist->codecs() : CodecSet(); }
        int bitrate() const { return playlist ? playlist->bitrate() : 0; }

        Foundation::AutoPtr<Playlist> playlist;
        Foundation::WeakPtr<LiveTopology> topology;
    };

    typedef Foundation::Vector<Foundation::AutoPtr<Topology::Branch>> BranchList;

    LiveTopology(Type type, double segmentDuration, double duration, const Foundation::String& name);
    ~LiveTopology() override;

    // Appends to the topology the muxers, playlists, groups and variants of a regular
    // presentation for the given branches (each already on its stream): video variants,
    // audio-only variants, alternative audio renditions and the subtitle rendition. May be
    // called again on the same topology; reuses what an earlier call made for the same
    // subtitle branch. Never fails: a branch without profile counts as having no codec.
    void generate(BranchList videoBranches, BranchList audioBranches, BranchList alternativeAudioBranches,
                  Foundation::AutoPtr<Topology::Branch> subtitleBranch);

    // The first playlist of the live muxers, in order, whose name is exactly this one; empty
    // when there is none.
    Foundation::AutoPtr<Playlist> findPlaylist(const Foundation::String& playlistName) const;

    // Each points the object's topology here, then appends it.
    void addGroup(const Foundation::AutoPtr<Group>& group);
    void addMainPlaylistDescription(const Foundation::AutoPtr<MainPlaylistDescription>& description);
    void addSimplePlaylistDescription(const Foundation::AutoPtr<SimplePlaylistDescription>& description);

    Foundation::Vector<Foundation::AutoPtr<Group>> groups;
    Foundation::Vector<Foundation::AutoPtr<MainPlaylistDescription>> mainPlaylistDescriptions;
    Foundation::Vector<Foundation::AutoPtr<IFramePlaylistDescription>> iFramePlaylistDescriptions;
    Foundation::Vector<Foundation::AutoPtr<SimplePlaylistDescription>> simplePlaylistDescriptions;

    Type type;
    // Seconds of one numbered segment; 0 for a progressive topology.
    double segmentDuration;
    // Seconds of playable media.
    double duration;
    // A remainder of the duration shorter than this (seconds) is no segment of its own: it
    // joins the one before, so that no listed segment is too short to hold a frame.
    double shortestSegment;

    // The numbered segments that cover the duration; 0 when the topology has no segment length.
    int segmentCount() const;
    // Seconds of segment index: from its start to the next one's (the duration for the last),
    // 0 outside.
    double segmentLength(int index) const;
    // Where segment index begins, in seconds of the topology's media; the duration past the last.
    double segmentStart(int index) const;
    // The segment that holds the time (seconds), within 0 and the last segment; 0 without segments.
    int segmentIndexAt(double seconds) const;

    // Cuts the segments at whole picture groups of a passed-through video instead of the fixed
    // grid (SegmentBoundaries::startsAtKeyFrames, from the segment duration, duration and
    // shortest segment as they are now): key-frame times in nanoseconds, moved by offset onto
    // the topology's timeline. Called by the builder, before the topology is shared.
    void cutAtKeyFrames(const std::vector<Poco::Int64>& keyFrameTimes, Poco::Int64 offset);
    bool isCutAtKeyFrames() const { return bool(keyFrameStarts); }
    // Where the segments begin, for the stages that cut the pipeline's output.
    SegmentBoundaries boundaries() const;
    // Empty for the regular topology; "iframe", "simple" or "simple-ac3" for the others.
    Foundation::String name;
    // Where each segment begins (nanoseconds, the first 0) when they are cut at key frames;
    // empty for the fixed grid.
    std::shared_ptr<const std::vector<Poco::UInt64>> keyFrameStarts;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
