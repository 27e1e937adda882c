/*
 * Keeps one picture in a graphics scene at the size that covers the view and swaps it by animating
 * opacity. A new picture is laid over the old one and fades in, and the old one leaves the scene
 * when that fade stops; without a new picture the old one fades out itself. relayout() places the
 * pictures, the border and the spinner, on a resize and after a picture change. setAspectRatio()
 * works through the parent layout: it changes what heightForWidth() answers and, when animated,
 * limits the height for a while.
 */
#include "ThumbnailView.h"

#include "BusyIndicator.h"
#include "SizeProxy.h"

#include <QGraphicsOpacityEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QPen>
#include <QPropertyAnimation>

namespace Vantrell {
namespace Pelloro {

namespace {

const int FADE_MS = 250;
const int RESIZE_MS = 150;

// Scales the item to cover the frame (cropping, never letterboxing) and centres it.
void coverFrame(QGraphicsPixmapItem* item, const QRectF& frame)
{
    const QRectF bounds = item->boundingRect();
    // A pixmap without area would divide by zero below; it keeps its scale and place.
    if (bounds.width() <= 0 || bounds.height() <= 0)
        return;
    // The larger factor covers both sides: for 160 x 90 in 320 x 140 the factors are 2.0 and 1.56,
    // so 2.0 gives 320 x 180, and the top lies at (140 - 180) / 2 = -20, which cuts 20 off above
    // and below.
    item->setScale(qMax(frame.width() / bounds.width(), frame.height() / bounds.height()));
    const QRectF scaled = item->sceneBoundingRect();
    item->setPos((frame.width() - scaled.width()) * 0.5, (frame.height() - scaled.height()) * 0.5);
}

} // namespace

ThumbnailView::ThumbnailView(QWidget* parent)
    : QGraphicsView(parent)
    , _pixmapItem(nullptr)
    , _previousPixmapItem(nullptr)
    , _frameItem(nullptr)
    , _busyIndicator(nullptr)
    , _aspectRatio(DEFAULT_ASPECT_RATIO)
{
    setScene(new QGraphicsScene(this));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _frameItem = scene()->addRect(QRectF());
    _frameItem->setPen(QPen(QBrush(Qt::black), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    _frameItem->setOpacity(36.0 / 255.0);
    _busyIndicator = new BusyIndicator(this);
    setStyleSheet("border: 0px solid transparent; background-color: transparent;");
}

ThumbnailView::~ThumbnailView()
{
    // A fade that stops takes its item from the scene; the scene, the first child, goes first
    // when the children are deleted: stop the fades while it is still there.
    for (QAbstractAnimation* animation : findChildren<QAbstractAnimation*>(QString(), Qt::FindDirectChildrenOnly))
        animation->stop();
}

QSize ThumbnailView::sizeHint() const
{
    return QSize(-1, -1);
}

bool ThumbnailView::hasHeightForWidth() const
{
    return true;
}

int ThumbnailView::heightForWidth(int width) const
{
    // Rounds down: at the ratio 2.0 a width of 321 gives 160.
    return static_cast<int>(width / _aspectRatio);
}

void ThumbnailView::resizeEvent(QResizeEvent* event)
{
    relayout();
    QGraphicsView::resizeEvent(event);
}

void ThumbnailView::relayout()
{
    const QRect frame = frameRect();
    const QRectF frameF(frame.x(), frame.y(), frame.width(), frame.height());
    scene()->setSceneRect(frameF);
    if (_pixmapItem)
        coverFrame(_pixmapItem, frameF);
    if (_previousPixmapItem)
        coverFrame(_previousPixmapItem, frameF);
    // One less each way, as the 1-wide pen is centred on the outline and would otherwise lie half
    // outside the scene's right and bottom edges.
    _frameItem->setRect(frameF.x(), frameF.y(), frameF.width() - 1, frameF.height() - 1);

    // On an unscaled display a height of 100 gives 60, 50 gives 40, and 8 gives -2, raised to 0
    // below. At 70 both branches give 60, so the size does not jump there.
    int side = height() > SizeProxy::dpiScale(this, 70) ? SizeProxy::dpiScale(this, 60)
                                                       : height() - SizeProxy::dpiScale(this, 10);
    side = qMax(side, 0);
    _busyIndicator->setGeometry(width() / 2 - side / 2, height() / 2 - side / 2, side, side);
}

void ThumbnailView::setPixmap(const QPixmap& pixmap)
{
    _previousPixmapItem = _pixmapItem;
    // The closures below hold this local copy: a later call can point the member at a newer item
    // before this fade ends.
    QGraphicsPixmapItem* previous = _previousPixmapItem;
    if (pixmap.isNull())
    {
        _pixmapItem = nullptr;
        if (previous)
        {
            QGraphicsEffect* effect = previous->graphicsEffect();
            auto* animation = new QPropertyAnimation(effect, "opacity", this);
            animation->setDuration(FADE_MS);
            animation->setStartValue(1.0);
            animation->setEndValue(0.0);
            // stateChanged rather than finished, because stop() skips finished and the item must
            // go then too.
            connect(animation, &QAbstractAnimation::stateChanged, this,
                    [this, previous](QAbstractAnimation::State state) {
                        if (state != QAbstractAnimation::Stopped)
                            return;
                        scene()->removeItem(previous);
                        delete previous;
                        if (_previousPixmapItem == previous)
                            _previousPixmapItem = nullptr;
                    });
            animation->start(QAbstractAnimation::DeleteWhenStopped);
        }
    }
    else
    {
        QGraphicsPixmapItem* item = scene()->addPixmap(pixmap);
        item->setTransformationMode(Qt::SmoothTransformation);
        auto* effect = new QGraphicsOpacityEffect(this);
        effect->setOpacity(0.0);
        item->setGraphicsEffect(effect);
        _pixmapItem = item;
        auto* animation = new QPropertyAnimation(effect, "opacity", this);
        animation->setDuration(FADE_MS);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        // The old picture stays in place underneath until the new one covers it, so the change is
        // a cross-fade and not a gap.
        connect(animation, &QAbstractAnimation::stateChanged, this,
                [this, previous](QAbstractAnimation::State state) {
                    if (state != QAbstractAnimation::Stopped || !previous)
                        return;
                    // A fade-out started meanwhile may have taken the item already.
                    if (previous->scene() == scene())
                    {
                        scene()->removeItem(previous);
                        delete previous;
                    }
                    if (_previousPixmapItem == previous)
                        _previousPixmapItem = nullptr;
                });
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
    relayout();
}

void ThumbnailView::setAspectRatio(double ratio, bool animate)
{
    if (ratio < 0)
        ratio = DEFAULT_ASPECT_RATIO;
    _aspectRatio = ratio;
    if (!animate)
    {
        updateGeometry();
        return;
    }
    const int target = heightForWidth(width());
    const int current = height();
    // Growing, the layout would jump to the target at once, so a rising maximum holds it back;
    // shrinking, a falling minimum does. From a height of 140 to 160 the maximum runs from 140 to
    // 160.
    auto* animation = new QPropertyAnimation(this, current < target ? "maximumHeight" : "minimumHeight", this);
    animation->setDuration(RESIZE_MS);
    animation->setStartValue(current);
    animation->setEndValue(target);
    connect(animation, &QAbstractAnimation::finished, this, [this] {
        // Lifts the limits, which would otherwise keep bounding the height at this target when the
        // width changes later.
        setMinimumHeight(0);
        setMaximumHeight(10000);
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    updateGeometry();
}

} // namespace Pelloro
} // namespace Vantrell
