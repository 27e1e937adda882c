/*
 * Serves the shared folders as a tree of items: the shares at the top, then their folders and
 * video files. An item id holds a share id and a path relative to that share's folder; load turns
 * it into a disk path, checks access and existence, builds the item and, if asked, its children.
 * Shares that are merged appear as one root whose children come from several folders. A hash over
 * each listing lets a client skip children it already has and gives the watching a state to
 * compare with. The mutex covers share lookups only, not the building of items.
 */
#include "Server/MediaLibrary/FileSystemLoader.h"

#include "Server/Core/ConversionService.h"
#include "Server/Core/FileUtil.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Core/Share.h"
#include "Server/Core/ShareManager.h"
#include "Server/Core/Value.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/MediaLibrary/ModificationWatching.h"
#include "Server/Transcoding/ImageUtils.h"
#include "Server/Transcoding/MediaInfoService.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>

#include <algorithm>
#include <vector>

namespace Vantrell {
namespace Halvern {
namespace Model {

namespace {

// These texts are part of the item ids, and canHandle compares the first, so changing one makes
// ids already handed out unreadable.
const Foundation::String LOADER_ID("FileSystemLoader");
const Foundation::String RELATIVE_PATH("RelativePath");
const Foundation::String SHARE_ID("Share");

const Foundation::String CLASS_FOLDER("FileSystemLoader:Folder");
const Foundation::String CLASS_FILE("FileSystemLoader:File");
const Foundation::String CLASS_VIDEO_FILE("FileSystemLoader:VideoFile");
const Foundation::String PROP_NAME("Name");
const Foundation::String PROP_NAME_SORT("NameSort");
const Foundation::String PROP_SIZE("Size");
const Foundation::String PROP_LAST_MODIFIED("LastModified");

const Foundation::String ERROR_NOT_AUTHORIZED("Not authorized.");
const Foundation::String ERROR_SHARE_NOT_FOUND("Shared folder not found.");
const Foundation::String ERROR_NOT_FOUND("File or folder not found.");

// With -1 fitSnapshot removes the snapshot, so a request that names no width gets none.
const int DEFAULT_MAX_IMAGE_WIDTH = -1;
const int DEFAULT_IMAGE_QUALITY = 80;

// Used for single entries and for directory listings alike, so that both describe a linked file in
// the same way.
const int FILE_INFO_FLAGS = Foundation::FileInfoProvider::RESOLVE_SYMBOLIC_LINKS |
                            Foundation::FileInfoProvider::RESOLVE_ALIASES;

const Foundation::String JPEG_MIME_TYPE("image/jpeg");

// Entries must be lower case and without a dot, because isVideo lowers the extension before
// looking it up.
Foundation::Vector<Foundation::String> makeVideoExtensions()
{
    return Foundation::Vector<Foundation::String>{
        "avi", "mkv", "mp4", "m4v", "mov", "ts", "mts", "m2ts", "m2t", "mpg", "mpeg", "wmv", "asf",
        "vob", "rm", "rmvb", "flv", "f4v", "wtv", "dvr-ms", "3gp", "3gpp", "divx", "webm", "ogg", "ogm"};
}

// The text after the last '.' of the last '/'-separated component; empty when there is none.
Foundation::String extensionOf(const Foundation::String& path)
{
    const std::string& text = path.str();
    const std::string::size_type slash = text.rfind('/');
    const std::string::size_type nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string::size_type dot = text.rfind('.');
    // A dot before the name belongs to a directory: in "a.b/movie" the dot is at 1 and the name
    // starts at 4, so there is no extension. A name ending in a dot also gives an empty text,
    // through the substr below.
    if (dot == std::string::npos || dot < nameStart)
        return Foundation::String();
    return Foundation::String(text.substr(dot + 1));
}

// A '/'-separated relative path as Poco's Unix parser reads it (empty components and single
// dots dropped, a directory followed by ".." folded, the last component kept as written), but
// without Poco's expansion of a leading "~" or a "name:" device, which would turn names of
// the share into paths elsewhere.
struct RelativePath
{
    std::vector<std::string> directories;
    std::string name; // empty when the path ends in '/'
    bool absolute = false;

