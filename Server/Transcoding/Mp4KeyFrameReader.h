// Key frames of MP4 and QuickTime: the video track's sync-sample table with its decode times, composition offsets
// and edit list (no table: every sample is a key frame), or the fragments' run tables.
// Stateless; see KeyFrameReader.
#pragma once

#include "Server/Transcoding/KeyFrameReader.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class Mp4KeyFrameReader
{
public:
    static KeyFrameIndex read(KeyFrameInput& input);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
