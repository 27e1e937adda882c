/*
 * Builds bookmarks from paths or URLs and resolves them again, leaving the blob format to the
 * shared BookmarkConverter.
 */
#include "Server/Foundation/Bookmark.h"

#include "Server/Foundation/BookmarkConverter.h"

namespace Vantrell {
namespace Foundation {

Bookmark::Bookmark(const Buffer& data, const String& fallbackPath)
    : _data(data)
    , _fallbackPath(fallbackPath)
{
}

Bookmark Bookmark::withPath(const String& path, const String& fallbackPath)
{
    return Bookmark(BookmarkConverter::instance().filePathToBookmarkData(path), fallbackPath);
}

Bookmark Bookmark::withURL(const String& url, const String& fallbackPath)
{
    // A URL the converter rejects gives an empty blob, so such a bookmark resolves to its fallback
    // path.
    return Bookmark(BookmarkConverter::instance().urlToBookmarkData(url), fallbackPath);
}

String Bookmark::resolvePath(bool allowMounting) const
{
    // The converter does not check that a stored path still exists, so a deleted file does not
    // bring in the fallback.
    const String path = BookmarkConverter::instance().pathFromBookmarkData(_data, allowMounting);
    return path.empty() ? _fallbackPath : path;
}

} // namespace Foundation
} // namespace Vantrell
