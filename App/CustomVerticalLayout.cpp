/*
 * Stacks items from top to bottom and answers Qt's size questions from the same per-item heights.
 * The helpers above the class choose between height-for-width and plain hints and cap the result
 * at the item's maximum; stackedHeight adds them up with margins and spacing, once for preferred
 * and once for minimum heights. setGeometry then places the items and hands out the height left
 * over.
 */
#include "App/CustomVerticalLayout.h"

#include <QWidget>

#include <algorithm>

namespace Vantrell {
namespace Pelloro {

namespace {

int itemHeight(const QLayoutItem* item, int width)
{
    // For such an item, for instance wrapped text, the plain hint would not reflect the width it
    // really gets.
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

int cappedHeight(const QLayoutItem* item, int width)
{
    return std::min(itemHeight(item, width), item->maximumSize().height());
}

int cappedMinimumHeight(const QLayoutItem* item, int width)
{
    const int height = item->hasHeightForWidth() ? item->minimumHeightForWidth(width) : item->minimumSize().height();
    return std::min(height, item->maximumSize().height());
}

} // namespace

CustomVerticalLayout::CustomVerticalLayout(QWidget* parent, int margin, int spacing)
    : QLayout(parent)
{
    setContentsMargins(margin, margin, margin, margin);
    setSpacing(spacing);
}

CustomVerticalLayout::CustomVerticalLayout(int spacing)
{
    // For a layout to be nested in another one: it has no parent yet and its margins are not set
    // here.
    setSpacing(spacing);
}

CustomVerticalLayout::~CustomVerticalLayout()
{
    // takeAt returns null once the list is empty, which ends the loop. QLayout's own destructor
    // does not delete the items.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void CustomVerticalLayout::addItem(QLayoutItem* item)
{
    _items.append(item);
}

int CustomVerticalLayout::count() const
{
    return _items.size();
}

QLayoutItem* CustomVerticalLayout::itemAt(int index) const
{
    // Qt walks a layout by raising the index until it gets null, so an index out of range is an
    // ordinary call.
    if (index < 0 || index >= _items.size())
        return nullptr;
    return _items.at(index);
}

QLayoutItem* CustomVerticalLayout::takeAt(int index)
{
    if (index < 0 || index >= _items.size())
        return nullptr;
    // The item leaves the list and the caller becomes its owner.
    return _items.takeAt(index);
}

QSize CustomVerticalLayout::sizeHint() const
{
    // The widest item sets the width, and the height is then worked out for that width; the
    // margins are added to the width afterwards.
    int width = 0;
    for (const QLayoutItem* item : _items)
        width = std::max(width, item->sizeHint().width());
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), heightForWidth(width));
}

QSize CustomVerticalLayout::minimumSize() const
{
    int width = 0;
    for (const QLayoutItem* item : _items)
        width = std::max(width, item->minimumSize().width());
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), minimumHeightForWidth(width));
}

bool CustomVerticalLayout::hasHeightForWidth() const
{
    // One such item is enough, since its height alone makes the total depend on the width.
    return std::any_of(_items.begin(), _items.end(), [](const QLayoutItem* item) { return item->hasHeightForWidth(); });
}

int CustomVerticalLayout::heightForWidth(int width) const
{
    return stackedHeight(width, cappedHeight);
}

int CustomVerticalLayout::minimumHeightForWidth(int width) const
{
    return stackedHeight(width, cappedMinimumHeight);
}

int CustomVerticalLayout::stackedHeight(int width, int (*heightOf)(const QLayoutItem*, int)) const
{
    const QMargins margins = contentsMargins();
    // Spacing goes between items, not after the last. Margins of 10 with spacing 6 and heights 20,
    // 30 and 40 give 20 + 90 + 12 = 122; without items only the margins remain.
    int height = margins.top() + margins.bottom();
    for (int i = 0; i < _items.size(); ++i)
    {
        height += heightOf(_items.at(i), width);
        if (i + 1 < _items.size())
            height += spacing();
    }
    return height;
}

void CustomVerticalLayout::setGeometry(const QRect& rect)
{
    // The base class records the rectangle that geometry() returns.
    QLayout::setGeometry(rect);
    if (_items.isEmpty())
        return;

    const QMargins margins = contentsMargins();
    const int left = rect.left() + margins.left();
    // QRect::right() is the last column inside the rectangle, hence the + 1 below: a width of 100
    // from 0 with margins of 10 gives columns 10 to 89, 80 in all.
    const int right = rect.right() - margins.right();
    const int innerWidth = right - left + 1;
    int y = rect.top() + margins.top();
    // Every item that expands only vertically gets the whole of the height left over.
    const int spare = rect.height() - heightForWidth(rect.width());
    for (int i = 0; i < _items.size(); ++i)
    {
        QLayoutItem* item = _items.at(i);
        int height = itemHeight(item, innerWidth);
        // An item that also expands horizontally does not match. In a rectangle shorter than the
        // preferred height spare is negative, and a matching item shrinks by it.
        if ((item->expandingDirections() & (Qt::Vertical | Qt::Horizontal)) == Qt::Vertical)
            height += spare;
        // Capped after spare is added, so an item at its maximum leaves the rest empty.
        height = std::min(height, item->maximumSize().height());
        item->setGeometry(QRect(QPoint(left, y), QPoint(right, y + height - 1)));
        y += height;
        if (i + 1 < _items.size())
            y += spacing();
    }
}

} // namespace Pelloro
} // namespace Vantrell
