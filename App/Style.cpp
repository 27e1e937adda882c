#include "App/Style.h"

#include "App/SizeProxy.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QStyleFactory>
#include <QStyleOptionButton>

#include <algorithm>

namespace Vantrell {
namespace Pelloro {

namespace {

const char* const DEFAULT_BASE_STYLE = "fusion";
// Linux has no native style of its own: the platform style is fusion too, with the transient
// scroll bars of the native look.
const char* const PLATFORM_BASE_STYLE = "fusion";
const int PUSH_BUTTON_EXTRA_WIDTH = 4;
const int PUSH_BUTTON_MIN_TEXT_WIDTH = 80;

// The named values of the generated sheets.
const char* const BORDER_RADIUS = "2px";
const char* const HOVER_BORDER = "#999";
const char* const HOVER_BACKGROUND = "white";
const char* const PRESSED_BORDER = "#777";
const char* const PRESSED_BACKGROUND = "#ddd";
const char* const SEEK_BAR_BACKGROUND = "#f0f0f0";
const char* const SEEK_BAR_ACTIVE_BACKGROUND = "#e0e0e0";
const char* const COMBO_PADDING = "3px 6px";
// Qt draws menus and the lists of combo boxes itself here, not as native menus: their entries
// keep a WCAG 2 contrast of 4.5:1 under the pointer (white on this blue: 6.9:1) and 3:1 when
// disabled (this grey: 3.9:1 on a menu's light grey, 4.5:1 on white). Fusion's own blue gives
// white text only 3.7:1, its disabled grey 1.6:1.
const char* const POPUP_HIGHLIGHT = "#205c96";
const char* const POPUP_HIGHLIGHTED_TEXT = "#ffffff";
const char* const POPUP_DISABLED_TEXT = "#767676";

const char* const SCROLL_BAR_RULES =
    "ScrollBar:vertical { width: 12px; margin: 0px; padding: 0px; background: transparent; }\n"
    "ScrollBar:horizontal { height: 12px; margin: 0px; padding: 0px; background: transparent; }\n"
    "ScrollBar::handle:vertical { border-radius: 2px; margin: 4px 4px; background-color: rgba(0,0,0,50); "
    "min-height: 40px; }\n"
    "ScrollBar::handle:horizontal { border-radius: 2px; margin: 4px 4px; background-color: rgba(0,0,0,50); "
    "min-width: 40px; }\n"
    "ScrollBar::handle:hover:vertical { border-radius: 3px; margin: 4px 3px; }\n"
    "ScrollBar::handle:hover:horizontal { border-radius: 3px; margin: 3px 4px; }\n"
    "ScrollBar::add-line { background: none; height: 0px; width: 0px; }\n"
    "ScrollBar::sub-line { height: 0px; width: 0px; }\n"
    "ScrollBar::up-arrow, QScrollBar::down-arrow { height: 0px; width: 0px; }\n"
    "ScrollBar::add-page, QScrollBar::sub-page { background: none; }\n";

QPointer<Style> defaultInstance;
Style* platformInstance = nullptr;

// A default font (the application's family) of that point size: the widget's own family and
// attributes go.
void setFontSize(QWidget* widget, int points)
{
    QFont font;
    font.setPointSize(points);
    widget->setFont(font);
}

QString latin1(const char* text)
{
    return QString::fromLatin1(text);
}

// Keeps the application's popups whole and on the screen. Qt opens a combo box's list only as
// wide as the box, which cuts longer entries in the middle ("Load ...ernal"); the list is widened
// to its widest entry as it shows. A menu placed on the screen as it opened may grow past its
// edge when entries come while it is open (the receivers found by a search); it is moved back
// whenever it shows, moves or grows. Sees the events of every menu and combo-box list.
//
// It also keeps a combo box's list open after the click that opened it. The list shows with the
// current entry under the pointer, and Qt takes a release there as a choice once a timer started
// as it handled the press has run out: on a busy machine the release of a plain click is handled
// later than that, and the list closed as soon as it opened. The click is told by the times the
// window system gave its press and release instead.
class PopupPlacement : public QObject
{
public:
    static PopupPlacement* instance()
    {
        // Reachable to the end of the process; the popups it watches may outlive any owner.
        static PopupPlacement* placement = new PopupPlacement;
        return placement;
    }

    // The list of a combo box: a window of its own whose parent is the box.
    static QComboBox* comboBoxOfList(const QWidget* widget)
    {
        return widget->isWindow() ? qobject_cast<QComboBox*>(widget->parentWidget()) : nullptr;
    }

    static bool isPopup(const QWidget* widget) { return qobject_cast<const QMenu*>(widget) || comboBoxOfList(widget); }

