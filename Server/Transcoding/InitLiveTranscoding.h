// The set-up of one live session: checks that the file can be played, closes the client's
// earlier sessions, builds the session's topologies (regular HLS, I-frame, progressive) and
// registers the new session with the manager. Made for one call on the requesting thread and
// dropped afterwards; logs under its own "live" tag, whose id comes from a process-wide counter.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/LiveTopology.h"
#include "Server/Transcoding/TranscodingManagerImpl.h"
#include "Server/Transcoding/TranscodingService.h"

#include <Poco/Types.h>

#include <functional>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class TranscodingManagerImpl::InitLiveTranscoding
{
    TAVR_DECLARE_LOGGING_OWN_TAG("transcoding.manager")

public:
    typedef TranscodingService::InitRequest InitRequest;

    // Keeps the tag's name; the id is the next of the process-wide counter (1, 2, 3, …).
    explicit InitLiveTranscoding(const Logging::Tag& tag);

    Logging::Tag tavr_getLoggingTag() const { return tag; }

    // Sets up and registers the session. mediaInfo may be empty: it is then looked up. Every
    // failure, thrown ones included, comes back in the response's error alone.
    TranscodingService::Response initLiveTranscoding(TranscodingManagerImpl& manager, const InitRequest& request,
                                                     Foundation::AutoPtr<Model::MediaInfo> mediaInfo);

    // The regular topology: video variants, audio-only variants, alternative renditions,
    // subtitles as WebVTT or burned in, the surround rendition and the cellular variant. Never
    // empty, but without any variant when the request fits none of the file's streams. A file
    // without video offers the audio meant to go with the video as audio-only variants.
    // The key frames of the video a session passes through: their running times (the index's,
    // Model::MediaInfo::keyFrameTimes) and where the pipeline's stream time of the video starts
    // against them (StreamTimeOrigin).
    struct KeyFrames
    {
        KeyFrames() : origin(0) {}
        std::vector<Poco::Int64> times;
        Poco::Int64 origin;
    };

    // A passed-through video is cut at its key frames: those given, else those the media
    // information holds; on the fixed grid without any.
    Foundation::AutoPtr<LiveTopology> createRegularTopology(const InitRequest& request,
                                                            const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo,
                                                            const KeyFrames& keyFrames = KeyFrames());

    // How long the set-up waits for the key frames of a video it would pass through.
    static constexpr long KEY_FRAME_WAIT_MS = 3000;
    // How long it waits for the demuxer's first segment of that video: the first demuxer a
    // process opens loads every type finder, which on a busy machine takes seconds.
    static constexpr long STREAM_ORIGIN_WAIT_MS = 5000;
    // The preset a video that was to be passed through is transcoded with when its key frames
    // cannot be had.
    static constexpr const char* STAND_IN_VIDEO_PROFILE = "variable-1080p";
    // The request to build the session from, and the key frames of its passed-through video:
    // the request itself with the key frames (the indexer asked, waiting up to
    // KEY_FRAME_WAIT_MS) and their origin, or, when they cannot be had, the request with the
    // video transcoded.
    InitRequest withKeyFrames(const InitRequest& request, const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo,
                              KeyFrames& keyFrames);

    // The key-frame topology "iframe"; without video it holds no stream and no muxer.
    Foundation::AutoPtr<LiveTopology> createIFrameTopology(const InitRequest& request,
                                                           const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo);

    // The progressive topology "simple" (or "simple-ac3" with surround audio); empty when the
    // request or the file does not allow one.
    Foundation::AutoPtr<LiveTopology> createSimpleTopology(const InitRequest& request,
                                                           const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo,
                                                           bool ac3);

    // True when the file's stream of the subtitle stream's name is a DVD or PGS picture
    // subtitle.
    bool isPictureSubtitle(const Foundation::AutoPtr<Topology::Stream>& subtitleStream,
                           const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo) const;

    const Logging::Tag tag;

    // Whether an AC-3 encoder can be created; GStreamer is asked unless replaced.
    std::function<bool()> ac3EncoderAvailable;
    // Where the set-up gets the key frames: path, media information, time-out in milliseconds.
    std::function<std::vector<Poco::Int64>(const Foundation::String&, const Foundation::AutoPtr<Model::MediaInfo>&,
                                           long)>
        keyFrameIndex;
    // Where it learns the origin of a file's stream time (StreamTimeOrigin): path, time-out, the
    // origin read; false when it could not be read.
    std::function<bool(const Foundation::String&, long, Poco::Int64&)> streamTimeOrigin;

private:
    // The subtitle stream the reference names (from a file or the media file), not yet added
    // to the topology; empty when there is none.
    Foundation::AutoPtr<Topology::SubtitleStream> makeSubtitleStream(const InitRequest& request, bool log);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
