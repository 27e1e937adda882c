/*
 * Lays out the title, combo box and arrow of a section and turns mouse events into hover and
 * pressed states and the clicked signal. The event handlers change _hovered and _pressed, then
 * call updateStyle to restyle the header and combo box from them. Showing the section as expanded
 * changes the arrow alone; the container moves the body.
 */
#include "SettingsCategoryHeader.h"

#include "SizeProxy.h"
#include "Style.h"

#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>

namespace Vantrell {
namespace Pelloro {

SettingsCategoryHeader::SettingsCategoryHeader(QWidget* parent)
    : QFrame(parent)
    , _titleLabel(new QLabel(this))
    , _comboBox(new QComboBox(this))
    , _arrowButton(new QToolButton(this))
    , _arrowOpacity(nullptr)
    , _pressed(false)
    , _hovered(false)
    , _expanded(false)
{
    setStyle(Style::platformStyle());
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(5, 4, 5, 4);
    layout->setSpacing(0);
    layout->addWidget(_titleLabel);
    layout->addItem(new QSpacerItem(6, 0, QSizePolicy::Minimum, QSizePolicy::Minimum));
    // Index 1 is the spacer: it takes the spare width and pushes the combo box and arrow to the
    // right.
    layout->setStretch(1, 100);
    _comboBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    layout->addWidget(_comboBox);
    layout->addWidget(_arrowButton);
    setExpanded(false);
    setObjectName("headerFrame");
    updateStyle();
    _arrowOpacity = new QGraphicsOpacityEffect(_arrowButton);
    // Made transparent rather than hidden, so the arrow keeps its place and the layout does not
    // shift on hover.
    _arrowOpacity->setOpacity(0);
    _arrowButton->setGraphicsEffect(_arrowOpacity);
    _arrowButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
    _arrowButton->setStyleSheet("margin-left: 3px");
    // Mouse events over the arrow go to the header, so a press there counts as one on the header.
    _arrowButton->setAttribute(Qt::WA_TransparentForMouseEvents);
    setMouseTracking(true);
}

double SettingsCategoryHeader::arrowOpacity() const
{
    return _arrowOpacity->opacity();
}

void SettingsCategoryHeader::setExpanded(bool expanded)
{
    _expanded = expanded;
    const QIcon icon(expanded ? "images:upArrow.png" : "images:downArrow.png");
    _arrowButton->setIcon(icon);
    const QList<QSize> sizes = icon.availableSizes(QIcon::Normal, QIcon::Off);
    // An icon without any available size yields an invalid QSize here.
    SizeProxy::setIconSize(_arrowButton, sizes.isEmpty() ? QSize() : sizes.first());
}

void SettingsCategoryHeader::updateStyle()
{
    StyleSheet::styleSettingsCategoryHeader(this, _hovered, _pressed);
    StyleSheet::styleSettingsCategoryHeaderComboBox(_comboBox, _hovered);
}

void SettingsCategoryHeader::enterEvent(QEvent* event)
{
    _arrowOpacity->setOpacity(1.0);
    _hovered = true;
    updateStyle();
    QFrame::enterEvent(event);
}

void SettingsCategoryHeader::leaveEvent(QEvent* event)
{
    _arrowOpacity->setOpacity(0);
    _hovered = false;
    updateStyle();
    QFrame::leaveEvent(event);
}

void SettingsCategoryHeader::mouseMoveEvent(QMouseEvent* event)
{
    // While a button is held the header keeps receiving moves from outside its area, so the
    // position, not a leave event, tells whether the pointer is still inside.
    const bool inside = rect().contains(event->localPos().toPoint());
    if (inside != _hovered)
    {
        _hovered = inside;
        updateStyle();
    }
    QFrame::mouseMoveEvent(event);
}

void SettingsCategoryHeader::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
    {
        event->ignore();
        return;
    }
    _pressed = true;
    updateStyle();
}

void SettingsCategoryHeader::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
    {
        event->ignore();
        return;
    }
    _pressed = false;
    updateStyle();
    // Dragging out before letting go has cleared _hovered, which cancels the click.
    if (_hovered)
        emit clicked();
}

} // namespace Pelloro
} // namespace Vantrell
