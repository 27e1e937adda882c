/*
 * Every call passes straight to the C library with no retry, so short reads and EINTR reach the
 * caller unchanged.
 */
#include "Server/Foundation/FileUtil.h"

#include <fcntl.h>
#include <unistd.h>

// Keeps the off_t casts below lossless: 3221225472 (3 GiB) would overflow a 32-bit off_t, which
// ends at 2147483647.
static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits wide");

namespace Vantrell {
namespace Foundation {

FILE* FileUtil::fopen(const String& path, const char* mode)
{
    // Without the leading ::, name lookup would stop at this member instead of the C function.
    return ::fopen(path.c_str(), mode);
}

int FileUtil::fseek(FILE* stream, Poco::Int64 offset, int origin)
{
    return ::fseeko(stream, static_cast<off_t>(offset), origin);
}

Poco::Int64 FileUtil::ftell(FILE* stream)
{
    return ::ftello(stream);
}

int FileUtil::open(const String& path, int flags, int mode)
{
    // mode matters only when flags create a file; umask then clears bits, so 0666 under 022 gives
    // 0644.
    return ::open(path.c_str(), flags, static_cast<mode_t>(mode));
}

Poco::Int64 FileUtil::seek(int descriptor, Poco::Int64 offset, int origin)
{
    return ::lseek(descriptor, static_cast<off_t>(offset), origin);
}

int FileUtil::fstat(int descriptor, struct stat* status)
{
    return ::fstat(descriptor, status);
}

ssize_t FileUtil::read(int descriptor, void* destination, size_t count)
{
    return ::read(descriptor, destination, count);
}

ssize_t FileUtil::readVector(int descriptor, const struct iovec* pieces, int count)
{
    return ::readv(descriptor, pieces, count);
}

int FileUtil::close(int descriptor)
{
    return ::close(descriptor);
}

} // namespace Foundation
} // namespace Vantrell