    explicit RelativePath(const std::string& text)
    {
        std::string::size_type start = 0;
        if (!text.empty() && text[0] == '/')
        {
            absolute = true;
            start = 1;
        }
        // Each part that a '/' follows is a directory; the rest is the name. "a/b.mkv" gives the
        // directory "a" and the name "b.mkv", while "a/" gives "a" and an empty name.
        for (;;)
        {
            const std::string::size_type slash = text.find('/', start);
            if (slash == std::string::npos)
            {
                name = text.substr(start);
                break;
            }
            pushDirectory(text.substr(start, slash - start));
            start = slash + 1;
        }
    }

    // Folds as it goes: for "a/../b/" the ".." removes "a" and only "b" stays. A ".." with nothing
    // to remove is kept in a relative path, so that leavesFolder can see it, and dropped in an
    // absolute one. In "../../x" the second ".." must not cancel the first, hence the test of
    // back().
    void pushDirectory(const std::string& directory)
    {
        if (directory.empty() || directory == ".")
            return;
        if (directory == ".." && !directories.empty() && directories.back() != "..")
            directories.pop_back();
        else if (directory != ".." || !absolute)
            directories.push_back(directory);
    }

    // Folding has already removed each ".." that stays inside, so one that is left climbs out:
    // "a/../../b" ends as "../b". The name is not folded, so a path ending in ".." is refused even
    // where it would lead back to the folder itself, as "a/.." does.
    bool leavesFolder() const
    {
        return absolute || name == ".." || std::find(directories.begin(), directories.end(), "..") != directories.end();
    }

