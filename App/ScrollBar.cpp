/*
 * Events for the bar go through event(), which asks the style whether it is transient and picks
 * one of two paths. On the transient path, timer, release and hover-leave events are copied, held
 * and delivered by onTimer() once mouse and wheel have rested; eventFilter() restarts that wait.
 * On the fading path, a paint that finds a new value or maximum, or the mouse entering the scroll
 * area, leads to showAnimated(), and hideAnimated() undoes it. Each fade takes over the progress
 * of the one it replaces.
 */
#include "App/ScrollBar.h"

#include "App/QtUtils.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHoverEvent>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QStyle>
#include <QTimer>
#include <QTimerEvent>
#include <QWindow>

namespace {

const int HOLD_MS = 300;
const int RESIZE_HOLD_MS = 300;
const int SHOW_MS = 150;
const int HIDE_MS = 300;
const int HIDE_AFTER_CHANGE_MS = 500;
const int HIDE_RETRY_DURING_RESIZE_MS = 100;
// At an opacity of exactly 0 a QGraphicsOpacityEffect does not draw its widget at all, and the
// Paint events that fadingEvent() reacts to would stop coming.
const qreal HIDDEN_OPACITY = 0.001;
// Above the hidden opacity: the bar is shown or showing.
const qreal SHOWN_THRESHOLD = 0.002;

QPoint rounded(const QPointF& point)
{
    return point.toPoint();
}

} // namespace

ScrollBar::ScrollBar(QWidget* parent)
    : QScrollBar(parent)
{
    // Filtering the whole application shows the bar mouse moves over other widgets, window resizes
    // and the Enter and Leave of its scroll area.
    qApp->installEventFilter(this);
    if (!isTransient())
        makeFadingParts();
}

ScrollBar::~ScrollBar()
{
    // The held events are copies owned here; timers, effect and animations are children and go
    // with the bar.
    delete _heldHover;
    delete _heldTimer;
    delete _heldMouse;
}

bool ScrollBar::isTransient() const
{
    return style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this) != 0;
}

void ScrollBar::makeFadingParts()
{
    if (!_effect)
    {
        _effect = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(_effect);
        _effect->setOpacity(HIDDEN_OPACITY);
    }
    if (!_hideTimer)
    {
        _hideTimer = new QTimer(this);
        _hideTimer->setSingleShot(true);
        connect(_hideTimer, &QTimer::timeout, this, &ScrollBar::hideTimeout);
    }
}

void ScrollBar::hideTimeout()
{
    if (Vantrell::Pelloro::inLiveResize(this))
        _hideTimer->start(HIDE_RETRY_DURING_RESIZE_MS);
    else
        hideAnimated();
}

qreal ScrollBar::opacity() const
{
    return _effect ? _effect->opacity() : 1.0;
}

QWidget* ScrollBar::scrollArea() const
{
    // Qt puts a scroll area's bars in a container widget, so the area is the grandparent.
    QWidget* container = parentWidget();
    return container ? container->parentWidget() : nullptr;
}

void ScrollBar::showAnimated()
{
    makeFadingParts();
    _hideTimer->stop();
    if (opacity() >= SHOWN_THRESHOLD && !_hideAnimation)
        return;
    _showAnimation = new QPropertyAnimation(_effect, "opacity", this);
    _showAnimation->setStartValue(HIDDEN_OPACITY);
    _showAnimation->setEndValue(1.0);
    _showAnimation->setDuration(SHOW_MS);
    _showAnimation->setEasingCurve(QEasingCurve::Linear);
    _showAnimation->start();
    if (_hideAnimation)
    {
        // Fade in from the opacity the fade-out has reached.
        const double done = double(_hideAnimation->currentTime()) / _hideAnimation->duration();
        // A fade-out at 75 of 300 ms has done 0.25, so the fade-in starts at int(150 * 0.75) = 112
        // ms, near the same opacity of 0.75.
        _showAnimation->setCurrentTime(int(SHOW_MS * (1.0 - done)));
        delete _hideAnimation;
        _hideAnimation = nullptr;
    }
}

void ScrollBar::hideAnimated()
{
    makeFadingParts();
    if (_hideAnimation)
        return;
    if (!_showAnimation && opacity() < SHOWN_THRESHOLD)
        return;
    QPropertyAnimation* animation = new QPropertyAnimation(_effect, "opacity", this);
    _hideAnimation = animation;
    animation->setStartValue(1.0);
    animation->setEndValue(HIDDEN_OPACITY);
    animation->setDuration(HIDE_MS);
    animation->setEasingCurve(QEasingCurve::Linear);
    // The finished signal comes from the animation itself, hence deleteLater; the comparison
    // spares a newer fade-out that has taken the member's place.
    connect(animation, &QPropertyAnimation::finished, this, [this, animation]() {
        animation->deleteLater();
        if (_hideAnimation == animation)
            _hideAnimation = nullptr;
    });
    animation->start();
    if (_showAnimation)
    {
        const double done = double(_showAnimation->currentTime()) / _showAnimation->duration();
        // After a completed fade-in this is 0, a full fade-out; at 30 of 150 ms it is 240, leaving
        // 60. For a fade-in still at 0 the fade-out finishes inside this call and clears
        // _hideAnimation, so the local pointer is used.
        animation->setCurrentTime(int(HIDE_MS * (1.0 - done)));
        delete _showAnimation;
        _showAnimation = nullptr;
    }
}

