// Bytes handed on without a copy: whoever holds the pointer keeps them alive and unchanged, so
// a reader may go on sending them after the segment they came from dropped or replaced them.
#pragma once

#include <cstddef>
#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Transcoding {

struct SharedBytes
{
    std::shared_ptr<const unsigned char> data; // null when there are none
    std::size_t size = 0;
};

} // namespace Transcoding
} // namespace Halvern
} // namespace Vantrell