    // The leading '/' of an absolute path is not written back, so the result can be appended to a
    // folder; itemForFileInfo relies on this when the folder text has no '/' at its end.
    std::string toString() const
    {
        std::string text;
        for (const std::string& directory : directories)
            text += directory + "/";
        return text + name;
    }
};

int intSetting(const ItemLoader::LoadSettings& settings, const Foundation::String& key, int defaultValue)
{
    const PropertyContainer::PropertyMap::const_iterator found = settings.properties->find(key);
    return found == settings.properties.end() ? defaultValue : found->second.intValue();
}

// Asked anew for each child, so a listing can begin with cached details and go on without them
// once the result is in a hurry. A request for all details is not lowered.
int childrenPolicy(const ItemLoader::LoadSettings& settings, const ItemLoader::LoadResult& result)
{
    const int policy = intSetting(settings, ItemLoader::PROP_CHILDREN_DETAILS_LOAD_POLICY,
                                  ItemLoader::LOAD_CACHED_DETAILS);
    return policy == ItemLoader::LOAD_CACHED_DETAILS && result.hurryUp() ? ItemLoader::LOAD_NO_DETAILS : policy;
}

// Compares bytes, without regard to locale, so the order behind the tag does not depend on the
// system's language.
bool compareFileInfo(const Foundation::FileInfo& first, const Foundation::FileInfo& second)
{
    return first.name.str() < second.name.str();
}

// Decides both what enters the tag and what is counted. The count can be higher than the number of
// children delivered, since itemForFileInfo also leaves out files still being converted.
bool countsAsChild(const Foundation::FileInfo& fileInfo)
{
    return fileInfo.isDirectory || FileSystemLoader::isVideo(fileInfo.name);
}

// Writes the bytes in a fixed order, so that the digest is the same on any processor: 258 becomes
// 2, 1 and six zeros.
void appendLittleEndian(Poco::DigestEngine& engine, Poco::UInt64 value)
{
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    engine.update(bytes, sizeof(bytes));
}

// Needs the item id to be set. It calls the conversion service, so it must not run with the
// loader's mutex held, for the reason given in loadTopLevelItems.
void setOriginalItemInfo(Item& item)
{
    const ConversionService::OriginalItemInfo original = ConversionService::instance().getOriginalItemInfo(item.itemId);
    item.originalItemId = original.itemId;
    item.originalResourceHash = original.resourceHash;
}

// Scales a JPEG snapshot to maxWidth, removes it for -1, leaves it for other widths.
void fitSnapshot(MediaInfo& mediaInfo, int maxWidth, int quality)
{
    if (!mediaInfo.hasProperty(MediaInfo::PROP_SNAPSHOT))
        return;
    if (maxWidth == -1)
    {
        mediaInfo.removeProperty(MediaInfo::PROP_SNAPSHOT);
        return;
    }
    const Value& snapshot = mediaInfo.property(MediaInfo::PROP_SNAPSHOT, Value::emptyValue());
    // Zero, widths below -1 and formats other than JPEG keep the snapshot as it is.
    if (maxWidth <= 0 || snapshot.mimeType() != JPEG_MIME_TYPE)
        return;
    const Transcoding::BufferImage decoded =
        Transcoding::ImageUtils::loadJPG(snapshot.buffer(), Transcoding::Image::BGRx);
    // An image that gave no size cannot be scaled; the stored snapshot stays.
    if (decoded.width() <= 0 || decoded.height() <= 0)
        return;
    const Transcoding::BufferImage scaled = Transcoding::ImageUtils::scaleThumbnail(decoded, maxWidth);
    const Foundation::Buffer compressed = Transcoding::ImageUtils::compressImageToJPG(scaled, quality);
    // A failed compression (logged) keeps the snapshot rather than putting empty bytes there.
    if (compressed.size() > 0)
        mediaInfo.setProperty(MediaInfo::PROP_SNAPSHOT, Value(compressed, JPEG_MIME_TYPE));
}

} // namespace

// The watching is given a reference to this loader and so must not outlive it.
FileSystemLoader::FileSystemLoader()
    : _watching(new ModificationWatching(*this))
{
}

FileSystemLoader::~FileSystemLoader()
{
    // Ended by hand before the members are destroyed, while the mutex that the loader's methods
    // need still exists.
    _watching.reset();
}

const Foundation::Vector<Foundation::String>& FileSystemLoader::supportedVideoExtensions()
{
    // Built once under the compiler's initialisation guard, so first callers may race.
    static const Foundation::Vector<Foundation::String> extensions = makeVideoExtensions();
    return extensions;
}

// Judges by the name alone, without opening the file: "Film.MKV" counts, "README" does not.
bool FileSystemLoader::isVideo(const Foundation::String& name)
{
    const Foundation::String extension = extensionOf(name);
    return !extension.empty() && supportedVideoExtensions().contains(extension.toLowerCase());
}

// An empty relative path names the root of the share. mergeShares leaves the property out instead,
// which reads the same, because lookups fall back to an empty value.
ItemId FileSystemLoader::createItemId(const Foundation::String& shareId, const Foundation::String& relativePath)
{
    ItemId itemId(LOADER_ID);
    itemId.setProperty(RELATIVE_PATH, Value(relativePath));
    itemId.setProperty(SHARE_ID, Value(shareId));
    return itemId;
}

bool FileSystemLoader::canHandle(const ItemId& itemId) const
{
    return itemId.loaderId == LOADER_ID;
}

// An id whose share is unknown is refused like one the user may not open.
bool FileSystemLoader::checkAccess(const ItemId& itemId, const Foundation::String& userId) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const Share::Ptr share =
        ShareManager::instance().shareForId(itemId.property(SHARE_ID, Value::emptyValue()).string());
    return share && share->checkAccess(userId);
}

// Access granted beforehand skips the share lookup too. An unknown share then passes here, and
// load reports it as not found instead of not authorized.
bool FileSystemLoader::checkAccess(const ItemId& itemId, const LoadSettings& settings) const
{
    return settings.accessGranted || checkAccess(itemId, settings.userId);
}

// Empty when the share is unknown, its folder does not resolve or the relative path leaves it.
// Without the test for an empty folder, the relative path alone would be returned and would be
// read from the process's working directory. Whether the file exists is not checked.
Foundation::String FileSystemLoader::itemPath(const ItemId& itemId) const
{
    const Foundation::String folder = pathForShareId(itemId.property(SHARE_ID, Value::emptyValue()).string());
    return folder.empty() ? folder : getItemPath(folder, itemId);
}

// Cancels only the reading of media information, which is known by path. The loops over children
// end through result.active().
void FileSystemLoader::cancelLoad(const ItemId& itemId)
{
    const Foundation::String path = ItemLoader::pathForId(itemId);
    if (!path.empty())
        MediaInfoService::instance().cancelCreate(path);
}

void FileSystemLoader::deleteModificationWatcher(ModificationWatcher* watcher)
{
    _watching->deleteWatcher(watcher);
}

// Joins a folder, with or without a final '/', and the id's path: "/m/Films" and "a/../b.mkv" give
// "/m/Films/b.mkv". An empty relative path gives the folder with its '/'. An empty result means
// the path was refused, and callers must test for it before touching the disk.
Foundation::String FileSystemLoader::getItemPath(const Foundation::String& folder, const ItemId& itemId)
{
    const RelativePath relative(itemId.property(RELATIVE_PATH, Value::emptyValue()).string().str());
    if (relative.leavesFolder())
        return Foundation::String();
    return Foundation::String(Poco::Path::forDirectory(folder.str()).toString() + relative.toString());
}

Foundation::String FileSystemLoader::pathForShareId(const Foundation::String& shareId) const
{
    Share::Ptr share;
    {
        // The lock covers the lookup only. The share pointer keeps the share alive while its
        // bookmark is resolved without the lock.
        Poco::Mutex::ScopedLock lock(_mutex);
        share = ShareManager::instance().shareForId(shareId);
    }
    if (!share)
        return Foundation::String();
    const Foundation::String folder = share->bookmark().resolvePath(true);
    if (folder.empty())
        return folder;
    // The final '/' matters to itemForFileInfo, which compares prefixes: "/m/Films/" does not
    // match "/m/Films2/x.mkv", whereas "/m/Films" would.
    return Foundation::String(Poco::Path::forDirectory(folder.str()).toString());
}

Foundation::String FileSystemLoader::shareNameForShareId(const Foundation::String& shareId) const
{
    Poco::Mutex::ScopedLock lock(_mutex);
    const Share::Ptr share = ShareManager::instance().shareForId(shareId);
    return share ? share->name() : Foundation::String();
}

// Only share roots are merged; an item further down belongs to the one share its id names.
bool FileSystemLoader::shouldMergeShares(const ItemId& itemId)
{
    return itemId.property(RELATIVE_PATH, Value::emptyValue()).string().empty();
}

// The order is kept, since load takes the first share that remains to represent the merged root.
// If the manager names no share, the list is empty and load answers that access is not authorized.
Foundation::List<ItemId> FileSystemLoader::mergeShares(const ItemId& itemId)
{
    Foundation::List<ItemId> itemIds;
    const Foundation::String shareId = itemId.property(SHARE_ID, Value::emptyValue()).string();
    for (const Share::Ptr& share : ShareManager::instance().mergedSharesForId(shareId))
    {
        ItemId merged(LOADER_ID);
        merged.setProperty(SHARE_ID, Value(share->shareId()));
        itemIds->push_back(merged);
    }
    return itemIds;
}

// Null when the entry cannot be read or itemForFileInfo turns it down. An empty path skips the
// disk and keeps a default entry, which lets a share whose folder does not resolve still appear
// under its name.
Item::Ptr FileSystemLoader::itemForPath(const Foundation::String& folder, const Foundation::String& shareName,
                                        const Foundation::String& shareId, const Foundation::String& path,
                                        int detailsPolicy, int maxImageWidth, int imageQuality, bool skipFileSystem,
                                        bool includeHidden)
{
    Foundation::FileInfo fileInfo;
    if (!path.empty())
    {
        // Builds the entry from the path alone and takes it for a folder, so listing the shares
        // does not wait for a disk. Size and modification time keep their defaults.
        if (skipFileSystem)
        {
            fileInfo.path = path;
            fileInfo.name = Poco::Path(path.str()).getFileName();
            fileInfo.isDirectory = true;
        }
        else
        {
            // Poco's file exceptions derive from IOException, so a file that vanishes after load
            // has seen it is logged and treated as not found, and the request goes on.
            try
            {
                // The provider names the entry after the path's last component, a trailing '/'
                // aside, so a folder asked for as "sub/" is still called "sub".
                fileInfo = Foundation::FileInfoProvider::instance().fileInfoForPath(path, FILE_INFO_FLAGS);
            }
            catch (const Poco::IOException& error)
            {
                TAVR_STATIC_WARNING("Exception while loading file info for %s - %s", path.c_str(),
                                    error.displayText().c_str());
                return Item::Ptr();
            }
        }
    }
    if (fileInfo.path.empty() && !path.empty())
        return Item::Ptr();
    // The share id and the share name change places between these two methods. Both are strings,
    // so the compiler would not notice a mix-up.
    return itemForFileInfo(folder, shareId, shareName, fileInfo, detailsPolicy, maxImageWidth, imageQuality,
                           includeHidden);
}

// Builds an item from an entry already read, or returns null for one that must not be shown. The
// cheap tests come first and the media information, which may mean opening the file, last.
Item::Ptr FileSystemLoader::itemForFileInfo(const Foundation::String& folder, const Foundation::String& shareId,
                                            const Foundation::String& shareName, const Foundation::FileInfo& fileInfo,
                                            int detailsPolicy, int maxImageWidth, int imageQuality,
                                            bool includeHidden)
{
    // Besides dropping entries from elsewhere, this ensures that the path is at least as long as
    // the folder, which substr below requires.
    if (fileInfo.path.str().compare(0, folder.size(), folder.str()) != 0)
        return Item::Ptr();
    if (fileInfo.isHidden && !includeHidden)
        return Item::Ptr();

    // With the folder "/m/Films/", the path "/m/Films/a/b.mkv" gives "a/b.mkv". When the path
    // equals the folder the result is empty, which marks the share's root.
    const Foundation::String relativePath(RelativePath(fileInfo.path.str().substr(folder.size())).toString());
    const ItemId itemId = createItemId(shareId, relativePath);
    // The output of a running conversion is incomplete, so it is neither listed nor delivered when
    // asked for by id.
    if (ConversionService::instance().isBeingConverted(itemId))
        return Item::Ptr();

    Item::Ptr item(new Item);
    item->itemId = itemId;
    // The root is treated as a folder whatever the entry says, since a default entry may stand
    // behind it.
    const bool isFile = !fileInfo.isDirectory && !relativePath.empty();
    if (isFile)
    {
        if (!isVideo(fileInfo.name))
            return Item::Ptr();
        item->itemClass = CLASS_VIDEO_FILE;
    }
    else
    {
        item->itemClass = CLASS_FOLDER;
    }

    // A root carries the name given to the share, not that of its directory.
    const Foundation::String name = relativePath.empty() ? shareName : fileInfo.name;
    item->setProperty(PROP_NAME, Value(name));
    item->setProperty(PROP_NAME_SORT, Value(Core::FileUtil::sortify(name, true)));
    // A double holds whole numbers exactly up to 2^53, far beyond real file sizes.
    item->setProperty(PROP_SIZE, Value(static_cast<double>(fileInfo.size)));
    item->setProperty(PROP_LAST_MODIFIED, Value(fileInfo.modificationTime));

    // Folders get no media information. The result may be null, and the item is then delivered
    // without it.
    if (detailsPolicy != LOAD_NO_DETAILS && !fileInfo.isDirectory)
        item->mediaInfo =
            MediaInfoService::instance().getMediaInfo(fileInfo, detailsPolicy == LOAD_ALL_DETAILS, false);
    if (item->mediaInfo)
    {
        fitSnapshot(*item->mediaInfo, maxImageWidth, imageQuality);
        // The artwork and its hash go together, so that no hash is left for a picture the item
        // does not carry.
        item->mediaInfo->removeProperty(MediaInfo::PROP_ARTWORK);
        item->mediaInfo->removeProperty(MediaInfo::PROP_ARTWORK_HASH);
    }
    return item;
}

// A hexadecimal SHA-1 over name, size and modification time of the folders and videos in a
// listing. Renaming, replacing or adding a video changes it; adding a text file does not. An empty
// listing still gives 40 digits, so the tag is never empty.
Foundation::String FileSystemLoader::getFilesTag(const Foundation::List<Foundation::FileInfo>& fileInfos)
{
    // Sorts pointers, which spares copying the entries and leaves the caller's list in its order.
    // The sort makes the tag independent of the order in which the file system lists names.
    std::vector<const Foundation::FileInfo*> sorted;
    sorted.reserve(fileInfos.size());
    for (const Foundation::FileInfo& fileInfo : fileInfos)
        sorted.push_back(&fileInfo);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Foundation::FileInfo* a, const Foundation::FileInfo* b) { return compareFileInfo(*a, *b); });

