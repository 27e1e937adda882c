// The file-information provider of this platform: reads nodes with statx (birth time where the
// file system keeps one), folders with readdir, and permissions with faccessat for the
// effective user and all of its groups. Stateless; a static object used from any thread.
#pragma once

#include "Server/Foundation/FileInfoProvider.h"

namespace Vantrell {
namespace Foundation {

class FileInfoProviderUnix : public FileInfoProvider
{
public:
    FileInfoProviderUnix() {}
    ~FileInfoProviderUnix() {}

    FileInfo fileInfoForPath(const String& path, int flags) override;
    Pick<List<FileInfo>> fileInfoForDirectoryItemsInternal(const String& folder, int flags) override;

    // The target a symbolic link finally leads to, following at most MAX_LINKS links; each
    // relative target is taken from the folder of the link that holds it. Empty when the link
    // cannot be read. complete is false when the chain ends on a link (a loop, or too long).
    static String resolveLink(const String& path, bool& complete);

    static constexpr int MAX_LINKS = 20;

private:
    // Fills info from the node at relativePath under directory (a descriptor or AT_FDCWD).
    void fill(FileInfo& info, int directory, const char* relativePath, int flags);
};

} // namespace Foundation
} // namespace Vantrell
