/*
 * Animates a ring by a timer that drives both rotation and opacity. startAnimating and
 * stopAnimating set the direction of the fade, animate advances the state and repaints, and
 * paintEvent draws the cached ring turned and blended. Size, radius and colour changes go through
 * updateSpinner, which recomputes the pixel radii and the cache key that paintEvent looks up.
 */
#include "App/BusyIndicator.h"

#include <QConicalGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>
#include <QTimer>
#include <QTransform>

#include <algorithm>
#include <cmath>

namespace Vantrell {
namespace Pelloro {

namespace {

const int TICK_MS = 50;
// One step per tick, so a full fade takes ten ticks of 50 ms, half a second.
const double OPACITY_STEP = 0.1;
const double OPACITY_STEPS = 10; // from 0 to 1
const int DEGREES_PER_ROTATION_UNIT = 10;

} // namespace

BusyIndicator::BusyIndicator(QWidget* parent)
    : QWidget(parent)
    , _timer(nullptr)
    , _rotation(0)
    , _innerRadius(0.7)
    , _outerRadius(1.0)
    , _backgroundColor(60, 60, 60, 128)
    , _foregroundColor(200, 200, 200, 255)
    , _side(0)
    , _actualInnerRadius(0)
    , _actualOuterRadius(0)
    , _opacity(0)
    , _animating(false)
{
    // Gives paintEvent a valid key and radii even before the first resize.
    updateSpinner();
    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, &BusyIndicator::animate);
}

double BusyIndicator::innerRadius() const
{
    return _innerRadius;
}

void BusyIndicator::setInnerRadius(double radius)
{
    if (qFuzzyCompare(radius, _innerRadius))
        return;
    _innerRadius = radius;
    updateSpinner();
}

double BusyIndicator::outerRadius() const
{
    return _outerRadius;
}

void BusyIndicator::setOuterRadius(double radius)
{
    if (qFuzzyCompare(radius, _outerRadius))
        return;
    _outerRadius = radius;
    updateSpinner();
}

QColor BusyIndicator::backgroundColor() const
{
    return _backgroundColor;
}

void BusyIndicator::setBackgroundColor(const QColor& color)
{
    if (color == _backgroundColor)
        return;
    _backgroundColor = color;
    updateSpinner();
}

QColor BusyIndicator::foregroundColor() const
{
    return _foregroundColor;
}

void BusyIndicator::setForegroundColor(const QColor& color)
{
    if (color == _foregroundColor)
        return;
    _foregroundColor = color;
    updateSpinner();
}

double BusyIndicator::actualInnerRadius() const
{
    return _actualInnerRadius;
}

double BusyIndicator::actualOuterRadius() const
{
    return _actualOuterRadius;
}

void BusyIndicator::startAnimating()
{
    _animating = true;
    // _opacity is left alone, so a ring caught halfway through its fade-out brightens from where
    // it is.
    _timer->start(TICK_MS);
}

void BusyIndicator::stopAnimating()
{
    // The timer keeps running, because the fade-out needs its ticks; animate stops it at zero
    // opacity. From here on isAnimating is false although the ring may still be visible.
    _animating = false;
}

bool BusyIndicator::isAnimating() const
{
    return _animating;
}

double BusyIndicator::opacity() const
{
    return _opacity;
}

void BusyIndicator::updateSpinner()
{
    // The ring fits the shorter side. A widget of 100 by 60 has a side of 60 and, with fractions
    // 0.7 and 1.0, radii of 21 and 30 pixels. The radii are part of the key, so a resize leads to
    // a ring of the new size instead of a stretched old one.
    _side = std::min(width(), height());
    _actualInnerRadius = _side / 2 * _innerRadius;
    _actualOuterRadius = _side / 2 * _outerRadius;
    _cacheKey = _backgroundColor.name() + QLatin1Char('-') + _foregroundColor.name() + QLatin1Char('-') +
                QString::number(_actualOuterRadius, 'g', 6) + QLatin1Char('-') +
                QString::number(_actualInnerRadius, 'g', 6);
}

void BusyIndicator::animate()
{
    // sender() is null when this is called directly rather than by a signal; the own timer's
    // interval then serves.
    QTimer* timer = qobject_cast<QTimer*>(sender());
    const int interval = timer ? timer->interval() : _timer->interval();
    // At 50 ms the integer arithmetic gives 1800 / 500 = 3 units, or 30 degrees a tick: a full
    // turn takes 12 ticks, 600 ms.
    _rotation += (interval % 1000) * 36 / 500;

    // Kept on whole steps: ten steps of 0.1 in binary would stop just short of 1 and of 0.
    _opacity = std::round((_opacity + (_animating ? OPACITY_STEP : -OPACITY_STEP)) * OPACITY_STEPS) / OPACITY_STEPS;
    // Reached when the fade-out starts at zero, for instance if stopAnimating comes before the
    // first tick; a normal fade-out ends in the == 0 branch below.
    if (_opacity < 0)
    {
        _opacity = 0;
        _timer->stop();
    }
    else if (_opacity > 1)
        _opacity = 1;
    else if (_opacity == 0)
        _timer->stop();

    // Also runs on the tick that stops the timer, so that the last faint ring is wiped from the
    // screen.
    repaint();
}

void BusyIndicator::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateSpinner();
}

