/*
 * Paints, lays out and fades a translucent tool-tip window made of a body with the image, a
 * callout strip above and below it, and the time floating over the body. showAtPosition() works
 * out position and callout offset, then posts a LayoutRequest that event() turns into
 * performLayout(); a resize does the same directly. hide() merely starts a timer that leads to
 * hideAnimated(), whose last step hides the window and drops the image. _fadeIn and _fadeOut let
 * each fade continue from where the opposite one stands.
 */
#include "App/SeekPopover.h"

#include "App/SizeProxy.h"

#include <QAnimationDriver>
#include <QCoreApplication>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QPropertyAnimation>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace Vantrell {
namespace Pelloro {

namespace {

const int HIDE_DELAY_MS = 50;
const int FADE_MS = 300;
const int BODY_MARGIN = 3;
const int CALLOUT_WIDTH = 24;
const int CALLOUT_HEIGHT = 16;
const int CALLOUT_INSET = 20;
const int TIME_INSET = 14;
const int SHADOW_BLUR = 4;
const int IMAGE_RADIUS = 8;

const char* const BODY_STYLE = "background-color: rgb(30,30,30); border-radius: 9px;";
const char* const CALLOUT_STYLE = "background-color: rgb(30,30,30);";
const char* const TIME_STYLE = "color: white; font-size: 14px; font-weight:bold;";
// Behind the time: white text on a bright frame would be lost under its faint shadow.
const char* const TIME_PLATE_STYLE = "background-color: rgba(30,30,30,200); border-radius: 4px;";
const int TIME_PLATE_PADDING = 4;

} // namespace

// --- SeekPopoverCallout

SeekPopoverCallout::SeekPopoverCallout(int direction, QWidget* parent) : QWidget(parent), _direction(direction) {}

void SeekPopoverCallout::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int w = width();
    const int h = height();
    QPainterPath path;
    if (_direction == TipDown)
    {
        path.moveTo(0, 0);
        path.lineTo(w / 2, h);
        path.lineTo(w, 0);
    }
    else
    {
        path.moveTo(0, h);
        path.lineTo(w / 2, 0);
        path.lineTo(w, h);
    }
    path.closeSubpath();
    painter.fillPath(path, palette().brush(QPalette::Window));
}

// --- SeekPopoverImage

SeekPopoverImage::SeekPopoverImage(QWidget* parent) : QLabel(parent) {}

void SeekPopoverImage::paintEvent(QPaintEvent* event)
{
    const QPixmap image = pixmap(Qt::ReturnByValue);
    // No image is set before the first frame and after a completed fade-out; the plain label is
    // painted then.
    if (image.isNull())
    {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal radius = SizeProxy::dpiScale(this, IMAGE_RADIUS);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, width(), height()), radius, radius, Qt::AbsoluteSize);
    painter.setClipPath(clip, Qt::ReplaceClip);
    // The pixmap carries the device pixel ratio, so it fills the label unscaled.
    painter.drawPixmap(0, 0, image);
}

// --- SeekPopover

SeekPopover::SeekPopover(QWidget* parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                          Qt::NoDropShadowWindowHint)
    , _body(new QWidget(this))
    , _image(nullptr)
    , _upCallout(new SeekPopoverCallout(SeekPopoverCallout::TipUp, this))
    , _downCallout(new SeekPopoverCallout(SeekPopoverCallout::TipDown, this))
    , _timePlate(new QWidget(this))
    , _timeLabel(new QLabel(this))
    , _calloutOffset(0)
    , _fadeOut(nullptr)
    , _fadeIn(nullptr)
{
    setAttribute(Qt::WA_TranslucentBackground);

    QVBoxLayout* layout = new QVBoxLayout(_body);
    layout->setContentsMargins(BODY_MARGIN, BODY_MARGIN, BODY_MARGIN, BODY_MARGIN);
    _image = new SeekPopoverImage(_body);
    layout->addWidget(_image);

    _body->setStyleSheet(QString::fromLatin1(BODY_STYLE));
    _upCallout->setStyleSheet(QString::fromLatin1(CALLOUT_STYLE));
    _downCallout->setStyleSheet(QString::fromLatin1(CALLOUT_STYLE));
    _timePlate->setStyleSheet(QString::fromLatin1(TIME_PLATE_STYLE));
    _timePlate->setAttribute(Qt::WA_StyledBackground);
    _timePlate->hide();
    _timeLabel->setStyleSheet(QString::fromLatin1(TIME_STYLE));
    _timeLabel->setAlignment(Qt::AlignRight);
    QGraphicsDropShadowEffect* shadow = new QGraphicsDropShadowEffect(_timeLabel);
    shadow->setBlurRadius(SizeProxy::dpiScale(this, SHADOW_BLUR));
    shadow->setOffset(0, 0);
    shadow->setColor(Qt::black);
    _timeLabel->setGraphicsEffect(shadow);

    _hideTimer.setSingleShot(true);
    connect(&_hideTimer, &QTimer::timeout, this, &SeekPopover::hideAnimated);

    SizeProxy::sync(this, true);
    SizeProxy::apply(this);
}

