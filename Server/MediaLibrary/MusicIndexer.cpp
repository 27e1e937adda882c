/*
 * Brings the store in line with the folders of the shares, one folder at a time. For each folder
 * it loads the stored keys, strikes out those it meets on disk, analyses audio files that are new
 * or differ in time or size, and removes the keys left over. Subfolders follow once their parent
 * is finished. indexMusicShares picks the shares and runs all this on the executor, with a shared
 * state object that shows the current file.
 */
#include "Server/MediaLibrary/MusicIndexer.h"

#include "Server/Core/ShareManager.h"
#include "Server/Foundation/AsyncExecutor.h"
#include "Server/Foundation/FileInfoProvider.h"
#include "Server/MediaLibrary/AudioAnalyzer.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

namespace Vantrell {
namespace Halvern {
namespace Model {

using Foundation::FileInfo;
using Foundation::String;

const String MusicIndexer::ID("MusicIndexer");

// Time and size are left out of the comparison, so a changed file still finds its old entry. The
// iterator points into the caller's list and can be used to erase the entry there.
MediaInfoStore::Key::List::iterator findKey(MediaInfoStore::Key::List& keys, const MediaInfoStore::Key& key)
{
    for (auto it = keys.begin(); it != keys.end(); ++it)
    {
        if (it->category == key.category && it->name == key.name && it->directory == key.directory)
            return it;
    }
    return keys.end();
}

MusicIndexer::MusicIndexer()
{
}

MusicIndexer::~MusicIndexer()
{
}

String MusicIndexer::indexerId() const
{
    return ID;
}

String MusicIndexer::displayName() const
{
    return "Music Indexer";
}

const Foundation::Vector<String>& MusicIndexer::audioExtensions()
{
    static const Foundation::Vector<String> extensions{"m4a", "mp3", "ogv", "flac", "fla"};
    return extensions;
}

// Looks only at what follows the last dot, ignoring case: "Song.MP3" gives "mp3" and counts, while
// "README" has no dot and "track." an empty extension, so neither does.
bool MusicIndexer::isAudioFile(const String& name)
{
    const String::size_type dot = name.rfind('.');
    if (dot == String::npos)
        return false;
    return audioExtensions().contains(String(name.substr(dot + 1)).toLowerCaseASCII());
}

// Resolving the bookmark is inside the try block as well, so a share whose folder cannot be
// resolved is logged and the next one still runs. Exceptions not derived from Poco::Exception end
// the whole run.
void MusicIndexer::index(MutableIndexingState& state, Share::List shares)
{
    // Each store operation opens (or reuses, while the store keeps it idle) its own connection:
    // holding one for the whole run would hold the store's lock and stall every other user.
    for (const Share::Ptr& share : shares)
    {
        try
        {
            indexFolder(state, share->bookmark().resolvePath(true));
        }
        catch (const Poco::Exception& e)
        {
            TAVR_ERROR("Error occured while trying to index share: %s", e.displayText().c_str());
        }
    }
}

void MusicIndexer::indexFolder(MutableIndexingState& state, const String& folder)
{
    MediaInfoStore& store = MediaInfoStore::instance();
    // Options 0: a link (also to a folder) is an item of its own, never followed.
    const Foundation::List<FileInfo> items =
        Foundation::FileInfoProvider::instance().fileInfoForDirectoryItems(folder, 0, false);
    TAVR_DEBUG("Indexing folder %s (%i items)", folder.c_str(), static_cast<int>(items.size()));

    // The stored entries not yet seen on disk.
    MediaInfoStore::Key::List unseen;
    // With a.mp3 and b.mp3 stored, and b.mp3 and c.mp3 on disk, b is struck out, c is analysed as
    // new, and a is left over and removed.
    store.loadKeysForDirectory(MediaInfoStore::Key::CATEGORY_FILESYSTEM, folder).apply(unseen);

    Foundation::List<String> subfolders;
    for (const FileInfo& item : items)
    {
        if (item.isDirectory)
        {
            // Kept for later, so that this folder's entries are settled before any subfolder
            // starts.
            subfolders->push_back(item.path);
            continue;
        }
        const MediaInfoStore::Key key(item);
        const auto found = findKey(unseen, key);
        // The test for end() has to come first, as the end iterator must not be dereferenced. Both
        // time and size must match; a difference in either means a new analysis.
        const bool unchanged =
            found != unseen.end() && found->lastModified == key.lastModified && found->size == key.size;
        if (!unchanged && isAudioFile(item.name))
        {
            TAVR_INFO("Reindexing item %s", item.path.c_str());
            state.setCurrentPath(item.path);
            const MediaInfo::Ptr info = AudioAnalyzer::instance()->analyze(item.path, false);
            // A file that can no longer be read loses its entry.
            if (info)
                store.storeMediaInfo(key, info);
            else
                store.removeMediaInfo(key);
            state.setCurrentPath(String());
        }
        // Done for unchanged and non-audio files too: whatever is on disk must not be taken for
        // vanished below. The iterator is still valid, since nothing has altered the list since
        // the search.
        if (found != unseen.end())
            unseen->erase(found);
    }

    for (const MediaInfoStore::Key& gone : unseen)
    {
        TAVR_INFO("File %s%s no longer exists, removing from index", gone.directory.c_str(), gone.name.c_str());
        store.removeMediaInfo(gone);
    }

    for (const String& subfolder : subfolders)
        indexFolder(state, subfolder);
}

// Returns without waiting for the run; the caller follows it through state and done.
MusicIndexer::Run MusicIndexer::indexMusicShares()
{
    Share::List shares;
    for (const Share::Ptr& share : ShareManager::instance().allShares())
    {
        if (share->indexerIds().get().count(ID) != 0)
            shares->push_back(share);
    }
    MutableIndexingState::Ptr state(new MutableIndexingState);
    // The task holds its own reference to the state and its own list of shares, so it does not
    // depend on the caller keeping the Run. The indexer is created inside the task and lives as
    // long as the run.
    const Foundation::Future<void> done = Foundation::AsyncExecutor::defaultExecutor().run([state, shares]() mutable {
        MusicIndexer::Ptr indexer(new MusicIndexer);
        indexer->index(*state, shares);
    });
    return Run{state, done};
}

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
