// The seek preview: while the pointer moves over the seek slider it shows the hovered time and
// a frame from that time of the current item in a SeekPopover. It asks one frame grabber for
// one frame at a time, the newest hovered time next, sizes the preview from the video's
// dimensions and pixel aspect ratio, and recovers from grabber errors. Made and driven by the
// main window on the user-interface thread; frames arrive on the grabber's threads.
#pragma once

#include "Common/PlayQueueItem.h"
#include "Common/PlaybackSettings.h"

#include "Server/Foundation/AutoPtr.h"
#include "Server/Transcoding/ImageScaler.h"
#include "Server/Transcoding/VideoSnapshot.h"

#include <Poco/Timestamp.h>

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QSize>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QTimer;

namespace Vantrell {
namespace Pelloro {

class SeekPopover;

class SeekSnapshot : public QObject,
                     public PlayQueueItem::Delegate,
                     public PlaybackSettings::Delegate,
                     public Halvern::Transcoding::VideoSnapshot::Delegate
{
    Q_OBJECT

public:
    typedef Halvern::Transcoding::VideoSnapshot VideoSnapshot;
    typedef Halvern::Transcoding::Image Image;
    typedef std::function<Foundation::AutoPtr<VideoSnapshot>(VideoSnapshot::Delegate*, const Foundation::String& path,
                                                             bool accurate, bool fixAspectRatio, Image::Format)>
        SnapshotFactory;

    // Width of the preview image, unscaled.
    static const int PREVIEW_WIDTH = 350;

    explicit SeekSnapshot(QObject* parent, PlaybackSettings& settings = PlaybackSettings::instance());
    ~SeekSnapshot() override;

    // Follows the queue's current item; none turns the preview off.
    void currentItemChanged(PlayQueueItem::Ptr item);
    // Shows or moves the popover at the global point with the time (seconds) and asks for its
    // frame. The popover keeps its own distance from the point; gap is not read.
    void showPopover(const QPoint& point, int gap, int time);
    // Forgets all times and hides the popover.
    void hidePopover();
    // Asks the grabber for the requested time, on the default run loop.
    void updateSnapshot();

    // --- PlayQueueItem::Delegate

    void onMediaInfoChanged(PlayQueueItem::Ptr item) override;

    // --- PlaybackSettings::Delegate

    void currentItemSettingsChanged(PlayQueueItem::Ptr item, bool shouldRestartPlayback) override;

    // --- VideoSnapshot::Delegate, on the grabber's threads

    void onVideoSnapshotAvailable(Foundation::AutoPtr<VideoSnapshot> snapshot, const Image& image, double seconds,
                                  int aspectNumerator, int aspectDenominator) override;
    void onVideoSnapshotError(Foundation::AutoPtr<VideoSnapshot> snapshot, const Foundation::String& message) override;
    void onVideoSnapshotEOS(Foundation::AutoPtr<VideoSnapshot> snapshot) override;

    // For tests: what the preview shows and asks for.
    SeekPopover* popover() const { return _popover; }
    QSize imageSize() const;
    int shownTime() const { return _shownTime; }
    int requestedTime() const { return _requestedTime; }
    int pendingTime() const { return _pendingTime; }
    Foundation::AutoPtr<VideoSnapshot> grabber() const { return _grabber; }
    // Makes the grabbers from now on; an empty factory restores the real one.
    static void setSnapshotFactory(const SnapshotFactory& factory);

public slots:
    // Run by the request timer once the pointer rests: asks for the newest hovered time at
    // once while frames come quickly.
    void forceUpdateSnapshot();

private:
    // What the delivering threads read to scale a frame; replaced whole, never changed.
    struct FrameGeometry
    {
        QSize imageSize;      // (-1, -1) until known
        int devicePixelRatio; // 0 until known
    };

    // Requests waiting on the run loop pass here: only the current grabber is asked, so that a
    // grabber already cancelled (replaced, or its preview gone) is never armed again.
    struct RequestGate
    {
        std::mutex mutex; // guards current and the getSnapshot calls made through the gate
        const VideoSnapshot* current = nullptr;
    };

    void createGrabber(bool tagged);
    // Makes next the only grabber that requests reach, then cancels the old one.
    void cancelGrabber(const VideoSnapshot* next);
    void frameArrived(const Foundation::AutoPtr<VideoSnapshot>& grabber, const QImage& image, int devicePixelRatio);
    void grabberFailed();

    PlaybackSettings& _settings;
    Foundation::AutoPtr<VideoSnapshot> _grabber;
    int _shownTime;
    int _requestedTime;
    int _pendingTime;
    PlayQueueItem::Ptr _item;
    QTimer* _requestTimer; // child
    SeekPopover* _popover; // owned, a window of its own
    std::int64_t _overrideNumerator;
    std::int64_t _overrideDenominator;
    Poco::Timestamp _lastImageTime;
    // Written on this thread, read on the delivering threads: swapped whole, atomically.
    std::shared_ptr<const FrameGeometry> _geometry;
    std::shared_ptr<RequestGate> _gate;
    // Used on the delivering thread only; a replaced grabber is cancelled (which waits for its
    // delivery) before the next one exists, so one frame is scaled at a time.
    Halvern::Transcoding::ImageScaler _scaler;
};

} // namespace Pelloro
} // namespace Vantrell
