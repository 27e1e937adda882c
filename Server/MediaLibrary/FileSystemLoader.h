// The item loader over shared folders: shares, their folders and the video files in them
// become items that clients browse by identifier, with a files tag per listing and change
// watching by polling. Created and owned by the host (shared with the loader registry through
// AutoPtr); every operation may be called from any thread at once. The static members (the
// extension list, identifiers, item building) keep no state of their own.
#pragma once

#include "Server/Core/Item.h"
#include "Server/Core/ItemId.h"
#include "Server/Core/ItemLoader.h"
#include "Server/Core/Logging.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/FileInfo.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Mutex.h>

#include <memory>

namespace Vantrell {
namespace Halvern {
namespace Model {

class FileSystemLoader : public ItemLoader
{
    TAVR_DECLARE_LOGGING("core.fileSystemLoader")

public:
    typedef Foundation::AutoPtr<FileSystemLoader> Ptr;

    // Polls what loads saw and tells their watchers when it changed.
    class ModificationWatching;

    FileSystemLoader();

    // The lower-case video extensions, without dots. Filled once, never changed afterwards.
    static const Foundation::Vector<Foundation::String>& supportedVideoExtensions();

    // Whether the extension of name, taken as a path (the text after the last '.' of its last
    // component), lower-cased, is a video extension. A name without one is not a video.
    static bool isVideo(const Foundation::String& name);

    // The identifier of the item at relativePath ('/'-separated, no leading '/', "" for the
    // share's folder) in the share shareId, issued by this server. Checks neither.
    static ItemId createItemId(const Foundation::String& shareId, const Foundation::String& relativePath);

    // True exactly for the loader id "FileSystemLoader".
    bool canHandle(const ItemId& itemId) const override;

    // The empty identifier lists the browsable shares; a share's folder covers every share of
    // the same name. Errors go to "ErrorMessage".
    void load(const ItemId& itemId, const LoadSettings& settings, LoadResult& result,
              ModificationWatcher* watcher) override;

    // Ends every watch of watcher and deletes it.
    void deleteModificationWatcher(ModificationWatcher* watcher) override;

    // What the identifier's share answers for the user; false for an unknown share.
    bool checkAccess(const ItemId& itemId, const Foundation::String& userId) const override;

    // True when the settings grant access already, else as checkAccess for their user.
    bool checkAccess(const ItemId& itemId, const LoadSettings& settings) const;

    // The item's path below its share's folder; empty for an unknown share or a relative path
    // that would leave the folder.
    Foundation::String itemPath(const ItemId& itemId) const override;

    // Abandons a media analysis running for the item's file.
    void cancelLoad(const ItemId& itemId) override;

    // The path of the item below folder, or empty when its "RelativePath" is absolute or has a
    // ".." that would leave the folder. A relative path ending in '/' keeps it.
    static Foundation::String getItemPath(const Foundation::String& folder, const ItemId& itemId);

    // The share's folder ending in '/'; empty for an unknown share.
    Foundation::String pathForShareId(const Foundation::String& shareId) const;
    Foundation::String shareNameForShareId(const Foundation::String& shareId) const;

    // Whether the identifier names a share's own folder, which covers the shares of its name.
    static bool shouldMergeShares(const ItemId& itemId);
    // One folder identifier per share merged with the identifier's share, that share first.
    static Foundation::List<ItemId> mergeShares(const ItemId& itemId);

    // The item of the file or folder at path in the share, or none (missing, unreadable,
    // outside folder, hidden and not included, not a video, being converted). With
    // skipFileSystem the path is taken as a folder without asking the file system.
    static Item::Ptr itemForPath(const Foundation::String& folder, const Foundation::String& shareName,
                                 const Foundation::String& shareId, const Foundation::String& path, int detailsPolicy,
                                 int maxImageWidth, int imageQuality, bool skipFileSystem, bool includeHidden);

    // The item of one listing entry, or none (same reasons as itemForPath).
    static Item::Ptr itemForFileInfo(const Foundation::String& folder, const Foundation::String& shareId,
                                     const Foundation::String& shareName, const Foundation::FileInfo& fileInfo,
                                     int detailsPolicy, int maxImageWidth, int imageQuality, bool includeHidden);

    // The SHA-1, in lower-case hex, over the folders and video files of a listing sorted by
    // name: each as its name, its size and its modification time in microseconds (both
    // 64-bit little-endian).
    static Foundation::String getFilesTag(const Foundation::List<Foundation::FileInfo>& fileInfos);

    // The watching component, for tests that count its passes.
    ModificationWatching& modificationWatching() const { return *_watching; }

protected:
    // Stops polling (waiting for a running pass) before the watches go.
    ~FileSystemLoader() override;

private:
    FileSystemLoader(const FileSystemLoader&) = delete;
    FileSystemLoader& operator=(const FileSystemLoader&) = delete;

    void loadTopLevelItems(const LoadSettings& settings, LoadResult& result, ModificationWatcher* watcher,
                           int maxImageWidth, int imageQuality);
    void loadChildren(const Foundation::List<ItemId>& itemIds, const LoadSettings& settings, LoadResult& result,
                      ModificationWatcher* watcher, int maxImageWidth, int imageQuality);

    mutable Poco::Mutex _mutex; // recursive; held only for share look-ups and their access checks
    std::unique_ptr<ModificationWatching> _watching;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