    Poco::SHA1Engine engine;
    for (const Foundation::FileInfo* fileInfo : sorted)
    {
        if (!countsAsChild(*fileInfo))
            continue;
        engine.update(fileInfo->name.str());
        appendLittleEndian(engine, fileInfo->size);
        appendLittleEndian(engine, static_cast<Poco::UInt64>(fileInfo->modificationTime.epochMicroseconds()));
    }
    return Foundation::String(Poco::DigestEngine::digestToHex(engine.digest()));
}

// Narrows the ids step by step: expand merged shares, drop those without access, drop those whose
// folder is missing, then build the item from the first one left. Each step that leaves nothing
// sets an error message and returns. Watches are set on the failing paths as well, so that a later
// change can be noticed.
void FileSystemLoader::load(const ItemId& itemId, const LoadSettings& settings, LoadResult& result,
                            ModificationWatcher* watcher)
{
    const int maxImageWidth = intSetting(settings, PROP_MAX_IMAGE_WIDTH, DEFAULT_MAX_IMAGE_WIDTH);
    const int imageQuality = intSetting(settings, PROP_IMAGE_COMPRESSION_QUALITY, DEFAULT_IMAGE_QUALITY);
    // Comes before the first return, because the paths below add watches for this watcher.
    if (watcher)
        _watching->registerWatcher(watcher);

    // The empty id stands for the list of shares.
    if (itemId.isEmpty())
    {
        loadTopLevelItems(settings, result, watcher, maxImageWidth, imageQuality);
        return;
    }

    Foundation::List<ItemId> itemIds;
    if (shouldMergeShares(itemId))
        itemIds = mergeShares(itemId);
    else
        itemIds->push_back(itemId);

    // A share the user may not open drops out of a merged root without an error as long as another
    // remains. The iterator moves on only when the id is kept, since erase already returns the
    // next one.
    for (Foundation::List<ItemId>::iterator it = itemIds.begin(); it != itemIds.end();)
    {
        if (checkAccess(*it, settings))
        {
            ++it;
            continue;
        }
        if (watcher)
            _watching->watchItemNotAuthorized(settings.userId, *it, watcher);
        it = itemIds->erase(it);
    }
    if (itemIds.empty())
    {
        result.setProperty(PROP_ERROR_MESSAGE, Value(ERROR_NOT_AUTHORIZED));
        return;
    }

    // Runs after the access check, so a user without access is told just that, and not whether the
    // folder exists.
    for (Foundation::List<ItemId>::iterator it = itemIds.begin(); it != itemIds.end();)
    {
        const Foundation::String folder = pathForShareId(it->property(SHARE_ID, Value::emptyValue()).string());
        // Poco::File does not accept an empty path in exists(), so this test has to come first.
        if (!folder.empty())
        {
            const Poco::File file(folder.str());
            if (file.exists() && file.isDirectory())
            {
                ++it;
                continue;
            }
        }
        if (watcher)
            _watching->watchItemNotFound(settings.userId, *it, watcher);
        it = itemIds->erase(it);
    }
    if (itemIds.empty())
    {
        result.setProperty(PROP_ERROR_MESSAGE, Value(ERROR_SHARE_NOT_FOUND));
        return;
    }

    // A reference into the list, which must not change from here on. For a merged root this share
    // alone supplies the id, name and dates, while the children come from all the ids left.
    const ItemId& first = itemIds->front();
    const Foundation::String shareId = first.property(SHARE_ID, Value::emptyValue()).string();
    const Foundation::String folder = pathForShareId(shareId);
    const Foundation::String path = getItemPath(folder, first);
    Item::Ptr item;
    // Hidden entries are allowed here because the item was asked for by its id; loadChildren
    // leaves them out.
    if (!path.empty() && Poco::File(path.str()).exists())
        item = itemForPath(folder, shareNameForShareId(shareId), shareId, path,
                           intSetting(settings, PROP_ITEM_DETAILS_LOAD_POLICY, LOAD_CACHED_DETAILS), maxImageWidth,
                           imageQuality, false, true);
    // Also reached for a file that is not a video, one being converted and a path that leaves the
    // share.
    if (!item)
    {
        result.setProperty(PROP_ERROR_MESSAGE, Value(ERROR_NOT_FOUND));
        if (watcher)
            _watching->watchItemNotFound(settings.userId, first, watcher);
        return;
    }
    setOriginalItemInfo(*item);
    result.setResultItem(item);

    if (result.active() && settings.hasFlag(PROP_LOAD_CHILDREN))
    {
        loadChildren(itemIds, settings, result, watcher, maxImageWidth, imageQuality);
    }
    else if (watcher)
    {
        // Without children only the item's access and existence are watched.
        _watching->watchItem(settings.userId, first, Foundation::String(), watcher);
    }
}

