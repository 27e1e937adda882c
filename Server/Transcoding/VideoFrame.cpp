/*
 * Reads a GStreamer sample's picture through a mapping whose success is recorded in one flag,
 * _mapped. The constructor sets it, and the other functions depend on it and give neutral values
 * when there is no mapping. The nested image keeps no sizes or pixels of its own but reads the
 * owning frame's state on each call.
 */
#include "Server/Transcoding/VideoFrame.h"

#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

VideoFrame::VideoFrame(GstSample* sample)
    : _mapped(false), _image(*this)
{
    // The early returns below leave the frame unmapped, yet info() hands out part of it
    // regardless, so it must hold defined bytes.
    std::memset(&_frame, 0, sizeof(_frame));
    GstBuffer* buffer = sample ? gst_sample_get_buffer(sample) : nullptr;
    GstCaps* caps = sample ? gst_sample_get_caps(sample) : nullptr;
    if (!buffer || !caps)
        return;
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps))
        return;
    _mapped = gst_video_frame_map(&_frame, &info, buffer, GST_MAP_READ);
}

VideoFrame::~VideoFrame()
{
    if (_mapped)
        gst_video_frame_unmap(&_frame);
}

GstVideoFormat VideoFrame::videoFormat() const
{
    return _mapped ? GST_VIDEO_FRAME_FORMAT(&_frame) : GST_VIDEO_FORMAT_UNKNOWN;
}

int VideoFrame::aspectNumerator() const
{
    // Both functions check both terms so that the pair falls back together: 0/11 reads as 1/1, not
    // as 1/11.
    if (!_mapped || GST_VIDEO_INFO_PAR_N(&_frame.info) < 1 || GST_VIDEO_INFO_PAR_D(&_frame.info) < 1)
        return 1;
    return GST_VIDEO_INFO_PAR_N(&_frame.info);
}

int VideoFrame::aspectDenominator() const
{
    if (!_mapped || GST_VIDEO_INFO_PAR_N(&_frame.info) < 1 || GST_VIDEO_INFO_PAR_D(&_frame.info) < 1)
        return 1;
    return GST_VIDEO_INFO_PAR_D(&_frame.info);
}

GstBuffer* VideoFrame::buffer() const
{
    return _mapped ? _frame.buffer : nullptr;
}

int VideoFrame::VideoFrameImage::width() const
{
    return _frame._mapped ? GST_VIDEO_FRAME_WIDTH(&_frame._frame) : 0;
}

int VideoFrame::VideoFrameImage::height() const
{
    return _frame._mapped ? GST_VIDEO_FRAME_HEIGHT(&_frame._frame) : 0;
}

int VideoFrame::VideoFrameImage::stride() const
{
    // Bytes per row of plane 0, the plane mutableData() points at; a planar format's chroma planes
    // have their own strides.
    return _frame._mapped ? GST_VIDEO_FRAME_PLANE_STRIDE(&_frame._frame, 0) : 0;
}

Image::Format VideoFrame::VideoFrameImage::format() const
{
    return formatFromGstVideoFormat(_frame.videoFormat());
}

unsigned char* VideoFrame::VideoFrameImage::mutableData()
{
    if (!_frame._mapped)
        return nullptr;
    // GStreamer's mapped plane pointer already includes the plane offset.
    return static_cast<unsigned char*>(_frame._frame.data[0]);
}

const unsigned char* VideoFrame::VideoFrameImage::data() const
{
    // The cast only shares the null check; mutableData() changes nothing in the object.
    return const_cast<VideoFrameImage*>(this)->mutableData();
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
