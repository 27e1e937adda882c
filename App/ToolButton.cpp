/*
 * Adjusts two things about the stock tool button: its preferred size and the style option it is
 * painted from.
 */
#include "App/ToolButton.h"

#include <QStyleOptionToolButton>
#include <QStylePainter>

namespace Vantrell {
namespace Pelloro {

namespace {

const int ICON_ONLY_SHRINK = 3;

} // namespace

ToolButton::ToolButton(QWidget* parent)
    : QToolButton(parent)
{
}

ToolButton::~ToolButton() = default;

QSize ToolButton::sizeHint() const
{
    QSize hint = QToolButton::sizeHint();
    // A hint of 30 x 30 becomes 27 x 27.
    if (toolButtonStyle() == Qt::ToolButtonIconOnly && !icon().isNull())
        hint -= QSize(ICON_ONLY_SHRINK, ICON_ONLY_SHRINK);
    return hint;
}

void ToolButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    // Only this paint's copy of the state changes; the widget's own enabled state is untouched.
    if (!(option.state & QStyle::State_Active))
        option.state &= ~QStyle::State_Enabled;
    painter.drawComplexControl(QStyle::CC_ToolButton, option);
}

} // namespace Pelloro
} // namespace Vantrell
