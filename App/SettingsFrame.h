// The settings panel beside the play queue: a thumbnail of the current item's video with a
// spinner while the queue loads, then the "Audio", "Subtitles" and "Video" sections. Refills
// itself on every item, analysis and settings notification.
#pragma once

#include "Common/PlayQueueItem.h"
#include "Common/PlaybackSettings.h"
#include "Server/Transcoding/VideoSnapshot.h"

#include <QFrame>
#include <QList>
#include <QSize>

#include <functional>

namespace Vantrell {
namespace Pelloro {

class SettingsCategoryContent;
class ThumbnailView;

class SettingsFrame : public QFrame,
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

    explicit SettingsFrame(QWidget* parent = nullptr, PlaybackSettings& settings = PlaybackSettings::instance());
    ~SettingsFrame() override;

    void currentItemChanged(PlayQueueItem::Ptr item);
    void loadingChanged(bool loading);

    void onMediaInfoChanged(PlayQueueItem::Ptr item) override;
    void onMediaInfoChangedInternal(PlayQueueItem::Ptr item);
    void currentItemSettingsChanged(PlayQueueItem::Ptr item, bool shouldRestartPlayback) override;
    void onVideoSnapshotAvailable(Foundation::AutoPtr<VideoSnapshot> snapshot, const Image& image, double seconds,
                                  int aspectNumerator, int aspectDenominator) override;
    void onVideoSnapshotError(Foundation::AutoPtr<VideoSnapshot> snapshot, const Foundation::String& message) override;
    void onVideoSnapshotEOS(Foundation::AutoPtr<VideoSnapshot> snapshot) override;

    QList<SettingsCategoryContent*> categoryContents() const;
    ThumbnailView* thumbnailView() const { return _thumbnailView; }
    QSize snapshotSize() const { return _snapshotSize; }

    // How frames are taken; an empty factory restores VideoSnapshot::create.
    static void setSnapshotFactory(const SnapshotFactory& factory);

private:
    void cancelSnapshot();

    PlaybackSettings& _settings;
    PlayQueueItem::Ptr _currentItem;
    ThumbnailView* _thumbnailView; // child
    Foundation::AutoPtr<VideoSnapshot> _snapshot; // the request in flight, or empty
    QSize _snapshotSize;
    Halvern::Model::Fraction _pixelAspectRatioOverride;
};

} // namespace Pelloro
} // namespace Vantrell
