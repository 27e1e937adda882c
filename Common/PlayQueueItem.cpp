#include "Common/PlayQueueItem.h"

#include "Common/MainLoop.h"
#include "Common/PlayQueue.h"
#include "Server/Core/LoggingTag.h"
#include "Server/Core/ResourceHash.h"
#include "Server/Transcoding/Image.h"
#include "Server/Transcoding/KeyFrameIndexer.h"

namespace Vantrell {
namespace Pelloro {

using Foundation::AutoPtr;
using Foundation::Future;
using Foundation::String;
using Foundation::WeakPtr;

std::atomic<std::int32_t> PlayQueueItem::analysisCounter{0};

PlayQueueItem::PlayQueueItem(const String& path)
    : _path(path)
    , _analysisFailed(false)
{
}

PlayQueueItem::~PlayQueueItem()
{
    cancelMediaAnalysis();
}

AutoPtr<PlayQueue> PlayQueueItem::playQueue() const
{
    return _playQueue.get();
}

void PlayQueueItem::setPlayQueue(PlayQueue* queue)
{
    _playQueue = queue;
}

void PlayQueueItem::addDelegate(Delegate* delegate)
{
    _delegates.pushBack(delegate);
}

void PlayQueueItem::removeDelegate(Delegate* delegate)
{
    _delegates.erase(delegate);
}

String PlayQueueItem::itemIdentifier() const
{
    return _mediaInfo ? _mediaInfo->resourceHash : String();
}

void PlayQueueItem::cancelMediaAnalysis()
{
    // Emptied before the cancel: a cancel completes the analysis at once, and its completion
    // (run inline on this thread) must find the analysis already replaced.
    AutoPtr<MediaAnalyzer> running = _analyzer;
    _analyzer = nullptr;
    if (running)
        running->cancel();
}

void PlayQueueItem::generateMediaInfo()
{
    cancelMediaAnalysis();

    // Only the media information is used: no video decoding, no preview.
    AutoPtr<MediaAnalyzer> analyzer = MediaAnalyzer::create(_path, false, false, Halvern::Transcoding::Image::BGRx);
    analyzer->setLoggingTag(Halvern::Logging::Tag(String("analyze"), ++analysisCounter));
    _analyzer = analyzer;
    const Future<MediaAnalyzer::Result> outcome = analyzer->analyze(0.0, MediaAnalyzer::BITRATE_MODE_NONE);

    const WeakPtr<MediaAnalyzer> weakAnalyzer(analyzer);
    const WeakPtr<PlayQueueItem> weakItem(this);
    // Not withdrawn when the analysis ends early: by then the analyser is gone or no longer
    // waits for anything.
    const auto later = [weakAnalyzer](void (MediaAnalyzer::*step)(), std::int32_t delay) {
        MainLoop::perform(
            [weakAnalyzer, step]() {
                AutoPtr<MediaAnalyzer> strong = weakAnalyzer.get();
                if (strong)
                    (strong.get()->*step)();
            },
            delay);
    };
    later(&MediaAnalyzer::analyzeWillTimeOut, ANALYSIS_WARNING_MS);
    later(&MediaAnalyzer::cancel, ANALYSIS_CANCEL_MS);
    MainLoop::wait(outcome, [weakItem, weakAnalyzer, outcome]() {
        AutoPtr<PlayQueueItem> item = weakItem.get();
        if (item)
            item->analysisEnded(outcome, weakAnalyzer);
    });
}

void PlayQueueItem::analysisEnded(const Future<MediaAnalyzer::Result>& outcome, const WeakPtr<MediaAnalyzer>& analyzer)
{
    const AutoPtr<MediaAnalyzer> ended = analyzer.get();
    // A newer analysis or a cancel has replaced this one.
    if (!ended || ended != _analyzer)
        return;
    _analyzer = nullptr;

    AutoPtr<MediaInfo> info;
    if (outcome.hasData())
        info = outcome.data().mediaInfo;
    if (info && info->errors.empty())
    {
        info->resourceHash = Halvern::Model::ResourceHash::forFile(_path);
        _mediaInfo = info;
        _analysisFailed = false;
        // Ready before playback asks for it, without holding up the queue.
        Halvern::Model::KeyFrameIndexer::instance().indexInBackground(_path, info);
    }
    else
    {
        if (outcome.failed() && !outcome.cancelled())
            TAVR_WARNING("Analysis of %s failed: %s", _path.c_str(), outcome.error().c_str());
        _mediaInfo = nullptr;
        _analysisFailed = true;
    }

    // A delegate may let go of the last reference while it is told.
    Ptr self;
    if (retain())
        self = this;
    const Foundation::Vector<Delegate*> delegates(_delegates);
    for (Delegate* delegate : delegates)
        if (_delegates.contains(delegate))
            delegate->onMediaInfoChanged(self);
}

} // namespace Pelloro
} // namespace Vantrell
