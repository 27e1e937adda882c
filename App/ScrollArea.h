// A scroll area whose size hint leaves room for its vertical scroll bar beside the content.
// Owned by its parent widget; user-interface thread only.
#pragma once

#include <QScrollArea>

namespace Vantrell {
namespace Pelloro {

class ScrollArea : public QScrollArea
{
    Q_OBJECT

public:
    explicit ScrollArea(QWidget* parent = nullptr);
    ~ScrollArea() override;

    QSize sizeHint() const override;
};

} // namespace Pelloro
} // namespace Vantrell
