/*
 * Corrects wheel and hover behaviour for the objects it is installed on. Wheel events are kept
 * from combo boxes and buttons, and after other scrolling the widget now under the cursor is told
 * of it. Enter puts a widget on the hovered list; Leave takes it off, unless the cursor is still
 * inside, in which case the Leave is swallowed. A poll timer, running only while the list has
 * entries, sends the Leave that is still due.
 */
#include "App/EventFilter.h"

#include "App/QMainLoop.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <QtWidgets/private/qapplication_p.h>

namespace Vantrell {
namespace Pelloro {

namespace {

const int POLL_INTERVAL_MS = 50;
const int HOVER_UPDATE_DELAY_MS = 1;

} // namespace

EventFilter::EventFilter(QObject* parent)
    : QObject(parent)
    , _pollTimer(new QTimer(this))
{
    _pollTimer->setInterval(POLL_INTERVAL_MS);
    connect(_pollTimer, &QTimer::timeout, this, &EventFilter::checkHoveredWidgets);
}

EventFilter::~EventFilter() {}

bool EventFilter::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type())
    {
    case QEvent::Wheel:
    {
        if (qobject_cast<QComboBox*>(watched) || qobject_cast<QAbstractButton*>(watched))
        {
            // Returning true keeps the widget from changing its value, while the ignored state
            // lets Qt offer the wheel event to the parent, so a surrounding scroll area still
            // moves.
            event->ignore();
            return true;
        }
        if (!watched->isWidgetType())
            break;
        // Once the scroll has happened, whatever now lies under the cursor is hovered.
        QPointer<QWidget> window(static_cast<QWidget*>(watched)->window());
        // Taken now, as the event no longer exists when the delayed call runs; the window may be
        // gone by then too, hence the QPointer.
        const QPoint global = static_cast<QWheelEvent*>(event)->globalPosition().toPoint();
        runOnUIThread(
            this,
            [window, global]() {
                if (!window)
                    return;
                QWidget* child = window->childAt(window->mapFromGlobal(global));
                // A widget already marked as under the mouse has had its Enter and gets no second
                // one.
                if (child && !child->testAttribute(Qt::WA_UnderMouse))
                    QApplicationPrivate::dispatchEnterLeave(child, nullptr, QPointF(global));
            },
            HOVER_UPDATE_DELAY_MS);
        break;
    }
    case QEvent::Leave:
        if (watched->isWidgetType())
        {
            QWidget* widget = static_cast<QWidget*>(watched);
            // The widget stays on the list, so checkHoveredWidgets sends a Leave later, once the
            // cursor is really outside.
            if (isWidgetHovered(widget))
            {
                event->ignore();
                return true;
            }
            removeHoveredWidget(widget);
        }
        break;
    case QEvent::Enter:
        if (watched->isWidgetType())
            addHoveredWidget(static_cast<QWidget*>(watched));
        break;
    default:
        break;
    }
    return false;
}

void EventFilter::addHoveredWidget(QWidget* widget)
{
    // A repeated Enter must not connect destroyed a second time.
    if (_hoveredWidgets.contains(widget))
        return;
    connect(widget, &QObject::destroyed, this, &EventFilter::widgetDeleted);
    _hoveredWidgets.append(widget);
    hoveredWidgetsChanged();
}

void EventFilter::removeHoveredWidget(QWidget* widget)
{
    if (!_hoveredWidgets.contains(widget))
        return;
    // Pairs with the connect in addHoveredWidget, so entering and leaving many times does not pile
    // up connections.
    disconnect(widget, &QObject::destroyed, this, &EventFilter::widgetDeleted);
    _hoveredWidgets.removeAll(widget);
    hoveredWidgetsChanged();
}

bool EventFilter::isWidgetHovered(QWidget* widget) const
{
    if (!widget->isVisible())
        return false;
    // While some widget grabs the mouse, visible widgets count as hovered and keep their state
    // until the grab ends.
    if (QWidget::mouseGrabber())
        return true;
    const QPoint position = widget->mapFromGlobal(QCursor::pos());
    // The right and bottom limits are exclusive: a width of 100 covers 0 to 99.
    return position.x() >= 0 && position.y() >= 0 && position.x() < widget->width() &&
           position.y() < widget->height();
}

void EventFilter::widgetDeleted(QObject* object)
{
    // The widget part is gone already: compare addresses only.
    for (int i = 0; i < _hoveredWidgets.size(); ++i)
    {
        if (static_cast<QObject*>(_hoveredWidgets.at(i)) == object)
        {
            _hoveredWidgets.removeAt(i);
            hoveredWidgetsChanged();
            return;
        }
    }
}

void EventFilter::checkHoveredWidgets()
{
    // Works on a copy, because the Leave handling below can change _hoveredWidgets during the
    // loop.
    const QList<QWidget*> widgets = _hoveredWidgets;
    for (QWidget* widget : widgets)
    {
        if (!_hoveredWidgets.contains(widget))
            continue; // a leave sent to an earlier one took this one along
        // A pressed button or an open pop-up only postpones the Leave; the widget stays listed for
        // the next poll.
        if (isWidgetHovered(widget) || QGuiApplication::mouseButtons() != Qt::NoButton ||
            QApplication::activePopupWidget())
            continue;
        QPointer<QWidget> guard(widget);
        QEvent leave(QEvent::Leave);
        // Where this filter is installed on the widget, the event passes through eventFilter,
        // which may already take it off the list; the removal below then does nothing.
        QCoreApplication::sendEvent(widget, &leave);
        if (!guard)
            continue; // deleted by its own leave handling, and dropped from the list with it
        widget->repaint();
        removeHoveredWidget(widget);
    }
}

void EventFilter::hoveredWidgetsChanged()
{
    // A running timer is not started again, since that would restart its interval and let frequent
    // changes delay the check.
    if (_hoveredWidgets.isEmpty())
        _pollTimer->stop();
    else if (!_pollTimer->isActive())
        _pollTimer->start(POLL_INTERVAL_MS);
}

} // namespace Pelloro
} // namespace Vantrell
