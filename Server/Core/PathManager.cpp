/*
 * Resolves a folder type, optionally with a path below it, to a full path. The sub-path overloads
 * build on the folder overload, which prefers an entry of _customPaths and otherwise asks the
 * platform through getPathInternal(); creation goes through createPath().
 */
#include "Server/Core/PathManager.h"

#include "Server/Core/PathManagerLinux.h"
#include "Server/Foundation/SingletonHolder.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>

namespace Vantrell {
namespace Halvern {

using Foundation::String;

namespace {

Foundation::SingletonHolder<PathManagerLinux> holder;

} // namespace

PathManager& PathManager::instance()
{
    return *holder.get();
}

PathManager::PathManager() {}

PathManager::~PathManager() {}

String PathManager::getPath(PathType type, bool create)
{
    String path = _customPaths.get(type, String());
    if (path.empty())
        path = getPathInternal(type);
    if (create)
        createPath(path);
    return path;
}

String PathManager::getPath(PathType type, const String& subPath, bool create)
{
    // The base needs no creation of its own, as createPath() makes parents too. Its final "/"
    // matters: in "/home/u/data" Poco would take "data" for a file name and replace it. An
    // absolute subPath replaces the base altogether.
    Poco::Path path(getPath(type, false).str());
    path.resolve(Poco::Path(subPath.str(), Poco::Path::PATH_UNIX));
    const String result = path.toString();
    if (create)
        createPath(result);
    return result;
}

String PathManager::getPath(PathType type, const char* subPath, bool create)
{
    return getPath(type, String(subPath), create);
}

void PathManager::setCustomPath(PathType type, const String& path)
{
    Poco::Path folder(path.str());
    folder.makeDirectory();
    folder.makeAbsolute();
    _customPaths[type] = folder.toString();
}

void createPath(const String& path)
{
    // "a/b/" creates a/b, "a/b" creates only a.
    const bool isFolder = !path.empty() && path.str().back() == '/';
    const Poco::Path folder = isFolder ? Poco::Path(path.str()) : Poco::Path(path.str()).parent();
    if (folder.toString().empty())
        return; // a bare file name lies in the working folder, which exists
    Poco::File file(folder);
    file.createDirectories();
    // createDirectories() is silent about a file that stands where the folder should be.
    if (!file.isDirectory())
        throw Poco::FileExistsException("Not a folder", folder.toString());
}

} // namespace Halvern
} // namespace Vantrell
