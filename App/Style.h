// Style: the application's proxy style over Qt's "fusion" (a few hints, primitives and sizes
// changed, legible colours for menus, and popups kept whole on the screen), in two shared
// instances: the default style, installed as the application style, and the platform style,
// which dialogs, menus and the settings panel set on themselves.
// StyleSheet: the generators of the application's Qt style sheets. User-interface thread only.
#pragma once

#include <QProxyStyle>

class QComboBox;
class QDialog;
class QMainWindow;
class QWidget;

namespace Vantrell {
namespace Pelloro {

class Style : public QProxyStyle
{
public:
    // Made on first use; the application owns the default style once it is installed.
    static Style* defaultStyle();
    // Made on first use; lives to the end of the process.
    static Style* platformStyle();

    ~Style() override;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;
    // Installed as the application style: gives menus, and so the lists of combo boxes, colours
    // that keep their entries legible.
    void polish(QApplication* application) override;
    // Menus and the lists of combo boxes stay on the screen, a list is as wide as its widest
    // entry, and the click that opens a list leaves it open however late its release is handled.
    void polish(QWidget* widget) override;
    void unpolish(QWidget* widget) override;
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;

private:
    Style(const char* baseStyle, bool transientScrollBars);

    bool isPlatformStyle() const;

    bool _transientScrollBars;
};

class StyleSheet
{
public:
    // The main window's sheet; set before its form is built.
    static void styleMainWindowPre(QMainWindow* window);
    // Fonts and the sheets of the log tabs and the seek-bar container, once the form is built.
    // The form is the main window's generated form class.
    template <class Form>
    static void styleMainWindowPost(QMainWindow* window, Form* form);
    // The scroll-bar rules alone.
    static void styleDialog(QDialog* dialog);
    static void styleSettingsCategoryHeader(QWidget* header, bool hovered, bool pressed);
    static void styleSettingsCategoryHeaderComboBox(QComboBox* comboBox, bool hovered);
    static void styleSettingsCategoryContent(QWidget* content);

    // The form's members that styleMainWindowPost works on.
    struct MainWindowForm
    {
        QWidget* currentTime;
        QWidget* remainingTime;
        QWidget* logsTab;
        QWidget* seekBarContainer;
        QWidget* addItems;
        QWidget* deleteSelectedPlayQueueRows;
        QWidget* aboutLabel;
        QWidget* playQueue;
    };
    static void styleMainWindowForm(QMainWindow* window, const MainWindowForm& form);

    StyleSheet() = delete;
};

template <class Form>
void StyleSheet::styleMainWindowPost(QMainWindow* window, Form* form)
{
    styleMainWindowForm(window, MainWindowForm{form->currentTime, form->remainingTime, form->logsTab,
                                               form->seekBarContainer, form->addItems,
                                               form->deleteSelectedPlayQueueRows, form->aboutLabel,
                                               form->playQueue});
}

} // namespace Pelloro
} // namespace Vantrell
