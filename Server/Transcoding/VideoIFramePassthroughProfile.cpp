#include "Server/Transcoding/VideoIFramePassthroughProfile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

VideoIFramePassthroughProfile::VideoIFramePassthroughProfile()
    : SimpleProfile("avc1.4d001f", BITRATE, true)
{
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
