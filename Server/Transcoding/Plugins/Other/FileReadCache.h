// The block cache's descriptor-style interface. The ints taken and returned are cache session
// ids, not system descriptors. Readers of one path opened with the same flags and mode share
// one descriptor and its cached blocks. Any thread may call these; failures are reported as
// -1 (or the open's negative result) with errno, never as exceptions.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// A session id (1 or more); or the negative result of open with its errno.
int cached_open(const char* path, int flags, int mode);

// Moves the session's position (whence SEEK_SET, SEEK_CUR, SEEK_END) and returns it;
// -1 with EBADF for an unknown id.
int64_t cached_seek(int id, int64_t offset, int whence);

// fstat of the shared descriptor; -1 with errno on failure, EBADF for an unknown id.
int cached_fstat(int id, struct stat* status);

// Bytes copied from the session's position (0 at the end of the data); -1 with errno when the
// file could not be sought or read, EBADF for an unknown id.
ssize_t cached_read(int id, void* destination, size_t count);

// Ends the session; always 0, also for an unknown id.
int cached_close(int id);

#ifdef __cplusplus
}
#endif
