#include "Server/Core/ApplePaths.h"

#include "Server/Core/PathManager.h"
#include "Server/Core/PropertyListFile.h"
#include "Server/Foundation/Bookmark.h"
#include "Server/Foundation/SingletonHolder.h"

namespace Vantrell {
namespace Halvern {
namespace Apple {

using Foundation::List;
using Foundation::Pick;
using Foundation::String;

namespace {

Foundation::SingletonHolder<Paths> holder;

const char* const PREFERENCE_FILE = "Library/Preferences/com.apple.iApps.plist";

} // namespace

Paths& Paths::instance()
{
    return *holder.get();
}

Pick<List<String>> Paths::recentDatabasePaths(App app) const
{
    const String file = PathManager::instance().getPath(PathManager::HomePath, PREFERENCE_FILE, false);
    const PropertyListFile preferences(file);
    const List<String> urls(preferences.stringArrayForKey(app == ITunesApp ? "iTunesRecentDatabases"
                                                                            : "iPhotoRecentDatabases"));
    List<String> paths;
    for (const String& url : urls)
        paths->push_back(Foundation::Bookmark::withURL(url, String()).resolvePath(true));
    return Pick<List<String>>(paths);
}

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
