// The small branch segments: compressed video and audio passed through with fix-ups (live and
// offline), subtitles sent on as text, subtitles prepared for burning into a video branch, and
// the key-frame-only video of I-frame playlists. Each builds its whole chain in its constructor,
// on the thread on which the transcoder handles the decoder's new pads.
#pragma once

#include "Server/Transcoding/BasePipelineSegments.h"
#include "Server/Transcoding/TranscodingOptions.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class VideoPassthroughLiveSegment : public BranchPipelineSegment
{
public:
    // Needs the branch's stream in a live topology (Poco::NullPointerException otherwise).
    VideoPassthroughLiveSegment(GstBin* parent, GstPad* source, const Foundation::AutoPtr<Topology::Branch>& branch,
                                const TranscodingOptions& options);
    ~VideoPassthroughLiveSegment() override;
};

class VideoPassthroughOfflineSegment : public BranchPipelineSegment
{
public:
    VideoPassthroughOfflineSegment(GstBin* parent, GstPad* source, GstCaps* caps,
                                   const Foundation::AutoPtr<Topology::Branch>& branch,
                                   const TranscodingOptions& options);
    ~VideoPassthroughOfflineSegment() override;
};

class AudioPassthroughLiveSegment : public BranchPipelineSegment
{
public:
    AudioPassthroughLiveSegment(GstBin* parent, GstPad* source, GstCaps* caps,
                                const Foundation::AutoPtr<Topology::Branch>& branch);
    ~AudioPassthroughLiveSegment() override;
};

class AudioPassthroughOfflineSegment : public BranchPipelineSegment
{
public:
    AudioPassthroughOfflineSegment(GstBin* parent, GstPad* source, GstCaps* caps,
                                   const Foundation::AutoPtr<Topology::Branch>& branch);
    ~AudioPassthroughOfflineSegment() override;
};

class SubtitlePassthroughSegment : public BranchPipelineSegment
{
public:
    SubtitlePassthroughSegment(GstBin* parent, GstPad* source, const Foundation::AutoPtr<Topology::Branch>& branch,
                               const TranscodingOptions& options);
    ~SubtitlePassthroughSegment() override;
};

// Prepares a subtitle stream for a renderer that a video segment splices into its chain; the
// segment's srcPad stays the subtitle source pad. Lives across seeks: the transcoder connects
// each new subtitle pad of the decoder with connect.
class SubtitleRenderSegment : public BranchPipelineSegment
{
public:
    SubtitleRenderSegment(GstBin* parent, GstPad* source, const Foundation::AutoPtr<Topology::Branch>& branch,
                          const TranscodingOptions& options);
    ~SubtitleRenderSegment() override;

    void addElements(const Foundation::String& mediaType, const TranscodingOptions& options);
    void link();
    void connect(GstPad* pad);
    void disconnect();
    // The renderer's video input ("video_sink", else "video"), referenced; null without one.
    GstPad* getVideoSink();

    GstElement* renderer = nullptr;
    GstElement* transformer = nullptr;
    GstElement* inputElement = nullptr;
    bool bitmapSubtitles = false;
};

class VideoIFrameSegment : public BranchPipelineSegment
{
public:
    // Needs the branch's stream in a live topology (Poco::NullPointerException otherwise).
    VideoIFrameSegment(GstBin* parent, GstPad* source, const Foundation::AutoPtr<Topology::Branch>& branch,
                       const TranscodingOptions& options);
    ~VideoIFrameSegment() override;
};

class VideoIFramePassthroughSegment : public BranchPipelineSegment
{
public:
    VideoIFramePassthroughSegment(GstBin* parent, GstPad* source, const Foundation::AutoPtr<Topology::Branch>& branch,
                                  const TranscodingOptions& options);
    ~VideoIFramePassthroughSegment() override;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