void SeekPopover::setImageSize(const QSize& size)
{
    _image->setFixedSize(size);
    adjustSize();
}

void SeekPopover::setImage(const QPixmap& pixmap)
{
    _image->setPixmap(pixmap);
}

void SeekPopover::setTimeText(const QString& text)
{
    // The label keeps its rectangle, but the plate's width follows the text and must be worked out
    // again.
    _timeLabel->setText(text);
    placeTimePlate();
}

void SeekPopover::setCalloutOffset(int offset)
{
    _calloutOffset = offset;
}

int SeekPopover::minCalloutOffset() const
{
    // At a scale of 1 this is 20 + 24 / 2 = 32; for a width of 246 the maximum is 246 - 20 - 12 =
    // 214.
    return SizeProxy::dpiScale(const_cast<SeekPopover*>(this), CALLOUT_INSET) +
           SizeProxy::dpiScale(const_cast<SeekPopover*>(this), CALLOUT_WIDTH) / 2;
}

int SeekPopover::maxCalloutOffset() const
{
    return width() - SizeProxy::dpiScale(const_cast<SeekPopover*>(this), CALLOUT_INSET) -
           SizeProxy::dpiScale(const_cast<SeekPopover*>(this), CALLOUT_WIDTH) / 2;
}

QSize SeekPopover::sizeHint() const
{
    QSize size = _body->sizeHint();
    if (size.width() < 0 || size.height() < 0)
        size = _body->size();
    // Both callout strips are counted though one callout shows, so flipping sides keeps the size:
    // at a scale of 1 an image of 240 by 135 gives a body of 246 by 141 and a window of 246 by
    // 173.
    size.rheight() += 2 * SizeProxy::dpiScale(const_cast<SeekPopover*>(this), CALLOUT_HEIGHT);
    return size;
}

void SeekPopover::performLayout()
{
    const int W = width();
    const int H = height();
    const int aw = SizeProxy::dpiScale(this, CALLOUT_WIDTH);
    const int ah = SizeProxy::dpiScale(this, CALLOUT_HEIGHT);
    const int inset = SizeProxy::dpiScale(this, TIME_INSET);

    // The maximum wins when the popover is too narrow for both limits.
    const int offset = std::min(std::max(_calloutOffset, minCalloutOffset()), maxCalloutOffset());
    const int x = offset - aw / 2;
    _upCallout->setGeometry(x, 0, aw, ah);
    _downCallout->setGeometry(x, H - ah, aw, ah);
    _body->setGeometry(0, ah, W, H - 2 * ah);

    const QSize hint = _timeLabel->sizeHint();
    const int left = W / 2;
    // QRect's corner points are inclusive, hence the - 1: a width of 246 gives columns 123 to 231,
    // with 14 free to the right.
    const int right = 2 * (W / 2) - inset - 1;
    _timeLabel->setGeometry(QRect(QPoint(left, H - ah - hint.height() - inset),
                                  QPoint(right, H - ah - inset - 1)));
    placeTimePlate();
}

void SeekPopover::placeTimePlate()
{
    // Under the text alone, which keeps to the label's right edge.
    const QRect label = _timeLabel->geometry();
    const QSize hint = _timeLabel->sizeHint();
    const int padding = SizeProxy::dpiScale(this, TIME_PLATE_PADDING);
    // A text 40 wide in a label ending at column 231 covers 192 to 231; a padding of 4 makes the
    // plate 188 to 235.
    _timePlate->setGeometry(QRect(label.right() - hint.width() + 1, label.top(), hint.width(), label.height())
                                .adjusted(-padding, 0, padding, 0));
    _timePlate->setVisible(!_timeLabel->text().isEmpty());
}

