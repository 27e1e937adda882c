/*
 * Finds a matching pair of VLC libraries and remembers their paths and file sizes. locate() first
 * checks the remembered pair against the disk, then searches the multiarch folders, the other
 * folders and the build's library folder, stopping at the first one processPath accepts. The time
 * of the last complete failure limits how often the folders are searched again. findVLCLibraries
 * hands the result to the caller; nothing here locks the shared locator.
 */
#include "LibraryLocator.h"

#include "Log.h"

#include <atomic>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell {
namespace VLC {

namespace {

// Poco's resolution is a million ticks per second, so these are 5 and 30 seconds in microseconds.
const Poco::Timestamp::TimeDiff QUICK_RETRY = 5 * Poco::Timestamp::resolution();
const Poco::Timestamp::TimeDiff FULL_RETRY = 30 * Poco::Timestamp::resolution();
const int HIGHEST_NUMBERED_NAME = 19;

std::atomic<bool> didShowErrorMessage{false};

bool exists(const std::string& path)
{
    // stat follows links, so a link whose target is gone counts as missing.
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool isFolder(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The first of base.0 ... base.19 that exists, else the bare base.
std::string libraryName(const std::string& base)
{
    // The lowest number wins, and a numbered name is preferred to the bare one.
    for (int number = 0; number <= HIGHEST_NUMBERED_NAME; ++number)
    {
        const std::string numbered = base + "." + std::to_string(number);
        if (exists(numbered))
            return numbered;
    }
    return base;
}

// The target of a symbolic link, read once; the path itself when it is no link.
std::string resolveOnce(const std::string& path)
{
    char target[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. It gives
    // -1 for a file that is no link.
    const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
    if (length <= 0)
        return path;
    const std::string resolved(target, static_cast<size_t>(length));
    if (resolved[0] == '/')
        return resolved;
    // A relative target counts from the link's own folder: "/usr/lib/libvlc.so.5" pointing to
    // "libvlc.so.5.6.1" gives "/usr/lib/libvlc.so.5.6.1".
    return path.substr(0, path.rfind('/') + 1) + resolved;
}

// The soname version in a name "libvlccore.so.N[.x.y]", or -1.
int sonameVersion(const std::string& path)
{
    static const std::string stem = "libvlccore.so.";
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.compare(0, stem.size(), stem) != 0 || name.size() == stem.size())
        return -1;
    int version = 0;
    // Reads digits up to the next dot: "libvlccore.so.9.0.1" gives 9, while "libvlccore.so.9a"
    // gives -1.
    for (size_t at = stem.size(); at < name.size() && name[at] != '.'; ++at)
    {
        if (name[at] < '0' || name[at] > '9')
            return -1;
        version = version * 10 + (name[at] - '0');
    }
    return version;
}

} // namespace

LibraryLocator::SearchFolders LibraryLocator::SearchFolders::system()
{
    SearchFolders folders;
    const std::string multiarch = PELLORO_MULTIARCH;
    if (!multiarch.empty())
    {
        folders.multiarch.push_back("/usr/lib/" + multiarch);
        folders.others.push_back("/usr/local/lib/" + multiarch);
    }
    folders.others.push_back("/usr/local/lib");
    folders.others.push_back("/usr/lib");
    folders.buildLibdir = PELLORO_LIBVLC_LIBDIR;
    return folders;
}

LibraryLocator::LibraryLocator(const SearchFolders& folders) : _folders(folders) {}

LibraryLocator& LibraryLocator::instance()
{
    static LibraryLocator* const locator = new LibraryLocator();
    return *locator;
}

bool LibraryLocator::locate()
{
    if (!_libVLC.empty() && !_libVLCCore.empty())
    {
        // The checks for -1 keep two unreadable sizes from passing as equal. A changed size or a
        // removed file drops the pair and starts a new search.
        if (_libVLCSize != -1 && _libVLCSize == fileSizeForPath(_libVLC) && _libVLCCoreSize != -1 &&
            _libVLCCoreSize == fileSizeForPath(_libVLCCore))
            return true;
        forget();
    }
    Poco::Timestamp now;
    // After a failure at 0 s, a call at 3 s returns at once, one at 12 s tries the multiarch
    // folders alone, and one at 31 s searches everything.
    if (_failedBefore && now - _lastAttempt < QUICK_RETRY)
        return false;
    if (queryInScope(_folders.multiarch))
        return true;
    // _lastAttempt stays as it is, so repeated short searches don't put off the next full one.
    if (_failedBefore && now - _lastAttempt < FULL_RETRY)
        return false;
    if (queryInScope(_folders.others))
        return true;
    if (!_folders.buildLibdir.empty() && processPath(_folders.buildLibdir))
        return true;
    _failedBefore = true;
    _lastAttempt = now;
    return false;
}

bool LibraryLocator::queryInScope(const std::vector<std::string>& folders)
{
    for (const std::string& folder : folders)
    {
        if (processPath(folder))
            return true;
    }
    return false;
}

bool LibraryLocator::processPath(const std::string& folder)
{
    // "VLC_PLUGIN_PATH" is a list separated by ':': such a folder would be split in two.
    if (folder.find(':') != std::string::npos)
    {
        // exchange returns the old value, so only the first refusal logs, whichever locator meets
        // it.
        if (!didShowErrorMessage.exchange(true))
            displayColonErrorMessage(folder);
        return false;
    }
    const std::string libVLC = libraryName(folder + "/libvlc.so");
    const std::string libVLCCore = libraryName(folder + "/libvlccore.so");
    // Both libraries must come from the same folder; halves of two installations are never
    // combined.
    if (!exists(libVLC) || !exists(libVLCCore))
        return false;

    const std::string resolvedVLC = resolveOnce(libVLC);
    const std::string resolvedVLCCore = resolveOnce(libVLCCore);
    if (!exists(resolvedVLC) || !exists(resolvedVLCCore))
        return false;
    // The bare name carries no version: its link target does.
    int version = sonameVersion(libVLCCore);
    // For a bare "libvlccore.so" linked to "libvlccore.so.9.0.1", the first look gives -1 and this
    // one 9.
    if (version < 0)
        version = sonameVersion(resolvedVLCCore);
    if (version != LIBVLCCORE_SONAME)
        return false;

    const std::string plugins = folder + "/vlc/plugins";
    // Reached only once the version fits, so a refused folder leaves the variable alone. Without a
    // plug-in folder its earlier value stays.
    if (isFolder(plugins))
        setenv("VLC_PLUGIN_PATH", plugins.c_str(), 1);

    // Paths and sizes are set together, since locate() trusts a pair only while both sizes still
    // match.
    _libVLC = resolvedVLC;
    _libVLCSize = fileSizeForPath(resolvedVLC);
    _libVLCCore = resolvedVLCCore;
    _libVLCCoreSize = fileSizeForPath(resolvedVLCCore);
    return true;
}

Poco::Int64 LibraryLocator::fileSizeForPath(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<Poco::Int64>(info.st_size);
}

void LibraryLocator::displayColonErrorMessage(const std::string& path)
{
    VLC_LOG_ERROR("VLC is in invalid folder: Your VLC path (%s) has ':' in it, which is known to crash VLC. "
                  "Please move VLC to different folder.",
                  path.c_str());
}

void LibraryLocator::setSearchFolders(const SearchFolders& folders)
{
    _folders = folders;
    forget();
    // Clearing the failure lets the next locate() search the new folders at once.
    _failedBefore = false;
}

void LibraryLocator::moveLastAttemptBack(Poco::Timestamp::TimeDiff microseconds)
{
    // Moving it back by 5 seconds ends the quick window, and by 30 seconds allows a full search.
    _lastAttempt -= microseconds;
}

void LibraryLocator::forget()
{
    _libVLC.clear();
    _libVLCCore.clear();
    _libVLCSize = -1;
    _libVLCCoreSize = -1;
}

bool findVLCLibraries(std::string& libVLC, std::string& libVLCCore)
{
    LibraryLocator& locator = LibraryLocator::instance();
    if (!locator.locate() || locator.libVLC().empty() || locator.libVLCCore().empty())
        return false;
    // Written only after the search succeeded, so the caller gets both paths or keeps its own
    // values.
    libVLC = locator.libVLC();
    libVLCCore = locator.libVLCCore();
    return true;
}

} // namespace VLC
} // namespace Vantrell
