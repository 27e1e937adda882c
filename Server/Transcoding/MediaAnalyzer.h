// Analyses one media file through a GStreamer pipeline of its own and answers, through a
// Future, with the file's MediaInfo and, when asked for, a preview image. Created by
// MediaAnalyzer::create and shared through AutoPtr; callers use it from their own threads.
// Its last release tears the pipeline down on a worker after one pass of the GLib main loop.
#pragma once

#include "Server/Core/LoggingTag.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/Image.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class MediaAnalyzer : public virtual Foundation::RefCountedObjectWithDeleteEvent
{
public:
    // How many buffers of each audio stream must pass before a result is sent.
    enum BitrateMode : int
    {
        BITRATE_MODE_PRECISE = 0, // 600
        BITRATE_MODE_QUICK = 1,   // 10
        BITRATE_MODE_NONE = 2     // none; without video decoding the pipeline only prerolls
    };

    class Result
    {
    public:
        // The image shares the source image's pixels.
        Result(const BufferImage& image, double time, const Foundation::AutoPtr<Model::MediaInfo>& mediaInfo);

        // Seconds: presentation time of the buffer the result was made from; 0 on an error.
        double time;
        // The analyser's own record; repeated analyses deliver the same object, updated.
        Foundation::AutoPtr<Model::MediaInfo> mediaInfo;
        // The preview, or an empty image.
        BufferImage image;
    };

    // A new analyser; nothing is built before the first analyze.
    static Foundation::AutoPtr<MediaAnalyzer> create(const Foundation::String& path, bool accurateSeek,
                                                     bool decodeVideo, Image::Format format);

    // Starts an analysis from offset seconds, or restarts one by seeking; an earlier pending
    // future ends cancelled.
    virtual Foundation::Future<Result> analyze(double offset, BitrateMode mode) = 0;
    // The caller is about to stop waiting: send a held result without the missing audio buffers.
    virtual void analyzeWillTimeOut() = 0;
    // Ends the analysis now: the future carries the held result or ends cancelled.
    virtual void cancel() = 0;
    virtual void setLoggingTag(const Logging::Tag& tag) = 0;

protected:
    ~MediaAnalyzer() override = default;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