void SeekPopover::showAtPosition(const QPoint& point, int gap)
{
    // The width and height read next decide the position, so the size must be current.
    adjustSize();
    const int W = width();
    const int H = height();
    const int minimum = minCalloutOffset();
    const int maximum = maxCalloutOffset();
    // Starts with the tip in the middle: limits of 32 and 214 give 16 + 107 = 123.
    int c = minimum / 2 + maximum / 2;
    int x = point.x() - c;

    QScreen* screen = QGuiApplication::screenAt(point);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->geometry() : QRect(point, QSize(1, 1));

    // Keep the popover on the screen while the callout's tip stays on the point (x + c is the
    // point's x throughout); past the callout's limits the popover runs off the edge.
    const int d = area.left() - x;
    if (d > 0)
    {
        // With the screen's left edge at 0 and the point at x 50, x is -73; shifting by 73 gives x
        // 0 and c 50. For a point at 10 the shift stops at 91, leaving c at 32 and x at -22.
        const int shift = std::min(d, c - minimum);
        x += shift;
        c -= shift;
    }
    const int e = x + W - area.right();
    if (e > 0)
    {
        // QRect::right() is the last column, 1919 for a screen 1920 wide. A point at 1850 gives x
        // 1727 and e 54, so x becomes 1673 and c 177.
        const int shift = std::min(e, maximum - c);
        x -= shift;
        c += shift;
    }
    _calloutOffset = c;

    // The hidden callout's strip may hang below the screen.
    int y;
    // With a height of 173, a gap of 14, a bottom of 1079 and a strip of 16, the popover goes
    // below while the point's y is less than 908.
    if (point.y() + gap + H < area.bottom() + SizeProxy::dpiScale(this, CALLOUT_HEIGHT))
    {
        _downCallout->hide();
        _upCallout->show();
        y = point.y() + gap;
    }
    else
    {
        _upCallout->hide();
        _downCallout->show();
        y = point.y() - gap - H;
    }

    // If the size did not change there is no resize event to apply the new callout offset, so a
    // layout is asked for explicitly.
    QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
    move(x, y);
    // Calls off a pending hide(); a visible popover that is not fading out keeps its present
    // opacity or fade-in.
    _hideTimer.stop();
    if (!isVisible() || _fadeOut)
        fadeIn();

    // Running fades take their next step now rather than at the next animation tick.
    QAnimationDriver driver;
    driver.install();
    driver.advance();
    driver.uninstall();
}

void SeekPopover::hide()
{
    _hideTimer.start(HIDE_DELAY_MS);
}

QPropertyAnimation* SeekPopover::makeFade(qreal from, qreal to)
{
    QPropertyAnimation* fade = new QPropertyAnimation(this, "windowOpacity", this);
    fade->setStartValue(from);
    fade->setEndValue(to);
    fade->setDuration(FADE_MS);
    fade->setEasingCurve(QEasingCurve::Linear);
    return fade;
}

void SeekPopover::fadeIn()
{
    show();
    delete _fadeIn;
    _fadeIn = makeFade(0.0, 1.0);
    // Kept after it ends, because hideAnimated() reads its current time and then deletes it.
    _fadeIn->start(QAbstractAnimation::KeepWhenStopped);
    if (_fadeOut)
    {
        // From the opacity the fade-out has reached.
        const float done = float(_fadeOut->currentTime()) / float(_fadeOut->duration());
        // A fade-out at 75 of 300 ms puts the fade-in at 225, both at opacity 0.75.
        _fadeIn->setCurrentTime(int(_fadeIn->duration() * (1.0f - done)));
        // Deleting a running animation emits no finished signal, so the handler that would hide
        // the window does not run.
        delete _fadeOut;
        _fadeOut = nullptr;
    }
}

void SeekPopover::hideAnimated()
{
    if (_fadeOut)
        return;
    QPropertyAnimation* fade = makeFade(1.0, 0.0);
    _fadeOut = fade;
    connect(fade, &QAbstractAnimation::finished, this, [this, fade]() {
        fade->deleteLater();
        if (_fadeOut == fade)
            _fadeOut = nullptr;
        // The class's own hide() would only start the timer again.
        QWidget::hide();
        // Otherwise the next showing would open with the old frame.
        _image->setPixmap(QPixmap());
    });
    fade->start(QAbstractAnimation::KeepWhenStopped);
    if (_fadeIn)
    {
        const float done = float(_fadeIn->currentTime()) / float(_fadeIn->duration());
        // The member is cleared first, since setCurrentTime() can run the finished handler within
        // the call; the fade itself outlives that handler through deleteLater().
        QPropertyAnimation* fadeIn = _fadeIn;
        _fadeIn = nullptr;
        // May finish the fade-out at once when the fade-in had only just begun.
        fade->setCurrentTime(int(fade->duration() * (1.0f - done)));
        delete fadeIn;
    }
}

bool SeekPopover::event(QEvent* event)
{
    if (event->type() == QEvent::LayoutRequest)
        performLayout();
    return QWidget::event(event);
}

void SeekPopover::resizeEvent(QResizeEvent* event)
{
    performLayout();
    QWidget::resizeEvent(event);
}

void SeekPopover::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    // Source mode replaces the pixels; with the default mode a transparent fill would leave the
    // old ones standing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setClipRegion(event->region());
    painter.fillRect(event->rect(), Qt::transparent);
}

} // namespace Pelloro
} // namespace Vantrell
