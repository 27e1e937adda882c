// Turns paths and file URLs into bookmark blobs and blobs back into paths. This platform has
// no file-system bookmarks, so every blob it writes is the plain-path form: the byte 'p'
// followed by the path's bytes. Stateless process-wide singleton; any thread.
#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Foundation {

class BookmarkConverter
{
public:
    // The first byte of a blob in the plain-path form.
    static constexpr unsigned char PLAIN_PATH_MARK = 0x70;

    static BookmarkConverter& instance();

    // The plain-path form of path, whether it exists or not.
    Buffer filePathToBookmarkData(const String& path) const;

    // For a local file URL whose file exists, the plain-path form of its path; otherwise (a
    // malformed or non-file URL, a missing file) the empty blob.
    Buffer urlToBookmarkData(const String& url) const;

    // The path a blob leads to: the stored path of the plain-path form; the empty text for an
    // empty blob and for platform bookmark data, which cannot be resolved here.
    String pathFromBookmarkData(const Buffer& data, bool allowMounting) const;

    BookmarkConverter() {}

private:
    BookmarkConverter(const BookmarkConverter&) = delete;
    BookmarkConverter& operator=(const BookmarkConverter&) = delete;
};

} // namespace Foundation
} // namespace Vantrell
