// One named POSIX shared-memory object mapped into this process: either created here
// (exclusively, owner-only, unlinked again on destruction) or a peer's object mapped read-only
// with its real size. Owned by the shared-memory manager; used under its mutex.
#pragma once

#include <cstddef>
#include <string>

namespace Vantrell {
namespace Halvern {
namespace External {

class SharedMemoryRegion
{
public:
    enum class Mode
    {
        CreateExclusive, // O_CREAT | O_EXCL | O_RDWR, mode 0600, sized and mapped read-write
        OpenReadOnly     // the existing object, mapped read-only with the size it really has
    };

    // Throws Poco::SystemException with "Cannot create shared memory object",
    // "Cannot resize shared memory object" or "Cannot map file into shared memory".
    // size is used only by CreateExclusive.
    SharedMemoryRegion(const std::string& name, std::size_t size, Mode mode);
    ~SharedMemoryRegion();

    SharedMemoryRegion(const SharedMemoryRegion&) = delete;
    SharedMemoryRegion& operator=(const SharedMemoryRegion&) = delete;

    char* begin() const { return _address; }
    char* end() const { return _address + _size; }
    std::size_t size() const { return _size; }
    const std::string& name() const { return _name; }

private:
    std::string _name;
    std::string _path; // "/" + name, as shm_open wants it
    std::size_t _size = 0;
    char* _address = nullptr;
    bool _owner;
};

} // namespace External
} // namespace Halvern
} // namespace Vantrell
