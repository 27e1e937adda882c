// Packed 32-bit pixel images as the engine passes them around: the abstract Image with its four
// pixel formats, and BufferImage, a copyable image that owns its pixels in a copy-on-write
// Foundation::Buffer. Values; a BufferImage may be copied to and read on any thread, and
// copies share pixels until one of them writes.
#pragma once

#include "Server/Foundation/Buffer.h"

#include <gst/video/video.h>
#include <turbojpeg.h>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class Image
{
public:
    enum Format : int
    {
        Invalid = 0,
        RGBx = 1,
        RGBA = 2,
        BGRx = 3,
        BGRA = 4
    };

    virtual int width() const = 0;
    virtual int height() const = 0;
    // Bytes from one row to the next.
    virtual int stride() const = 0;
    virtual Format format() const = 0;
    virtual unsigned char* mutableData() = 0;
    virtual const unsigned char* data() const = 0;
    virtual ~Image() = default;

    // The four packed formats map to theirs; everything else is Invalid.
    static Format formatFromGstVideoFormat(GstVideoFormat format);
    // Invalid and unknown values give GST_VIDEO_FORMAT_UNKNOWN.
    static GstVideoFormat formatToGstVideoFormat(Format format);
    // TurboJPEG's pixel format of one of the four formats, else -1.
    static int formatToTurboJpegFormat(Format format);
    static bool isSupported(Format format);
};

class BufferImage : public Image
{
public:
    // An Invalid 0 x 0 image without pixels.
    BufferImage();
    // Zero-filled, stride 4 x width.
    BufferImage(Format format, int width, int height);
    // A packed copy of any image: the first 4 x width bytes of each source row.
    explicit BufferImage(const Image& image);
    // Shares the pixels.
    BufferImage(const BufferImage& other) = default;
    BufferImage& operator=(const BufferImage& other) = default;
    ~BufferImage() override = default;

    int width() const override { return _width; }
    int height() const override { return _height; }
    int stride() const override { return _stride; }
    Format format() const override { return _format; }
    // Makes the pixels private to this image first; null when there are none.
    unsigned char* mutableData() override;
    const unsigned char* data() const override;

    // An image of that format and size 0 x 0 without pixels.
    static BufferImage empty(Format format);

    const Foundation::Buffer& buffer() const { return _buffer; }

private:
    Format _format;
    int _width;
    int _height;
    int _stride;
    Foundation::Buffer _buffer;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
