// Key frames of AVI: the OpenDML index or idx1 of the video stream, else a walk over its chunks (H.264 only,
// whose access units tell key frames apart).
// Stateless; see KeyFrameReader.
#pragma once

#include "Server/Transcoding/KeyFrameReader.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class AviKeyFrameReader
{
public:
    static KeyFrameIndex read(KeyFrameInput& input);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
