/*
 * Creates or opens a named shared-memory object and keeps it mapped for the lifetime of the
 * instance. The constructor gets a descriptor, settles the size, maps and closes the descriptor;
 * since no destructor runs after a throwing constructor, a failing step has to clean up what came
 * before it.
 */
#include "External/Common/SharedMemoryRegion.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace External {

SharedMemoryRegion::SharedMemoryRegion(const std::string& name, std::size_t size, Mode mode)
    : _name(name), _path("/" + name), _owner(mode == Mode::CreateExclusive)
{
    // O_EXCL makes creation fail on a name that already exists, so an owner never adopts another's
    // object.
    const int flags = _owner ? (O_CREAT | O_EXCL | O_RDWR) : O_RDONLY;
    const int fd = ::shm_open(_path.c_str(), flags, S_IRUSR | S_IWUSR);
    if (fd == -1)
        throw Poco::SystemException("Cannot create shared memory object", _path);

    if (_owner)
    {
        // The umask cannot widen 0600, but make the mode explicit all the same.
        if (::fchmod(fd, S_IRUSR | S_IWUSR) == -1 || ::ftruncate(fd, static_cast<off_t>(size)) == -1)
        {
            ::close(fd);
            ::shm_unlink(_path.c_str());
            throw Poco::SystemException("Cannot resize shared memory object", _path);
        }
        _size = size;
    }
    else
    {
        struct stat st;
        // An object whose creator has not yet reached ftruncate shows size 0, and mmap refuses a
        // length of 0.
        if (::fstat(fd, &st) == -1 || st.st_size <= 0)
        {
            ::close(fd);
            throw Poco::SystemException("Cannot map file into shared memory", _path);
        }
        _size = static_cast<std::size_t>(st.st_size);
    }

    const int prot = _owner ? (PROT_READ | PROT_WRITE) : PROT_READ;
    // The mapping keeps the object alive by itself, so the descriptor is closed whether or not
    // mmap succeeded.
    void* addr = ::mmap(nullptr, _size, prot, MAP_SHARED, fd, 0);
    ::close(fd);
    if (addr == MAP_FAILED)
    {
        if (_owner)
            ::shm_unlink(_path.c_str());
        throw Poco::SystemException("Cannot map file into shared memory", _path);
    }
    _address = static_cast<char*>(addr);
}

SharedMemoryRegion::~SharedMemoryRegion()
{
    ::munmap(_address, _size);
    if (_owner)
        ::shm_unlink(_path.c_str());
}

} // namespace External
} // namespace Halvern
} // namespace Vantrell