    // Popups, and combo boxes for the presses that open their lists.
    static bool isWatched(const QWidget* widget) { return isPopup(widget) || qobject_cast<const QComboBox*>(widget); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!watched->isWidgetType())
            return false;
        QWidget* widget = static_cast<QWidget*>(watched);
        const QEvent::Type type = event->type();
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease)
            return isOpeningRelease(widget, static_cast<QMouseEvent*>(event));
        if (_placing || !isPopup(widget) || (type != QEvent::Show && type != QEvent::Resize && type != QEvent::Move))
            return false;
        if (!widget->isVisible() && type != QEvent::Show)
            return false;
        _placing = true;
        if (type == QEvent::Show)
        {
            if (QComboBox* box = comboBoxOfList(widget))
            {
                widenToEntries(widget, box);
                // Installed again at each showing: ahead of the list's own filter, and on a view
                // set since.
                if (box->view())
                    box->view()->viewport()->installEventFilter(this);
            }
        }
        keepOnScreen(widget);
        _placing = false;
        return false;
    }

private:
    // Notes the left press on a combo box that opens its list; true for the release of that same
    // click on the list (the pointer still, the button held less than a double click's
    // interval), which is then left out. Any press on the list ends that click.
    bool isOpeningRelease(QWidget* widget, const QMouseEvent* mouse)
    {
        if (mouse->button() != Qt::LeftButton)
            return false;
        if (QComboBox* box = qobject_cast<QComboBox*>(widget))
        {
            if (mouse->type() == QEvent::MouseButtonPress && !(box->view() && box->view()->isVisible()))
            {
                _openingBox = box;
                _openingPressTime = mouse->timestamp();
                _openingPressPosition = mouse->globalPos();
            }
            return false;
        }
        QComboBox* box = _openingBox.data();
        if (!box || !box->view() || (widget != box->view()->viewport() && widget != box->view()->window()))
            return false;
        _openingBox.clear();
        if (mouse->type() != QEvent::MouseButtonRelease)
            return false;
        // Unsigned: a clock that went back or wrapped reads as a long hold.
        const ulong held = mouse->timestamp() - _openingPressTime;
        return held < static_cast<ulong>(QApplication::doubleClickInterval()) &&
               (mouse->globalPos() - _openingPressPosition).manhattanLength() < QApplication::startDragDistance();
    }

    static void widenToEntries(QWidget* list, QComboBox* box)
    {
        QAbstractItemView* view = box->view();
        if (!view || !view->model())
            return;
        // The entries are drawn in the box's font (a sheet may make it bold or smaller than the
        // list's own), with the delegate's margins around the text.
        const QFontMetrics metrics(box->font());
        const int margins = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1) +
                            2 * view->style()->pixelMetric(QStyle::PM_MenuHMargin, nullptr, view);
        int widest = 0;
        for (int row = 0; row < box->count(); ++row)
        {
            const QModelIndex index = view->model()->index(row, box->modelColumn(), view->rootIndex());
            int width = metrics.horizontalAdvance(box->itemText(row)) + margins;
            if (!box->itemIcon(row).isNull())
                width += box->iconSize().width() + 4;
            widest = std::max({widest, width, view->sizeHintForIndex(index).width()});
        }
        // The list's frame and scroll bar around the entries.
        const int needed = widest + list->width() - view->viewport()->width();
        if (needed > list->width())
            list->resize(needed, list->height());
    }

    static void keepOnScreen(QWidget* popup)
    {
        QScreen* screen = QGuiApplication::screenAt(popup->geometry().center());
        if (!screen)
            screen = popup->screen();
        if (!screen)
            return;
        const QRect area = screen->availableGeometry();
        QRect placed = popup->geometry();
        if (placed.width() > area.width())
            placed.setWidth(area.width());
        if (placed.height() > area.height())
            placed.setHeight(area.height());
        placed.moveLeft(std::max(area.left(), std::min(placed.left(), area.right() - placed.width() + 1)));
        placed.moveTop(std::max(area.top(), std::min(placed.top(), area.bottom() - placed.height() + 1)));
        if (placed != popup->geometry())
            popup->setGeometry(placed);
    }

    bool _placing = false; // its own moves and resizes are not looked at again
    // The last press that opened a combo box's list, while its click may still end.
    QPointer<QComboBox> _openingBox;
    ulong _openingPressTime = 0;
    QPoint _openingPressPosition;
};

} // namespace

// Style

Style::Style(const char* baseStyle, bool transientScrollBars)
    : QProxyStyle(QStyleFactory::create(QString::fromLatin1(baseStyle)))
    , _transientScrollBars(transientScrollBars)
{
}