void BusyIndicator::paintEvent(QPaintEvent*)
{
    const double outer = _actualOuterRadius;
    const double inner = _actualInnerRadius;

    QPixmap ring;
    // Qt may drop cached pixmaps at any time, so a miss is normal and the ring is drawn again.
    if (!QPixmapCache::find(_cacheKey, &ring))
    {
        QPainterPath path;
        // With this rule the area inside both ellipses counts as outside, which leaves the hole.
        path.setFillRule(Qt::OddEvenFill);
        path.addEllipse(QRectF(0, 0, 2 * outer, 2 * outer));
        path.addEllipse(QRectF(outer - inner, outer - inner, 2 * inner, 2 * inner));

        ring = QPixmap(static_cast<int>(2 * outer), static_cast<int>(2 * outer));
        ring.fill(Qt::transparent);
        QPainter painter(&ring);
        painter.setPen(Qt::NoPen);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QBrush(_backgroundColor));
        painter.drawPath(path);
        // Conical gradients run counter-clockwise while the rotation below is clockwise. The
        // colour is full at 18 degrees and fades out by 288, so the bright end leads and the tail
        // follows.
        QConicalGradient gradient(QPointF(outer, outer), 0);
        gradient.setColorAt(0, Qt::transparent);
        gradient.setColorAt(0.05, _foregroundColor);
        gradient.setColorAt(0.8, Qt::transparent);
        painter.setBrush(gradient);
        painter.drawPath(path);
        // Painting has to end before the pixmap is shared with the cache; the painter itself lives
        // until the end of the block.
        painter.end();
        QPixmapCache::insert(_cacheKey, ring);
    }

    const int x0 = static_cast<int>((width() - _side) * 0.5);
    const int y0 = static_cast<int>((height() - _side) * 0.5);

    QPainter painter(this);
    QTransform transform;
    // The last operation applies first: the ring's centre moves to the origin, is turned there and
    // moves back. In a widget of 100 by 60 with an outer radius of 30, x0 is 20, y0 is 0 and the
    // pivot is (50, 30).
    transform.translate(x0 + outer, y0 + outer);
    transform.rotate(_rotation * DEGREES_PER_ROTATION_UNIT, Qt::ZAxis);
    transform.translate(-(x0 + outer), -(y0 + outer));
    painter.setTransform(transform);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity(_opacity);
    painter.drawPixmap(x0, y0, ring);
}

} // namespace Pelloro
} // namespace Vantrell
