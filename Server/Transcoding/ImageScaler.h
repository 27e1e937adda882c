// Scales packed images through a small GStreamer bin ("videoscale" into an "appsink") that is
// kept while format and sizes stay the same, so a stream of snapshots to one size costs one
// push each. Owned by its user; one thread at a time (the bin runs on the calling thread).
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Transcoding/Image.h"

#include <gst/gst.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class ImageScalerImpl;

class ImageScaler
{
public:
    ImageScaler();
    ~ImageScaler();

    // Fills destination (its size and format say what is wanted) from source. Throws Poco's
    // IllegalStateException when the formats differ or are not packed 32-bit formats. When the
    // bin gives no picture the destination keeps its pixels.
    void scaleImage(const Image& source, Image& destination);

    // How many bins this scaler has built (the bin is rebuilt when sizes change).
    int binsBuilt() const { return _binsBuilt; }

private:
    ImageScaler(const ImageScaler&) = delete;
    ImageScaler& operator=(const ImageScaler&) = delete;

    std::unique_ptr<ImageScalerImpl> _impl;
    Image::Format _format;
    int _sourceWidth;
    int _sourceHeight;
    int _destinationWidth;
    int _destinationHeight;
    int _binsBuilt;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
