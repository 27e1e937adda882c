// What a "vlcvideodecoder_" element asks of the VLC decoder behind it: frames whose output
// buffers are filled, ready to be finished. The decoder reaches the element's base class through
// its delegate, which it owns. Driven from the element's streaming thread.
#pragma once

#include <gst/video/video.h>

#include <vector>

namespace Vantrell {
namespace VLC {

class VideoDecoder
{
public:
    class Delegate
    {
    public:
        virtual GstBuffer* allocateOutputBuffer() = 0;
        // The first pending frame without an output buffer, else the last pending frame; a new
        // reference, or null.
        virtual GstVideoCodecFrame* getOldestFrame() = 0;
        // The pending frames, each with a new reference.
        virtual GList* getFrames() = 0;
        // The new output state (the caller unrefs it).
        virtual GstVideoCodecState* setOutputFormat(guint width, guint height, GstVideoFormat format) = 0;
        virtual GstVideoCodecState* getOutputState() = 0;
        virtual const GstSegment* getOutputSegment() = 0;
        virtual ~Delegate() = default;
    };

    explicit VideoDecoder(Delegate* delegate) : _delegate(delegate) {}

    // frame is null at the end of the stream.
    virtual std::vector<GstVideoCodecFrame*> decodeFrame(GstVideoCodecFrame* frame) = 0;
    virtual bool matchesCaps(GstCaps* caps) = 0;
    virtual bool isValid() = 0;
    virtual void flush() = 0;
    virtual ~VideoDecoder() { delete _delegate; }

protected:
    Delegate* delegate() const { return _delegate; }

private:
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    Delegate* _delegate; // owned
};

} // namespace VLC
} // namespace Vantrell
