// A remembered file or folder: its bookmark blob (stored by callers with their own records)
// and a fallback path for when the blob leads nowhere. A copyable value; copies share the
// blob's bytes.
#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Foundation {

class Bookmark
{
public:
    Bookmark(const Buffer& data, const String& fallbackPath);

    static Bookmark withPath(const String& path, const String& fallbackPath);
    static Bookmark withURL(const String& url, const String& fallbackPath);

    // Where the blob leads now; the fallback path when it leads nowhere.
    String resolvePath(bool allowMounting) const;

    const Buffer& data() const { return _data; }
    const String& fallbackPath() const { return _fallbackPath; }

private:
    Buffer _data;
    String _fallbackPath;
};

} // namespace Foundation
} // namespace Vantrell