void ScrollBar::setTimer()
{
    restart(_delayTimer, &ScrollBar::onTimer, HOLD_MS);
}

void ScrollBar::setResizeTimer()
{
    restart(_resizeTimer, &ScrollBar::onResizeTimer, RESIZE_HOLD_MS);
}

void ScrollBar::restart(QTimer*& timer, void (ScrollBar::*slot)(), int ms)
{
    if (!timer)
    {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, slot);
    }
    timer->start(ms);
}

void ScrollBar::onTimer()
{
    if (_heldHover)
    {
        // Cleared before delivery, so an event held meanwhile is not lost. Calling
        // QScrollBar::event directly keeps event() from holding the same event again.
        QHoverEvent* held = _heldHover;
        _heldHover = nullptr;
        QScrollBar::event(held);
        delete held;
    }
    if (_heldTimer)
    {
        QTimerEvent* held = _heldTimer;
        _heldTimer = nullptr;
        QScrollBar::event(held);
        delete held;
    }
    if (_heldMouse)
    {
        QMouseEvent* held = _heldMouse;
        _heldMouse = nullptr;
        QScrollBar::event(held);
        delete held;
    }
    if (_delayTimer)
    {
        // The timer may be the sender of this very call, so it is not deleted on the spot; the
        // next setTimer() makes a new one.
        _delayTimer->deleteLater();
        _delayTimer = nullptr;
    }
}

void ScrollBar::onResizeTimer()
{
    _resizing = false;
    if (_resizeTimer)
    {
        _resizeTimer->deleteLater();
        _resizeTimer = nullptr;
    }
}

bool ScrollBar::event(QEvent* event)
{
    const bool transient = isTransient();
    // After a switch to a transient style the fading effect would keep the bar all but invisible.
    if (_effect && _effect->isEnabled() == transient)
        _effect->setEnabled(!transient);
    return transient ? transientEvent(event) : fadingEvent(event);
}

bool ScrollBar::transientEvent(QEvent* event)
{
    switch (event->type())
    {
    case QEvent::Timer:
        if (!_heldTimer)
        {
            _heldTimer = new QTimerEvent(static_cast<QTimerEvent*>(event)->timerId());
            setTimer();
        }
        return true;
    case QEvent::MouseButtonPress:
        // A release still held from the last click would end the new press if it were delivered
        // after it.
        delete _heldMouse;
        _heldMouse = nullptr;
        return QScrollBar::event(event);
    case QEvent::MouseButtonRelease:
    {
        const QMouseEvent* mouse = static_cast<QMouseEvent*>(event);
        delete _heldMouse;
        _heldMouse = new QMouseEvent(mouse->type(), mouse->localPos(), mouse->windowPos(), mouse->screenPos(),
                                     mouse->button(), mouse->buttons(), mouse->modifiers());
        setTimer();
        return true;
    }
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
        if (_resizing)
            return false;
        delete _heldHover;
        _heldHover = nullptr;
        return QScrollBar::event(event);
    case QEvent::HoverLeave:
    {
        const QHoverEvent* hover = static_cast<QHoverEvent*>(event);
        delete _heldHover;
        _heldHover = new QHoverEvent(hover->type(), rounded(hover->posF()), rounded(hover->oldPosF()),
                                     Qt::NoModifier);
        setTimer();
        return true;
    }
    default:
        return QScrollBar::event(event);
    }
}

bool ScrollBar::fadingEvent(QEvent* event)
{
    switch (event->type())
    {
    case QEvent::MouseButtonPress:
        _pressed = true;
        break;
    case QEvent::MouseButtonRelease:
        _pressed = false;
        break;
    case QEvent::Paint:
    {
        // With nothing to scroll the paint is swallowed: the bar stays undrawn and no fade starts.
        if (maximum() == 0)
            return true;
        makeFadingParts();
        if (value() != _lastValue || maximum() != _lastMaximum)
        {
            // _showAnimation stays set after the fade-in ends, until hideAnimated() deletes it, so
            // continued scrolling does not start it anew.
            if (!_showAnimation && (_hideAnimation || _effect->opacity() != 1.0))
                showAnimated();
            QWidget* area = scrollArea();
            // Must follow showAnimated(), which stops this timer. Each further change restarts the
            // 500 ms.
            if (!(area && area->testAttribute(Qt::WA_UnderMouse)) && !_pressed)
                _hideTimer->start(HIDE_AFTER_CHANGE_MS);
        }
        _lastValue = value();
        _lastMaximum = maximum();
        break;
    }
    default:
        break;
    }
    return QScrollBar::event(event);
}

bool ScrollBar::eventFilter(QObject* watched, QEvent* event)
{
    if (isTransient())
    {
        if (event->type() == QEvent::MouseMove || event->type() == QEvent::Wheel)
            setTimer();
        else if (event->type() == QEvent::Resize && watched->isWindowType())
        {
            _resizing = true;
            setResizeTimer();
        }
        return false;
    }
    QWidget* area = scrollArea();
    if (area && watched == area)
    {
        if (event->type() == QEvent::Enter)
            showAnimated();
        else if (event->type() == QEvent::Leave)
            hideAnimated();
    }
    // While a button is held down on the bar, Leave events of every object stop here.
    return event->type() == QEvent::Leave && _pressed;
}
