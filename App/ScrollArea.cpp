/*
 * Adds the vertical scroll bar's hinted width to the content's size hint, or to QScrollArea's own
 * while no widget is set.
 */
#include "App/ScrollArea.h"

#include <QScrollBar>

namespace Vantrell {
namespace Pelloro {

ScrollArea::ScrollArea(QWidget* parent)
    : QScrollArea(parent)
{
}

ScrollArea::~ScrollArea() = default;

QSize ScrollArea::sizeHint() const
{
    QSize hint = widget() ? widget()->sizeHint() : QScrollArea::sizeHint();
    hint.rwidth() += verticalScrollBar()->sizeHint().width();
    return hint;
}

} // namespace Pelloro
} // namespace Vantrell
