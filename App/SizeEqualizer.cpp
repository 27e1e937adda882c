/*
 * Keeps size limits in force through event filters: the objects here watch widgets and set the
 * limits again when Qt reports an event that can upset them. One class measures the size hints of
 * a whole list and gives each widget in it the same limit; the other scales one stored size and
 * puts it on its parent. The constructors install the filters and run update() once, so the limits
 * already hold before an event comes.
 */
#include "App/SizeEqualizer.h"

#include "App/SizeProxy.h"

#include <QEvent>
#include <QWidget>

#include <algorithm>

namespace Vantrell {
namespace Pelloro {

// SizeEqualizer

SizeEqualizer::SizeEqualizer(QWidget* parent, QWidget* first, QWidget* second, Property property, Mode mode)
    : QObject(parent)
    , _widgets({first, second})
    , _property(property)
    , _mode(mode)
{
    watch(parent);
}

SizeEqualizer::SizeEqualizer(QWidget* parent, const QList<QWidget*>& widgets, Property property, Mode mode)
    : QObject(parent)
    , _widgets(widgets)
    , _property(property)
    , _mode(mode)
{
    watch(parent);
}

void SizeEqualizer::watch(QWidget* parent)
{
    // The parent is watched too, since a LayoutRequest there tells of changes in its layout, but
    // its own hint counts only if it is in the list.
    parent->installEventFilter(this);
    for (QWidget* widget : _widgets)
        widget->installEventFilter(this);
    update();
}

// With Both, hints of 80x20 and 120x30 give a largest value of 120 and a smallest of 20: Minimum
// makes each widget at least 120x120, Maximum at most 20x20. With Width the values are 120 and 80,
// and heights stay untouched.
void SizeEqualizer::update()
{
    const bool width = _property == Width || _property == Both;
    const bool height = _property == Height || _property == Both;
    int largest = 0;
    int smallest = QWIDGETSIZE_MAX;
    for (QWidget* widget : _widgets)
    {
        const QSize hint = widget->sizeHint();
        if (width)
        {
            largest = std::max(largest, hint.width());
            smallest = std::min(smallest, hint.width());
        }
        if (height)
        {
            largest = std::max(largest, hint.height());
            smallest = std::min(smallest, hint.height());
        }
    }
    for (QWidget* widget : _widgets)
    {
        if (_mode == Minimum)
        {
            if (width)
                widget->setMinimumWidth(largest);
            if (height)
                widget->setMinimumHeight(largest);
        }
        else
        {
            if (width)
                widget->setMaximumWidth(smallest);
            if (height)
                widget->setMaximumHeight(smallest);
        }
    }
}

bool SizeEqualizer::eventFilter(QObject*, QEvent* event)
{
    switch (event->type())
    {
    case QEvent::Resize:
    case QEvent::Polish:
    case QEvent::LayoutRequest:
        // Setting a limit that is already in place brings no new event, so this does not feed
        // itself once the hints settle.
        update();
        break;
    default:
        break;
    }
    // False lets the event go on to the widget.
    return false;
}

// MinMaxSize

MinMaxSize::MinMaxSize(QWidget* widget, const QSize& size, Property property, int mode)
    : QObject(widget)
    , _size(size)
    , _property(property)
    , _mode(mode)
{
    widget->installEventFilter(this);
    update();
}

MinMaxSize* MinMaxSize::fixedSize(QWidget* widget, const QSize& size)
{
    return new MinMaxSize(widget, size, Both, Minimum | Maximum);
}

// Starts from the unscaled _size each time, so repeated updates do not add up.
void MinMaxSize::update()
{
    QWidget* widget = qobject_cast<QWidget*>(parent());
    if (!widget)
        return;
    const bool minimum = (_mode & Minimum) != 0;
    const bool maximum = (_mode & Maximum) != 0;
    switch (_property)
    {
    case Both:
    {
        const QSize size = SizeProxy::dpiScale(widget, _size);
        if (minimum)
            widget->setMinimumSize(size);
        if (maximum)
            widget->setMaximumSize(size);
        break;
    }
    case Height:
    {
        const int height = SizeProxy::dpiScale(widget, _size.height());
        if (minimum)
            widget->setMinimumHeight(height);
        if (maximum)
            widget->setMaximumHeight(height);
        break;
    }
    case Width:
    {
        const int width = SizeProxy::dpiScale(widget, _size.width());
        if (minimum)
            widget->setMinimumWidth(width);
        if (maximum)
            widget->setMaximumWidth(width);
        break;
    }
    }
}

bool MinMaxSize::eventFilter(QObject*, QEvent* event)
{
    if (event->type() == QEvent::LayoutRequest)
        update();
    return false;
}

} // namespace Pelloro
} // namespace Vantrell
