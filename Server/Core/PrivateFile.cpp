#include "Server/Core/PrivateFile.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell {
namespace Halvern {
namespace Core {

using Foundation::String;

namespace {

String folderOf(const String& path)
{
    const std::string& text = path.str();
    if (!text.empty() && text.back() == '/')
        return path;
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? String() : String(text.substr(0, slash + 1));
}

} // namespace

void PrivateFile::createFolder(const String& path)
{
    const std::string folder = folderOf(path).str();
    // Each level from the top, so that every one we have to make gets our mode.
    for (size_t end = folder.find('/', 1); end != std::string::npos; end = folder.find('/', end + 1))
    {
        const std::string level = folder.substr(0, end);
        if (::mkdir(level.c_str(), 0700) == 0 || errno == EEXIST)
        {
            struct stat status;
            if (::stat(level.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
                continue;
            throw Poco::FileExistsException("Not a folder", level);
        }
        throw Poco::FileException("Cannot create folder " + level + ": " + std::strerror(errno));
    }
}

void PrivateFile::createOwnFolder(const String& path)
{
    createFolder(path);
    const String folder = folderOf(path);
    if (!folder.empty() && ::chmod(folder.c_str(), 0700) != 0)
        throw Poco::FileException("Cannot protect folder " + folder.str() + ": " + std::strerror(errno));
}

bool PrivateFile::prepare(const String& path)
{
    // O_NOFOLLOW is not used: a preference file may be a link the user made on purpose; the
    // mode then applies to the file it points at.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return false;
    struct stat status;
    bool ok = ::fstat(descriptor, &status) == 0;
    if (ok && (status.st_mode & 077) != 0)
        ok = ::fchmod(descriptor, status.st_mode & 0700) == 0;
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return ok;
}

} // namespace Core
} // namespace Halvern
} // namespace Vantrell
