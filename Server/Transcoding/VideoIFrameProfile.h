// The video branch of an I-frame topology: an I-frame-only H.264 stream encoded from the
// decoded video, announced as "avc1.4d001f" at 1 Mbit/s. Read-only once built.
#pragma once

#include "Server/Transcoding/SimpleProfile.h"
#include "Server/Transcoding/VideoOrientation.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class VideoIFrameProfile : public SimpleProfile
{
public:
    static constexpr int BITRATE = 1000000;

    VideoIFrameProfile();

    // How the source's key frames are turned upright before they are scaled and encoded.
    VideoOrientation orientation;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
