// Owns this process's shared-memory regions, carves slots for outgoing buffers out of them, and
// maps the peer's regions read-only to copy incoming buffers out. One process-wide instance
// (instance()); every operation holds one recursive mutex, so any thread may call it.
#pragma once

#include "External/Common/RegionAllocator.h"
#include "External/Common/SharedMemoryHandle.h"
#include "External/Common/SharedMemoryRegion.h"

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace External {

class SharedMemoryManager
{
public:
    // Smallest region ever made; larger ones only for requests that need them.
    static constexpr std::uint32_t MIN_REGION_SIZE = 8388608;
    static constexpr std::uint32_t REGION_OVERHEAD = 1024;

    // One region of this process with the allocator laid over it.
    class Memory
    {
    public:
        Memory(const std::string& name, std::uint32_t size);
        void* allocBuffer(std::size_t n) { return _allocator.allocate(n); }
        bool freeBuffer(void* p) { return _allocator.free(p); }
        SharedMemoryRegion& region() { return _region; }

    private:
        SharedMemoryRegion _region;
        RegionAllocator _allocator;
    };

    static SharedMemoryManager& instance();

    SharedMemoryManager();
    ~SharedMemoryManager();
    SharedMemoryManager(const SharedMemoryManager&) = delete;
    SharedMemoryManager& operator=(const SharedMemoryManager&) = delete;

    // A new slot of n bytes in one of this process's regions, making a region when none has
    // room. Throws Poco::RangeException when n + 1024 does not fit in 32 bits, and the
    // Poco::SystemException of a region that cannot be made.
    SharedMemoryHandle allocateBuffer(std::size_t n);

    // Frees the slot of one of this process's regions and empties the handle; any other handle
    // is left as it is with a warning on standard error.
    void releaseBuffer(SharedMemoryHandle& handle);

    // The writable address of a slot of this process's own, or nullptr.
    char* getData(const SharedMemoryHandle& handle);

    // The address of `length` readable bytes at the slot; a peer's region is mapped on first
    // use and kept. Throws Poco::DataFormatException for a name that is not 28 hexadecimal
    // digits and for a slot that does not lie inside the region.
    const char* getReadOnlyData(const SharedMemoryHandle& handle, std::size_t length);

    bool canWrite(const SharedMemoryHandle& handle);

    // Removes the names of the peer regions mapped so far: a peer killed without cleaning up
    // would leave them in /dev/shm for good. The mappings stay readable.
    void unlinkPeerRegions();

    // 28 lower-case hexadecimal digits from a random UUID.
    static std::string createMemoryName();

    // max((n + 1024) rounded down to a multiple of 8, 8388608).
    static std::uint32_t regionSizeFor(std::size_t n);

private:
    std::map<std::string, Poco::SharedPtr<Memory>> _own;                // by name, byte-wise
    std::map<std::string, Poco::SharedPtr<SharedMemoryRegion>> _peers;  // peers' regions, read-only
    Poco::Mutex _mutex; // guards both maps and every region's allocator
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
