// The header of a collapsible settings section: its title on the left, a combo box and an
// arrow on the right. The arrow shows while the pointer is over the header; a left click
// (pressed and released inside) emits clicked().
#pragma once

#include <QFrame>

class QComboBox;
class QGraphicsOpacityEffect;
class QLabel;
class QToolButton;

namespace Vantrell {
namespace Pelloro {

class SettingsCategoryHeader : public QFrame
{
    Q_OBJECT

public:
    explicit SettingsCategoryHeader(QWidget* parent = nullptr);

    // The arrow shows the state being entered.
    void setExpanded(bool expanded);
    void updateStyle();

    QLabel* titleLabel() const { return _titleLabel; }
    QComboBox* comboBox() const { return _comboBox; }
    QToolButton* arrowButton() const { return _arrowButton; }
    double arrowOpacity() const;
    bool isExpanded() const { return _expanded; }

signals:
    void clicked();

protected:
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QLabel* _titleLabel;                    // child
    QComboBox* _comboBox;                   // child
    QToolButton* _arrowButton;              // child
    QGraphicsOpacityEffect* _arrowOpacity;  // owned by the arrow button
    bool _pressed;
    bool _hovered;
    bool _expanded;
};

} // namespace Pelloro
} // namespace Vantrell
