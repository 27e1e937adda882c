/*
 * Fetches the frame for the hovered time and shows it in a popover. Three times, -1 meaning none,
 * form the queue: _pendingTime waits, _requestedTime is being fetched, _shownTime has arrived;
 * showPopover() fills them and frameArrived() moves them on. updateSnapshot() sends the request
 * through the default run loop, and the frame, scaled in onVideoSnapshotAvailable(), returns to
 * the user-interface thread. _gate holds, under its mutex, the one grabber that may still be
 * asked, while _geometry is swapped whole so that a frame callback reads a consistent size.
 */
#include "App/SeekSnapshot.h"

#include "App/QMainLoop.h"
#include "App/QtUtils.h"
#include "App/SeekPopover.h"
#include "App/SizeProxy.h"

#include "Server/Core/MediaInfo.h"
#include "Server/Foundation/RunLoop.h"
#include "Server/Transcoding/VideoOrientation.h"

#include <QPixmap>
#include <QTimer>

#include <cmath>
#include <cstring>

namespace Vantrell {
namespace Pelloro {

using Foundation::AutoPtr;
using Foundation::String;
using Halvern::Model::Fraction;
using Halvern::Model::MediaInfo;
using Halvern::Transcoding::BufferImage;
using Halvern::Transcoding::VideoOrientation;

namespace {

// Hover events restart it: it fires once the pointer rests.
const int REQUEST_DELAY_MS = 15;
// The newest hovered time is asked for early only while frames come this quickly.
const Poco::Timestamp::TimeDiff QUICK_FRAME_US = 50000;
const int POPOVER_GAP = 14;

SeekSnapshot::SnapshotFactory& snapshotFactory()
{
    static SeekSnapshot::SnapshotFactory factory;
    return factory;
}

std::int64_t integerProperty(const MediaInfo::Stream& stream, const String& name)
{
    return stream.property(name, Halvern::Model::Value(0)).intValue();
}

} // namespace

void SeekSnapshot::setSnapshotFactory(const SnapshotFactory& factory)
{
    snapshotFactory() = factory;
}

SeekSnapshot::SeekSnapshot(QObject* parent, PlaybackSettings& settings)
    : QObject(parent)
    , _settings(settings)
    , _shownTime(-1)
    , _requestedTime(-1)
    , _pendingTime(-1)
    , _requestTimer(new QTimer(this))
    , _popover(new SeekPopover())
    , _overrideNumerator(0)
    , _overrideDenominator(0)
    , _geometry(std::make_shared<const FrameGeometry>(FrameGeometry{QSize(-1, -1), 0}))
    , _gate(std::make_shared<RequestGate>())
{
    _requestTimer->setSingleShot(true);
    connect(_requestTimer, &QTimer::timeout, this, &SeekSnapshot::forceUpdateSnapshot);
    _settings.addDelegate(this, false);
}

SeekSnapshot::~SeekSnapshot()
{
    // Passing no item detaches this delegate from the old one and cancels the grabber before the
    // popover, which has no parent, is deleted.
    currentItemChanged(PlayQueueItem::Ptr());
    delete _popover;
    _popover = nullptr;
    _settings.removeDelegate(this);
    if (_grabber)
        cancelGrabber(nullptr);
}

QSize SeekSnapshot::imageSize() const
{
    return std::atomic_load(&_geometry)->imageSize;
}

void SeekSnapshot::createGrabber(bool tagged)
{
    const SnapshotFactory& factory = snapshotFactory();
    _grabber = factory ? factory(this, _item->path(), false, false, Image::RGBx)
                       : VideoSnapshot::create(this, _item->path(), false, false, Image::RGBx);
    if (tagged)
        _grabber->setLoggingTag(Halvern::Logging::Tag(String("snapshot"), 1));
    // From here on queued requests for an earlier grabber no longer match and are dropped.
    std::lock_guard<std::mutex> lock(_gate->mutex);
    _gate->current = _grabber.get();
}

void SeekSnapshot::cancelGrabber(const VideoSnapshot* next)
{
    {
        // Waits for a getSnapshot() under way in a queued request; later ones find no match. The
        // lock is let go before cancel(), which may wait, so a queued request is not stuck on the
        // mutex meanwhile.
        std::lock_guard<std::mutex> lock(_gate->mutex);
        _gate->current = next;
    }
    // Waits for a delivery under way: none reaches this object afterwards.
    _grabber->cancel();
}

void SeekSnapshot::currentItemChanged(PlayQueueItem::Ptr item)
{
    if (_item)
        _item->removeDelegate(this);
    _item = item;
    if (_grabber)
        cancelGrabber(nullptr);
    if (_item)
    {
        _item->addDelegate(this);
        createGrabber(true);
        if (_item->mediaInfo())
            onMediaInfoChanged(_item);
    }
    else
        _grabber = AutoPtr<VideoSnapshot>();
    _shownTime = -1;
    _requestedTime = -1;
    _pendingTime = -1;
    if (_popover)
        _popover->hide();
}

void SeekSnapshot::onMediaInfoChanged(PlayQueueItem::Ptr item)
{
    const AutoPtr<MediaInfo> mediaInfo = item->mediaInfo();
    if (!mediaInfo)
        return;
    const MediaInfo::Stream::Ptr video = mediaInfo->videoStream();
    if (!video)
        return;
    std::int64_t width = integerProperty(*video, MediaInfo::PROP_WIDTH);
    std::int64_t height = integerProperty(*video, MediaInfo::PROP_HEIGHT);
    // The snapshots come upright; the override already describes the upright picture.
    const VideoOrientation orientation = VideoOrientation::ofStream(video);
    orientation.turnSize(width, height);
    const Fraction override = _settings.pixelAspectRatioOverrideForItem(item);
    _overrideNumerator = override.numerator;
    _overrideDenominator = override.denominator;
    // The pixel ratio is applied to the height: 720 by 576 at 64:45 becomes 720 by 576 * 45 / 64 =
    // 405.
    if (override.numerator != 0 && override.denominator != 0)
        height = height * override.denominator / override.numerator;
    else
    {
        Fraction pixel = video->property(MediaInfo::PROP_PIXEL_ASPECT_RATIO, Halvern::Model::Value()).fraction();
        orientation.turnPixelAspectRatio(pixel);
        if (pixel.numerator != 0 && pixel.denominator != 0)
            height = height * pixel.denominator / pixel.numerator;
    }
    if (width == 0 || height == 0)
        return;
    const int previewHeight = static_cast<int>(float(PREVIEW_WIDTH) / (float(width) / float(height)));
    const QSize size = SizeProxy::dpiScale(_popover, QSize(PREVIEW_WIDTH, previewHeight));
    // A new object is published each time and never altered, so a frame being scaled keeps the
    // size and ratio it loaded.
    std::atomic_store(&_geometry,
                      std::shared_ptr<const FrameGeometry>(
                          std::make_shared<const FrameGeometry>(FrameGeometry{size, _popover->devicePixelRatio()})));
    _popover->setImageSize(size);
}

void SeekSnapshot::currentItemSettingsChanged(PlayQueueItem::Ptr item, bool)
{
    if (!item)
        return;
    const Fraction override = _settings.pixelAspectRatioOverrideForItem(item);
    // The cross product alone misses an override being set or lifted: 0/0 against 4/3 gives 0 on
    // both sides. It treats 4/3 and 8/6 as equal, with 24 on each side.
    const bool oneUnset = (override.denominator == 0) != (_overrideDenominator == 0);
    if (oneUnset || override.denominator * _overrideNumerator != _overrideDenominator * override.numerator)
        onMediaInfoChanged(item);
}

void SeekSnapshot::showPopover(const QPoint& point, int, int time)
{
    if (!_item)
        return;
    _popover->showAtPosition(point, SizeProxy::dpiScale(_popover, POPOVER_GAP));
    _popover->setTimeText(formatTime(time, -1));
    // While a frame is being fetched only the newest time waits, and returning to the fetched time
    // clears it. With none under way, a time less than 2 from the shown one asks for nothing:
    // after 100, 101 does not, 102 does.
    if (_requestedTime != -1)
        _pendingTime = time != _requestedTime ? time : -1;
    else if (_shownTime == -1 || std::abs(_shownTime - time) >= 2)
    {
        _requestedTime = time;
        updateSnapshot();
    }
    _requestTimer->start(REQUEST_DELAY_MS);
}

void SeekSnapshot::hidePopover()
{
    // A frame arriving before the next hover finds _requestedTime at -1, so _shownTime stays -1
    // and that hover asks afresh.
    _shownTime = -1;
    _requestedTime = -1;
    _pendingTime = -1;
    _popover->hide();
}

void SeekSnapshot::updateSnapshot()
{
    if (_requestedTime == _shownTime || !_grabber)
        return;
    AutoPtr<VideoSnapshot> grabber = _grabber;
    const double seconds = _requestedTime;
    const std::shared_ptr<RequestGate> gate = _gate;
    // The closure holds its own references and not this object, which may be gone when it runs.
    // Holding the mutex over check and call keeps cancelGrabber() from slipping in between.
    Foundation::RunLoop::defaultRunLoop().perform([gate, grabber, seconds]() mutable {
        std::lock_guard<std::mutex> lock(gate->mutex);
        if (gate->current == grabber.get())
            grabber->getSnapshot(seconds);
    });
}

void SeekSnapshot::forceUpdateSnapshot()
{
    // When the last frame is over 50 ms old, the waiting time is left for frameArrived() to pick
    // up.
    if (Poco::Timestamp() - _lastImageTime > QUICK_FRAME_US)
        return;
    if (_pendingTime != -1)
    {
        _requestedTime = _pendingTime;
        _pendingTime = -1;
        updateSnapshot();
    }
}

void SeekSnapshot::onVideoSnapshotAvailable(AutoPtr<VideoSnapshot> snapshot, const Image& image, double, int, int)
{
    const std::shared_ptr<const FrameGeometry> geometry = std::atomic_load(&_geometry);
    QImage picture;
    // Before the size is known only the time bookkeeping runs.
    if (geometry->imageSize.width() > 0 && geometry->imageSize.height() > 0 && geometry->devicePixelRatio > 0)
    {
        const double ratio = geometry->devicePixelRatio;
        const int width = static_cast<int>(std::lround(geometry->imageSize.width() * ratio));
        const int height = static_cast<int>(std::lround(geometry->imageSize.height() * ratio));
        BufferImage scaled(image.format(), width, height);
        _scaler.scaleImage(image, scaled);
        // Rows are copied one at a time because the two images may pad them differently; a pixel
        // takes 4 bytes.
        picture = QImage(width, height, QImage::Format_RGBX8888);
        for (int y = 0; y < height; ++y)
            std::memcpy(picture.scanLine(y), scaled.data() + y * scaled.stride(), size_t(width) * 4);
    }
    const int ratio = geometry->devicePixelRatio;
    // Dropped when this object is gone; a pixmap is made on the user-interface thread only.
    runOnUIThread(this, [this, snapshot, picture, ratio]() { frameArrived(snapshot, picture, ratio); });
}

void SeekSnapshot::frameArrived(const AutoPtr<VideoSnapshot>& grabber, const QImage& image, int devicePixelRatio)
{
    // A frame posted before its grabber was replaced can still be in the queue.
    if (grabber != _grabber)
        return;
    // Times of 10 shown, 20 requested and 35 pending become 20, 35 and -1, and 35 is fetched next.
    _shownTime = _requestedTime;
    _requestedTime = _pendingTime;
    _pendingTime = -1;
    _requestTimer->stop();
    _lastImageTime.update();
    if (_requestedTime != -1)
        updateSnapshot();
    // No size was known when the frame came; the times above had to move on regardless, or new
    // hovers would go on waiting behind it.
    if (image.isNull())
        return;
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    _popover->setImage(pixmap);
}

void SeekSnapshot::onVideoSnapshotError(AutoPtr<VideoSnapshot>, const String&)
{
    runOnUIThread(this, [this]() { grabberFailed(); });
}

void SeekSnapshot::grabberFailed()
{
    if (!_item)
        return;
    if (_grabber)
        cancelGrabber(nullptr);
    createGrabber(false);
}

// The end of the stream leaves the times and the grabber as they are.
void SeekSnapshot::onVideoSnapshotEOS(AutoPtr<VideoSnapshot>) {}

} // namespace Pelloro
} // namespace Vantrell
