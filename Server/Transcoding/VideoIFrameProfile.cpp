#include "Server/Transcoding/VideoIFrameProfile.h"

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

VideoIFrameProfile::VideoIFrameProfile()
    : SimpleProfile("avc1.4d001f", BITRATE, false)
{
}

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
