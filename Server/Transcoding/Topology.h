// The graph of one transcoding job: the streams of the media file it uses, the branches that
// leave each stream (one output rendition each, with its profile) and the muxers that collect
// branches into containers. Built completely by its creator on one thread, then only read by
// the pipeline's threads. Everything is reference counted; back references are weak, so the
// graph has no strong cycle and dies with its last owner.
#pragma once

#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Subtitles/SubtitleData.h"
#include "Server/Transcoding/Profile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class Topology : public virtual Foundation::RefCountedObjectWithDeleteEvent
{
public:
    class Branch;

    // One stream of the media file, named as the media information and the decoder name it.
    class Stream : public virtual Foundation::RefCountedObjectWithDeleteEvent
    {
    public:
        // Also the kind of a live playlist group; the numbers are fixed.
        enum Type
        {
            Video = 0,
            Audio = 1,
            Subtitle = 2
        };

        explicit Stream(const Foundation::String& name);
        ~Stream() override;

        virtual Type type() const = 0;

        // Points the branch's stream here, then appends it.
        void addBranch(const Foundation::AutoPtr<Branch>& branch);

        Foundation::WeakPtr<Topology> topology;
        const Foundation::String name;
        Foundation::Vector<Foundation::AutoPtr<Branch>> branches;

    private:
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
    };

    class VideoStream : public Stream
    {
    public:
        explicit VideoStream(const Foundation::String& name) : Stream(name) {}
        Type type() const override { return Video; }
    };

    class AudioStream : public Stream
    {
    public:
        explicit AudioStream(const Foundation::String& name) : Stream(name) {}
        Type type() const override { return Audio; }
    };

    class SubtitleStream : public Stream
    {
    public:
        // The name of a stream fed from a subtitle file; no decoder pad carries it.
        static const char* const EXTERNAL_SUBTITLE_NAME; // "external_subtitle"

        // Cues loaded from a subtitle file.
        explicit SubtitleStream(const Foundation::AutoPtr<Subtitles::SubtitleData>& subtitleData);
        // A subtitle stream of the media file itself; no data.
        explicit SubtitleStream(const Foundation::String& name);

        Type type() const override { return Subtitle; }

        Foundation::AutoPtr<Subtitles::SubtitleData> subtitleData;
    };

    // One output rendition of a stream.
    class Branch : public virtual Foundation::RefCountedObjectWithDeleteEvent
    {
    public:
        // No profile.
        Branch();
        explicit Branch(const Foundation::AutoPtr<Profile>& profile);
        ~Branch() override;

        Foundation::WeakPtr<Stream> stream;
        // Empty for a subtitle render branch.
        Foundation::AutoPtr<Profile> profile;

    private:
        Branch(const Branch&) = delete;
        Branch& operator=(const Branch&) = delete;
    };

    // Burns the cues of its subtitle stream into the pictures of a video transcoding branch;
    // feeds no muxer itself.
    class SubtitleRenderBranch : public Branch
    {
    public:
        explicit SubtitleRenderBranch(const Foundation::AutoPtr<Branch>& targetBranch);

        // The pipeline stages' name for the target.
        Foundation::AutoPtr<Branch>& videoBranch() { return targetBranch; }
        const Foundation::AutoPtr<Branch>& videoBranch() const { return targetBranch; }

        // Held strongly: it stays alive even if its video stream dropped it.
        Foundation::AutoPtr<Branch> targetBranch;
    };

    // Writes the output of its branches into one container.
    class Muxer : public virtual Foundation::RefCountedObjectWithDeleteEvent
    {
    public:
        Muxer();
        ~Muxer() override;

        // "mx" and the position in the topology's muxers; "mx" alone once the topology is gone.
        virtual Foundation::String muxerName() const;

        // In the order appended; builders append directly.
        Foundation::Vector<Foundation::AutoPtr<Branch>> branches;
        Foundation::WeakPtr<Topology> topology;

    protected:
        // The first position of this muxer in owner's muxers, or -1.
        int positionIn(const Topology& owner) const;

    private:
        Muxer(const Muxer&) = delete;
        Muxer& operator=(const Muxer&) = delete;
    };

    Topology();
    ~Topology() override;

    // Points the stream's topology here, then appends it; no duplicate check.
    void addStream(const Foundation::AutoPtr<Stream>& stream);
    // Points the muxer's topology here, then appends it; no duplicate check.
    void addMuxer(const Foundation::AutoPtr<Muxer>& muxer);
    // The first stream of that name (byte for byte), or empty.
    Foundation::AutoPtr<Stream> findStream(const Foundation::String& name) const;

    Foundation::Vector<Foundation::AutoPtr<Stream>> streams;
    // A muxer's position here is part of its name.
    Foundation::Vector<Foundation::AutoPtr<Muxer>> muxers;

private:
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