Style::~Style() = default;

Style* Style::defaultStyle()
{
    // Held weakly: the application deletes its style when it goes or gets another one.
    if (!defaultInstance)
        defaultInstance = new Style(DEFAULT_BASE_STYLE, false);
    return defaultInstance;
}

Style* Style::platformStyle()
{
    if (!platformInstance)
        platformInstance = new Style(PLATFORM_BASE_STYLE, true);
    return platformInstance;
}

void Style::polish(QWidget* widget)
{
    QProxyStyle::polish(widget);
    if (PopupPlacement::isWatched(widget))
        widget->installEventFilter(PopupPlacement::instance());
}

void Style::unpolish(QWidget* widget)
{
    if (PopupPlacement::isWatched(widget))
        widget->removeEventFilter(PopupPlacement::instance());
    QProxyStyle::unpolish(widget);
}

void Style::polish(QApplication* application)
{
    QProxyStyle::polish(application);
    // Combo boxes draw their lists with the menus' palette.
    QPalette palette = QApplication::palette("QMenu");
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
    {
        palette.setColor(group, QPalette::Highlight, QColor(POPUP_HIGHLIGHT));
        palette.setColor(group, QPalette::HighlightedText, QColor(POPUP_HIGHLIGHTED_TEXT));
    }
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, QColor(POPUP_DISABLED_TEXT));
    QApplication::setPalette(palette, "QMenu");
}

bool Style::isPlatformStyle() const
{
    return this == platformInstance;
}

void Style::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                          const QWidget* widget) const
{
    switch (element)
    {
    case PE_PanelScrollAreaCorner:
        // The corner between two scroll bars stays transparent.
        return;
    case PE_IndicatorCheckBox:
        if (isPlatformStyle())
        {
            painter->save();
            if (!(option->state & State_Active))
                painter->translate(0, -1.0);
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            painter->restore();
            return;
        }
        break;
    default:
        break;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

QRect Style::subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const
{
    QRect rect = QProxyStyle::subElementRect(element, option, widget);
    if (element == SE_CheckBoxLayoutItem)
        rect.moveLeft(0);
    return rect;
}

void Style::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                               const QWidget* widget) const
{
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

QSize Style::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                              const QWidget* widget) const
{
    QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type != CT_PushButton)
        return result;

    QWidget* scaleWidget = const_cast<QWidget*>(widget);
    result.rwidth() += SizeProxy::dpiScale(scaleWidget, PUSH_BUTTON_EXTRA_WIDTH);
    const QStyleOptionButton* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    const int minimumWidth = SizeProxy::dpiScale(scaleWidget, PUSH_BUTTON_MIN_TEXT_WIDTH);
    if (button && button->version >= 1 && button->type == QStyleOption::SO_Button && !button->text.isEmpty() &&
        result.width() < minimumWidth)
        result.setWidth(minimumWidth);
    return result;
}

