/*
 * Translates the four packed pixel formats to GStreamer's and TurboJPEG's and stores pixels in a
 * Foundation::Buffer. BufferImage keeps its rows packed at four bytes a pixel, and its copying
 * constructor brings images of any stride into that form.
 */
#include "Server/Transcoding/Image.h"

#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

Image::Format Image::formatFromGstVideoFormat(GstVideoFormat format)
{
    switch (format)
    {
    case GST_VIDEO_FORMAT_RGBx:
        return RGBx;
    case GST_VIDEO_FORMAT_RGBA:
        return RGBA;
    case GST_VIDEO_FORMAT_BGRx:
        return BGRx;
    case GST_VIDEO_FORMAT_BGRA:
        return BGRA;
    default:
        return Invalid;
    }
}

GstVideoFormat Image::formatToGstVideoFormat(Format format)
{
    switch (format)
    {
    case RGBx:
        return GST_VIDEO_FORMAT_RGBx;
    case RGBA:
        return GST_VIDEO_FORMAT_RGBA;
    case BGRx:
        return GST_VIDEO_FORMAT_BGRx;
    case BGRA:
        return GST_VIDEO_FORMAT_BGRA;
    default:
        return GST_VIDEO_FORMAT_UNKNOWN;
    }
}

int Image::formatToTurboJpegFormat(Format format)
{
    switch (format)
    {
    case RGBx:
        return TJPF_RGBX;
    case RGBA:
        return TJPF_RGBA;
    case BGRx:
        return TJPF_BGRX;
    case BGRA:
        return TJPF_BGRA;
    default:
        // 0 can't mean failure here, because it is TurboJPEG's TJPF_RGB.
        return -1;
    }
}

bool Image::isSupported(Format format)
{
    // Relies on the four formats being numbered without gaps from RGBx to BGRA.
    return format >= RGBx && format <= BGRA;
}

BufferImage::BufferImage()
    : _format(Invalid), _width(0), _height(0), _stride(0)
{
}

// Negative sizes become 0. _stride reads _width, and _buffer reads _stride and _height, so the
// fields must stay declared in this order. 640 x 480 gives a stride of 2560 and 1228800 bytes.
BufferImage::BufferImage(Format format, int width, int height)
    : _format(format), _width(width < 0 ? 0 : width), _height(height < 0 ? 0 : height), _stride(4 * _width),
      _buffer(_stride * _height)
{
}

BufferImage::BufferImage(const Image& image)
    : BufferImage(image.format(), image.width(), image.height())
{
    const unsigned char* source = image.data();
    if (!source || _buffer.empty())
        return;
    unsigned char* target = _buffer.mutableData().get().data();
    // Row by row, because the source may pad its rows: at width 100 and stride 512, 400 bytes are
    // copied and 112 skipped.
    for (int row = 0; row < _height; ++row)
        std::memcpy(target + size_t(row) * _stride, source + size_t(row) * image.stride(), size_t(_stride));
}

unsigned char* BufferImage::mutableData()
{
    // An empty buffer has no first byte to point to, so callers must expect null.
    if (_buffer.empty())
        return nullptr;
    return _buffer.mutableData().get().data();
}

const unsigned char* BufferImage::data() const
{
    if (_buffer.empty())
        return nullptr;
    return _buffer.data().get().data();
}

BufferImage BufferImage::empty(Format format)
{
    BufferImage image;
    image._format = format;
    return image;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
