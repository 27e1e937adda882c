/*
 * Describes file system nodes through Linux statx and faccessat. Both queries end in fill: a
 * single path is looked up from the working directory, a folder's entries relative to the open
 * folder's descriptor. When links are to be resolved, fill follows the chain with resolveLink and
 * calls fileInfoForPath on its end, copying that description over the link's own; if this fails,
 * the link itself is described. Errors travel as Poco exceptions, and a listing gives them its own
 * "Error traversing" text.
 */
#include "Server/Foundation/FileInfoProviderUnix.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Vantrell {
namespace Foundation {

namespace {

// Birth time is a request only: a file system without one leaves STATX_BTIME out of the returned
// mask, which fill checks.
const unsigned int STATX_FIELDS = STATX_BASIC_STATS | STATX_BTIME;

// Returns 0 or the errno value. Links are not followed, so the caller sees the link node itself.
int statNode(int directory, const char* relativePath, struct statx& status)
{
    if (::statx(directory, relativePath, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_FIELDS, &status) == 0)
        return 0;
    return errno;
}

// Millisecond resolution, the finest every file system this program meets can keep.
Poco::Timestamp toTimestamp(const struct statx_timestamp& time)
{
    const Poco::Timestamp::TimeVal milliseconds = time.tv_nsec / 1000000;
    return Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(time.tv_sec) * 1000000 + milliseconds * 1000);
}

// False also for a path that cannot be examined, so a missing target ends a chain just as an
// ordinary file does.
bool isLink(const String& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// The link's own text, taken from the link's folder when relative; empty when unreadable.
String readLink(const String& link)
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof(buffer));
    // readlink adds no terminator and cuts long text silently, so a completely filled buffer
    // counts as unreadable rather than risk a shortened path.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(buffer))
        return String();
    String target(buffer, static_cast<String::size_type>(length));
    if (target[0] == '/')
        return target;
    const String::size_type slash = link.rfind('/');
    if (slash == String::npos)
        return target;
    // Plain joining without normalising: link "/a/b/l" with text "../c" gives "/a/b/../c". A link
    // given without any slash keeps its text as it is, relative to the working directory.
    return link.substr(0, slash + 1) + target;
}

// Trailing slashes are ignored: "/a/b//" gives "b". The root stays "/", and an empty path gives an
// empty name.
String lastComponent(const String& path)
{
    String::size_type end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    const String::size_type slash = path.rfind('/', end - 1);
    if (slash == String::npos || (slash == 0 && end == 1))
        return path.substr(0, end);
    return path.substr(slash + 1, end - slash - 1);
}

[[noreturn]] void throwPathError(const String& path, int error)
{
    // ENOTDIR means that a parent in the path is not a folder, so the path cannot exist either.
    if (error == ENOENT || error == ENOTDIR)
        throw Poco::FileNotFoundException(path.str(), error);
    throw Poco::FileException("Error while getting file info", path.str(), error);
}

struct DirectoryCloser
{
    void operator()(DIR* directory) const { ::closedir(directory); }
};

} // namespace

// Follows links one at a time and returns the last path reached. complete becomes true only when
// that path is not a link, though it may not exist. The first readLink counts as one step, so a
// loop stops after MAX_LINKS reads with complete still false.
String FileInfoProviderUnix::resolveLink(const String& path, bool& complete)
{
    complete = false;
    String target = readLink(path);
    if (target.empty())
        return target;
    for (int followed = 1; isLink(target); ++followed)
    {
        if (followed >= MAX_LINKS)
            return target;
        String next = readLink(target);
        if (next.empty())
            return target;
        target = next;
    }
    complete = true;
    return target;
}

FileInfo FileInfoProviderUnix::fileInfoForPath(const String& path, int flags)
{
    // A path with a zero byte would name a shorter, different path.
    if (path.find('\0') != String::npos)
        throw Poco::FileNotFoundException(path.str(), ENOENT);
    FileInfo info;
    info.name = lastComponent(path);
    info.path = path;
    fill(info, AT_FDCWD, path.c_str(), flags);
    return info;
}

