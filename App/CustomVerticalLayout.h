// A vertical layout that stacks its items at their preferred heights (height-for-width where
// an item has it) and gives all the height it does not need to each item that expands only
// vertically, up to that item's maximum. Owns its items; user-interface thread only.
#pragma once

#include <QLayout>
#include <QList>

namespace Vantrell {
namespace Pelloro {

class CustomVerticalLayout : public QLayout
{
    Q_OBJECT

public:
    CustomVerticalLayout(QWidget* parent, int margin, int spacing);
    explicit CustomVerticalLayout(int spacing);
    ~CustomVerticalLayout() override;

    void addItem(QLayoutItem* item) override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    int minimumHeightForWidth(int width) const override;

private:
    // Margins, the items' heights for the width and the spacing between them.
    int stackedHeight(int width, int (*heightOf)(const QLayoutItem*, int)) const;

    QList<QLayoutItem*> _items; // owned, in insertion order
};

} // namespace Pelloro
} // namespace Vantrell
