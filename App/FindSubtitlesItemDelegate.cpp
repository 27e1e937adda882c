/*
 * Clears the focus flag in a copy of the style option and leaves all other drawing, selection
 * included, to QItemDelegate.
 */
#include "App/FindSubtitlesItemDelegate.h"

namespace Vantrell {
namespace Pelloro {

FindSubtitlesItemDelegate::FindSubtitlesItemDelegate(QObject* parent)
    : QItemDelegate(parent)
{
}

void FindSubtitlesItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const
{
    QStyleOptionViewItem copy(option);
    copy.state &= ~QStyle::State_HasFocus;
    copy.index = index;
    QItemDelegate::paint(painter, copy, index);
}

} // namespace Pelloro
} // namespace Vantrell
