// The content hash of a media file: a SHA-1 over its length and its bytes, or for files of
// 320 KiB and more over its length, five 64 KiB samples and a tail, so that even a large film
// costs at most 384 KiB of reading. The digests are stored (caches, conversion history,
// entity tags), so the sampling never changes. Stateless; any thread may hash any file.
#pragma once

#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class ResourceHash
{
public:
    // 40 lower-case hexadecimal digits; empty when the path is not a readable regular file
    // (missing, no permission, a folder, a FIFO or a device, which have no length) or when
    // seeking or reading fails or comes up short (a file changed while it was hashed).
    static Foundation::String forFile(const Foundation::String& path);
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
