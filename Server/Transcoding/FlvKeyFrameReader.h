// Key frames of FLV: the "keyframes" object of onMetaData (times and file positions) where it is sound, else a
// walk over the tag headers' frame types.
// Stateless; see KeyFrameReader.
#pragma once

#include "Server/Transcoding/KeyFrameReader.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class FlvKeyFrameReader
{
public:
    static KeyFrameIndex read(KeyFrameInput& input);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
