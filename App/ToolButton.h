// The tool button of the main window's form and of the adjustment editor: drawn as disabled
// while its window is inactive, and a little tighter when it shows an icon only. Owned by its
// parent widget; user-interface thread only.
#pragma once

#include <QToolButton>

namespace Vantrell {
namespace Pelloro {

class ToolButton : public QToolButton
{
    Q_OBJECT

public:
    explicit ToolButton(QWidget* parent = nullptr);
    ~ToolButton() override;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace Pelloro
} // namespace Vantrell