// Lists the folders and computes their tags before building any item, because the combined tag
// decides whether items are needed at all. The vectors run parallel to itemIds, so the three must
// keep the same order.
void FileSystemLoader::loadChildren(const Foundation::List<ItemId>& itemIds, const LoadSettings& settings,
                                    LoadResult& result, ModificationWatcher* watcher, int maxImageWidth,
                                    int imageQuality)
{
    std::vector<Foundation::List<Foundation::FileInfo>> listings;
    std::vector<Foundation::String> tags;
    Foundation::String combinedTag;
    for (const ItemId& itemId : itemIds)
    {
        listings.push_back(
            Foundation::FileInfoProvider::instance().fileInfoForDirectoryItems(itemPath(itemId), FILE_INFO_FLAGS, true));
        tags.push_back(getFilesTag(listings.back()));
        // Two merged shares give 80 digits. Losing or gaining a share therefore changes the tag
        // even if no file has changed.
        combinedTag += tags.back();
    }
    result.setProperty(PROP_CHILDREN_TAG, Value(combinedTag));

    const Value& knownTag = settings.properties.get(PROP_CHILDREN_TAG, Value::emptyValue());
    // A client that sends no tag compares as empty and so gets the children.
    if (knownTag.string() != combinedTag)
    {
        int count = 0;
        for (const Foundation::List<Foundation::FileInfo>& listing : listings)
            count += static_cast<int>(std::count_if(listing.begin(), listing.end(), countsAsChild));
        // Announced before the first child is added.
        result.setExpectedChildrenCount(count);

        std::size_t index = 0;
        for (const ItemId& itemId : itemIds)
        {
            const Foundation::String shareId = itemId.property(SHARE_ID, Value::emptyValue()).string();
            const Foundation::String folder = pathForShareId(shareId);
            const Foundation::String shareName = shareNameForShareId(shareId);
            for (const Foundation::FileInfo& fileInfo : listings[index])
            {
                // Leaves the inner loop only. For the remaining shares the outer loop still looks
                // up folder and name, but adds nothing.
                if (!result.active())
                    break;
                Item::Ptr child = itemForFileInfo(folder, shareId, shareName, fileInfo,
                                                        childrenPolicy(settings, result), maxImageWidth,
                                                        imageQuality, false);
                if (!child)
                    continue;
                setOriginalItemInfo(*child);
                result.addChildItem(child);
            }
            ++index;
        }
    }
    else
    {
        result.setProperty(PROP_CHILDREN_NOT_MODIFIED, Value(true));
    }

    // Done for unmodified children too. Each share is watched with its own tag, not the combined
    // one, since each folder changes by itself.
    if (watcher)
    {
        std::size_t index = 0;
        for (const ItemId& itemId : itemIds)
            _watching->watchItem(settings.userId, itemId, tags[index++], watcher);
    }
}

