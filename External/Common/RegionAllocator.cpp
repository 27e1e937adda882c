#include "External/Common/RegionAllocator.h"

#include <Poco/Exception.h>

#include <algorithm>

namespace Vantrell {
namespace Halvern {
namespace External {

// Layout, as offsets from the region's first byte:
//   0  magic, 8 region size, 16 first free block (0: none), 24 unused
//   32 prologue tag (a used block of size 0, so the first block never merges backwards)
//   40 first block; blocks follow each other up to the epilogue tag (used, size 0).
// A block starts with a tag (size | used bit) and ends with the same tag; its payload starts
// 8 bytes in, which keeps every payload 16-byte aligned. A free block keeps the offsets of the
// next and previous free blocks in its first two payload words.
namespace {

constexpr std::uint64_t MAGIC = 0x5245474e414c4c43ull;
constexpr std::uint64_t USED = 1;
constexpr std::uint64_t FREE_HEAD = 16;
constexpr std::uint64_t PROLOGUE = 32;
constexpr std::uint64_t FIRST_BLOCK = 40;
constexpr std::uint64_t TAGS = 16;
constexpr std::uint64_t MIN_BLOCK = 32;

std::uint64_t roundUp16(std::uint64_t v)
{
    return (v + 15) & ~std::uint64_t(15);
}

} // namespace

RegionAllocator::RegionAllocator(void* base, std::size_t size)
    : _base(static_cast<unsigned char*>(base)), _size(size)
{
    if (!base || reinterpret_cast<std::uintptr_t>(base) % ALIGNMENT != 0)
        throw Poco::InvalidArgumentException("Region base must be 16-byte aligned");
    if (size < FIRST_BLOCK + MIN_BLOCK + 8)
        throw Poco::InvalidArgumentException("Region too small");

    const std::uint64_t blockSize = (_size - 8 - FIRST_BLOCK) & ~std::uint64_t(15);
    word(0) = MAGIC;
    word(8) = _size;
    word(24) = 0;
    word(PROLOGUE) = USED;
    word(FIRST_BLOCK + blockSize) = USED; // epilogue
    word(FREE_HEAD) = 0;
    setTags(FIRST_BLOCK, blockSize, false);
    pushFront(FIRST_BLOCK);
}

std::uint64_t& RegionAllocator::word(std::uint64_t offset) const
{
    return *reinterpret_cast<std::uint64_t*>(_base + offset);
}

void RegionAllocator::setTags(std::uint64_t block, std::uint64_t size, bool used)
{
    const std::uint64_t tag = size | (used ? USED : 0);
    word(block) = tag;
    word(block + size - 8) = tag;
}

void RegionAllocator::pushFront(std::uint64_t block)
{
    const std::uint64_t head = word(FREE_HEAD);
    word(block + 8) = head;
    word(block + 16) = 0;
    if (head)
        word(head + 16) = block;
    word(FREE_HEAD) = block;
}

void RegionAllocator::unlink(std::uint64_t block)
{
    const std::uint64_t next = word(block + 8);
    const std::uint64_t prev = word(block + 16);
    if (prev)
        word(prev + 8) = next;
    else
        word(FREE_HEAD) = next;
    if (next)
        word(next + 16) = prev;
}

void* RegionAllocator::allocate(std::size_t n)
{
    if (n > _size)
        return nullptr;
    const std::uint64_t need = roundUp16(std::max<std::uint64_t>(n, 16) + TAGS);
    for (std::uint64_t block = word(FREE_HEAD); block; block = word(block + 8))
    {
        const std::uint64_t size = word(block) & ~USED;
        if (size < need)
            continue;
        unlink(block);
        if (size - need >= MIN_BLOCK)
        {
            setTags(block, need, true);
            setTags(block + need, size - need, false);
            pushFront(block + need);
        }
        else
        {
            setTags(block, size, true);
        }
        return _base + block + 8;
    }
    return nullptr;
}

bool RegionAllocator::free(void* p)
{
    const auto* bytes = static_cast<unsigned char*>(p);
    if (bytes < _base + FIRST_BLOCK + 8 || bytes >= _base + _size)
        return false;
    std::uint64_t block = static_cast<std::uint64_t>(bytes - _base) - 8;
    if ((block + 8) % ALIGNMENT != 0)
        return false;
    const std::uint64_t tag = word(block);
    std::uint64_t size = tag & ~USED;
    if (!(tag & USED) || size < MIN_BLOCK || size % 16 != 0 || block + size > _size - 8
        || word(block + size - 8) != tag)
        return false;

    const std::uint64_t nextTag = word(block + size);
    if (!(nextTag & USED))
    {
        unlink(block + size);
        size += nextTag;
    }
    const std::uint64_t prevTag = word(block - 8);
    if (!(prevTag & USED))
    {
        block -= prevTag;
        unlink(block);
        size += prevTag;
    }
    setTags(block, size, false);
    pushFront(block);
    return true;
}

std::size_t RegionAllocator::freeBlocks() const
{
    std::size_t count = 0;
    for (std::uint64_t block = word(FREE_HEAD); block; block = word(block + 8))
        ++count;
    return count;
}

std::size_t RegionAllocator::largestFree() const
{
    std::uint64_t largest = 0;
    for (std::uint64_t block = word(FREE_HEAD); block; block = word(block + 8))
        largest = std::max(largest, (word(block) & ~USED) - TAGS);
    return static_cast<std::size_t>(largest);
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
