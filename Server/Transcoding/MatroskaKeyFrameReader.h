// Key frames of Matroska and WebM: the Cues where they list every key frame of the video track, else a walk over the
// clusters' block headers.
// Stateless; see KeyFrameReader.
#pragma once

#include "Server/Transcoding/KeyFrameReader.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class MatroskaKeyFrameReader
{
public:
    static KeyFrameIndex read(KeyFrameInput& input);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