void FileSystemLoader::loadTopLevelItems(const LoadSettings& settings, LoadResult& result,
                                         ModificationWatcher* watcher, int maxImageWidth, int imageQuality)
{
    // Read before the shares, so a change made while they are being listed leaves the watcher with
    // the older revision and is noticed rather than missed.
    const Poco::UInt64 revision = ShareManager::instance().revision();
    if (settings.hasFlag(PROP_LOAD_CHILDREN))
    {
        // The loader's lock is not held here: building items asks the conversion service,
        // whose worker asks this loader for paths while holding the service's lock.
        const Foundation::List<Share::Ptr> shares = ShareManager::instance().allShares();
        // An upper bound: shares that are not browsable, not accessible or of the same name as an
        // earlier one are counted but not added.
        result.setExpectedChildrenCount(static_cast<int>(shares.size()));
        Foundation::List<Foundation::String> keys;
        for (const Share::Ptr& share : shares)
        {
            if (!result.active())
                break;
            if (!share->browsable())
                continue;
            const Foundation::String folder = share->bookmark().resolvePath(false);
            Item::Ptr item;
            try
            {
                // The folder is passed as its own path, so the relative path is empty and the item
                // becomes the share's root.
                item = itemForPath(folder, share->name(), share->shareId(), folder, childrenPolicy(settings, result),
                                   maxImageWidth, imageQuality, true, true);
            }
            catch (const Poco::PathNotFoundException&)
            {
                // Leaves out this share and goes on with the others.
                continue;
            }
            if (!item)
                continue;
            // Names that differ only in case or outer spaces count as one: " Films" and "films"
            // both give "films".
            const Foundation::String key(
                Poco::toLower(Poco::trim(item->property(PROP_NAME, Value::emptyValue()).string().str())));
            // Only shares that are added record their name. One the user may not open therefore
            // cannot hide a later one of the same name that is accessible.
            if (checkAccess(item->itemId, settings) && !keys.contains(key))
            {
                result.addChildItem(item);
                keys->push_back(key);
            }
        }
    }
    // The watch is set even when the children were not asked for.
    if (watcher)
        _watching->watchTopLevelItems(settings.userId, revision, watcher);
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
