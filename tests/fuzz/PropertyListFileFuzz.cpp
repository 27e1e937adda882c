// A property-list file, binary or XML, as the engine finds the shared preference file of the
// media applications: read through libplist, its recent-database lists walked and each entry
// resolved as a file URL.
#include "FuzzSupport.h"
#include "Server/Core/PropertyListFile.h"
#include "Server/Foundation/Bookmark.h"

using Vantrell::Foundation::String;
using Vantrell::Halvern::Apple::PropertyListFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > Fuzz::TEXT_LIMIT)
        return 0;
    static Fuzz::InputFile file("com.apple.iApps.plist");
    const PropertyListFile preferences(file.write(data, size));
    for (const char* key : {"iTunesRecentDatabases", "iPhotoRecentDatabases"})
    {
        const Vantrell::Foundation::List<String> urls(preferences.stringArrayForKey(key));
        for (const String& url : urls)
            Vantrell::Foundation::Bookmark::withURL(url, String()).resolvePath(true);
    }
    return 0;
}
