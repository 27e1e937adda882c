// JPEG compression and decoding (TurboJPEG), scaling, pixel-aspect correction and thumbnail
// scaling of packed images. Stateless: every call makes its own scaler and TurboJPEG handle, so
// any thread may call.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Foundation/Buffer.h"
#include "Server/Transcoding/Image.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class ImageUtils
{
    TAVR_DECLARE_LOGGING("transcoding.imageUtils")

public:
    // A JPEG file, 4:2:0, quality 1-100; empty for an unsupported format or when TurboJPEG
    // fails (logged).
    static Foundation::Buffer compressImageToJPG(const Image& image, int quality);
    // The decoded picture in format; a 0 x 0 image of that format when the data is no JPEG or
    // the format is not one of the four.
    static BufferImage loadJPG(const Foundation::Buffer& data, Image::Format format);
    // Throws Poco's IllegalStateException when the formats differ.
    static void scaleImage(const Image& source, Image& destination);
    // Square pixels: the height absorbs the aspect ratio n/d; maxWidth -1 for none.
    static BufferImage fixImageAspectRatio(const Image& image, int numerator, int denominator, int maxWidth);
    // At most maxWidth wide, an even height.
    static BufferImage scaleThumbnail(const Image& image, int maxWidth);
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