int Style::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                     QStyleHintReturn* returnData) const
{
    switch (hint)
    {
    case SH_Slider_AbsoluteSetButtons:
        return Qt::LeftButton;
    case SH_ComboBox_UseNativePopup:
        return 1;
    case SH_ScrollBar_Transient:
        return _transientScrollBars;
    default:
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
}

// StyleSheet

void StyleSheet::styleMainWindowPre(QMainWindow* window)
{
    const QString sheet =
        QString::fromLatin1("QToolButton { border: 1px solid transparent; border-radius: %1; padding: 1px 1px; }\n"
                            "QToolButton:hover { border: 1px solid %2; background-color: %3; }\n"
                            "QToolButton:pressed { border: 1px solid %4; background-color: %5; }\n"
                            "QMainWindow { min-width: 560px; min-height: 320px; }\n"
                            "QToolButton { font-size: 11px; }\n")
            .arg(latin1(BORDER_RADIUS), latin1(HOVER_BORDER), latin1(HOVER_BACKGROUND), latin1(PRESSED_BORDER),
                 latin1(PRESSED_BACKGROUND)) +
        latin1(SCROLL_BAR_RULES);
    window->setStyleSheet(sheet);
}

void StyleSheet::styleMainWindowForm(QMainWindow*, const MainWindowForm& form)
{
    setFontSize(form.currentTime, 12);
    setFontSize(form.remainingTime, 12);

    form.logsTab->setStyleSheet(
        QString::fromLatin1(
            "QTabWidget::pane { border: 1px solid #aaa; background-color: white; top: -1px; }\n"
            "QTabWidget::tab-bar { left: 0px; }\n"
            "QTabBar::tab { margin-top: 2px; background-color: #eee; border-top: 1px solid #aaa; "
            "border-left: 1px solid #aaa; border-right: 1px solid #aaa; border-top-left-radius: %1; "
            "border-top-right-radius: %1; padding-left: 6px; padding-right: 6px; padding-top: 2px; "
            "padding-bottom: 3px; margin-left: 0px; margin-right: 4px; }\n"
            "QTabBar::tab:selected, QTabBar::tab:hover { background: white; }\n"
            "QTabBar::tab:selected { border-color: #aaa; }\n"
            "QTabBar::tab:!selected { border-color: transparent; margin-top: 3px; background-color: transparent; "
            "border-bottom: 1px solid #aaa; }\n")
            .arg(latin1(BORDER_RADIUS)));

    form.seekBarContainer->setStyleSheet(
        QString::fromLatin1("QWidget#%1 { background-color: %2; border-bottom: 1px solid #d0d0d0; }\n"
                            "QWidget#%1:active { background-color: %3; border-bottom: 1px solid #c0c0c0; }\n"
                            "QToolButton { padding: 2px; }\n")
            .arg(form.seekBarContainer->objectName(), latin1(SEEK_BAR_BACKGROUND), latin1(SEEK_BAR_ACTIVE_BACKGROUND)));

    setFontSize(form.addItems, 12);
    setFontSize(form.deleteSelectedPlayQueueRows, 12);
    setFontSize(form.currentTime, 12);
    setFontSize(form.remainingTime, 12);
    setFontSize(form.logsTab, 12);
    setFontSize(form.aboutLabel, 11);
    setFontSize(form.playQueue, 12);
}

void StyleSheet::styleDialog(QDialog* dialog)
{
    dialog->setStyleSheet(latin1(SCROLL_BAR_RULES));
}

void StyleSheet::styleSettingsCategoryHeader(QWidget* header, bool hovered, bool pressed)
{
    const char* background = !hovered ? "transparent" : (pressed ? "rgba(0,0,0,25)" : "rgba(0,0,0,10)");
    SizeProxy::setStyleSheet(header, QString::fromLatin1("QFrame#%1 { background-color: %2; }\n")
                                         .arg(header->objectName(), latin1(background)));
}

void StyleSheet::styleSettingsCategoryHeaderComboBox(QComboBox* comboBox, bool hovered)
{
    const char* border = hovered ? "#aaa" : "transparent";
    const QString sheet =
        QString::fromLatin1(
            "QComboBox { border: 1px solid %1; background-color: transparent; border-radius: %2; padding: %3; "
            "min-width: 105px; font: bold; selection-background-color: %6; selection-color: %7; }\n"
            "QComboBox:hover { border: 1px solid %4; background-color: %5; }\n"
            "QComboBox:on { border: 1px solid %4; background-color: %5; }\n"
            "QComboBox::drop-down { width: 0px; subcontrol-origin: padding; subcontrol-position: top right; "
            "background-color: red; }\n"
            "QComboBox::down-arrow { image: none; }\n")
            .arg(latin1(border), latin1(BORDER_RADIUS), latin1(COMBO_PADDING), latin1(HOVER_BORDER),
                 latin1(HOVER_BACKGROUND), latin1(POPUP_HIGHLIGHT), latin1(POPUP_HIGHLIGHTED_TEXT));
    SizeProxy::setStyleSheet(comboBox, sheet);
}

void StyleSheet::styleSettingsCategoryContent(QWidget* content)
{
    const QString sheet =
        QString::fromLatin1(
            "QComboBox { border: 1px solid #aaa; background-color: transparent; border-radius: %1; padding: %2; "
            "selection-background-color: %5; selection-color: %6; }\n"
            "QComboBox:disabled { border: 1px solid #ccc; }\n"
            "QComboBox:hover { border: 1px solid %3; background-color: %4; }\n"
            "QComboBox:on { border: 1px solid %3; background-color: %4; }\n"
            "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; "
            "background-color: transparent; width: 9px; margin-right: 4px; }\n"
            "QComboBox::down-arrow { image: url(images:downArrow.png); left: 0px; width: 9px; height: 9px; }\n"
            "QToolButton:!hover:!pressed:!disabled { border: 1px solid #aaa; }\n"
            "QToolButton:disabled { border: 1px solid #ccc; }\n"
            "QWidget { font-size: 11px; }\n")
            .arg(latin1(BORDER_RADIUS), latin1(COMBO_PADDING), latin1(HOVER_BORDER), latin1(HOVER_BACKGROUND),
                 latin1(POPUP_HIGHLIGHT), latin1(POPUP_HIGHLIGHTED_TEXT));
    content->setStyleSheet(sheet);
}

} // namespace Pelloro
} // namespace Vantrell
