// Where the folders of the program lie (the executable, its resources, the user's home, the
// program's data and log folders, the desktop) and where a named file or sub-folder inside
// one of them lies. One process-wide instance, created on first use; custom folders are set
// before other threads ask for paths, so reading needs no lock.
#pragma once

#include "Server/Foundation/Map.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {

class PathManager
{
public:
    enum PathType
    {
        ExecutablePath = 0,         // the running executable itself (a file, not a folder)
        ResourcesPath = 1,          // the program's resources
        HomePath = 2,               // the user's home
        ApplicationSupportPath = 3, // the program's data folder, named after its short name
        LogsPath = 4,               // the program's log folder
        DesktopPath = 5             // the user's desktop
    };

    static PathManager& instance();

    virtual ~PathManager();

    // The folder of type (ending in "/"; the executable's path does not). A custom folder set
    // for the type wins. With create, the folder is created with its parents. Raises
    // Poco::InvalidArgumentException "Unknown path type." for a type outside the list, and
    // the file library's exception when a folder cannot be created.
    Foundation::String getPath(PathType type, bool create);

    // subPath ("/"-separated) resolved against the folder of type: a file ("Application.prefs")
    // or, with a final "/", a folder ("Data/Certificate/"). With create, the folder that holds
    // the file, or the named folder itself, is created.
    Foundation::String getPath(PathType type, const Foundation::String& subPath, bool create);
    Foundation::String getPath(PathType type, const char* subPath, bool create);

    // Uses path, as an absolute folder, for type from now on.
    void setCustomPath(PathType type, const Foundation::String& path);

protected:
    PathManager();

    // The folder of type as the platform finds it.
    virtual Foundation::String getPathInternal(PathType type) = 0;

private:
    PathManager(const PathManager&) = delete;
    PathManager& operator=(const PathManager&) = delete;

    Foundation::Map<int, Foundation::String> _customPaths;
};

// Creates the folder of path with its parents: path itself when it ends in "/", else the
// folder that contains it. An existing folder is left alone; failures raise the file
// library's exception.
void createPath(const Foundation::String& path);

} // namespace Halvern
} // namespace Vantrell
