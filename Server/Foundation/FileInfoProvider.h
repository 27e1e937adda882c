// Answers what a path is and what a folder holds, as FileInfo records. instance() is the one
// process-wide provider, a static object living for the whole run. Queries may run on any
// thread; listings can be cached per Poco thread.
#pragma once

#include "Server/Foundation/FileInfo.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"

namespace Vantrell {
namespace Foundation {

class FileInfoProvider
{
public:
    // Bits of the flags every query takes.
    enum Flags
    {
        RESOLVE_SYMBOLIC_LINKS = 1, // describe what a link leads to
        RESOLVE_ALIASES = 2,        // Finder aliases (none exist on this platform)
        ALIAS_NO_MOUNT = 4,
        ALIAS_ALLOW_UI = 8
    };

    static FileInfoProvider& instance();

    // The entries of a folder in the order the file system gives them. With useCache on a
    // Poco::Thread, the first listing of a folder path (as passed, whatever the flags) is kept
    // for the life of that thread and returned again. Raises Poco::IOException.
    List<FileInfo> fileInfoForDirectoryItems(const String& folder, int flags, bool useCache);

    // One path; the node itself unless RESOLVE_SYMBOLIC_LINKS asks for a link's target. Raises
    // Poco::FileNotFoundException for a missing path, Poco::FileException for other errors.
    virtual FileInfo fileInfoForPath(const String& path, int flags) = 0;

    // An uncached listing; raises Poco::IOException "Error traversing " + folder path.
    virtual Pick<List<FileInfo>> fileInfoForDirectoryItemsInternal(const String& folder, int flags) = 0;

protected:
    FileInfoProvider() {}
    // Providers are static objects, never deleted through this base.
    ~FileInfoProvider() {}

    FileInfoProvider(const FileInfoProvider&) = delete;
    FileInfoProvider& operator=(const FileInfoProvider&) = delete;
};

} // namespace Foundation
} // namespace Vantrell
