// What the file system says about one path: names, times, kind of node, the running user's
// permissions, size and link targets. A plain copyable value, filled by FileInfoProvider and
// owned by whoever holds it.
#pragma once

#include "Server/Foundation/String.h"

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

namespace Vantrell {
namespace Foundation {

class FileInfo
{
public:
    // Empty texts, false flags, size 0 and all three times set to the moment of construction.
    FileInfo();

    String name;                 // the entry's own name
    String path;                 // the full path as the caller gave it (listings: folder + '/' + name)
    Poco::Timestamp creationTime;     // birth time; without one, the earlier of change and modification
    Poco::Timestamp modificationTime; // content modification
    Poco::Timestamp accessTime;
    bool isDirectory;
    bool hasBundle;              // a Finder flag; never set on this platform
    bool isSymbolicLink;         // the node itself is a link, also when its target was described
    String linkTarget;           // where a resolved link leads, else empty
    bool isHidden;               // the name begins with '.'
    bool isWritable;             // for the effective user, with all of its groups
    bool isReadable;
    bool isExecutable;           // executable, or searchable for a folder
    Poco::UInt64 size;
    bool isDevice;               // character or block device
    bool isSocket;
    bool isAlias;                // a Finder alias; never set on this platform
    String aliasTarget;
};

} // namespace Foundation
} // namespace Vantrell
