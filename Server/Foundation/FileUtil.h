// Thin wrappers over the C library's file calls with 64-bit offsets, taking paths as String.
// Stateless; callable from any thread. Results and errno are those of the wrapped call.
#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Types.h>

#include <cstddef>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace Vantrell {
namespace Foundation {

class FileUtil
{
public:
    // fopen of the path's bytes; null with errno on failure.
    static FILE* fopen(const String& path, const char* mode);

    // fseeko; 0, or -1 with errno.
    static int fseek(FILE* stream, Poco::Int64 offset, int origin);

    // ftello; the position, or -1 with errno.
    static Poco::Int64 ftell(FILE* stream);

    // open of the path's bytes; the descriptor, or -1 with errno.
    static int open(const String& path, int flags, int mode);

    // lseek; the new offset, or -1 with errno.
    static Poco::Int64 seek(int descriptor, Poco::Int64 offset, int origin);

    // fstat; 0, or -1 with errno.
    static int fstat(int descriptor, struct stat* status);

    // read; the bytes read (0 at the end of the file), or -1 with errno.
    static ssize_t read(int descriptor, void* destination, size_t count);

    // readv; the bytes read into the pieces in order, or -1 with errno.
    static ssize_t readVector(int descriptor, const struct iovec* pieces, int count);

    // close; 0, or -1 with errno.
    static int close(int descriptor);
};

} // namespace Foundation
} // namespace Vantrell
