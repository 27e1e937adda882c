// Finds the library files that Apple's media applications used last, as the shared preference
// file "Library/Preferences/com.apple.iApps.plist" in the user's home folder lists them.
// Stateless process-wide object; any thread. Where the file does not exist (the usual case
// on Linux) every list is empty.
#pragma once

#include "Server/Foundation/List.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Halvern {
namespace Apple {

class Paths
{
public:
    enum App
    {
        ITunesApp = 0, // "iTunesRecentDatabases"
        IPhotoApp = 1  // "iPhotoRecentDatabases", also for any other value
    };

    static Paths& instance();

    // The application's library files in the order the preference file lists them, as paths.
    // A file that cannot be found is "" at its place, so positions match the file's list.
    Foundation::Pick<Foundation::List<Foundation::String>> recentDatabasePaths(App app) const;

    Paths() {}

private:
    Paths(const Paths&) = delete;
    Paths& operator=(const Paths&) = delete;
};

} // namespace Apple
} // namespace Halvern
} // namespace Vantrell
