// A read view of one decoded GStreamer video sample as an Image: maps the sample's buffer on
// construction and unmaps it on destruction, without copying pixels and without a reference
// on the sample (which must outlive the view). A scope object for the thread that holds the
// sample.
#pragma once

#include "Server/Transcoding/Image.h"

#include <gst/gst.h>
#include <gst/video/video.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class VideoFrame
{
public:
    class VideoFrameImage : public Image
    {
    public:
        explicit VideoFrameImage(VideoFrame& frame) : _frame(frame) {}
        int width() const override;
        int height() const override;
        int stride() const override;
        Format format() const override;
        unsigned char* mutableData() override;
        const unsigned char* data() const override;

    private:
        VideoFrame& _frame;
    };

    explicit VideoFrame(GstSample* sample);
    ~VideoFrame();

    // False when the sample had no buffer or caps, or could not be mapped; the image is then
    // an Invalid 0 x 0 image without pixels.
    bool isMapped() const { return _mapped; }
    Image& image() { return _image; }
    const GstVideoInfo& info() const { return _frame.info; }
    GstVideoFormat videoFormat() const;
    // The pixel aspect ratio; a numerator below 1 counts as 1/1.
    int aspectNumerator() const;
    int aspectDenominator() const;
    GstBuffer* buffer() const;

private:
    VideoFrame(const VideoFrame&) = delete;
    VideoFrame& operator=(const VideoFrame&) = delete;

    GstVideoFrame _frame;
    bool _mapped;
    VideoFrameImage _image;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
