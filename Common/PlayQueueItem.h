// One media file of the play queue: its path, the analysis that turns the file into a
// MediaInfo, and the outcome, told to the item's delegates when an analysis ends. Held through
// AutoPtr by the queue, a playback and the user interface; used on the main thread only.
#pragma once

#include "Server/Core/Logging.h"
#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Future.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"
#include "Server/Foundation/WeakPtr.h"
#include "Server/Transcoding/MediaAnalyzer.h"

#include <atomic>
#include <cstdint>

namespace Vantrell {
namespace Pelloro {

class PlayQueue;

class PlayQueueItem : public Foundation::RefCountedObjectWithDeleteEvent
{
    TAVR_DECLARE_LOGGING("pelloro.playQueue")

public:
    typedef Foundation::AutoPtr<PlayQueueItem> Ptr;
    typedef Halvern::Model::MediaInfo MediaInfo;
    typedef Halvern::Transcoding::MediaAnalyzer MediaAnalyzer;

    // After this long the analyser is told to finish with what it has, and a little later
    // it is cancelled.
    static constexpr std::int32_t ANALYSIS_WARNING_MS = 10000;
    static constexpr std::int32_t ANALYSIS_CANCEL_MS = 11000;

    // Told on the main thread; removes itself before it goes.
    class Delegate
    {
    public:
        // An analysis of the item ended, successfully or not.
        virtual void onMediaInfoChanged(Ptr item) = 0;

    protected:
        ~Delegate() {}
    };

    // Starts nothing: the queue starts the analysis.
    explicit PlayQueueItem(const Foundation::String& path);

    // Starts a new analysis, cancelling a running one, whose end then tells no one.
    void generateMediaInfo();
    // Cancels the running analysis, if any, without telling anyone.
    void cancelMediaAnalysis();

    // The content hash of the analysed file, which keys per-item data (resume positions,
    // settings); "" until an analysis has succeeded and after one failed.
    Foundation::String itemIdentifier() const;

    const Foundation::String& path() const { return _path; }
    // Of the last successful analysis; empty before one and after a failed one.
    Foundation::AutoPtr<MediaInfo> mediaInfo() const { return _mediaInfo; }
    // The last finished analysis gave no usable information.
    bool analysisFailed() const { return _analysisFailed; }
    bool isAnalyzing() const { return static_cast<bool>(_analyzer); }

    // The queue that holds the item; empty when it is in none or the queue is gone.
    Foundation::AutoPtr<PlayQueue> playQueue() const;
    // Set by the queue on insertion and restore, cleared (null) on removal.
    void setPlayQueue(PlayQueue* queue);

    // Not owned; told in registration order. Removal takes out the first entry.
    void addDelegate(Delegate* delegate);
    void removeDelegate(Delegate* delegate);

protected:
    // Cancels a running analysis.
    ~PlayQueueItem() override;

private:
    PlayQueueItem(const PlayQueueItem&) = delete;
    PlayQueueItem& operator=(const PlayQueueItem&) = delete;

    // On the main thread once the analysis of analyzer has an outcome.
    void analysisEnded(const Foundation::Future<MediaAnalyzer::Result>& outcome,
                       const Foundation::WeakPtr<MediaAnalyzer>& analyzer);

    // Numbers the analyses of the process in their log tags, from 1.
    static std::atomic<std::int32_t> analysisCounter;

    const Foundation::String _path;
    Foundation::AutoPtr<MediaInfo> _mediaInfo;
    bool _analysisFailed;
    Foundation::Vector<Delegate*> _delegates;
    Foundation::AutoPtr<MediaAnalyzer> _analyzer; // the running analysis, or empty
    Foundation::WeakPtr<PlayQueue> _playQueue;
};

} // namespace Pelloro
} // namespace Vantrell
