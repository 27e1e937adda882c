// The video branch of an I-frame topology: the source's H.264 key frames passed through
// unchanged, announced as "avc1.4d001f" at 1 Mbit/s. Read-only once built.
#pragma once

#include "Server/Transcoding/SimpleProfile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

class VideoIFramePassthroughProfile : public SimpleProfile
{
public:
    static constexpr int BITRATE = 1000000;

    VideoIFramePassthroughProfile();
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
