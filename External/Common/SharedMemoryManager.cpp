/*
 * Hands out buffer slots in shared memory and resolves handles back to addresses. Allocation tries
 * the regions this process made, then makes a new one; the handle carries a region name and an
 * offset, not a pointer, because each process maps the region at its own address. On the receiving
 * side a handle is checked first and then turned into an address in a cached read-only mapping.
 */
#include "External/Common/SharedMemoryManager.h"

#include <Poco/Exception.h>
#include <Poco/SingletonHolder.h>
#include <Poco/UUIDGenerator.h>

#include <cstdio>
#include <limits>

#include <sys/mman.h>

namespace Vantrell {
namespace Halvern {
namespace External {

namespace {

constexpr std::size_t NAME_LENGTH = 28;

// Runs before a peer's name becomes part of a shm_open path; a slash or a capital digit such as
// 'A' fails it.
bool isRegionName(const std::string& name)
{
    if (name.size() != NAME_LENGTH)
        return false;
    for (char c : name)
    {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t regionSize)
{
    // Subtracting avoids the wrap that offset + length could suffer. With a region of 100, offset
    // 90 and length 20, 20 <= 10 is false; the first test keeps the subtraction from wrapping
    // below zero.
    return offset <= regionSize && length <= regionSize - offset;
}

} // namespace

// The allocator writes its bookkeeping into the mapping, so _region must stay declared before
// _allocator. The page alignment of mmap meets the allocator's 16-byte requirement.
SharedMemoryManager::Memory::Memory(const std::string& name, std::uint32_t size)
    : _region(name, size, SharedMemoryRegion::Mode::CreateExclusive),
      _allocator(_region.begin(), _region.size())
{
}

SharedMemoryManager& SharedMemoryManager::instance()
{
    static Poco::SingletonHolder<SharedMemoryManager> holder;
    return *holder.get();
}

SharedMemoryManager::SharedMemoryManager() = default;

SharedMemoryManager::~SharedMemoryManager() = default;

std::string SharedMemoryManager::createMemoryName()
{
    // A random UUID rather than a time-based one: the name must not be guessable by another
    // local user, who could otherwise create it first in the shared folder.
    const std::string text = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    std::string name;
    name.reserve(NAME_LENGTH);
    for (char c : text)
    {
        // The text has 32 digits and 4 dashes; the first 28 digits are kept.
        if (c == '-')
            continue;
        name += c;
        if (name.size() == NAME_LENGTH)
            break;
    }
    return name;
}

std::uint32_t SharedMemoryManager::regionSizeFor(std::size_t n)
{
    // Rounding down can lose 7 bytes, which the added 1024 covers along with the allocator's 96: n
    // = 10000005 gives 10001029, rounded to 10001024, still 1019 above n. For n = 1000 the minimum
    // wins.
    const std::uint32_t wanted = static_cast<std::uint32_t>((n + REGION_OVERHEAD) & ~std::size_t(7));
    return std::max(wanted, MIN_REGION_SIZE);
}

SharedMemoryHandle SharedMemoryManager::allocateBuffer(std::size_t n)
{
    if (n > std::numeric_limits<std::uint32_t>::max() - REGION_OVERHEAD)
        throw Poco::RangeException("Buffer too large for a shared memory region");

    Poco::Mutex::ScopedLock lock(_mutex);
    for (auto& entry : _own)
    {
        if (void* p = entry.second->allocBuffer(n))
        {
            SharedMemoryRegion& region = entry.second->region();
            return SharedMemoryHandle(static_cast<std::uint32_t>(static_cast<char*>(p) - region.begin()),
                                      entry.first, static_cast<std::uint32_t>(region.size()));
        }
    }

    const std::string name = createMemoryName();
    Poco::SharedPtr<Memory> memory = new Memory(name, regionSizeFor(n));
    void* p = memory->allocBuffer(n);
    if (!p)
        throw Poco::OutOfMemoryException("Shared memory region cannot hold the buffer", name);
    // Registered only once the slot exists; if an exception leaves earlier, the SharedPtr destroys
    // the region and its name goes with it.
    _own[name] = memory;
    SharedMemoryRegion& region = memory->region();
    return SharedMemoryHandle(static_cast<std::uint32_t>(static_cast<char*>(p) - region.begin()), name,
                              static_cast<std::uint32_t>(region.size()));
}

void SharedMemoryManager::releaseBuffer(SharedMemoryHandle& handle)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _own.find(handle.name);
    if (it == _own.end())
    {
        std::fprintf(stderr,
                     "WARNING! Trying to free buffer that don't belong to this SharedMemoryManager (%s)\n",
                     handle.name.c_str());
        return;
    }
    SharedMemoryRegion& region = it->second->region();
    if (handle.offset < region.size())
        it->second->freeBuffer(region.begin() + handle.offset);
    // Emptying the handle makes a second release through it end at the warning, not free a slot
    // that may have a new user. The region stays in _own for later buffers.
    handle = SharedMemoryHandle();
}

char* SharedMemoryManager::getData(const SharedMemoryHandle& handle)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    auto it = _own.find(handle.name);
    if (it == _own.end())
        return nullptr;
    return it->second->region().begin() + handle.offset;
}

const char* SharedMemoryManager::getReadOnlyData(const SharedMemoryHandle& handle, std::size_t length)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    if (!isRegionName(handle.name))
        throw Poco::DataFormatException("Invalid shared memory region name", handle.name);

    auto own = _own.find(handle.name);
    if (own != _own.end())
    {
        SharedMemoryRegion& region = own->second->region();
        if (!inside(handle.offset, length, region.size()))
            throw Poco::DataFormatException("Shared memory slot outside its region", handle.name);
        return region.begin() + handle.offset;
    }

    auto peer = _peers.find(handle.name);
    if (peer == _peers.end())
    {
        Poco::SharedPtr<SharedMemoryRegion> region =
            new SharedMemoryRegion(handle.name, 0, SharedMemoryRegion::Mode::OpenReadOnly);
        // Added only after the mapping succeeded, so a failed open is tried again on the next
        // call.
        peer = _peers.emplace(handle.name, region).first;
    }
    // The mapping has the object's real size, whatever the handle claims.
    if (!inside(handle.offset, length, peer->second->size()))
        throw Poco::DataFormatException("Shared memory slot outside its region", handle.name);
    return peer->second->begin() + handle.offset;
}

void SharedMemoryManager::unlinkPeerRegions()
{
    Poco::Mutex::ScopedLock lock(_mutex);
    // Failures are ignored, as a peer may have removed its name already. The entries stay in
    // _peers, so known handles still resolve.
    for (const auto& peer : _peers)
        ::shm_unlink(("/" + peer.first).c_str());
}

bool SharedMemoryManager::canWrite(const SharedMemoryHandle& handle)
{
    Poco::Mutex::ScopedLock lock(_mutex);
    return _own.find(handle.name) != _own.end();
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
