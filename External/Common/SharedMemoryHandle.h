// Names one slot of a shared-memory region: the region's name and size and the slot's offset.
// A plain value: copied freely, owns nothing; usable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace External {

struct SharedMemoryHandle
{
    std::uint32_t offset = 0;
    std::string name;
    std::uint32_t size = 0;

    SharedMemoryHandle() = default;
    SharedMemoryHandle(std::uint32_t offset_, std::string name_, std::uint32_t size_)
        : offset(offset_), name(std::move(name_)), size(size_)
    {
    }

    // The region size takes no part in equality.
    bool operator==(const SharedMemoryHandle& other) const
    {
        return offset == other.offset && name == other.name;
    }
    bool operator!=(const SharedMemoryHandle& other) const { return !(*this == other); }

    bool isEmpty() const { return *this == SharedMemoryHandle(); }
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
