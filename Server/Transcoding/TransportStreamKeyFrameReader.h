// Key frames of MPEG transport streams (188-byte packets and the 192-byte packets of M2TS): a walk over the
// packets of the first program, reading PES headers and the first NAL units of each video PES.
// Stateless; see KeyFrameReader.
#pragma once

#include "Server/Transcoding/KeyFrameReader.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class TransportStreamKeyFrameReader
{
public:
    // Whether the input starts with transport packets of 188 or 192 bytes.
    static bool recognizes(KeyFrameInput& input);
    static KeyFrameIndex read(KeyFrameInput& input);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
