// Paints the cells of the found-subtitles table without a keyboard-focus frame. Owned by the
// table view; user-interface thread only.
#pragma once

#include <QItemDelegate>

namespace Vantrell {
namespace Pelloro {

class FindSubtitlesItemDelegate : public QItemDelegate
{
    Q_OBJECT

public:
    explicit FindSubtitlesItemDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace Pelloro
} // namespace Vantrell
