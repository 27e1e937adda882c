/*
 * Builds the settings panel: a thumbnail of the current item above collapsible audio, subtitle and
 * video sections. A new item, new media information or a changed pixel aspect ratio override leads
 * to onMediaInfoChangedInternal, which cancels the running grabber, works out the thumbnail's
 * shape, requests one frame and refreshes the section bodies. The frame is copied in the grabber's
 * callback and handed to the user-interface thread, where it is dropped unless its grabber is
 * still _snapshot. That comparison is what keeps a late frame of an earlier item off the panel.
 */
#include "SettingsFrame.h"

#include "AudioSettings.h"
#include "App/VideoSettings.h"
#include "BusyIndicator.h"
#include "CustomVerticalLayout.h"
#include "QMainLoop.h"
#include "SettingsCategoryContainer.h"
#include "SettingsCategoryHeader.h"
#include "SizeEqualizer.h"
#include "SubtitleSettings.h"
#include "ThumbnailView.h"

#include "Server/Transcoding/VideoOrientation.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include <cmath>
#include <cstring>

namespace Vantrell {
namespace Pelloro {

namespace {

// Frames of longer files come from this far in, past opening titles.
const double LATE_FRAME_SECONDS = 240;
// At exactly this length the late frame is used, so at least 30 seconds of the file lie beyond it.
const double SHORT_FILE_SECONDS = 270;

SettingsFrame::SnapshotFactory& snapshotFactory()
{
    // A local static is built on first use, so setSnapshotFactory works at any point of program
    // start.
    static SettingsFrame::SnapshotFactory factory;
    return factory;
}

} // namespace

void SettingsFrame::setSnapshotFactory(const SnapshotFactory& factory)
{
    snapshotFactory() = factory;
}

SettingsFrame::SettingsFrame(QWidget* parent, PlaybackSettings& settings)
    : QFrame(parent)
    , _settings(settings)
    , _thumbnailView(nullptr)
    , _snapshotSize(-1, -1)
{
    setObjectName("settingsFrame");
    setStyleSheet("QFrame#settingsFrame { background-color: transparent; }");
    auto* layout = new CustomVerticalLayout(this, 0, -1);
    layout->setContentsMargins(0, 12, 0, 12);
    layout->setSpacing(0);
    _thumbnailView = new ThumbnailView(this);
    layout->addWidget(_thumbnailView);
    layout->addItem(new QSpacerItem(1, 6, QSizePolicy::Minimum, QSizePolicy::Minimum));

    auto* audio = new SettingsCategoryContainer(this);
    audio->titleLabel()->setText(tr("Audio"));
    audio->addContentWidget(new AudioSettings(audio, _settings));
    layout->addWidget(audio);
    auto* subtitles = new SettingsCategoryContainer(this);
    subtitles->titleLabel()->setText(tr("Subtitles"));
    subtitles->addContentWidget(new SubtitleSettings(subtitles, _settings));
    layout->addWidget(subtitles);
    auto* video = new SettingsCategoryContainer(this);
    video->titleLabel()->setText(tr("Video"));
    video->addContentWidget(new VideoSettings(video, _settings));
    video->headerComboBox()->hide();
    layout->addWidget(video);

    new SizeEqualizer(this, QList<QWidget*>{audio->titleLabel(), subtitles->titleLabel(), video->titleLabel()},
                      SizeEqualizer::Width, SizeEqualizer::Minimum);
    new SizeEqualizer(this, QList<QWidget*>{audio->header(), subtitles->header(), video->header()},
                      SizeEqualizer::Height, SizeEqualizer::Minimum);
    // The rows must exist by now, since their labels are collected once; equal widths line up the
    // fields across the sections.
    QList<QWidget*> labels;
    for (SettingsCategoryContent* content : categoryContents())
        labels += content->labels();
    new SizeEqualizer(this, labels, SizeEqualizer::Width, SizeEqualizer::Minimum);

    // Puts the bodies into their state for no item before settings changes can arrive through the
    // delegate.
    for (SettingsCategoryContent* content : categoryContents())
        content->currentItemChanged(PlayQueueItem::Ptr());
    _settings.addDelegate(this, false);
}

SettingsFrame::~SettingsFrame()
{
    // The grabber, the settings and the item each hold this frame as a delegate, so it withdraws
    // from them before its members go.
    cancelSnapshot();
    _settings.removeDelegate(this);
    if (_currentItem)
        _currentItem->removeDelegate(this);
}

QList<SettingsCategoryContent*> SettingsFrame::categoryContents() const
{
    QList<SettingsCategoryContent*> result;
    for (QObject* child : children())
    {
        // Sections are found by type among the direct children, so a new one is included without
        // being registered, provided its body derives from SettingsCategoryContent.
        auto* container = qobject_cast<SettingsCategoryContainer*>(child);
        if (!container)
            continue;
        for (QWidget* widget : container->contentWidgets())
        {
            if (auto* content = qobject_cast<SettingsCategoryContent*>(widget))
                result.append(content);
        }
    }
    return result;
}

void SettingsFrame::cancelSnapshot()
{
    if (_snapshot)
    {
        _snapshot->cancel();
        // Clearing the pointer also makes callbacks already queued for this grabber fail their
        // identity check.
        _snapshot = nullptr;
    }
}

void SettingsFrame::currentItemChanged(PlayQueueItem::Ptr item)
{
    cancelSnapshot();
    if (_currentItem)
        _currentItem->removeDelegate(this);
    // Set before onMediaInfoChanged runs, which takes the file path from _currentItem. Leaving the
    // old item first also keeps the frame from registering twice when the same item is set again.
    _currentItem = item;
    if (_currentItem)
        _currentItem->addDelegate(this);
    onMediaInfoChanged(_currentItem);
    for (SettingsCategoryContent* content : categoryContents())
        content->currentItemChanged(item);
}

void SettingsFrame::loadingChanged(bool loading)
{
    if (loading)
        _thumbnailView->busyIndicator()->startAnimating();
    else
        _thumbnailView->busyIndicator()->stopAnimating();
}

void SettingsFrame::onMediaInfoChanged(PlayQueueItem::Ptr item)
{
    onMediaInfoChangedInternal(item);
}

void SettingsFrame::onMediaInfoChangedInternal(PlayQueueItem::Ptr item)
{
    cancelSnapshot();
    const Foundation::AutoPtr<PlayQueueItem::MediaInfo> mediaInfo = item ? item->mediaInfo() : nullptr;
    // The frame always comes from the current item's file: without one there is nothing to show.
    if (!mediaInfo || !_currentItem)
    {
        _thumbnailView->setPixmap(QPixmap());
        _thumbnailView->setAspectRatio(-1.0, true);
    }
    else
    {
        const SnapshotFactory& factory = snapshotFactory();
        // Asks for a frame without accurate seeking or aspect ratio correction; the shape is
        // corrected later, when the frame is stretched to _snapshotSize.
        _snapshot = factory ? factory(this, _currentItem->path(), false, false, Image::RGBx)
                            : VideoSnapshot::create(this, _currentItem->path(), false, false, Image::RGBx);
        _snapshot->setLoggingTag(Halvern::Logging::Tag(Foundation::String("snapshot"), 1));

        const double duration = mediaInfo->duration();
        const double initialTime = mediaInfo->initialTime();
        // An unknown or inconsistent duration gives length 0, and so the frame at 0.
        const double length = initialTime < duration ? duration - initialTime : 0;
        // A length of 101 seconds gives 50, the truncated middle; a length of 3600 gives 240.
        const double time = length < SHORT_FILE_SECONDS ? std::trunc(length / 2) : LATE_FRAME_SECONDS;

        // Anything without a usable ratio (no video, no size) gets the default one.
        double ratio = ThumbnailView::DEFAULT_ASPECT_RATIO;
        const PlayQueueItem::MediaInfo::Stream::Ptr video = mediaInfo->videoStream();
        if (video)
        {
            const Halvern::Model::Value none(0.0);
            double width = video->property(PlayQueueItem::MediaInfo::PROP_WIDTH, none).number();
            double height = video->property(PlayQueueItem::MediaInfo::PROP_HEIGHT, none).number();
            // Remembered so that currentItemSettingsChanged can tell whether a later change
            // affects the thumbnail.
            _pixelAspectRatioOverride = _settings.pixelAspectRatioOverrideForItem(item);
            Halvern::Model::Fraction stored =
                video->property(PlayQueueItem::MediaInfo::PROP_PIXEL_ASPECT_RATIO, Halvern::Model::Value()).fraction();
            // The snapshot comes upright; the override already describes the upright picture.
            const Halvern::Transcoding::VideoOrientation orientation =
                Halvern::Transcoding::VideoOrientation::ofStream(video);
            orientation.turnSize(width, height);
            orientation.turnPixelAspectRatio(stored);
            // A missing height makes this infinite or not a number rather than failing; the check
            // further down then keeps the default ratio.
            double candidate = width / height;
            // The user's override wins over the ratio stored in the stream. For 720 by 576 with
            // pixels of 64:45, 1.25 * 64 / 45 gives about 1.78.
            if (_pixelAspectRatioOverride.numerator != 0 && _pixelAspectRatioOverride.denominator != 0)
                candidate = candidate * _pixelAspectRatioOverride.numerator / _pixelAspectRatioOverride.denominator;
            else if (stored.numerator != 0 && stored.denominator != 0)
                candidate = candidate * stored.numerator / stored.denominator;
            if (width > 0 && height > 0 && std::isfinite(candidate) && candidate > 0)
                ratio = candidate;
        }

        const int width = _thumbnailView->width();
        const int height = static_cast<int>(width / ratio);
        const int scale = static_cast<int>(qApp->devicePixelRatio());
        // In device pixels: a view 300 wide with ratio 1.5 is 200 high, and at scale 2 the frame
        // becomes 600 by 400.
        _snapshotSize = QSize(static_cast<int>(std::floor(width * scale + 0.5)),
                              static_cast<int>(std::floor(height * scale + 0.5)));
        _snapshot->getSnapshot(time);
        _thumbnailView->setAspectRatio(ratio, true);
    }
    // Runs in both cases, so the bodies are also told when there is no item or no media
    // information.
    for (SettingsCategoryContent* content : categoryContents())
        content->currentItemChanged(item);
}

void SettingsFrame::currentItemSettingsChanged(PlayQueueItem::Ptr item, bool)
{
    const Halvern::Model::Fraction now = _settings.pixelAspectRatioOverrideForItem(item);
    const Halvern::Model::Fraction& was = _pixelAspectRatioOverride;
    // Cross products compare the fractions without dividing, so 1/1 equals 2/2. The denominator
    // test is needed for an unset 0/0, whose products with 64/45 are both 0 and would look
    // unchanged.
    const bool changed = ((was.denominator == 0) != (now.denominator == 0)) ||
                         now.denominator * was.numerator != was.denominator * now.numerator;
    if (changed)
        onMediaInfoChangedInternal(item);
}

void SettingsFrame::onVideoSnapshotAvailable(Foundation::AutoPtr<VideoSnapshot> snapshot, const Image& image, double,
                                             int, int)
{
    QImage frame(image.width(), image.height(), QImage::Format_RGBX8888);
    // Row by row: the image's stride need not be the QImage's.
    const int rowBytes = qMin(image.stride(), frame.bytesPerLine());
    for (int row = 0; row < image.height(); ++row)
        std::memcpy(frame.scanLine(row), image.data() + static_cast<size_t>(row) * image.stride(), rowBytes);
    // QPixmap belongs to the user-interface thread: the image travels, the pixmap is made there.
    runOnUIThread(this, [this, snapshot, frame] {
        // The captured pointer keeps the old grabber alive, so a new one cannot share its address
        // and pass this check by chance.
        if (_snapshot.get() != snapshot.get())
            return;
        // The ratio was already worked into _snapshotSize, so the frame is stretched to it
        // exactly; keeping its own proportions would undo the pixel aspect ratio.
        QPixmap pixmap = QPixmap::fromImage(frame).scaled(_snapshotSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        pixmap.setDevicePixelRatio(qApp->devicePixelRatio());
        _thumbnailView->setPixmap(pixmap);
        // One frame is enough, so the grabber is released as soon as it has been shown.
        cancelSnapshot();
    });
}

void SettingsFrame::onVideoSnapshotError(Foundation::AutoPtr<VideoSnapshot> snapshot, const Foundation::String&)
{
    runOnUIThread(this, [this, snapshot] {
        if (_snapshot.get() != snapshot.get())
            return;
        // Removes any earlier picture but leaves the view's aspect ratio as set for the item.
        _thumbnailView->setPixmap(QPixmap());
        cancelSnapshot();
    });
}

// The end of the stream changes nothing: the view keeps its picture, and a grabber still held
// stays until the next cancelSnapshot.
void SettingsFrame::onVideoSnapshotEOS(Foundation::AutoPtr<VideoSnapshot>)
{
}

} // namespace Pelloro
} // namespace Vantrell
