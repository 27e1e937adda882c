// Indexes the audio files of shares into the media-information store: new and changed files
// are analysed from their tags, unchanged ones skipped, vanished ones removed. Keeps no state
// between runs; a run goes on the caller's thread, or on the default executor through
// indexMusicShares.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/MediaInfoStore.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/Vector.h"
#include "Server/MediaLibrary/Indexer.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

// The first key in keys with the category, name and directory of key; keys.end() when none.
MediaInfoStore::Key::List::iterator findKey(MediaInfoStore::Key::List& keys, const MediaInfoStore::Key& key);

class MusicIndexer : public Indexer
{
    TAVR_DECLARE_LOGGING("core.musicIndexer")

public:
    typedef Foundation::AutoPtr<MusicIndexer> Ptr;

    // A run started by indexMusicShares: its progress and its end.
    struct Run
    {
        MutableIndexingState::Ptr state;
        Foundation::Future<void> done;
    };

    static const Foundation::String ID; // "MusicIndexer"

    MusicIndexer();

    Foundation::String indexerId() const override;
    Foundation::String displayName() const override;

    // Each share in order; an error ends only that share's indexing and is logged.
    void index(MutableIndexingState& state, Share::List shares) override;

    // One folder, then its subfolders depth first. Raises Poco::IOException when the folder
    // cannot be listed.
    void indexFolder(MutableIndexingState& state, const Foundation::String& folder);

    // The lower-case extensions of the files that are analysed.
    static const Foundation::Vector<Foundation::String>& audioExtensions();
    static bool isAudioFile(const Foundation::String& name);

    // Indexes the shares of the share list that name this indexer, on the default executor.
    static Run indexMusicShares();

protected:
    ~MusicIndexer() override;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
