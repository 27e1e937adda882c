#include "Server/Foundation/FileInfo.h"

namespace Vantrell {
namespace Foundation {

FileInfo::FileInfo()
    : isDirectory(false)
    , hasBundle(false)
    , isSymbolicLink(false)
    , isHidden(false)
    , isWritable(false)
    , isReadable(false)
    , isExecutable(false)
    , size(0)
    , isDevice(false)
    , isSocket(false)
    , isAlias(false)
{
    // Poco::Timestamp starts at the current time; the three should be the same instant.
    modificationTime = creationTime;
    accessTime = creationTime;
}

} // namespace Foundation
} // namespace Vantrell