Pick<List<FileInfo>> FileInfoProviderUnix::fileInfoForDirectoryItemsInternal(const String& folder, int flags)
{
    String folderPath = folder;
    if (!folderPath.endsWith("/", 1))
        folderPath += '/';
    // Built before opendir so that no string work comes between a failing call and the reading of
    // errno.
    const std::string failure = "Error traversing " + folderPath.str();

    std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(folderPath.c_str()));
    if (!directory)
        throw Poco::IOException(failure, errno);
    // The descriptor belongs to the directory stream and is valid only until that closes, which
    // happens on every exit, exceptions included.
    const int descriptor = ::dirfd(directory.get());

    List<FileInfo> items;
    for (;;)
    {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const struct dirent* entry = ::readdir(directory.get());
        if (!entry)
        {
            if (errno != 0)
                throw Poco::IOException(failure, errno);
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;

        FileInfo info;
        info.name = entry->d_name;
        info.path = folderPath + info.name;
        try
        {
            // The descriptor finds the entry even if the folder is renamed meanwhile; info.path is
            // still needed for link resolution and error texts. The not-found handler must come
            // first, because that exception derives from Poco::IOException.
            fill(info, descriptor, entry->d_name, flags);
        }
        catch (const Poco::FileNotFoundException&)
        {
            // Removed between reading the folder and describing the entry.
            continue;
        }
        catch (const Poco::IOException& error)
        {
            throw Poco::IOException(failure, error.code());
        }
        items->push_back(std::move(info));
    }
    return Pick<List<FileInfo>>(items);
}

// Expects name and path to be set already: path feeds link resolution and errors, name decides
// isHidden.
void FileInfoProviderUnix::fill(FileInfo& info, int directory, const char* relativePath, int flags)
{
    struct statx status;
    const int error = statNode(directory, relativePath, status);
    if (error != 0)
        throwPathError(info.path, error);
    const mode_t mode = status.stx_mode;

    info.isSymbolicLink = S_ISLNK(mode);
    if ((flags & RESOLVE_SYMBOLIC_LINKS) && info.isSymbolicLink)
    {
        bool complete = false;
        // linkTarget keeps the path reached even when the target cannot be described.
        info.linkTarget = resolveLink(info.path, complete);
        // A chain that ends on a link is a loop (or too long): it is described as dangling.
        if (complete && !info.linkTarget.empty() && info.linkTarget != info.path)
        {
            try
            {
                // The chain's end was not a link when checked, so this call normally takes the
                // plain branch below. Name, path, isSymbolicLink and linkTarget stay those of the
                // link; the other fields come from the target.
                const FileInfo target = fileInfoForPath(info.linkTarget, flags);
                info.creationTime = target.creationTime;
                info.modificationTime = target.modificationTime;
                info.accessTime = target.accessTime;
                info.isDirectory = target.isDirectory;
                info.hasBundle = target.hasBundle;
                info.isHidden = target.isHidden;
                info.isWritable = target.isWritable;
                info.isReadable = target.isReadable;
                info.isExecutable = target.isExecutable;
                info.size = target.size;
                info.isDevice = target.isDevice;
                info.isSocket = target.isSocket;
                info.isAlias = target.isAlias;
                info.aliasTarget = target.aliasTarget;
                return;
            }
            catch (const Poco::IOException&)
            {
                // A dangling link: describe the link itself.
            }
        }
    }

    info.modificationTime = toTimestamp(status.stx_mtime);
    info.accessTime = toTimestamp(status.stx_atime);
    if (status.stx_mask & STATX_BTIME)
    {
        info.creationTime = toTimestamp(status.stx_btime);
    }
    else
    {
        // Without a birth time, the oldest instant the node is known to have existed.
        const Poco::Timestamp changed = toTimestamp(status.stx_ctime);
        info.creationTime = changed < info.modificationTime ? changed : info.modificationTime;
    }

    info.isDevice = S_ISCHR(mode) || S_ISBLK(mode);
    info.isSocket = S_ISSOCK(mode);

    // The kernel's own decision for the effective user with all of its groups.
    const int accessFlags = AT_EACCESS | AT_SYMLINK_NOFOLLOW;
    // These ask about the node itself, so a dangling link is judged as a link, not as its missing
    // target. Any failure of the call reads as "not permitted".
    info.isReadable = ::faccessat(directory, relativePath, R_OK, accessFlags) == 0;
    info.isWritable = ::faccessat(directory, relativePath, W_OK, accessFlags) == 0;
    info.isExecutable = ::faccessat(directory, relativePath, X_OK, accessFlags) == 0;

    info.isHidden = !info.name.empty() && info.name[0] == '.';
    info.isDirectory = S_ISDIR(mode);
    info.isAlias = false;
    info.hasBundle = false;
    info.size = status.stx_size;
}

} // namespace Foundation
} // namespace Vantrell
