// The one place where the engine asks what a media file contains: a stored entry found by the
// file's key or content hash and still valid, or else a fresh analysis, which is then stored.
// Also attaches the subtitle tracks a file offers. A process-wide singleton; any thread may
// call it, and getMediaInfo blocks while an analysis runs.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Core/MediaInfoStore.h"
#include "Server/Foundation/FileInfo.h"
#include "Server/Foundation/String.h"
#include "Server/Transcoding/KeyFrameIndexer.h"
#include "Server/Transcoding/MediaInfoCreator.h"

namespace Vantrell {
namespace Halvern {
namespace Model {

class MediaInfoService
{
    TAVR_DECLARE_LOGGING_OWN_TAG("core.mediaInfo")
public:
    static MediaInfoService& instance();
    // After it, instance() throws NotFoundException.
    static void releaseInstance();

    // The standard creator and the process-wide store.
    MediaInfoService();
    // For tests: takes the creator and uses the given store; indexes key frames with the given
    // indexer, none when it is null.
    MediaInfoService(MediaInfoCreator* creator, MediaInfoStore& store, KeyFrameIndexer* indexer = nullptr);
    ~MediaInfoService();

    // Without allowAnalysis only a valid stored entry is returned. With it the result is empty
    // only when the analysis was cancelled, and carries an error text on failure. retryFailed
    // ignores stored entries with errors or without duration. The key frames of a file with video
    // are indexed in the background unless the entry holds them.
    MediaInfo::Ptr getMediaInfo(const Foundation::FileInfo& file, bool allowAnalysis, bool retryFailed);
    // Appends the file's subtitle tracks as "subref<N>" streams.
    static void loadSubtitleReferences(const MediaInfo::Ptr& mediaInfo, const Foundation::FileInfo& file);
    void cancelCreate(const Foundation::String& path);
    void cancelAll();
    // Makes every file analysable again.
    void clearBlacklist();

    Logging::Tag tavr_getLoggingTag() const { return Logging::Tag("analyze", 0); }

private:
    MediaInfoService(const MediaInfoService&) = delete;
    MediaInfoService& operator=(const MediaInfoService&) = delete;

    MediaInfo::Ptr validate(const MediaInfo::Ptr& entry, bool pluginsMayHaveArrived, bool retryFailed) const;
    static MediaInfo::Ptr checkMissingPlugins(const MediaInfo::Ptr& entry, bool pluginsMayHaveArrived);
    static MediaInfo::Ptr checkH264Profile(const MediaInfo::Ptr& entry);

    MediaInfoCreator* _creator;
    MediaInfoStore* _store; // null: the process-wide store
    bool _ownIndexer;        // the process-wide indexer, else _indexer
    KeyFrameIndexer* _indexer;
};

} // namespace Model
} // namespace Halvern
} // namespace Vantrell
