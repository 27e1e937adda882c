/*
 * Writes and reads blobs made of a mark byte followed by the raw path. URLs are checked first and
 * then take the same route as paths; failures come back as an empty blob or empty text.
 */
#include "Server/Foundation/BookmarkConverter.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/SingletonHolder.h>
#include <Poco/URI.h>

namespace Vantrell {
namespace Foundation {

BookmarkConverter& BookmarkConverter::instance()
{
    static Poco::SingletonHolder<BookmarkConverter> holder;
    return *holder.get();
}

Buffer BookmarkConverter::filePathToBookmarkData(const String& path) const
{
    Buffer data;
    Vector<unsigned char>& bytes = data.mutableData();
    bytes->reserve(path.size() + 1);
    bytes->push_back(PLAIN_PATH_MARK);
    bytes->insert(bytes->end(), path.begin(), path.end());
    return data;
}

Buffer BookmarkConverter::urlToBookmarkData(const String& url) const
{
    try
    {
        const Poco::URI uri(url.str());
        const std::string& host = uri.getHost();
        if (uri.getScheme() != "file" || !(host.empty() || host == "localhost"))
            return Buffer();
        const std::string path = uri.getPath();
        // An encoded zero byte would end the path early in the system call, so the existence check
        // would test a different path from the one stored.
        if (path.empty() || path.find('\0') != std::string::npos || !Poco::File(path).exists())
            return Buffer();
        return filePathToBookmarkData(path);
    }
    catch (const Poco::Exception&)
    {
        return Buffer();
    }
}

String BookmarkConverter::pathFromBookmarkData(const Buffer& data, bool) const
{
    const std::vector<unsigned char>& bytes = data.data().get();
    // The empty test must come first, since front() needs at least one byte.
    if (bytes.empty() || bytes.front() != PLAIN_PATH_MARK)
        return String();
    return String(bytes.begin() + 1, bytes.end());
}

} // namespace Foundation
} // namespace Vantrell
