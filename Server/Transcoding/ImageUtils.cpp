/*
 * Turns packed pictures into JPEG data and back with TurboJPEG, and makes resized copies through a
 * scaler that lives for one call. The two functions that return a resized picture work out the
 * target size, allocate an image in the source's format and pass both to scaleImage. The JPEG
 * functions answer a TurboJPEG failure with an empty result instead of an exception.
 */
#include "Server/Transcoding/ImageUtils.h"

#include "Server/Transcoding/ImageScaler.h"

#include <Poco/Exception.h>

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

Foundation::Buffer ImageUtils::compressImageToJPG(const Image& image, int quality)
{
    const int pixelFormat = Image::formatToTurboJpegFormat(image.format());
    if (pixelFormat < 0 || !image.data() || image.width() <= 0 || image.height() <= 0)
        return Foundation::Buffer();
    tjhandle handle = tjInitCompress();
    if (!handle)
    {
        TAVR_STATIC_ERROR("JPEG compression failed: %s", tjGetErrorStr2(nullptr));
        return Foundation::Buffer();
    }
    // Starting from a null pointer, TurboJPEG allocates the output itself. That memory has to go
    // back through tjFree, also when compression fails halfway.
    unsigned char* output = nullptr;
    unsigned long size = 0;
    Foundation::Buffer result;
    if (tjCompress2(handle, image.data(), image.width(), image.stride(), image.height(), pixelFormat, &output, &size,
                    TJSAMP_420, quality, 0) == 0)
        result = Foundation::Buffer(output, output + size);
    else
        TAVR_STATIC_ERROR("JPEG compression failed: %s", tjGetErrorStr2(handle));
    if (output)
        tjFree(output);
    tjDestroy(handle);
    return result;
}

BufferImage ImageUtils::loadJPG(const Foundation::Buffer& data, Image::Format format)
{
    const int pixelFormat = Image::formatToTurboJpegFormat(format);
    if (pixelFormat < 0 || data.empty())
        return BufferImage::empty(format);
    tjhandle handle = tjInitDecompress();
    if (!handle)
        return BufferImage::empty(format);
    unsigned char* bytes = const_cast<unsigned char*>(data.data().get().data());
    int width = 0, height = 0, subsampling = 0;
    // Stays the result unless both header and pixels decode, so a partly decoded picture is not
    // returned.
    BufferImage image = BufferImage::empty(format);
    if (tjDecompressHeader2(handle, bytes, data.size(), &width, &height, &subsampling) == 0 &&
        width > 0 && height > 0)
    {
        BufferImage decoded(format, width, height);
        if (tjDecompress2(handle, bytes, data.size(), decoded.mutableData(), width, width * tjPixelSize[pixelFormat],
                          height, pixelFormat, 0) == 0)
            image = decoded;
        else
            TAVR_STATIC_ERROR("JPEG decompression failed: %s", tjGetErrorStr2(handle));
    }
    tjDestroy(handle);
    return image;
}

void ImageUtils::scaleImage(const Image& source, Image& destination)
{
    if (source.format() != destination.format())
        throw Poco::IllegalStateException("Source and destination image formats must be same");
    // The bin is built and dropped within this call. For a series of pictures of one size, keeping
    // an ImageScaler is cheaper.
    ImageScaler scaler;
    scaler.scaleImage(source, destination);
}

BufferImage ImageUtils::fixImageAspectRatio(const Image& image, int numerator, int denominator, int maxWidth)
{
    // A zero or negative part would divide by zero or give a negative height, so such a ratio
    // counts as 1/1.
    if (numerator <= 0 || denominator <= 0)
        numerator = denominator = 1;
    int width = image.width();
    if (maxWidth != -1 && width > maxWidth)
        width = maxWidth;
    // 720 x 576 with a ratio of 64/45 gives 576 * 45 / 64 = 405, so 720 x 405. The product is
    // formed in long long because it may exceed an int.
    const int height = int(static_cast<long long>(image.height()) * denominator / numerator);
    BufferImage result(image.format(), width, height);
    // An unchanged size needs no bin. If only the strides differ, the scaler does the copy, since
    // it handles padding row by row.
    if (width == image.width() && height == image.height() && result.stride() == image.stride())
    {
        if (image.data() && result.mutableData())
            std::memcpy(result.mutableData(), image.data(), size_t(image.height()) * image.stride());
    }
    else
        scaleImage(image, result);
    return result;
}

BufferImage ImageUtils::scaleThumbnail(const Image& image, int maxWidth)
{
    // Also keeps the division by the width below from dividing by zero.
    if (image.width() == 0 || image.height() == 0)
        return BufferImage(image);
    const int width = std::min(image.width(), maxWidth);
    // The height follows the width and is then rounded up to even: 1000 x 750 at most 300 wide
    // gives 225, then 226. A picture narrower than maxWidth keeps its width.
    int height = int(float(width) * float(image.height()) / float(image.width()));
    if (height % 2)
        ++height;
    BufferImage result(image.format(), width, height);
    scaleImage(image, result);
    return result;
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
