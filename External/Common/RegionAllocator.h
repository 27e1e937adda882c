// A first-fit allocator whose whole bookkeeping lives inside the memory it manages, so a
// shared-memory region carries its own free list. Owned by one region; not thread-safe (the
// shared-memory manager's mutex serialises every call).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Vantrell {
namespace Halvern {
namespace External {

class RegionAllocator
{
public:
    // Fixed bookkeeping of a region plus the worst-case cost of one slot: a region of
    // n + MAX_OVERHEAD bytes always holds a slot of n bytes.
    static constexpr std::size_t MAX_OVERHEAD = 96;
    static constexpr std::size_t ALIGNMENT = 16;

    // Lays a fresh free list over [base, base + size). base must be 16-byte aligned;
    // throws Poco::InvalidArgumentException for a region too small to hold one slot.
    RegionAllocator(void* base, std::size_t size);

    // A 16-byte aligned slot of at least n bytes, or nullptr when no free block is large enough.
    void* allocate(std::size_t n);

    // Gives a slot back, merging it with free neighbours. Returns false (and changes nothing)
    // for an address that is not a slot in use of this region.
    bool free(void* p);

    // Number of free blocks and payload bytes of the largest one (for checks of fragmentation).
    std::size_t freeBlocks() const;
    std::size_t largestFree() const;

private:
    std::uint64_t& word(std::uint64_t offset) const;
    void unlink(std::uint64_t block);
    void pushFront(std::uint64_t block);
    void setTags(std::uint64_t block, std::uint64_t size, bool used);

    unsigned char* _base;
    std::uint64_t _size;
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
